// Session bookkeeping follows what the HSM confirmed; challenges and session information are
// read from replies only as far as the replies reach.

#include <gtest/gtest.h>

#include <cstring>

#include "config/codes.h"
#include "operations/challenge.h"
#include "operations/login.h"
#include "operations/sessions.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Result word the HSM is told to return when a test needs a refusal; the operations hand it back
// to the caller unchanged.
constexpr std::uint32_t HSM_FAILURE = 0x50000;

class SessionsTest : public OperationsTest {
  protected:
    // A saved context in every operation map, as running searches and operations leave them.
    static void give_contexts(std::uint32_t session) {
        // Starts context 7 for the session in each of the six maps, so contexts_of reports 6
        // afterwards.
        for (auto* contexts : all_context_maps()) {
            contexts->start(session, context_id_t{7});
        }
    }
    static std::vector<saved_context_table*> all_context_maps() {
        return {&s_find_objects_context_map, &s_encrypt_context_map, &s_decrypt_context_map,
                &s_digest_context_map,       &s_sign_context_map,    &s_verify_context_map};
    }
    // Counts in how many of the six maps the session has a saved context, from 0 to 6.
    static int contexts_of(std::uint32_t session) {
        int count = 0;
        for (auto* contexts : all_context_maps()) {
            count += contexts->find(session).has_value() ? 1 : 0;
        }
        return count;
    }
};

TEST_F(SessionsTest, OpenSessionRegistersTheNewHandleWithTheContainersPartition) {
    std::uint32_t session = 0;
    ASSERT_THAT(open_session(nullptr, 0, SECOND_CONTAINER, &session, 0), IsRc(RC_OK));
    // The handle written back is the one the HSM gave, and the map links it to the partition of
    // the container asked for.
    EXPECT_EQ(session, FIRST_NEW_SESSION);
    EXPECT_EQ(session_to_partition(session), SECOND);
}

TEST_F(SessionsTest, OpenSessionThatTheHsmRefusesRegistersNothing) {
    answer_result(ORVA_OPEN_SESSION, HSM_FAILURE);
    std::uint32_t session = 0xDEAD;
    EXPECT_THAT(open_session(nullptr, 0, FIRST_CONTAINER, &session, 0), IsRc(HSM_FAILURE));
    // A refused open leaves the output at its earlier value.
    EXPECT_EQ(session, 0xDEADu);
    EXPECT_EQ(s_session_partition_map.size(), 2u);  // only the fixture's sessions
}

TEST_F(SessionsTest, OpenSessionReplyWithoutAHandleIsRefused) {
    // Two bytes end before a four-byte handle, so no handle can be read.
    answer_body(ORVA_OPEN_SESSION, {0x01, 0x02});
    std::uint32_t session = 0xDEAD;
    EXPECT_THAT(open_session(nullptr, 0, FIRST_CONTAINER, &session, 0), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(session, 0xDEADu);
    EXPECT_EQ(s_session_partition_map.size(), 2u);
}

TEST_F(SessionsTest, CloseSessionForgetsTheSessionAndEveryContextOfItOnly) {
    give_contexts(SESSION);
    give_contexts(OTHER_SESSION);
    ASSERT_THAT(close_session(nullptr, SESSION), IsRc(RC_OK));
    // session_to_partition returns 0 for a session the map does not hold.
    EXPECT_EQ(session_to_partition(SESSION), 0u);
    EXPECT_EQ(contexts_of(SESSION), 0);
    EXPECT_EQ(session_to_partition(OTHER_SESSION), SECOND);
    // All six contexts of the other session survive, so closing removes by session and not by map.
    EXPECT_EQ(contexts_of(OTHER_SESSION), 6);
}

TEST_F(SessionsTest, CloseSessionThatTheHsmRejectsKeepsEverything) {
    give_contexts(SESSION);
    answer_result(ORVA_CLOSE_SESSION, HSM_FAILURE);
    EXPECT_THAT(close_session(nullptr, SESSION), IsRc(HSM_FAILURE));
    // The session stays mapped and keeps its contexts when the HSM does not confirm the close.
    EXPECT_EQ(session_to_partition(SESSION), FIRST);
    EXPECT_EQ(contexts_of(SESSION), 6);
}

TEST_F(SessionsTest, LostContextRerunsTheWholeSequenceWithAFreshContext) {
    int closes = 0;
    // The first close is answered as context invalid and later ones succeed; close_session then
    // opens a new context and sends the close again, so the codes arrive in two identical pairs.
    answer(ORVA_CLOSE_SESSION, [&](const fake::received_t&) {
        return fake::result(++closes == 1 ? ORVA_RET_CONTEXT_INVALID : RC_OK);
    });
    ASSERT_THAT(close_session(nullptr, SESSION), IsRc(RC_OK));
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSION, ORVA_CLOSE_SESSION,
                                          ORVA_OPEN_CONTEXT_SESSION, ORVA_CLOSE_SESSION}));
    // The rerun's success is what removes the session.
    EXPECT_EQ(session_to_partition(SESSION), 0u);
}

