// PIN and partition initialisation against a scripted partition that holds a challenge chain
// minted under the compiled-in development root: no secret travels, only the response to the
// challenge the partition just issued, which the partition decrypts and checks here.

#include <gtest/gtest.h>

#include "config/codes.h"
#include "operations/admin.h"
#include "plugin/session_maps.h"
#include "tests/operations/challenge_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Travels as the third word of the INIT_PIN fields, after the session and the container, at offset
// 180.
constexpr std::uint32_t VALUE = 0x0BADC0DE;
// The authentication word the requests carry when a secret is given; reset_pin passes 3 and
// change_pin 1 and 2, yet each answered secret is sent with 7.
constexpr std::uint32_t SECRET_AUTH_WORD = 7;
// Distinct values, so each field is recognised at its offset. E does not appear among the
// PARTITION_INIT fields: with C it would form the authentication word that a secret replaces with
// 7.
constexpr std::uint32_t A = 0xA0, B = 0xB0, C = 0, D = 0xD0, E = 5, F = 0xF0;

class AdminChallengeTest : public ChallengeResponseTest {
  protected:
    // Every call targets FIRST_CONTAINER with the fixture's data and policies; only the secret and
    // C vary, so tests can pass a null secret or C 1.
    std::uint32_t init(api_memory_block* secret, std::uint32_t c = C) {
        return partition_init(nullptr, FIRST_CONTAINER, block(init_data_), secret, A, B, c, D, E, F,
                              &policies_);
    }

    bytes_t secret_ = {'s', 'e', 'c', 'r', 'e', 't'};
    bytes_t new_secret_ = {'n', 'e', 'w', 'p', 'i', 'n', '!'};
    // Five bytes, an odd length, so the fields after it start unaligned and the request needs
    // padding at its end.
    bytes_t init_data_ = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
    // Packed as 12 bytes each, 24 for both, in the order
    // PartitionInitSendsItsFieldsThenPackedDataResponseAndPolicies expects.
    api_policy_entry entries_[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    api_policy_data policies_{entries_, 2};
};

TEST_F(AdminChallengeTest, ResetPinSendsOnlyTheResponseToAFreshChallenge) {
    ASSERT_THAT(reset_pin(nullptr, SESSION, FIRST_CONTAINER, VALUE, block(secret_), 3),
                IsRc(RC_OK));
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE, ORVA_GET_PEC, ORVA_INIT_PIN}));
    // The challenge request reserves 152 bytes for the partition's answer.
    EXPECT_EQ(sent(ORVA_REQUEST_CHALLENGE).at(0).response_capacity, 152u);

    const sent_t cmd = sent(ORVA_INIT_PIN).at(0);
    EXPECT_EQ(cmd.partition, FIRST);
    EXPECT_EQ(cmd.request_size(), 448u);  // 192 + 256
    EXPECT_EQ(cmd.response_capacity, 80u);
    EXPECT_TRUE(cmd.multipart);
    EXPECT_TRUE(cmd.mutates);
    EXPECT_EQ(cmd.session, SESSION);
    // Five words from 172 end at 192, where the encrypted response starts; the fifth gives its
    // length.
    EXPECT_EQ(cmd.at(172, 20), words({SESSION, FIRST_CONTAINER, VALUE, SECRET_AUTH_WORD,
                                      static_cast<std::uint32_t>(RESPONSE_SIZE)}));
    EXPECT_EQ(decrypt(cmd, 192), answered(secret_));
}

TEST_F(AdminChallengeTest, ResetPinExecSendsTheHostsAuthenticationWord) {
    ASSERT_THAT(
        reset_pin_exec(nullptr, OTHER_SESSION, SECOND_CONTAINER, VALUE, block(secret_), 0x30001),
        IsRc(RC_OK));
    const sent_t cmd = sent(ORVA_INIT_PIN).at(0);
    EXPECT_EQ(cmd.partition, SECOND);
    // 184 is the fourth field word: the exec variant passes the host's 0x30001 through where
    // reset_pin sends 7.
    EXPECT_EQ(cmd.at(184, 4), u32_bytes(0x30001));
}

TEST_F(AdminChallengeTest, ResetPinWithoutASecretFailsAfterTheChallenge) {
    EXPECT_THAT(reset_pin(nullptr, SESSION, FIRST_CONTAINER, VALUE, nullptr, 3),
                IsRc(RC_POINTER_INVALID));
    // The secret is checked only after the challenge went out, so exactly one request is sent.
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE});
}

TEST_F(AdminChallengeTest, ResetPinForAContainerOfAnotherPartitionSendsNothing) {
    EXPECT_THAT(reset_pin(nullptr, SESSION, SECOND_CONTAINER, VALUE, block(secret_), 0),
                IsRc(ORVA_RET_CONTAINER_HANDLE_INVALID));
    // SESSION's partition is FIRST, so the container of SECOND is refused before the challenge.
    EXPECT_TRUE(sent().empty());
}

