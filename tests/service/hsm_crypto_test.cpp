// Multi-part and single-part cryptography of the emulated HSM, through a real tunnel, checked
// against the same work done with OpenSSL.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include "tests/service/crypto_fixture.h"

namespace service_test {
namespace {

// Drives the emulated HSM's encrypt, decrypt, digest, sign and verify commands through CipherTest
// helpers that chunk, lay out and send requests, and compares their outputs with OpenSSL doing the
// same work. Multi-part runs open a context, send numbered steps and then finish. Single-part
// calls pack mechanism, key, lengths and parameters into one body. Parameterised suites cover
// cipher round trips at block and step borders, each signature kind, final steps whose reply lacks
// room under both settings of final_ends_operation, and refusals answered with HSM codes. Several
// tests check violations() to see that nothing counted as a breach.
constexpr std::size_t AES_BLOCK = 16;

// Rounds up to whole AES blocks: 0 stays 0, 1 and 16 give 16, and 17 gives 32.
std::size_t round16(std::size_t n) {
    return (n + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK;
}

// XORs b into the copy of a over the shorter of the two lengths. Bytes of a past the end of b stay
// as they were, so the result always has a's length.
bytes xor_bytes(bytes a, const bytes& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        a[i] ^= b[i];
    }
    return a;
}

// Adds cipher request helpers to CryptoTest: run drives the multi-part path and single or
// single_output the one-part path, so a test can compare both paths with OpenSSL.
class CipherTest : public CryptoTest {
  protected:
    /// A whole multi-part run in 64 KiB steps; keystream steps send zeros and XOR the reply.
    bytes run(std::uint32_t init_code, std::uint32_t update_code, std::uint32_t end_code,
              std::uint32_t mechanism, std::uint32_t key, const bytes& iv, const bytes& input,
              bool keystream) {
        // The context comes from init_code once. Every step and the end then quote its id, with
        // sequence numbers counting up from 0.
        const auto id = context(init_code, mechanism, key, iv);
        bytes out;
        std::uint64_t sequence = 0;
        // Empty input sends no step and goes straight to the end at sequence 0. One byte more than
        // MAX_CHUNK goes as MAX_CHUNK bytes and then 1 byte, at sequences 0 and 1, and the end
        // takes sequence 2.
        for (std::size_t offset = 0; offset < input.size(); offset += MAX_CHUNK) {
            const auto chunk = std::min(MAX_CHUNK, input.size() - offset);
            const auto piece = slice(input, offset, chunk);
            // For a keystream the service sees only zeros of the step's length, so its reply is
            // the raw keystream. The output area is rounded up to whole blocks, so a 1-byte step
            // offers 16.
            auto reply = update(update_code, id, sequence++, keystream ? bytes(chunk, 0) : piece,
                                round16(chunk));
            EXPECT_EQ(reply.result, OK);
            if (keystream) {
                // A keystream reply starts with a four-byte count of stream bytes, which must
                // equal the step length. The stream itself follows from offset 4.
                EXPECT_EQ(u32_at(reply.body, 0), chunk);
                out = concat(out, xor_bytes(piece, slice(reply.body, 4, chunk)));
            } else {
                out = concat(out, output_of(reply));
            }
        }
        // The end uses the next unused sequence number, and whatever it returns is appended after
        // the step outputs.
        auto end = finish(end_code, id, sequence);
        EXPECT_EQ(end.result, OK);
        return concat(out, output_of(end));
    }

