// Key operations through the whole road: wrapping and unwrapping checked against OpenSSL's key
// wrap and by using the unwrapped key, key check values against OpenSSL's MACs, and random bytes
// of the length asked for, written nowhere else.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/crypto_fixture.h"

namespace {

using namespace e2e;  // the host's structures, slots and numbers of the crypto fixture

const bytes KEK = pattern(32, 11);
const bytes TARGET = pattern(32, 12);
const bytes IV = pattern(AES_BLOCK, 13);
// What the check values are computed over.
const bytes CHECK_INPUT(16, 0);

// The OpenSSL cipher name is the reference the wrapped bytes must equal; name labels each instance
// through PrintTo and the instantiation's name generator.
struct wrap_case_t {
    const char* name;
    u32 mechanism;
    const char* openssl;
};

void PrintTo(const wrap_case_t& c, std::ostream* out) {
    *out << c.name;
}

class WrapTest : public CryptoFixture, public ::testing::WithParamInterface<wrap_case_t> {
  protected:
    u32 wrap(const api_mechanism& mechanism, u32 kek, u32 key, bytes& wrapped) {
        // Leaves room for any key this test wraps: a 32-byte key under AES key wrap comes out as
        // 40 bytes, 8 more than its input.
        constexpr std::size_t ROOM = 64;
        wrapped.assign(ROOM, 0);
        api_memory_block out{wrapped.data(), static_cast<u32>(wrapped.size())};
        const u32 rc = slot<slots::wrap_key_fn>(slots::WRAP_KEY)(nullptr, session(), &mechanism,
                                                                 kek, key, &out);
        // The clamp to ROOM keeps a reported length larger than the buffer from growing the vector
        // with unwritten bytes, and a failure leaves it empty.
        wrapped.resize(rc == RC_OK ? std::min<std::size_t>(out.length, ROOM) : 0);
        return rc;
    }
    u32 unwrap(const api_mechanism& mechanism, u32 kek, const bytes& wrapped, u32& key) {
        // Unwrapping an AES secret key lets the result be used with CBC below. The 3 passed with
        // the block equals the number of attributes serialised here.
        const auto tmpl = host::serialise_template({{CKA_CLASS, u32_value(CKO_SECRET_KEY)},
                                                    {CKA_KEY_TYPE, u32_value(CKK_AES)},
                                                    {CKA_LABEL, {'u', 'n', 'w', 'r', 'a', 'p'}}});
        const api_memory_block wrapped_block{const_cast<std::uint8_t*>(wrapped.data()),
                                             static_cast<u32>(wrapped.size())};
        const api_memory_block tmpl_block{const_cast<std::uint8_t*>(tmpl.data()),
                                          static_cast<u32>(tmpl.size())};
        return slot<slots::unwrap_key_fn>(slots::UNWRAP_KEY)(nullptr, session(), &mechanism, kek,
                                                             &wrapped_block, &tmpl_block, 3, &key);
    }
};

TEST_P(WrapTest, WrapsAsOpenSslDoesAndTheUnwrappedKeyEncryptsAsTheOriginal) {
    const auto& c = GetParam();
    u32 kek = 0;
    u32 target = 0;
    ASSERT_RC(create_secret(session(), CKK_AES, KEK, kek), RC_OK);
    ASSERT_RC(create_secret(session(), CKK_AES, TARGET, target), RC_OK);
    const auto mechanism = mechanism_of(c.mechanism);

    bytes wrapped;
    ASSERT_RC(wrap(mechanism, kek, target, wrapped), RC_OK);
    // An empty IV is passed to the reference, so it uses its own initial value for key wrap.
    EXPECT_EQ(wrapped, reference::cipher(c.openssl, KEK, {}, TARGET, true));

    u32 unwrapped = 0;
    ASSERT_RC(unwrap(mechanism, kek, wrapped, unwrapped), RC_OK);
    // Unwrapping makes a new object, so its handle must differ from the original key's.
    EXPECT_NE(unwrapped, target);
    // 70,000 bytes is 4,375 whole AES blocks, so PKCS padding adds a full block and the ciphertext
    // is 70,016 bytes.
    const bytes plain = pattern(70'000, 14);
    const auto cbc = mechanism_of(CKM_AES_CBC_PAD, IV);
    constexpr api_cipher_mode BLOCKS{AES_BLOCK, 0, 0};
    bytes encrypted;
    bytes decrypted;
    // Encrypting with the unwrapped handle and comparing with OpenSSL under TARGET proves the key
    // material came through the round trip.
    ASSERT_RC(cipher(true, session(), cbc, BLOCKS, unwrapped, plain, encrypted), RC_OK);
    EXPECT_TRUE(encrypted == reference::cipher("AES-256-CBC", TARGET, IV, plain, true))
        << "the unwrapped key is not the key that was wrapped";
    // Decrypting with the original handle checks the other direction: both handles hold the same
    // key.
    ASSERT_RC(cipher(false, session(), cbc, BLOCKS, target, encrypted, decrypted), RC_OK);
    EXPECT_TRUE(decrypted == plain);

    bytes tampered = wrapped;
    // Flipping one bit in the middle (byte 20 of 40) must fail the key wrap's integrity check, not
    // yield a different key.
    tampered[wrapped.size() / 2] ^= 0x01;
    u32 never = 0;
    EXPECT_RC(unwrap(mechanism, kek, tampered, never), ORVA_RET_WRAPPED_KEY_INVALID);
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, WrapTest,
    ::testing::Values(wrap_case_t{"AesKeyWrap", CKM_AES_KEY_WRAP, "AES-256-WRAP"},
                      wrap_case_t{"AesKeyWrapPad", CKM_AES_KEY_WRAP_PAD, "AES-256-WRAP-PAD"}),
    [](const auto& info) { return std::string(info.param.name); });

using KeyCheckTest = CryptoFixture;

// The check value word is the first four bytes of the key's MAC over sixteen zero bytes, little
// endian; the second word is the key's size in bits.
TEST_F(KeyCheckTest, CheckValuesEqualOpenSslsMacsOfZeros) {
    struct check_case_t {
        const char* name;
        u32 key_type;
        bytes value;
        const char* mac;
        const char* algorithm;
    };
    const check_case_t cases[] = {
        {"AES key: AES-CMAC", CKK_AES, pattern(32, 15), "CMAC", "AES-256-CBC"},
        {"generic secret: HMAC-SHA256", CKK_GENERIC_SECRET, pattern(48, 16), "HMAC", "SHA256"},
    };
    // Setting both bits asks for both result words, which are read back as value_bit0 and
    // value_bit1.
    constexpr u32 BOTH_WORDS = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u32 key = 0;
        ASSERT_RC(create_secret(session(), c.key_type, c.value, key), RC_OK);
        auto mechanism = mechanism_of(XM_KEY_CHECK);
        mechanism.out_flags = BOTH_WORDS;
        // This sentinel must survive the call, because key check derives no key and so must write
        // no handle.
        u32 untouched = 0xA5A5A5A5;
        EXPECT_RC(slot<slots::derive_key_fn>(slots::DERIVE_KEY)(nullptr, session(), &mechanism, key,
                                                                nullptr, 0, &untouched),
                  RC_OK);
        const bytes mac = reference::mac(c.mac, c.algorithm, c.value, CHECK_INPUT);
        ASSERT_GE(mac.size(), 4u);
        EXPECT_EQ(mechanism.value_bit0, word_at(mac, 0));
        // The second word is the key length in bits: 32 bytes give 256, 48 bytes give 384.
        EXPECT_EQ(mechanism.value_bit1, 8 * c.value.size());
        EXPECT_EQ(untouched, 0xA5A5A5A5u) << "no new key, no handle";
    }
    expect_no_violations();
}

// The host sees only the result of generate_kcv: the check value stays in the HSM's reply. The
// secret travels under the challenge; its 16-bit argument names the MAC.
TEST_F(KeyCheckTest, GenerateKcvTakesTheSecretForTheMacsItNames) {
    // Readable, distinctive bytes let the search below find the secret if it was sent unprotected.
    const bytes secret = {'k', 'c', 'v', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    const api_memory_block block{const_cast<std::uint8_t*>(secret.data()),
                                 static_cast<u32>(secret.size())};
    auto generate_kcv = slot<slots::generate_kcv_fn>(slots::GENERATE_KCV);
    EXPECT_RC(generate_kcv(nullptr, session(), &block, 0, CKM_AES_CMAC), RC_OK);
    EXPECT_RC(generate_kcv(nullptr, session(), &block, 0, CKM_SHA256_HMAC), RC_OK);
    // A plain hash names no MAC and is refused.
    EXPECT_RC(generate_kcv(nullptr, session(), &block, 0, CKM_SHA256), ORVA_RET_MECHANISM_INVALID);
    const auto sent = requests_for(engine(), ORVA_GEN_KCV);
    // Three requests for three calls means even the refused mechanism went to the service and the
    // refusal came back in its reply.
    ASSERT_EQ(sent.size(), 3u);
    // Only the first request is searched for the secret.
    EXPECT_EQ(std::search(sent[0].command_bytes.begin(), sent[0].command_bytes.end(),
                          secret.begin(), secret.end()),
              sent[0].command_bytes.end())
        << "the secret travelled in the clear";
    expect_no_violations();
}

using RandomTest = CryptoFixture;

TEST_F(RandomTest, FillsExactlyTheLengthAskedFor) {
    constexpr std::uint8_t GUARD = 0xA5;
    constexpr std::size_t GUARD_SIZE = 16;
    constexpr std::size_t MAX_RANDOM = 1 << 20;  // the most the stand-in service gives at once
    auto generate_random = slot<slots::generate_random_fn>(slots::GENERATE_RANDOM);
    for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{65'536}, MAX_RANDOM}) {
        SCOPED_TRACE("size " + std::to_string(size));
        bytes draws[2];
        for (auto& draw : draws) {
            // Each buffer has 16 guard bytes past the requested size; only the first size bytes
            // are offered to the slot.
            draw.assign(size + GUARD_SIZE, GUARD);
            api_memory_block out{draw.data(), static_cast<u32>(size)};
            ASSERT_RC(generate_random(nullptr, session(), &out), RC_OK);
            EXPECT_EQ(out.length, size) << "the length stays as asked";
            EXPECT_TRUE(std::all_of(draw.begin() + static_cast<std::ptrdiff_t>(size), draw.end(),
                                    [](std::uint8_t b) { return b == GUARD; }))
                << "written past the length";
            draw.resize(size);
        }
        // One-byte draws are left out: two independent bytes match one time in 256.
        if (size >= 32) {
            EXPECT_NE(draws[0], draws[1]);
            // A draw identical to the guard fill would mean nothing was written.
            EXPECT_NE(draws[0], bytes(size, GUARD));
        }
    }
    // One byte over the most allowed must be refused with DATA_LEN_RANGE.
    bytes too_many(MAX_RANDOM + 1, GUARD);
    api_memory_block out{too_many.data(), static_cast<u32>(too_many.size())};
    EXPECT_RC(generate_random(nullptr, session(), &out), ORVA_RET_DATA_LEN_RANGE);
    // On the refusal the length keeps its requested value and the buffer keeps every guard byte.
    EXPECT_EQ(out.length, MAX_RANDOM + 1);
    EXPECT_TRUE(
        std::all_of(too_many.begin(), too_many.end(), [](std::uint8_t b) { return b == GUARD; }));
    expect_no_violations();
}

}  // namespace