// hsm_result is the HSM's reply to close-all, expected is what close_all_sessions returns, and
// forgets says whether SESSION and its contexts are dropped.
struct close_all_case_t {
    const char* name;
    std::uint32_t hsm_result;
    std::uint32_t expected;
    bool forgets;
};

void PrintTo(const close_all_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const close_all_case_t CLOSE_ALL_CASES[] = {
    {"confirmed_forgets_that_partitions_sessions", RC_OK, RC_OK, true},
    {"no_access_is_success_and_keeps_everything", ORVA_RET_SM_ACCESS_ID_INVALID, RC_OK, false},
    {"failure_keeps_everything", HSM_FAILURE, HSM_FAILURE, false},
};
// clang-format on

class CloseAllTest : public SessionsTest, public ::testing::WithParamInterface<close_all_case_t> {};

TEST_P(CloseAllTest, ChangesTheMapsOnlyWhenConfirmed) {
    const auto& c = GetParam();
    give_contexts(SESSION);
    give_contexts(OTHER_SESSION);
    answer_result(ORVA_CLOSE_ALL_SESSIONS, c.hsm_result);

    EXPECT_THAT(close_all_sessions(nullptr, FIRST_CONTAINER, nullptr), IsRc(c.expected));
    // Close-all needs no session, so a sessionless context is opened before it.
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSIONLESS, ORVA_CLOSE_ALL_SESSIONS}));
    // An access-id-invalid reply is reported as RC_OK yet removes nothing; only a confirmed close
    // removes SESSION.
    EXPECT_EQ(session_to_partition(SESSION), c.forgets ? 0u : FIRST);
    EXPECT_EQ(contexts_of(SESSION), c.forgets ? 0 : 6);
    // The other partition's session is still open in the HSM: the host keeps it.
    EXPECT_EQ(session_to_partition(OTHER_SESSION), SECOND);
    EXPECT_EQ(contexts_of(OTHER_SESSION), 6);
}