    /// Single-part: type, key, length, parameter length, parameters, then the data unless
    /// keystream.
    result_t single(std::uint32_t code, std::uint32_t mechanism, std::uint32_t key,
                    const bytes& params, const bytes& input, bool keystream,
                    std::uint32_t session = 0) {
        // The length word holds the input's size even for a keystream, where no data bytes follow;
        // single_output then XORs the returned stream over the input.
        bytes body = concat(concat(word(mechanism), word(key)),
                            concat(word(input.size()), word(params.size())));
        body = concat(body, padded(params));
        if (!keystream) {
            body = concat(body, input);
        }
        // A session of 0 means the fixture's own session_. The reply limit grows with the input:
        // 80 plus the input plus one block, passed through r8, so 16 bytes of input give r8(112).
        return send(code, session ? session : session_, padded(body),
                    static_cast<std::uint32_t>(r8(80 + input.size() + AES_BLOCK)));
    }
    bytes single_output(std::uint32_t code, std::uint32_t mechanism, std::uint32_t key,
                        const bytes& params, const bytes& input, bool keystream) {
        auto reply = single(code, mechanism, key, params, input, keystream);
        EXPECT_EQ(reply.result, OK);
        // For a keystream the output is the stream itself, so it is XORed over the input here to
        // give the result.
        return keystream ? xor_bytes(input, output_of(reply)) : output_of(reply);
    }
};

// One cipher case: a mechanism, its OpenSSL counterpart, whether it works as a keystream, and the
// input size. The name and size together form the test name.
struct round_trip_t {
    const char* name;
    std::uint32_t mechanism;
    const char* cipher;  // OpenSSL's name for the same work
    bool keystream;
    std::size_t size;
};

class RoundTrip : public CipherTest, public ::testing::WithParamInterface<round_trip_t> {};

// Each case encrypts and decrypts both in steps and in one part with a 32-byte key, which makes it
// AES-256. It expects OpenSSL's ciphertext from encryption and the plaintext back from decryption.
TEST_P(RoundTrip, MatchesOpenSslInStepsAndInOnePart) {
    const auto& p = GetParam();
    const auto key_value = pattern(32, 9);
    const auto iv = pattern(AES_BLOCK, 3);
    const auto key = secret_key(AES, key_value);
    const auto plain = pattern(p.size);
    const auto expected = evp_cipher(p.cipher, key_value, iv, plain, true);
    // This guards the reference itself. CTR keeps the length, while CBC-PAD always adds 1 to 16
    // bytes: 16 bytes give round16(17) = 32, and 0 bytes give 16.
    ASSERT_EQ(expected.size(), p.keystream ? p.size : round16(p.size + 1));

    EXPECT_EQ(run(ENCRYPT_INIT, ENCRYPT, ENCRYPT_END, p.mechanism, key, iv, plain, p.keystream),
              expected);
    // Decryption is fed OpenSSL's ciphertext rather than the service's, so it is checked apart
    // from the encrypt result.
    EXPECT_EQ(run(DECRYPT_INIT, DECRYPT, DECRYPT_END, p.mechanism, key, iv, expected, p.keystream),
              plain);
    EXPECT_EQ(single_output(ENCRYPT_SINGLEPART, p.mechanism, key, iv, plain, p.keystream),
              expected);
    EXPECT_EQ(single_output(DECRYPT_SINGLEPART, p.mechanism, key, iv, expected, p.keystream),
              plain);
    // None of the calls above, the empty and chunk-border sizes included, may count as a
    // violation.
    EXPECT_EQ(violations().total(), 0u);
}

std::vector<round_trip_t> round_trips() {
    std::vector<round_trip_t> cases;
    // The sizes sit around the block border (0, 1, 15, 16) and around a 65536-byte step (one
    // below, exactly, one above). With two ciphers each, that gives 14 cases.
    for (std::size_t size : {0, 1, 15, 16, 65535, 65536, 65537}) {
        cases.push_back({"CbcPad", AES_CBC_PAD, "AES-256-CBC", false, size});
        cases.push_back({"CtrKeystream", AES_CTR, "AES-256-CTR", true, size});
    }
    return cases;
}

// Test names join the case name and the size, such as CbcPad65537, so each size runs under its own
// name.
INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, ::testing::ValuesIn(round_trips()),
                         [](const auto& info) {
                             return std::string(info.param.name) + std::to_string(info.param.size);
                         });

// A 16-byte key, so this runs AES-128 CTR.
TEST_F(CipherTest, KeystreamRunsOnAcrossUnalignedSteps) {
    const auto key_value = pattern(16, 5);
    const auto iv = pattern(AES_BLOCK, 8);
    const auto key = secret_key(AES, key_value);
    const auto plain = pattern(50);
    const auto id = context(ENCRYPT_INIT, AES_CTR, key, iv);
    // 20 bytes in a 32-byte zero area, then 30 more: the counter keeps its place.
    auto first = update(ENCRYPT, id, 0, bytes(20, 0), 32);
    // The second step starts mid-block, at byte 4 of the second counter block. If the service
    // restarted at a block border or threw away the unused 12 bytes, the joined stream would no
    // longer match OpenSSL.
    auto second = update(ENCRYPT, id, 1, bytes(30, 0), 32);
    // Each reply's stream starts after its four-byte count. Only the 20 and 30 bytes asked for are
    // taken from the 32-byte areas.
    const auto stream = concat(slice(first.body, 4, 20), slice(second.body, 4, 30));
    EXPECT_EQ(xor_bytes(plain, stream), evp_cipher("AES-128-CTR", key_value, iv, plain, true));
}

TEST_F(CipherTest, DigestIsSha256OfTheStepsAndTheKey) {
    const auto key_value = pattern(32, 77);
    const auto key = secret_key(AES, key_value);
    const auto data = pattern(MAX_CHUNK + 100, 4);
    // A digest context needs no key, so 0 is passed as the key handle.
    const auto id = context(DIGEST_INIT, SHA256, 0);
    ASSERT_EQ(update(DIGEST, id, 0, slice(data, 0, MAX_CHUNK)).result, OK);
    ASSERT_EQ(update(DIGEST, id, 1, slice(data, MAX_CHUNK, 100)).result, OK);
    // DIGEST_KEY is the third step, at sequence 2, and names the key by its handle followed by
    // MARKER. The key's secret value enters the hash after the data already sent.
    ASSERT_EQ(send(DIGEST_KEY, session_, step_body(id, 2, concat(word(key), word(MARKER)))).result,
              OK);
    // 32 is the room asked for a SHA-256 result.
    auto digest = finish(DIGEST_END, id, 3, 32);
    ASSERT_EQ(digest.result, OK);
    // The reference is SHA-256 over the data and then the 32 key bytes, so the key must be hashed
    // in the order of the steps.
    EXPECT_EQ(output_of(digest), sha256(concat(data, key_value)));
}

enum class signer { hmac, cmac, ecdsa, rsa };

struct signature_case_t {
    const char* name;
    std::uint32_t mechanism;
    signer kind;
};

class Signatures : public CipherTest, public ::testing::WithParamInterface<signature_case_t> {
  protected:
    // The MAC kinds sign and verify with one secret handle built from secret_. ECDSA gets a P-256
    // pair and RSA a 2048-bit pair; the first handle of a pair signs and the second verifies.
    void SetUp() override {
        CipherTest::SetUp();
        switch (GetParam().kind) {
            case signer::hmac:
                sign_key_ = verify_key_ = secret_key(GENERIC_SECRET, secret_);
                break;
            case signer::cmac:
                sign_key_ = verify_key_ = secret_key(AES, secret_);
                break;
            case signer::ecdsa:
                std::tie(sign_key_, verify_key_) = key_pair(EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}});
                break;
            case signer::rsa:
                std::tie(sign_key_, verify_key_) =
                    key_pair(RSA_KEY_PAIR_GEN, {{A_MODULUS_BITS, word(2048)}});
                break;
        }
    }

    /// Sign or verify in one part: data padded to eight, then the sign parameter or the
    /// signature's length and bytes.
    result_t single_signature(std::uint32_t code, const bytes& data, const bytes& signature) {
        // Signing names sign_key_ and ends the body with a zero parameter word. Verifying names
        // verify_key_ and appends the signature's length and bytes before the whole body is
        // padded.
        const bool sign = code == SIGN_SINGLEPART;
        bytes body =
            concat(concat(word(GetParam().mechanism), word(sign ? sign_key_ : verify_key_)),
                   concat(word(data.size()), word(0)));
        body = concat(body, padded(data));
        body =
            sign ? concat(body, word(0)) : concat(concat(body, word(signature.size())), signature);
        return send(code, session_, padded(body), 1024);
    }

    // Checked with OpenSSL against the public key the service hands out.
    bool openssl_verifies(const bytes& data, const bytes& signature) {
        // The verify handle's public-key attribute holds a DER SubjectPublicKeyInfo, which
        // d2i_PUBKEY parses. A parse failure leaves key null, and the function then returns false.
        const auto info = attribute_bytes(verify_key_, A_PUBLIC_KEY_INFO);
        const unsigned char* p = info.data();
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            d2i_PUBKEY(nullptr, &p, static_cast<long>(info.size())), EVP_PKEY_free);
        bytes der = signature;
        // The service's ECDSA signature is read as r and then s, in equal halves of 32 bytes each
        // for P-256. OpenSSL verifies only the DER form, so the halves are rebuilt as an ECDSA_SIG
        // and encoded. RSA signatures are passed on as they are.
        if (GetParam().kind == signer::ecdsa) {
            std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(),
                                                                      ECDSA_SIG_free);
            const int half = static_cast<int>(signature.size() / 2);
            // ECDSA_SIG_set0 takes over both BIGNUMs, so they are freed together with sig.
            ECDSA_SIG_set0(sig.get(), BN_bin2bn(signature.data(), half, nullptr),
                           BN_bin2bn(signature.data() + half, half, nullptr));
            unsigned char* out = nullptr;
            const int length = i2d_ECDSA_SIG(sig.get(), &out);
            der.assign(out, out + length);
            // i2d_ECDSA_SIG allocated out, so it is copied into der and then released with
            // OPENSSL_free.
            OPENSSL_free(out);
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // Verification hashes the data with SHA-256. A missing key or any failing call gives
        // false.
        return key &&
               EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                       nullptr) == 1 &&
               EVP_DigestVerify(ctx.get(), der.data(), der.size(), data.data(), data.size()) == 1;
    }

    // The 32-byte secret shared by the HMAC and CMAC keys and by the OpenSSL reference MACs.
    bytes secret_ = pattern(32, 0x5C);
    std::uint32_t sign_key_ = 0;
    std::uint32_t verify_key_ = 0;
};

