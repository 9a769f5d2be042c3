// What the plug-in keeps of a session lasts only as long as the session does in the HSM: a
// zeroised partition ended all of its sessions, and a handle the HSM hands out again names a
// new session that inherits nothing.

#include <gtest/gtest.h>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/crypto.h"
#include "operations/sessions.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

const bytes_t PLAINTEXT = {'p', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};

class EndedSessionsTest : public OperationsTest {
  protected:
    // A decryption whose final output waits for the host, and a context of every kind.
    static void give_state(std::uint32_t session) {
        for (auto* contexts : saved_context_tables()) {
            contexts->start(session, context_id_t{7});
        }
        s_decrypt_context_map.hold_output(session, PLAINTEXT);
    }
    static int contexts_of(std::uint32_t session) {
        int count = 0;
        for (auto* contexts : saved_context_tables()) {
            count += contexts->find(session).has_value() ? 1 : 0;
        }
        return count;
    }
    std::uint32_t decrypt_final_into(std::uint32_t session, bytes_t& room) {
        room.assign(64, 0);
        api_memory_block out{room.data(), static_cast<std::uint32_t>(room.size())};
        return decrypt_final(nullptr, session, &out);
    }
};

TEST_F(EndedSessionsTest, AZeroisedPartitionKeepsNothingOfItsSessions) {
    give_state(SESSION);
    give_state(OTHER_SESSION);
    ASSERT_THAT(partition_zeroize(nullptr, SESSION, FIRST_CONTAINER), IsRc(RC_OK));
    forget_sent();

    bytes_t room;
    EXPECT_THAT(decrypt_final_into(SESSION, room), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    EXPECT_EQ(room, bytes_t(64, 0));
    EXPECT_THAT(close_session(nullptr, SESSION), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(session_to_partition(SESSION), 0u);
    EXPECT_EQ(contexts_of(SESSION), 0);
    // The other partition's session is still open in the HSM.
    EXPECT_EQ(session_to_partition(OTHER_SESSION), SECOND);
    EXPECT_EQ(contexts_of(OTHER_SESSION), 6);
    ASSERT_THAT(decrypt_final_into(OTHER_SESSION, room), IsRc(RC_OK));
    EXPECT_EQ(bytes_t(room.begin(), room.begin() + PLAINTEXT.size()), PLAINTEXT);
}

// A session another host thread opened while the zeroise ran may be one the HSM opened after
// it: it stays, as the HSM's own answer to it will tell.
TEST_F(EndedSessionsTest, ASessionOpenedWhileTheZeroiseRunsIsKept) {
    constexpr std::uint32_t OPENED_MEANWHILE = 0x300;
    answer(ORVA_PARTITION_ZEROIZE, [](const fake::received_t& received) {
        s_session_partition_map.insert_or_assign(OPENED_MEANWHILE, FIRST);
        return fake::with_body(fitting(received, bytes_t(4, 0)));
    });
    ASSERT_THAT(partition_zeroize(nullptr, SESSION, FIRST_CONTAINER), IsRc(RC_OK));
    EXPECT_EQ(session_to_partition(SESSION), 0u);
    EXPECT_EQ(session_to_partition(OPENED_MEANWHILE), FIRST);
}

TEST_F(EndedSessionsTest, AZeroiseTheHsmRefusesKeepsEverything) {
    give_state(SESSION);
    answer_result(ORVA_PARTITION_ZEROIZE, ORVA_RET_DATA_INVALID);
    EXPECT_THAT(partition_zeroize(nullptr, SESSION, FIRST_CONTAINER), IsRc(ORVA_RET_DATA_INVALID));
    EXPECT_EQ(session_to_partition(SESSION), FIRST);
    EXPECT_EQ(contexts_of(SESSION), 6);
}

TEST_F(EndedSessionsTest, AReusedHandleGetsNothingOfTheSessionThatHadIt) {
    // The HSM ended FIRST_NEW_SESSION behind our back and hands its number out again.
    s_session_partition_map.insert_or_assign(FIRST_NEW_SESSION, FIRST);
    give_state(FIRST_NEW_SESSION);
    std::uint32_t session = 0;
    ASSERT_THAT(open_session(nullptr, 0, SECOND_CONTAINER, &session, 0), IsRc(RC_OK));
    ASSERT_EQ(session, FIRST_NEW_SESSION);
    forget_sent();

    bytes_t room;
    EXPECT_THAT(decrypt_final_into(session, room), IsRc(RC_GENERAL_ERROR));  // no init yet
    EXPECT_EQ(room, bytes_t(64, 0));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(contexts_of(session), 0);
    EXPECT_EQ(session_to_partition(session), SECOND);
}

}  // namespace
}  // namespace optest
