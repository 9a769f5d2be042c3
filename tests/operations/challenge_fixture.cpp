/*
 * Implements the challenge fixture's helpers and partition script. Once per suite, when a
 * development root is compiled in, a three-certificate chain is minted from it. Each test then
 * scripts both challenge codes to issue a fresh counted byte pattern, and the certificates code to
 * return the chain. Responses the plug-in sends are decrypted with the leaf key by RSA-OAEP with
 * SHA-512 and compared with the latest challenge followed by the secret. Host blocks are kept in a
 * deque, so each address handed out stays valid for the rest of the test.
 */
#include "tests/operations/challenge_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "config/codes.h"

namespace optest {

namespace pki = ximora::pki;

bytes_t pattern(std::size_t size, std::uint8_t start) {
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes wrap modulo 256: start 0xFE with size 4 gives FE FF 00 01.
        bytes[i] = static_cast<std::uint8_t>(start + i);
    }
    return bytes;
}

std::uint32_t word_at(const bytes_t& bytes) {
    // Little-endian: bytes 01 02 03 04 give 0x04030201, and any bytes after the fourth are
    // ignored.
    return bytes.size() < 4 ? 0
                            : bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                  (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::optional<bytes_t> oaep_decrypt(const pki::pkey_ptr& key, const bytes_t& encrypted) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    // The buffer is sized to the key's modulus length, which bounds any plaintext, and is then
    // trimmed to the length the decrypt reports.
    bytes_t out(EVP_PKEY_get_size(key.get()));
    std::size_t length = out.size();
    // OAEP padding is set before the OAEP digest, which needs it. Any failing step, including a
    // ciphertext not made under this key, yields none rather than partial output.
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

sent_t as_sent(const fake::received_t& received) {
    // Only code, partition, response capacity and command carry over. Both flags are set to false
    // and the field between them and the capacity to 0.
    return {received.code,   received.partition, false, false, 0, received.response_capacity,
            received.command};
}

void ChallengeResponseTest::SetUpTestSuite() {
#ifdef XIMORA_DEV_ROOT_DIR
    // The chain is minted once per suite, not per test. Without the development root, chain_ stays
    // null and SetUp skips every test.
    chain_ = new std::vector<pki::issued_t>(
        pki::mint_challenge_chain(pki::load_root(XIMORA_DEV_ROOT_DIR)));
#endif
}

void ChallengeResponseTest::TearDownTestSuite() {
    delete chain_;
    // chain_ is a static shared by every suite built on this fixture, so it is reset to avoid a
    // later suite seeing freed memory.
    chain_ = nullptr;
}

void ChallengeResponseTest::SetUp() {
    if (chain_ == nullptr) {
        GTEST_SKIP() << "built with a deployment root: no key to mint a challenge chain";
    }
    // The answers below are registered only after the base SetUp, and never when the test was
    // skipped.
    OperationsTest::SetUp();
    // Both challenge codes share one issuer, so challenges_ counts requests of either kind.
    auto issue = [this](const fake::received_t&) { return issue_challenge(); };
    answer(ORVA_REQUEST_CHALLENGE, issue);
    answer(ORVA_REQUEST_CHALLENGE_NULL_STATE, issue);
    answer_body(ORVA_GET_PEC, pec_reply());
}

// Chain index 0 is the leaf, and its key is the one decrypt uses.
bytes_t ChallengeResponseTest::pec_reply() {
    const auto leaf = pki::to_der((*chain_)[0].cert);
    const auto second = pki::to_der((*chain_)[1].cert);
    const auto third = pki::to_der((*chain_)[2].cert);
    return concat(
        {words({static_cast<std::uint32_t>(leaf.size()), static_cast<std::uint32_t>(second.size()),
                static_cast<std::uint32_t>(third.size())}),
         leaf, second, third});
}

fake::reply_t ChallengeResponseTest::issue_challenge() {
    // The start byte advances with each call: the first challenge counts up from 0x80 and a
    // rerun's from 0x81, so a rerun never matches the challenge it replaces.
    challenge_ = pattern(challenge_size_, static_cast<std::uint8_t>(0x80 + challenges_++));
    return fake::with_body(
        concat({words({CHALLENGE_FIRST_WORD, static_cast<std::uint32_t>(challenge_.size())}),
                challenge_}));
}

std::optional<bytes_t> ChallengeResponseTest::decrypt(const sent_t& cmd, std::size_t offset,
                                                      std::size_t length) const {
    // The slice is read with the leaf key, and the result is none when it is not a valid
    // ciphertext for that key.
    return oaep_decrypt((*chain_)[0].key, cmd.at(offset, length));
}

bytes_t ChallengeResponseTest::answered(const bytes_t& secret) const {
    // The challenge is followed directly by the secret, with no length or separator between them.
    return concat({challenge_, secret});
}

api_memory_block* ChallengeResponseTest::block(bytes_t& bytes) {
    // The block points into the caller's vector, which must outlive the test and not be resized.
    // The deque keeps the addresses of earlier blocks stable as more are added.
    blocks_.push_back({bytes.data(), static_cast<std::uint32_t>(bytes.size())});
    return &blocks_.back();
}

}  // namespace optest