TEST_F(AdminChallengeTest, ChangePinPutsTheResponseFromTheSecondSecretFirst) {
    ASSERT_THAT(change_pin(nullptr, SESSION, block(secret_), block(new_secret_), 1, 2),
                IsRc(RC_OK));
    // One GET_PEC for each secret's response.
    EXPECT_EQ(sent_codes(), (std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE, ORVA_GET_PEC,
                                                        ORVA_GET_PEC, ORVA_SET_PIN}));
    const sent_t cmd = sent(ORVA_SET_PIN).at(0);
    EXPECT_EQ(cmd.partition, FIRST);
    EXPECT_EQ(cmd.request_size(), 704u);  // 176 + 16 + 2 * 256
    EXPECT_EQ(cmd.response_capacity, 80u);
    EXPECT_TRUE(cmd.multipart);
    EXPECT_TRUE(cmd.mutates);
    const auto length = static_cast<std::uint32_t>(RESPONSE_SIZE);
    // The layout is 176 + 8 header, a 256-byte response, then another 8 + 256. The new secret's
    // response is at 184, and the old one's header at 440 and response at 448, ending at 704.
    EXPECT_EQ(cmd.at(176, 8), words({SECRET_AUTH_WORD, length}));
    EXPECT_EQ(decrypt(cmd, 184), answered(new_secret_));
    EXPECT_EQ(cmd.at(440, 8), words({SECRET_AUTH_WORD, length}));
    EXPECT_EQ(decrypt(cmd, 448), answered(secret_));
}

TEST_F(AdminChallengeTest, ChangePinAsksTheSessionsPartitionForItsChallenge) {
    ASSERT_THAT(change_pin(nullptr, OTHER_SESSION, block(secret_), block(new_secret_), 0, 0),
                IsRc(RC_OK));
    // The challenge and SET_PIN follow OTHER_SESSION to its partition SECOND, not the partition of
    // SESSION.
    EXPECT_EQ(sent(ORVA_REQUEST_CHALLENGE).at(0).partition, SECOND);
    EXPECT_EQ(sent(ORVA_SET_PIN).at(0).partition, SECOND);
}

