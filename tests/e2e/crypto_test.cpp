// Ciphers, signatures and digests through the whole road: the host's slot calls, the plug-in,
// TLS, the tunnel and the stand-in HSM. Keys whose values the test chose let OpenSSL compute
// every expected result on its own; eight host threads run multi-part operations at once.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/crypto_fixture.h"

namespace {

using namespace e2e;  // the host's structures, slots and numbers of the crypto fixture

// These are the values create_secret gives the service, so OpenSSL can compute the same results.
// The 32 bytes make a 256-bit key, matching the "AES-256-..." names below; the different seeds
// keep the key, the IV and the data from sharing bytes.
const bytes AES_KEY = pattern(32, 1);
const bytes HMAC_KEY = pattern(48, 2);
const bytes IV = pattern(AES_BLOCK, 3);
const bytes P256_PARAMS = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The same block size for both modes; only the keystream byte differs, set for CTR and clear for
// CBC with padding.
constexpr api_cipher_mode BLOCKS{AES_BLOCK, 0, 0};
constexpr api_cipher_mode KEYSTREAM{AES_BLOCK, 1, 0};

// Each case pairs the service's mechanism with OpenSSL's name for the same cipher and the mode the
// host passes on every update.
struct cipher_case_t {
    const char* name;
    u32 mechanism;
    const char* openssl;
    api_cipher_mode mode;
};

// gtest prints a parameter through this overload, so a failure names the case instead of dumping
// its bytes.
void PrintTo(const cipher_case_t& c, std::ostream* out) {
    *out << c.name;
}

class CipherRoundTripTest : public CryptoFixture,
                            public ::testing::WithParamInterface<cipher_case_t> {};

TEST_P(CipherRoundTripTest, EncryptsAsOpenSslDoesAndDecryptsBack) {
    const auto& c = GetParam();
    u32 key = 0;
    ASSERT_RC(create_secret(session(), CKK_AES, AES_KEY, key), RC_OK);
    // The IV is the mechanism's parameter, and the same IV goes to the reference cipher.
    const auto mechanism = mechanism_of(c.mechanism, IV);
    struct size_case_t {
        std::size_t size;
        std::size_t update;  // the host's update size; WHOLE leaves the cutting to the plug-in
    };
    // The sizes sit on both sides of one AES block and of 65 536 bytes, and go up to 1 MiB. Only
    // the last case cuts the data on the host side, into updates of 40 000 bytes.
    const size_case_t sizes[] = {{0, WHOLE},      {1, WHOLE},       {15, WHOLE},
                                 {16, WHOLE},     {65'535, WHOLE},  {65'536, WHOLE},
                                 {65'537, WHOLE}, {1 << 20, WHOLE}, {150'000, 40'000}};
    for (const auto& [size, update] : sizes) {
        SCOPED_TRACE("size " + std::to_string(size) + ", update " + std::to_string(update));
        const bytes plain = pattern(size, 4);
        const bytes expected = reference::cipher(c.openssl, AES_KEY, IV, plain, true);
        bytes encrypted;
        bytes decrypted;
        // ASSERT rather than EXPECT: a failed encryption leaves nothing that could be compared or
        // decrypted.
        ASSERT_RC(cipher(true, session(), mechanism, c.mode, key, plain, encrypted, update), RC_OK);
        // With padding, a 16-byte input gives 32 bytes and an empty input gives 16. CTR keeps the
        // input size, so the size check catches wrong padding before the bytes are compared.
        EXPECT_EQ(encrypted.size(), expected.size());
        // Comparing with == inside EXPECT_TRUE keeps a failure on the 1 MiB case from printing
        // every byte.
        EXPECT_TRUE(encrypted == expected) << "the ciphertext differs from OpenSSL's";
        ASSERT_RC(cipher(false, session(), mechanism, c.mode, key, encrypted, decrypted, update),
                  RC_OK);
        EXPECT_TRUE(decrypted == plain) << "the round trip changed the data";
    }
    // This runs once, after every size, so a violation from any size fails the case.
    expect_no_violations();
}

// Each test is named after the case's own name field, which is a valid gtest name.
INSTANTIATE_TEST_SUITE_P(
    Modes, CipherRoundTripTest,
    ::testing::Values(cipher_case_t{"AesCbcPadInBlocks", CKM_AES_CBC_PAD, "AES-256-CBC", BLOCKS},
                      cipher_case_t{"AesCtrAsKeystream", CKM_AES_CTR, "AES-256-CTR", KEYSTREAM}),
    [](const auto& info) { return std::string(info.param.name); });

enum class signer_t { hmac, cmac, ecdsa, rsa };

// mac is null for the two key pairs: their keys are generated inside the service and only handles
// come back, so OpenSSL cannot compute those signatures.
struct signature_case_t {
    const char* name;
    signer_t signer;
    u32 mechanism;
    std::size_t size;  // of a signature
    const char* mac;   // OpenSSL's MAC, for the secret keys
    const char* algorithm;
};

void PrintTo(const signature_case_t& c, std::ostream* out) {
    *out << c.name;
}

class SignatureTest : public CryptoFixture, public ::testing::WithParamInterface<signature_case_t> {
  protected:
    // The key that signs and the key that verifies (the same secret key for a MAC).
    void make_keys(signer_t signer, u32& signing, u32& verifying) {
        // The private key's template is empty, so it takes whatever the service gives by default.
        const std::vector<host::attribute_t> none;
        switch (signer) {
            case signer_t::hmac:
                // An ASSERT here only returns from make_keys. The test wraps the call in
                // ASSERT_NO_FATAL_FAILURE to stop there as well.
                ASSERT_RC(create_secret(session(), CKK_GENERIC_SECRET, HMAC_KEY, signing), RC_OK);
                verifying = signing;
                return;
            case signer_t::cmac:
                ASSERT_RC(create_secret(session(), CKK_AES, AES_KEY, signing), RC_OK);
                verifying = signing;
                return;
            case signer_t::ecdsa:
                // generate_key_pair hands back the public key first, so it becomes the verifying
                // key and the private key becomes the signing key.
                ASSERT_RC(
                    generate_key_pair(session(), CKM_EC_KEY_PAIR_GEN,
                                      {{CKA_EC_PARAMS, P256_PARAMS}}, none, verifying, signing),
                    RC_OK);
                return;
            case signer_t::rsa:
                ASSERT_RC(generate_key_pair(session(), CKM_RSA_PKCS_KEY_PAIR_GEN,
                                            {{CKA_MODULUS_BITS, u32_value(2048)}}, none, verifying,
                                            signing),
                          RC_OK);
                return;
        }
    }
    // Verifies with one call, with no init or update, so the tampered signature is tried on both
    // verify paths.
    u32 verify_single_part(u32 mechanism_type, u32 key, const bytes& data, const bytes& signature) {
        const auto mechanism = mechanism_of(mechanism_type);
        const api_memory_block data_block{const_cast<std::uint8_t*>(data.data()),
                                          static_cast<u32>(data.size())};
        const api_memory_block signature_block{const_cast<std::uint8_t*>(signature.data()),
                                               static_cast<u32>(signature.size())};
        return slot<slots::verify_single_part_fn>(slots::VERIFY_SINGLE_PART)(
            nullptr, session(), &mechanism, key, &data_block, &signature_block);
    }
};

TEST_P(SignatureTest, SignThenVerifyAndATamperedSignatureFails) {
    const auto& c = GetParam();
    u32 signing = 0;
    u32 verifying = 0;
    ASSERT_NO_FATAL_FAILURE(make_keys(c.signer, signing, verifying));
    const auto mechanism = mechanism_of(c.mechanism);
    const bytes data = pattern(100'000, 5);  // two commands' worth of updates
    bytes signature;
    ASSERT_RC(sign(session(), mechanism, signing, data, signature), RC_OK);
    // 32 for HMAC-SHA256, 16 for CMAC, 64 for ECDSA, and 256 for RSA, which is 2048 bits divided
    // by 8.
    EXPECT_EQ(signature.size(), c.size);
    if (c.mac != nullptr) {
        // The key whose value create_secret gave the service is the one OpenSSL must use.
        const bytes& key = c.signer == signer_t::hmac ? HMAC_KEY : AES_KEY;
        EXPECT_EQ(signature, reference::mac(c.mac, c.algorithm, key, data));
    }
    EXPECT_RC(verify(session(), mechanism, verifying, data, signature), RC_OK);

    bytes tampered = signature;
    // Flipping the lowest bit of the last byte is enough to make the signature fail, whatever the
    // signer.
    tampered.back() ^= 0x01;
    EXPECT_RC(verify(session(), mechanism, verifying, data, tampered), ORVA_RET_SIGNATURE_INVALID);
    EXPECT_RC(verify_single_part(c.mechanism, verifying, data, tampered),
              ORVA_RET_SIGNATURE_INVALID);
    bytes changed = data;
    changed[70'000] ^= 0x80;  // in the second command of the update
    EXPECT_RC(verify(session(), mechanism, verifying, changed, signature),
              ORVA_RET_SIGNATURE_INVALID);
    expect_no_violations();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signers, SignatureTest,
    ::testing::Values(
        signature_case_t{"HmacSha256", signer_t::hmac, CKM_SHA256_HMAC, 32, "HMAC", "SHA256"},
        signature_case_t{"AesCmac", signer_t::cmac, CKM_AES_CMAC, 16, "CMAC", "AES-256-CBC"},
        signature_case_t{"EcdsaP256", signer_t::ecdsa, CKM_ECDSA_SHA256, 64, nullptr, nullptr},
        signature_case_t{"Rsa2048", signer_t::rsa, CKM_SHA256_RSA_PKCS, 256, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

using DigestTest = CryptoFixture;

TEST_F(DigestTest, EqualsOpenSslsSha256) {
    const auto mechanism = mechanism_of(CKM_SHA256);
    // The sizes include an empty input and both sides of 65 536 bytes.
    for (std::size_t size : {0, 1, 65'536, 65'537, 1 << 20}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const bytes data = pattern(size, 6);
        bytes digest_out;
        ASSERT_RC(digest(session(), mechanism, data, digest_out), RC_OK);
        EXPECT_EQ(digest_out, reference::sha256(data));
    }
    expect_no_violations();
}

class ConcurrentCryptoTest : public CryptoFixture {
  protected:
    // One host thread's rounds in a session of its own: empty when all went well, else the
    // first failure.
    std::string run_thread(int thread, u32 aes_key, u32 hmac_key) {
        constexpr int ROUNDS = 3;
        u32 session = 0;
        if (u32 rc = logged_in_session(session); rc != RC_OK) {
            return "open and log in: " + rc_text(rc);
        }
        for (int r = 0; r < ROUNDS; ++r) {
            // The seed is thread * ROUNDS + r, so every round of every thread hashes different
            // data: thread 2, round 1 has seed 7.
            if (auto failure = round(session, thread * ROUNDS + r, aes_key, hmac_key);
                !failure.empty()) {
                return "round " + std::to_string(r) + ": " + failure;
            }
        }
        const u32 rc = close_session(session);
        return rc == RC_OK ? "" : "close " + rc_text(rc);
    }

    // An encryption and a MAC interleaved update by update in one session, then the decryption
    // and the digest; each result checked against OpenSSL's.
    std::string round(u32 session, int seed, u32 aes_key, u32 hmac_key) {
        constexpr std::size_t SIZE = 150'000;
        constexpr std::size_t UPDATE = 40'000;
        const bytes message = pattern(SIZE, static_cast<unsigned>(seed));
        const auto cbc = mechanism_of(CKM_AES_CBC_PAD, IV);
        const auto hmac = mechanism_of(CKM_SHA256_HMAC);
        // Both operations start before any data, so the session holds an encryption and a MAC at
        // once. Their updates then alternate, four of each for 150 000 bytes.
        if (u32 rc = init(slots::ENCRYPT_INIT, session, cbc, aes_key); rc != RC_OK) {
            return "encrypt_init " + rc_text(rc);
        }
        if (u32 rc = init(slots::SIGN_INIT, session, hmac, hmac_key); rc != RC_OK) {
            return "sign_init " + rc_text(rc);
        }
        bytes ciphertext;
        bytes piece;
        bytes produced;
        for (std::size_t offset = 0; offset < SIZE; offset += UPDATE) {
            const std::size_t end = std::min(SIZE, offset + UPDATE);
            piece.assign(message.begin() + static_cast<std::ptrdiff_t>(offset),
                         message.begin() + static_cast<std::ptrdiff_t>(end));
            if (u32 rc = cipher_update(slots::ENCRYPT_UPDATE, session, BLOCKS, piece, produced);
                rc != RC_OK) {
                return "encrypt_update " + rc_text(rc);
            }
            ciphertext.insert(ciphertext.end(), produced.begin(), produced.end());
            // The MAC covers the same plain piece that was just encrypted.
            if (u32 rc = data_update(slots::SIGN_UPDATE, session, piece); rc != RC_OK) {
                return "sign_update " + rc_text(rc);
            }
        }
        bytes mac;
        if (u32 rc = final_step(slots::ENCRYPT_FINAL, session, produced); rc != RC_OK) {
            return "encrypt_final " + rc_text(rc);
        }
        ciphertext.insert(ciphertext.end(), produced.begin(), produced.end());
        if (u32 rc = final_step(slots::SIGN_FINAL, session, mac); rc != RC_OK) {
            return "sign_final " + rc_text(rc);
        }
        // Each result is checked only after both finals have run, so neither operation is left
        // open when a result differs.
        if (ciphertext != reference::cipher("AES-256-CBC", AES_KEY, IV, message, true)) {
            return "the ciphertext differs from OpenSSL's";
        }
        if (mac != reference::mac("HMAC", "SHA256", HMAC_KEY, message)) {
            return "the MAC differs from OpenSSL's";
        }
        bytes back;
        // The decryption runs as a whole operation, in the same 40 000-byte updates.
        if (u32 rc = cipher(false, session, cbc, BLOCKS, aes_key, ciphertext, back, UPDATE);
            rc != RC_OK || back != message) {
            return "decrypt " + rc_text(rc);
        }
        bytes digest_out;
        if (u32 rc = digest(session, mechanism_of(CKM_SHA256), message, digest_out);
            rc != RC_OK || digest_out != reference::sha256(message)) {
            return "digest " + rc_text(rc);
        }
        return {};
    }
};

TEST_F(ConcurrentCryptoTest, EightHostThreadsRunMultiPartOperationsInTheirOwnSessions) {
    constexpr int THREADS = 8;
    u32 aes_key = 0;
    u32 hmac_key = 0;
    // The keys are made once in the fixture's session, and every thread uses them by handle from a
    // session of its own.
    ASSERT_RC(create_secret(session(), CKK_AES, AES_KEY, aes_key), RC_OK);
    ASSERT_RC(create_secret(session(), CKK_GENERIC_SECRET, HMAC_KEY, hmac_key), RC_OK);
    // The count is atomic because the threads raise it without the lock. A thread that failed adds
    // its message under the mutex instead.
    std::atomic<int> completed{0};
    std::mutex failures_mutex;  // guards failures
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread gets its own copy of t; everything else is shared by reference, and outlives
        // the threads because they are all joined below.
        threads.emplace_back([&, t] {
            const auto failure = run_thread(t, aes_key, hmac_key);
            if (failure.empty()) {
                ++completed;
            } else {
                std::lock_guard lock(failures_mutex);
                failures.push_back("thread " + std::to_string(t) + ": " + failure);
            }
        });
    }
    // Every thread must finish before completed or failures is read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(completed.load(), THREADS);
    EXPECT_TRUE(failures.empty()) << failures.front();
    // This count is checked alone as well as in the total below, so a failure names it directly.
    EXPECT_EQ(engine().violations().saved_context_sequences, 0u);
    expect_no_violations();
}

}  // namespace