TEST_P(Signatures, SignVerifyAndRefuseATamperedSignature) {
    const auto& p = GetParam();
    // The data is 1000 bytes more than one step can carry, so the multi-part sign needs two steps.
    const auto data = pattern(MAX_CHUNK + 1000, 6);
    const auto id = context(SIGN_INIT, p.mechanism, sign_key_);
    ASSERT_EQ(update(SIGN, id, 0, slice(data, 0, MAX_CHUNK)).result, OK);
    ASSERT_EQ(update(SIGN, id, 1, slice(data, MAX_CHUNK, 1000)).result, OK);
    auto signed_ = finish(SIGN_END, id, 2);
    ASSERT_EQ(signed_.result, OK);
    const auto signature = output_of(signed_);
    auto single = single_signature(SIGN_SINGLEPART, data, {});
    ASSERT_EQ(single.result, OK);
    // HMAC and CMAC are deterministic, so both signatures must equal OpenSSL's MAC byte for byte;
    // CMAC uses AES-256 with the 32-byte secret. ECDSA and RSA signatures are only checked by
    // verifying them against the public key.
    switch (p.kind) {
        case signer::hmac:
            EXPECT_EQ(signature, evp_mac("HMAC", "SHA256", secret_, data));
            EXPECT_EQ(output_of(single), signature);
            break;
        case signer::cmac:
            EXPECT_EQ(signature, evp_mac("CMAC", "AES-256-CBC", secret_, data));
            EXPECT_EQ(output_of(single), signature);
            break;
        case signer::ecdsa:
        case signer::rsa:
            EXPECT_TRUE(openssl_verifies(data, signature));
            EXPECT_TRUE(openssl_verifies(data, output_of(single)));
            break;
    }

    const auto check = context(VERIFY_INIT, p.mechanism, verify_key_);
    // Verifying splits the data at 5000 bytes rather than at the sign split, so a correct result
    // cannot depend on where the steps fell.
    ASSERT_EQ(update(VERIFY, check, 0, slice(data, 0, 5000)).result, OK);
    ASSERT_EQ(update(VERIFY, check, 1, slice(data, 5000, data.size() - 5000)).result, OK);
    // The verify end carries the signature's length and bytes after the step header.
    EXPECT_EQ(send(VERIFY_END, session_,
                   padded(step_body(check, 2, concat(word(signature.size()), signature))))
                  .result,
              OK);
    EXPECT_EQ(single_signature(VERIFY_SINGLEPART, data, signature).result, OK);

    auto tampered = signature;
    // Flipping the low bit of the middle byte keeps the length, so only the content check can
    // fail. Dropping the last byte instead is refused as a length error.
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_EQ(single_signature(VERIFY_SINGLEPART, data, tampered).result, SIGNATURE_INVALID);
    EXPECT_EQ(
        single_signature(VERIFY_SINGLEPART, data, slice(signature, 0, signature.size() - 1)).result,
        SIGNATURE_LEN_RANGE);
    const auto again = context(VERIFY_INIT, p.mechanism, verify_key_);
    // Each VERIFY_INIT in this session replaces the previous verify operation, so the contexts
    // again and last both start fresh.
    ASSERT_EQ(update(VERIFY, again, 0, data).result, DATA_LEN_RANGE);  // over 64 KiB in a step
    const auto last = context(VERIFY_INIT, p.mechanism, verify_key_);
    ASSERT_EQ(update(VERIFY, last, 0, slice(data, 0, 10)).result, OK);
    const auto wrong = padded(step_body(last, 1, concat(word(tampered.size()), tampered)));
    // The same bytes are sent twice. The first end fails the check and still ends the operation,
    // so the repeat finds no operation.
    EXPECT_EQ(send(VERIFY_END, session_, wrong).result, SIGNATURE_INVALID);
    EXPECT_EQ(send(VERIFY_END, session_, wrong).result, OPERATION_NOT_INITIALIZED);  // ended
}

