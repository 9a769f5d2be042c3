// The key check value against a scripted partition that holds a challenge chain minted under
// the compiled-in development root: the secret reaches it only encrypted together with the
// challenge it issued, and challenge, response and command rerun together.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>

#include "config/codes.h"
#include "operations/keys.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"
#include "tools/pki/pki.h"

namespace optest {
namespace {

namespace pki = ximora::pki;

constexpr std::uint32_t VALUE = 0xABCD1234;  // only the low 16 bits travel
constexpr std::uint32_t KEPT_VALUE = 0x1234;
constexpr std::uint32_t KCV_MODE = 7;
constexpr std::uint32_t HSM_REFUSAL = 0xA0000;

bytes_t pattern(std::size_t size, std::uint8_t start) {
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(start + i);
    }
    return bytes;
}

std::optional<bytes_t> oaep_decrypt(const pki::pkey_ptr& key, const bytes_t& encrypted) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    bytes_t out(EVP_PKEY_get_size(key.get()));
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &length, encrypted.data(), encrypted.size()) <= 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::uint32_t word_at(const bytes_t& bytes) {
    return bytes.size() < 4 ? 0
                            : bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                  (static_cast<std::uint32_t>(bytes[3]) << 24);
}

class KcvTest : public OperationsTest {
  protected:
    static void SetUpTestSuite() {
#ifdef XIMORA_DEV_ROOT_DIR
        chain_ = new std::vector<pki::issued_t>(
            pki::mint_challenge_chain(pki::load_root(XIMORA_DEV_ROOT_DIR)));
#endif
    }
    static void TearDownTestSuite() {
        delete chain_;
        chain_ = nullptr;
    }

    void SetUp() override {
        if (chain_ == nullptr) {
            GTEST_SKIP() << "built with a deployment root: no key to mint a challenge chain";
        }
        OperationsTest::SetUp();
        // Each challenge differs from the one before, as a partition's would.
        answer(ORVA_REQUEST_CHALLENGE, [this](const fake::received_t&) {
            challenge_ = pattern(challenge_size_, static_cast<std::uint8_t>(0x80 + challenges_++));
            return fake::with_body(
                concat({words({0xC1, static_cast<std::uint32_t>(challenge_.size())}), challenge_}));
        });
        answer_body(ORVA_GET_PEC, pec_reply());
        // The partition's side: decrypt with the challenge key and compare.
        answer(ORVA_GEN_KCV, [this](const fake::received_t& r) {
            const sent_t kcv{r.code, 0, false, false, 0, 0, r.command};
            decrypted_ = oaep_decrypt((*chain_)[0].key, kcv.at(188, word_at(kcv.at(184, 4))));
            const bool answered = decrypted_ && *decrypted_ == concat({challenge_, secret_});
            return fake::result(answered ? kcv_result_ : HSM_REFUSAL);
        });
    }

    static bytes_t pec_reply() {
        const auto leaf = pki::to_der((*chain_)[0].cert);
        const auto second = pki::to_der((*chain_)[1].cert);
        const auto third = pki::to_der((*chain_)[2].cert);
        return concat({words({static_cast<std::uint32_t>(leaf.size()),
                              static_cast<std::uint32_t>(second.size()),
                              static_cast<std::uint32_t>(third.size())}),
                       leaf, second, third});
    }

    std::uint32_t generate(std::uint32_t session) {
        api_memory_block secret{secret_.data(), static_cast<std::uint32_t>(secret_.size())};
        return generate_kcv(nullptr, session, &secret, 0, VALUE);
    }

    static inline std::vector<pki::issued_t>* chain_ = nullptr;
    std::size_t challenge_size_ = 40;
    int challenges_ = 0;
    bytes_t challenge_;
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

TEST_F(KcvTest, ALostContextRerunsChallengeResponseAndCommandTogether) {
    int runs = 0;
    answer(ORVA_GEN_KCV, [&runs](const fake::received_t&) {
        return fake::result(++runs == 1 ? ORVA_RET_CONTEXT_INVALID : RC_OK);
    });
    EXPECT_THAT(generate(SESSION), IsRc(RC_OK));
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE, ORVA_GET_PEC, ORVA_GEN_KCV,
                                          ORVA_REQUEST_CHALLENGE, ORVA_GET_PEC, ORVA_GEN_KCV}));
}

TEST_F(KcvTest, ThePartitionsCodeIsTheResult) {
    kcv_result_ = ORVA_RET_KEY_HANDLE_INVALID;
    EXPECT_THAT(generate(SESSION), IsRc(ORVA_RET_KEY_HANDLE_INVALID));
    EXPECT_EQ(sent(ORVA_GEN_KCV).size(), 1u);
}

TEST_F(KcvTest, AChallengeLongerThanItsBufferStopsBeforeTheResponse) {
    challenge_size_ = 65;
    EXPECT_THAT(generate(SESSION), IsRc(RC_CHALLENGE_BUFFER_SIZE));
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{ORVA_REQUEST_CHALLENGE});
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