INSTANTIATE_TEST_SUITE_P(Sessions, CloseAllTest, ::testing::ValuesIn(CLOSE_ALL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsTest, LogoutChangesNoLocalState) {
    give_contexts(SESSION);
    ASSERT_THAT(logout(nullptr, SESSION), IsRc(RC_OK));
    // Logging out leaves the session mapped and all six contexts saved.
    EXPECT_EQ(session_to_partition(SESSION), FIRST);
    EXPECT_EQ(contexts_of(SESSION), 6);
}

TEST_F(SessionsTest, SessionInfoFillsEachGivenOutputOnlyOnSuccess) {
    // Twenty bytes of 0xEE, then three words at body offsets 20, 24 and 28; the first and third go
    // to word1 and word3.
    answer_body(ORVA_GET_SESSION_INFO,
                concat({bytes_t(20, 0xEE), words({0x1111, 0x2222, 0x3333})}));
    api_session_info info{{9, 9, 9}};
    std::uint32_t container = 0, word1 = 0, word3 = 0;
    ASSERT_THAT(
        get_session_info(nullptr, OTHER_SESSION, &info, &container, &word1, nullptr, &word3),
        IsRc(RC_OK));
    // info comes back with all three words zero, though it went in as nine and the body begins
    // with 0xEE bytes.
    EXPECT_EQ(info.words[0] | info.words[1] | info.words[2], 0u);
    // The reply carries no container; the one written back matches OTHER_SESSION's partition,
    // SECOND.
    EXPECT_EQ(container, SECOND_CONTAINER);
    EXPECT_EQ(word1, 0x1111u);
    EXPECT_EQ(word3, 0x3333u);

    answer_result(ORVA_GET_SESSION_INFO, HSM_FAILURE);
    // One variable is passed as two outputs, and a refusal must leave it at 5.
    std::uint32_t untouched = 5;
    EXPECT_THAT(
        get_session_info(nullptr, SESSION, nullptr, &untouched, &untouched, nullptr, nullptr),
        IsRc(HSM_FAILURE));
    EXPECT_EQ(untouched, 5u);
    // With no output at all the command is still sent.
    EXPECT_EQ(sent(ORVA_GET_SESSION_INFO).size(), 2u);
}

TEST_F(SessionsTest, SessionInfoReplyTooShortForItsWordsWritesNothing) {
    answer_body(ORVA_GET_SESSION_INFO, bytes_t(28, 0));  // ends before the third word
    // word1 lies inside the 28 bytes yet stays 5, so the reply is refused as a whole before any
    // output is written.
    std::uint32_t word1 = 5;
    EXPECT_THAT(get_session_info(nullptr, SESSION, nullptr, nullptr, &word1, nullptr, nullptr),
                IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(word1, 5u);
}

struct challenge_case_t {
    const char* name;
    // Words and bytes from offset 76: the first word, the length, then the challenge.
    bytes_t reply;           // body from response offset 76
    std::uint32_t capacity;  // the host block's length on entry
    bool with_data;
    // Result code the call must return.
    std::uint32_t expected;
    std::uint32_t length_out;  // the block's length afterwards
    std::size_t copied;        // bytes written to the host buffer
};

void PrintTo(const challenge_case_t& c, std::ostream* os) {
    *os << c.name;
}

// 32 distinct bytes, 0x40 to 0x5F, so a copy from the wrong offset shows up in the byte check.
const bytes_t CHALLENGE_32 = [] {
    bytes_t bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return bytes;
}();

// clang-format off
const challenge_case_t CHALLENGE_CASES[] = {
    {"fits", concat({words({0xF1, 32}), CHALLENGE_32}), 64, true, RC_OK, 32, 32},
    // The reply buffer has room for 20 of its bytes.
    {"longer_than_the_buffer_reports_its_length",
     concat({words({0xF1, 32}), bytes_t(CHALLENGE_32.begin(), CHALLENGE_32.begin() + 20)}), 16,
     true, RC_OK, 32, 16},
    {"length_only", concat({words({0xF1, 32}), CHALLENGE_32}), 64, false, RC_OK, 32, 0},
    {"claims_more_than_the_reply_holds", concat({words({0xF1, 32}), bytes_t(8, 1)}), 64, true,
     REPLY_TOO_SHORT, 64, 0},
    {"no_length_word", words({0xF1}), 64, true, REPLY_TOO_SHORT, 64, 0},
};
// clang-format on

class ChallengeTest : public SessionsTest,
                      public ::testing::WithParamInterface<challenge_case_t> {};

TEST_P(ChallengeTest, CopiesNoMoreThanTheBufferAndTheReplyHold) {
    const auto& c = GetParam();
    answer_body(ORVA_REQUEST_CHALLENGE, c.reply);
    bytes_t buffer(c.capacity + 8, 0xCC);  // 8 guard bytes behind the capacity
    // With with_data false the block has no buffer and asks only for the length.
    api_memory_block block{c.with_data ? buffer.data() : nullptr, c.capacity};
    std::uint32_t first = 0;

    EXPECT_THAT(request_challenge(nullptr, SESSION, FIRST_CONTAINER, 0, &first, &block),
                IsRc(c.expected));
    EXPECT_EQ(block.length, c.length_out);
    // 0xF1 reaches the first-word output only on success; on refusal it stays 0.
    EXPECT_EQ(first, c.expected == RC_OK ? 0xF1u : 0u);
    // Each byte past copied, the 8 guard bytes included, must still be 0xCC; in the longer case
    // only 16 of the 20 bytes sent are copied.
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const std::uint8_t expected = i < c.copied ? CHALLENGE_32[i] : 0xCC;
        ASSERT_EQ(buffer[i], expected) << "byte " << i;
    }
    // The response capacity asked for is 84, where the challenge starts (offset 76 plus two
    // words), plus the capacity, rounded up to 8: 84 + 64 = 148 becomes 152, and 84 + 16 = 100
    // becomes 104.
    EXPECT_EQ(sent(ORVA_REQUEST_CHALLENGE).at(0).response_capacity, (84 + c.capacity + 7) / 8 * 8);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ChallengeTest, ::testing::ValuesIn(CHALLENGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsTest, ChallengeLongerThanTheLoginBufferIsRefused) {
    // A claimed length of 65 is one byte more than the login buffer holds, so obtain_challenge
    // refuses it and leaves length at 0.
    answer_body(ORVA_REQUEST_CHALLENGE, concat({words({0xF1, 65}), bytes_t(65, 0x5A)}));
    challenge_t challenge;
    EXPECT_THAT(obtain_challenge(SESSION, FIRST_CONTAINER, challenge),
                IsRc(RC_CHALLENGE_BUFFER_SIZE));
    EXPECT_EQ(challenge.length, 0u);

    // Exactly 64 bytes fits the buffer and is accepted, along with the first word.
    answer_body(ORVA_REQUEST_CHALLENGE, concat({words({0xF1, 64}), bytes_t(64, 0x5A)}));
    ASSERT_THAT(obtain_challenge(SESSION, FIRST_CONTAINER, challenge), IsRc(RC_OK));
    EXPECT_EQ(challenge.view().size(), 64u);
    EXPECT_EQ(challenge.first_word, 0xF1u);
}

}  // namespace
}  // namespace optest
