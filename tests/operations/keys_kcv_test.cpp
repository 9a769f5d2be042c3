// The key check value against a scripted partition that holds a challenge chain minted under
// the compiled-in development root: the secret reaches it only encrypted together with the
// challenge it issued. Its reruns and its challenge's limit are rows of the tables of every
// challenge-response sequence (challenge_sequences_test.cpp).

#include <gtest/gtest.h>

#include <optional>

#include "config/codes.h"
#include "operations/keys.h"
#include "tests/operations/challenge_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

constexpr std::uint32_t VALUE = 0xABCD1234;  // only the low 16 bits travel
constexpr std::uint32_t KEPT_VALUE = 0x1234;
constexpr std::uint32_t KCV_MODE = 7;
constexpr std::uint32_t HSM_REFUSAL = 0xA0000;

class KcvTest : public ChallengeResponseTest {
  protected:
    void SetUp() override {
        ChallengeResponseTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The partition's side: decrypt with the challenge key and compare.
        answer(ORVA_GEN_KCV, [this](const fake::received_t& r) {
            const sent_t kcv = as_sent(r);
            decrypted_ = decrypt(kcv, 188, word_at(kcv.at(184, 4)));
            const bool correct = decrypted_ && *decrypted_ == answered(secret_);
            return fake::result(correct ? kcv_result_ : HSM_REFUSAL);
        });
    }

    std::uint32_t generate(std::uint32_t session) {
        api_memory_block secret{secret_.data(), static_cast<std::uint32_t>(secret_.size())};
        return generate_kcv(nullptr, session, &secret, 0, VALUE);
    }

    bytes_t secret_ = {'s', 'e', 'c', 'r', 'e', 't'};
    std::uint32_t kcv_result_ = RC_OK;
    std::optional<bytes_t> decrypted_;
};

TEST_F(KcvTest, ChallengeAndSecretReachThePartitionEncryptedUnderTheChallengeKey) {
    ASSERT_THAT(generate(SESSION), IsRc(RC_OK));
    ASSERT_TRUE(decrypted_.has_value());
    EXPECT_EQ(*decrypted_, concat({challenge_, secret_}));
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE, ORVA_GET_PEC, ORVA_GEN_KCV}));

    const sent_t challenge = sent(ORVA_REQUEST_CHALLENGE).at(0);
    EXPECT_EQ(challenge.response_capacity, 152u);  // a 64-byte challenge buffer
    EXPECT_EQ(challenge.partition, FIRST);

    const sent_t cmd = sent(ORVA_GEN_KCV).at(0);
    EXPECT_EQ(cmd.partition, FIRST);
    EXPECT_EQ(cmd.request_size(), 448u);  // 188 + 256, rounded up to 8
    EXPECT_EQ(cmd.response_capacity, 80u);
    EXPECT_TRUE(cmd.multipart);
    EXPECT_TRUE(cmd.mutates);
    EXPECT_EQ(cmd.session, SESSION);
    EXPECT_EQ(cmd.at(172, 16), words({SESSION, KEPT_VALUE, KCV_MODE, 256}));
    EXPECT_EQ(cmd.at(444, 4), bytes_t(4, 0));
}

TEST_F(KcvTest, TheChallengeComesFromTheContainerOfTheSessionsPartition) {
    ASSERT_THAT(generate(OTHER_SESSION), IsRc(RC_OK));
    EXPECT_EQ(sent(ORVA_REQUEST_CHALLENGE).at(0).partition, SECOND);
    EXPECT_EQ(sent(ORVA_GEN_KCV).at(0).partition, SECOND);
}

TEST_F(KcvTest, ThePartitionsCodeIsTheResult) {
    kcv_result_ = ORVA_RET_KEY_HANDLE_INVALID;
    EXPECT_THAT(generate(SESSION), IsRc(ORVA_RET_KEY_HANDLE_INVALID));
    EXPECT_EQ(sent(ORVA_GEN_KCV).size(), 1u);
}

TEST_F(KcvTest, ChallengeAndSecretOver512BytesStopBeforeTheCommand) {
    secret_ = bytes_t(473, 'x');
    EXPECT_THAT(generate(SESSION), IsRc(ORVA_RET_DATA_INVALID));
    EXPECT_TRUE(sent(ORVA_GEN_KCV).empty());
}

TEST_F(KcvTest, WithoutASecretNothingIsSent) {
    api_memory_block dangling{nullptr, 4};
    EXPECT_THAT(generate_kcv(nullptr, SESSION, nullptr, 0, VALUE), IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(generate_kcv(nullptr, SESSION, &dangling, 0, VALUE), IsRc(RC_POINTER_INVALID));
    EXPECT_TRUE(sent().empty());
}

TEST_F(KcvTest, AnUnknownSessionSendsNothing) {
    EXPECT_THAT(generate(UNKNOWN_SESSION), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace optest