TEST_F(AdminChallengeTest, ChangePinWithoutEitherSecretSendsNothing) {
    EXPECT_THAT(change_pin(nullptr, SESSION, nullptr, block(new_secret_), 0, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(change_pin(nullptr, SESSION, block(secret_), nullptr, 0, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(change_pin(nullptr, UNKNOWN_SESSION, block(secret_), block(new_secret_), 0, 0),
                IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    // All three inputs are checked before any request, unlike reset_pin, whose secret check comes
    // after the challenge.
    EXPECT_TRUE(sent().empty());
}

TEST_F(AdminChallengeTest, PartitionInitAnswersTheNullStateChallengeOfTheContainer) {
    ASSERT_THAT(init(block(secret_)), IsRc(RC_OK));
    EXPECT_EQ(sent_codes(), (std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE_NULL_STATE,
                                                        ORVA_GET_PEC, ORVA_PARTITION_INIT}));
    const sent_t challenge = sent(ORVA_REQUEST_CHALLENGE_NULL_STATE).at(0);
    EXPECT_EQ(challenge.partition, FIRST);
    EXPECT_EQ(challenge.request_size(), 184u);
    EXPECT_EQ(challenge.response_capacity, 152u);
    EXPECT_TRUE(challenge.multipart);
    EXPECT_TRUE(challenge.mutates);
    EXPECT_EQ(challenge.session, 0u);
    // The container and two zero words end at 184, the whole request size.
    EXPECT_EQ(challenge.at(172, 12), words({FIRST_CONTAINER, 0, 0}));
    // The partition has no session yet: the certificates are fetched for session 1.
    EXPECT_EQ(sent(ORVA_GET_PEC).at(0).session, 1u);
}

TEST_F(AdminChallengeTest, PartitionInitSendsItsFieldsThenPackedDataResponseAndPolicies) {
    // Without a secret, C 0 and E 5 would make the word 0x50001: the secret makes it 7.
    ASSERT_THAT(init(block(secret_)), IsRc(RC_OK));
    const sent_t cmd = sent(ORVA_PARTITION_INIT).at(0);
    EXPECT_EQ(cmd.partition, FIRST);
    // The data runs 204 to 209, the response header to 217, the response to 473 and the policies
    // to 497. The 7 zero bytes at 497 make it 504.
    EXPECT_EQ(cmd.request_size(), 504u);  // 204 + 5 + 8 + 256 + 24, rounded up to 8
    EXPECT_EQ(cmd.response_capacity, 80u);
    EXPECT_TRUE(cmd.multipart);
    EXPECT_TRUE(cmd.mutates);
    EXPECT_EQ(cmd.session, 1u);
    // Fields A, B, C, D and F, then the data length 5 and the policy count 2; there is no word for
    // E.
    EXPECT_EQ(cmd.at(172, 32), words({FIRST_CONTAINER, A, B, C, D, F, 5, 2}));
    EXPECT_EQ(cmd.at(204, 5), init_data_);
    EXPECT_EQ(cmd.at(209, 8), words({SECRET_AUTH_WORD, static_cast<std::uint32_t>(RESPONSE_SIZE)}));
    EXPECT_EQ(decrypt(cmd, 217), answered(secret_));
    EXPECT_EQ(cmd.at(473, 24),
              concat({words({2, 1}), bytes_t{3, 0, 4, 0}, words({6, 5}), bytes_t{7, 0, 8, 0}}));
    EXPECT_EQ(cmd.at(497, 7), bytes_t(7, 0));
}

TEST_F(AdminChallengeTest, PartitionInitExecSendsTheHostsWordAndAcceptsEmptyDataAndPolicies) {
    api_memory_block empty{nullptr, 0};
    api_policy_data no_policies{nullptr, 0};
    ASSERT_THAT(partition_init_exec(nullptr, SECOND_CONTAINER, &empty, block(secret_), A, B, 1, D,
                                    0x30001, F, &no_policies),
                IsRc(RC_OK));
    const sent_t cmd = sent(ORVA_PARTITION_INIT).at(0);
    EXPECT_EQ(cmd.partition, SECOND);
    EXPECT_EQ(cmd.request_size(), 472u);  // 204 + 8 + 256, rounded up to 8
    // With no data and no policies, the words at 196 and 200 are both 0. The authentication word
    // at 204 and the length at 208 put the response at 212, and 212 + 256 = 468 is padded to 472.
    EXPECT_EQ(cmd.at(196, 16), words({0, 0, 0x30001, static_cast<std::uint32_t>(RESPONSE_SIZE)}));
    EXPECT_EQ(decrypt(cmd, 212), answered(secret_));
}

// The HSM ends every session of an initialised partition: nothing kept for them may survive,
// least of all output held for a final.
TEST_F(AdminChallengeTest, PartitionInitForgetsThePartitionsSessionsOnlyOnceConfirmed) {
    // Both sessions, one per partition, get a decrypt context and output held back for a final.
    const bytes_t held = {'p', 'l', 'a', 'i', 'n'};
    for (std::uint32_t session : {SESSION, OTHER_SESSION}) {
        s_decrypt_context_map.start(session, context_id_t{7});
        s_decrypt_context_map.hold_output(session, held);
    }
    // A refused initialisation must leave the partition's sessions and held output as they were.
    answer_result(ORVA_PARTITION_INIT, ORVA_RET_DATA_INVALID);
    ASSERT_THAT(init(block(secret_)), IsRc(ORVA_RET_DATA_INVALID));
    EXPECT_EQ(session_to_partition(SESSION), FIRST);
    EXPECT_TRUE(s_decrypt_context_map.find(SESSION).has_value());

    answer_result(ORVA_PARTITION_INIT, RC_OK);
    ASSERT_THAT(init(block(secret_)), IsRc(RC_OK));
    // Once confirmed, the session no longer maps to a partition (0) and its context and held
    // output are gone.
    EXPECT_EQ(session_to_partition(SESSION), 0u);
    EXPECT_FALSE(s_decrypt_context_map.find(SESSION).has_value());
    bytes_t room(16, 0);
    EXPECT_FALSE(s_decrypt_context_map.deliver_held_output(SESSION, room).has_value());
    // The other partition's session is untouched.
    EXPECT_EQ(session_to_partition(OTHER_SESSION), SECOND);
    // Held output of SECOND's session is still deliverable.
    EXPECT_TRUE(s_decrypt_context_map.deliver_held_output(OTHER_SESSION, room).has_value());
}

TEST_F(AdminChallengeTest, PartitionInitWithoutASecretFailsAfterTheChallenge) {
    // C 1 with a null secret: the null-state challenge is still sent before the secret is checked.
    EXPECT_THAT(init(nullptr, 1), IsRc(RC_POINTER_INVALID));
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE_NULL_STATE});
}

TEST_F(AdminChallengeTest, PartitionInitRefusesMissingInputsAndUnknownContainersUnsent) {
    // A null pointer with a nonzero length is refused; {nullptr, 0} is accepted by the exec test.
    api_memory_block dangling{nullptr, 4};
    api_policy_data dangling_policies{nullptr, 1};
    auto* secret = block(secret_);
    auto* data = block(init_data_);
    EXPECT_THAT(
        partition_init(nullptr, FIRST_CONTAINER, nullptr, secret, A, B, C, D, E, F, &policies_),
        IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(
        partition_init(nullptr, FIRST_CONTAINER, &dangling, secret, A, B, C, D, E, F, &policies_),
        IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(partition_init(nullptr, FIRST_CONTAINER, data, secret, A, B, C, D, E, F, nullptr),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(partition_init(nullptr, FIRST_CONTAINER, data, secret, A, B, C, D, E, F,
                               &dangling_policies),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(
        partition_init(nullptr, UNKNOWN_CONTAINER, data, secret, A, B, C, D, E, F, &policies_),
        IsRc(RC_SLOT_ID_INVALID));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace optest