// Four cases, one per signer kind; each case name is also its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Signatures,
    ::testing::Values(signature_case_t{"HmacSha256", SHA256_HMAC, signer::hmac},
                      signature_case_t{"AesCmac", AES_CMAC, signer::cmac},
                      signature_case_t{"EcdsaSha256", ECDSA_SHA256, signer::ecdsa},
                      signature_case_t{"Sha256RsaPkcs", SHA256_RSA, signer::rsa}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CipherTest, AReusedOrLowerSequenceNumberIsRefusedAndCounted) {
    const auto key_value = pattern(32, 1);
    const auto iv = pattern(AES_BLOCK, 2);
    const auto key = secret_key(AES, key_value);
    const auto plain = pattern(48);
    const auto id = context(ENCRYPT_INIT, AES_CBC_PAD, key, iv);
    // Step 0 was accepted, so 0 may not be used again.
    auto first = update(ENCRYPT, id, 0, slice(plain, 0, 16));
    ASSERT_EQ(first.result, OK);
    // A reused number is refused and counted in saved_context_sequences.
    EXPECT_EQ(update(ENCRYPT, id, 0, slice(plain, 16, 16)).result, CONTEXT_INVALID);
    EXPECT_EQ(violations().saved_context_sequences, 1u);
    // This step carries plaintext bytes 16 to 47, which the refused step never delivered.
    auto second = update(ENCRYPT, id, 4, slice(plain, 16, 32));  // gaps are fine
    ASSERT_EQ(second.result, OK);
    // After step 4, both 3 and 4 itself are refused, the end included, which brings the count to
    // 3. Only a number of 5 or more is accepted.
    EXPECT_EQ(update(ENCRYPT, id, 3, slice(plain, 0, 16)).result, CONTEXT_INVALID);
    EXPECT_EQ(finish(ENCRYPT_END, id, 4).result, CONTEXT_INVALID);
    EXPECT_EQ(violations().saved_context_sequences, 3u);
    auto end = finish(ENCRYPT_END, id, 5);
    ASSERT_EQ(end.result, OK);
    // The refused steps changed nothing.
    EXPECT_EQ(concat(concat(output_of(first), output_of(second)), output_of(end)),
              evp_cipher("AES-256-CBC", key_value, iv, plain, true));
}

TEST_F(CipherTest, CancelEndsTheOperationOfItsKindOnly) {
    const auto key = secret_key(AES, pattern(32));
    const auto iv = pattern(AES_BLOCK);
    const auto id = context(ENCRYPT_INIT, AES_CBC_PAD, key, iv);
    ASSERT_EQ(update(ENCRYPT, id, 0, pattern(16)).result, OK);
    // A cancel of the wrong kind is refused and leaves the encrypt running, as the next cancel
    // shows. Each cancel still carries its own sequence number.
    EXPECT_EQ(cancel(KIND_DECRYPT, id, 1).result, OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(cancel(KIND_ENCRYPT, id, 2).result, OK);
    // After a successful cancel, both steps and further cancels find no operation.
    EXPECT_EQ(update(ENCRYPT, id, 3, pattern(16)).result, OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(cancel(KIND_ENCRYPT, id, 4).result, OPERATION_NOT_INITIALIZED);
    // A session's init replaces its running operation of the same kind; other sessions see none.
    const auto first = context(ENCRYPT_INIT, AES_CBC_PAD, key, iv);
    const auto second = context(ENCRYPT_INIT, AES_CBC_PAD, key, iv);
    // first was replaced by second in the same session, so its context no longer reaches an
    // operation.
    EXPECT_EQ(update(ENCRYPT, first, 0, pattern(16)).result, OPERATION_NOT_INITIALIZED);
    const auto other = open_session();
    // Another session presenting second's context is refused. It uses sequence 0 without consuming
    // it, so the owner's end at 0 still succeeds.
    EXPECT_EQ(send(ENCRYPT_END, other, step_body(second, 0), 200).result,
              OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(finish(ENCRYPT_END, second, 0).result, OK);
    // Neither the end from another session nor the refused cancels count as sequence violations.
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(CipherTest, AReplyThatDoesNotFitChangesNothing) {
    const auto key_value = pattern(32, 4);
    const auto iv = pattern(AES_BLOCK, 4);
    const auto key = secret_key(AES, key_value);
    const auto plain = pattern(64);
    const auto expected = evp_cipher("AES-256-CBC", key_value, iv, plain, true);
    const auto id = context(ENCRYPT_INIT, AES_CBC_PAD, key, iv);
    // The limit is the 76-byte overhead, plus the four-byte count, plus 63 bytes: one short of the
    // 64 output bytes, so the step is refused. The retry at sequence 1 shows that nothing was
    // consumed.
    EXPECT_EQ(update(ENCRYPT, id, 0, plain, 64, 76 + 4 + 63).result, BUFFER_TOO_SMALL);
    auto fits = update(ENCRYPT, id, 1, plain, 64, 76 + 4 + 64);
    ASSERT_EQ(fits.result, OK);
    // 64 plaintext bytes come out as the first four ciphertext blocks, leaving the 16-byte padding
    // block of the 80-byte result for the end.
    EXPECT_EQ(output_of(fits), slice(expected, 0, 64));
    // A final step answers the length it needs and what fits, and keeps the operation.
    auto short_final = send(ENCRYPT_END, session_, step_body(id, 2), 80);
    ASSERT_EQ(short_final.result, OK);
    EXPECT_EQ(short_final.body, word(16));
    // Room for 10 bytes gives the needed 16 in the count and the first 10 bytes of the last block.
    auto cut = send(ENCRYPT_END, session_, step_body(id, 3), 76 + 4 + 10);
    ASSERT_EQ(cut.result, OK);
    EXPECT_EQ(u32_at(cut.body, 0), 16u);
    EXPECT_EQ(slice(cut.body, 4, cut.body.size() - 4), slice(expected, 64, 10));
    // A final with the full 16 bytes of room ends the operation, so a further end at sequence 5
    // finds none.
    auto full = finish(ENCRYPT_END, id, 4, 16);
    ASSERT_EQ(full.result, OK);
    EXPECT_EQ(output_of(full), slice(expected, 64, 16));
    EXPECT_EQ(finish(ENCRYPT_END, id, 5).result, OPERATION_NOT_INITIALIZED);
}

// The same overhead appears in the numbers above, such as 76 + 4 + 64 for a 64-byte step.
constexpr std::uint32_t REPLY_OVERHEAD = 76;  // a protected reply around an empty HSM body

// One operation kind for ShortFinal: its three command codes, its mechanism and key type, and
// whether an IV is sent.
struct final_kind_t {
    const char* name;
    std::uint32_t init;
    std::uint32_t update;
    std::uint32_t end;
    std::uint32_t mechanism;
    std::uint32_t key_type;  // 0: keyless
    bool iv;
};

// Encrypt and decrypt use AES CBC-PAD with an IV, digest uses SHA-256 without a key, and sign uses
// HMAC-SHA256 with a generic secret.
constexpr final_kind_t FINAL_KINDS[] = {
    {"Encrypt", ENCRYPT_INIT, ENCRYPT, ENCRYPT_END, AES_CBC_PAD, AES, true},
    {"Decrypt", DECRYPT_INIT, DECRYPT, DECRYPT_END, AES_CBC_PAD, AES, true},
    {"Digest", DIGEST_INIT, DIGEST, DIGEST_END, SHA256, 0, false},
    {"Sign", SIGN_INIT, SIGN, SIGN_END, SHA256_HMAC, GENERIC_SECRET, false},
};

struct short_final_t {
    final_kind_t kind;
    bool final_ends_operation;
};

// A final step whose output does not fit, on a service that keeps the operation for a second
// final and on one that ends it on every final.
class ShortFinal : public CryptoTest, public ::testing::WithParamInterface<short_final_t> {
  protected:
    // GetParam is static in WithParamInterface, so the options can be read before the fixture
    // exists and handed to the CryptoTest constructor.
    static service::engine_options_t options() {
        service::engine_options_t options;
        options.hsm.final_ends_operation = GetParam().final_ends_operation;
        return options;
    }
    ShortFinal() : CryptoTest(options()) {}

    void SetUp() override {
        CryptoTest::SetUp();
        const auto& kind = GetParam().kind;
        // Digest has key type 0, so no key is made and key_ stays 0 in its context.
        if (kind.key_type != 0) {
            key_ = secret_key(kind.key_type, key_value_);
        }
        // 20 bytes is not a block multiple, so CBC-PAD yields 32 bytes of ciphertext, and the
        // decrypt case starts from those.
        const auto plain = pattern(20, 0x3A);
        const auto cipher = evp_cipher("AES-256-CBC", key_value_, iv_, plain, true);
        input_ = kind.end == DECRYPT_END ? cipher : plain;
        switch (kind.end) {
            case ENCRYPT_END:
                expected_ = cipher;
                break;
            case DECRYPT_END:
                expected_ = plain;
                break;
            case DIGEST_END:
                expected_ = sha256(plain);
                break;
            // The default covers Sign, which is HMAC-SHA256 under the same 32-byte value used as
            // the AES key.
            default:
                expected_ = evp_mac("HMAC", "SHA256", key_value_, plain);
        }
    }

    const bytes key_value_ = pattern(32, 0x21);
    const bytes iv_ = pattern(AES_BLOCK, 0x42);
    std::uint32_t key_ = 0;
    bytes input_;
    bytes expected_;  // the whole output, updates and final together
};

TEST_P(ShortFinal, EndsTheOperationOnlyOnAServiceThatEndsItOnEveryFinal) {
    const auto& [kind, ends] = GetParam();
    // No room for the length, then room for the length alone.
    for (const std::uint32_t room : {0u, 4u}) {
        SCOPED_TRACE("room " + std::to_string(room));
        // Each round opens a new context in session_, which replaces any operation the previous
        // round left running.
        const auto id = context(kind.init, kind.mechanism, key_, kind.iv ? iv_ : bytes{});
        // The step output may already hold part of the result, so the length a final reports is
        // what is left: the size of expected_ minus the size of early.
        auto step = update(kind.update, id, 0, input_, round16(input_.size()));
        ASSERT_EQ(step.result, OK);
        const auto early = output_of(step);
        // The limit is REPLY_OVERHEAD plus room. With 0, even the length word does not fit and the
        // reply is BUFFER_TOO_SMALL; with 4, only the length is returned.
        auto cut = send(kind.end, session_, final_body(kind.end, id, 1), REPLY_OVERHEAD + room);
        if (room == 0) {
            EXPECT_EQ(cut.result, BUFFER_TOO_SMALL);
        } else {
            ASSERT_EQ(cut.result, OK);
            EXPECT_EQ(cut.body, word(expected_.size() - early.size()));
        }
        // The second final, at sequence 2, shows whether the short final ended the operation. On a
        // service that keeps it, this final returns the rest, which together with early must
        // rebuild expected_.
        auto again = finish(kind.end, id, 2);
        if (ends) {
            EXPECT_EQ(again.result, OPERATION_NOT_INITIALIZED);
        } else {
            ASSERT_EQ(again.result, OK);
            EXPECT_EQ(concat(early, output_of(again)), expected_);
        }
    }
    EXPECT_EQ(violations().total(), 0u);
}

// Every kind runs on both kinds of service, giving eight cases.
std::vector<short_final_t> short_finals() {
    std::vector<short_final_t> cases;
    for (const auto& kind : FINAL_KINDS) {
        cases.push_back({kind, false});
        cases.push_back({kind, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShortFinal, ::testing::ValuesIn(short_finals()),
                         [](const auto& info) {
                             // Names read like EncryptKeptForAnotherFinal or
                             // DigestEndsOnEveryFinal.
                             return std::string(info.param.kind.name) +
                                    (info.param.final_ends_operation ? "EndsOnEveryFinal"
                                                                     : "KeptForAnotherFinal");
                         });

// Which key a refusal case uses; missing creates no key and leaves the handle at 0x7777.
enum class key_choice { aes, generic, no_encrypt, missing };

// expected is the HSM code the single-part call must return.
struct refusal_t {
    const char* name;
    std::uint32_t code;
    std::uint32_t mechanism;
    key_choice key;
    std::size_t iv_size;
    std::size_t data_size;
    bool logged_in;
    std::uint32_t expected;
};

class Refusal : public CipherTest, public ::testing::WithParamInterface<refusal_t> {};

TEST_P(Refusal, IsAnsweredWithTheHsmCode) {
    const auto& p = GetParam();
    // 0x7777 is used only by the missing case, which creates no object.
    std::uint32_t key = 0x7777;
    switch (p.key) {
        case key_choice::aes:
            key = secret_key(AES, pattern(32));
            break;
        case key_choice::generic:
            key = secret_key(GENERIC_SECRET, pattern(32));
            break;
        case key_choice::no_encrypt:
            key = secret_key(AES, pattern(32), {{A_ENCRYPT, bytes{0}}});
            break;
        case key_choice::missing:
            break;
    }
    // A case that is not logged in uses a fresh session from open_session, which has had no login.
    const auto session = p.logged_in ? session_ : open_session();
    // The IV and the data have the sizes given by the case. Keystream is false, so the data always
    // goes in the body.
    EXPECT_EQ(
        single(p.code, p.mechanism, key, pattern(p.iv_size), pattern(p.data_size), false, session)
            .result,
        p.expected);
    // A multi-part ENCRYPT_INIT with the same mechanism, key and IV must fail the same way. Data
    // length and padding errors are the exception, because only data can raise them, so init
    // succeeds there. BadPadding therefore checks an encrypt init even though its one-part call
    // decrypts.
    EXPECT_EQ(
        init(ENCRYPT_INIT, p.mechanism, key, pattern(p.iv_size), session).result,
        p.expected == DATA_LEN_RANGE || p.expected == ENCRYPTED_DATA_INVALID ? OK : p.expected);
}

// ShortIv sends 8 IV bytes instead of a block's 16, PartialBlock sends 15 bytes to unpadded CBC,
// and BadPadding decrypts 32 pattern bytes that no encryption produced.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(refusal_t{"UnknownMechanism", ENCRYPT_SINGLEPART, 0x9999, key_choice::aes, 16,
                                16, true, MECHANISM_INVALID},
                      refusal_t{"DigestMechanism", ENCRYPT_SINGLEPART, SHA256, key_choice::aes, 0,
                                16, true, MECHANISM_INVALID},
                      refusal_t{"MissingKey", ENCRYPT_SINGLEPART, AES_CBC_PAD, key_choice::missing,
                                16, 16, true, KEY_HANDLE_INVALID},
                      refusal_t{"WrongKeyType", ENCRYPT_SINGLEPART, AES_CBC_PAD,
                                key_choice::generic, 16, 16, true, KEY_TYPE_INCONSISTENT},
                      refusal_t{"EncryptNotAllowed", ENCRYPT_SINGLEPART, AES_CBC_PAD,
                                key_choice::no_encrypt, 16, 16, true, KEY_INVALID_FOR_OPERATION},
                      refusal_t{"ShortIv", ENCRYPT_SINGLEPART, AES_CBC_PAD, key_choice::aes, 8, 16,
                                true, MECHANISM_PARAM_INVALID},
                      refusal_t{"PartialBlock", ENCRYPT_SINGLEPART, AES_CBC, key_choice::aes, 16,
                                15, true, DATA_LEN_RANGE},
                      refusal_t{"BadPadding", DECRYPT_SINGLEPART, AES_CBC_PAD, key_choice::aes, 16,
                                32, true, ENCRYPTED_DATA_INVALID},
                      refusal_t{"NotLoggedIn", ENCRYPT_SINGLEPART, AES_CBC_PAD, key_choice::aes, 16,
                                16, false, USER_NOT_LOGGED_IN}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test
