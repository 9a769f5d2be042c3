// Key commands of the emulated HSM, through a real tunnel: generated, wrapped, unwrapped and
// derived keys used afterwards, check values and random bytes, checked with OpenSSL.

#include <gtest/gtest.h>

#include <set>

#include "tests/service/crypto_fixture.h"

namespace service_test {
namespace {

// Command codes, attribute types and return values that only this file needs; the other names it
// uses come from the included crypto fixture.
constexpr std::uint32_t FIND_INIT = 0xF2;
constexpr std::uint32_t FIND_UPDATE = 0xF3;
// Attribute type of an object's unique id, read like any other attribute; the generation test
// matches its first eight bytes against the bytes that follow the handle in the key-generation
// reply.
constexpr std::uint32_t OUID = 0x80000005;
constexpr std::uint32_t TEMPLATE_INCONSISTENT = 0xD10000;
constexpr std::uint32_t KEY_GEN_MECHANISM = 0x166;
// First word of a KEY_CHECK_STATUS reply when no check value can be made, as for an EC private
// key; a key that has a check value gets status 0 instead.
constexpr std::uint32_t CHECK_STATUS_NO_VALUE = 0x80000001;
// Sent unchanged as the second word of every GEN_KCV request.
constexpr std::uint32_t KCV_MODE = 7;

// Helpers that lay out the request bodies of key commands on session_, which the bad-generation
// cases treat as the logged-in session, and read handles or outputs back from the replies.
class KeyTest : public CryptoTest {
  protected:
    // FIND_INIT with the template returns a search id, and a single FIND_UPDATE at sequence 0
    // returns a count word followed by that many handles. For example, a body of 2, h1, h2 yields
    // {h1, h2}. An empty template matches every object the session can see, which the tests use to
    // show that nothing was created.
    std::vector<std::uint32_t> find(const std::vector<attr_t>& attributes) {
        auto init = send(FIND_INIT, session_, padded(make_template(attributes)), 96);
        EXPECT_EQ(init.result, OK);
        auto found = send(FIND_UPDATE, session_,
                          concat(step_body(init.body, 0), concat(word(64), word(0))), 4096);
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < u32_at(found.body, 0); ++i) {
            out.push_back(u32_at(found.body, 4 + 4 * i));
        }
        return out;
    }

    // A_VALUE_LEN is appended after the caller's extra attributes, so a failed generation is
    // recorded by the EXPECT and returns handle 0 when the reply carries no handle.
    std::uint32_t aes_key(std::uint32_t length = 32, std::vector<attr_t> extra = {}) {
        extra.push_back({A_VALUE_LEN, word(length)});
        auto made = generate_key(AES_KEY_GEN, extra);
        EXPECT_EQ(made.result, OK);
        return made.body.size() >= 4 ? u32_at(made.body, 0) : 0;
    }

    result_t wrap(std::uint32_t mechanism, std::uint32_t wrapping, std::uint32_t key,
                  std::uint32_t reply_limit = 1024) {
        // The layout is mechanism, a zero word, wrapping key, then key to wrap. A small
        // reply_limit is used below to see that the length is still reported when the blob does
        // not fit.
        auto body = concat(concat(word(mechanism), word(0)), concat(word(wrapping), word(key)));
        return send(WRAP_KEY, session_, body, reply_limit);
    }
    bytes wrapped(std::uint32_t mechanism, std::uint32_t wrapping, std::uint32_t key) {
        auto reply = wrap(mechanism, wrapping, key);
        EXPECT_EQ(reply.result, OK);
        return output_of(reply);
    }
    result_t unwrap(std::uint32_t mechanism, std::uint32_t unwrapping, const bytes& blob,
                    const std::vector<attr_t>& attributes) {
        // The layout is mechanism, a zero word, unwrapping key, blob length, blob, template, then
        // attribute count. The reply body starts with the new key's handle.
        auto rest = concat(concat(word(mechanism), word(0)), word(unwrapping));
        rest = concat(concat(rest, word(blob.size())), blob);
        rest = concat(concat(rest, make_template(attributes)), word(attributes.size()));
        return bound_padded(UNWRAP_KEY, rest);
    }
    /// Derivation: ordinary mechanisms send the peer point and a template, the key-check ones
    /// neither.
    result_t derive(std::uint32_t mechanism, std::uint32_t base, const bytes& point = {},
                    const std::vector<attr_t>& attributes = {}) {
        // The peer point goes in raw with no length word. The count word is appended even when no
        // template is sent, so derive(KEY_CHECK, key) sends just mechanism, key, 0.
        auto rest = concat(concat(word(mechanism), word(base)), point);
        if (!point.empty()) {
            rest = concat(rest, make_template(attributes));
        }
        return bound_padded(DERIVE_KEY, concat(rest, word(attributes.size())));
    }
    // Wrap parameters come first and are always AES_KEY_WRAP, followed by the derivation's
    // mechanism, base key, point and template. Unlike derive, no attribute count follows.
    result_t derive_and_wrap(std::uint32_t derive_mechanism, std::uint32_t base,
                             std::uint32_t wrapping, const bytes& point = {},
                             const std::vector<attr_t>& attributes = {}) {
        auto body = concat(concat(word(AES_KEY_WRAP), word(0)), word(wrapping));
        body = concat(concat(body, word(derive_mechanism)), word(base));
        body = concat(body, point);
        if (!point.empty()) {
            body = concat(body, make_template(attributes));
        }
        return send(DERIVE_AND_WRAP, session_, padded(body), 1024);
    }

    /// AES-CBC-PAD in one part with a fixed IV.
    result_t cbc(std::uint32_t code, std::uint32_t key, const bytes& data) {
        // Layout: mechanism, key, data length, IV length, IV, then data. The code argument selects
        // encryption or decryption with the same body.
        auto body = concat(concat(word(AES_CBC_PAD), word(key)),
                           concat(word(data.size()), word(iv_.size())));
        return send(code, session_, padded(concat(concat(body, iv_), data)), 4096);
    }
    /// The raw point inside a public key's DER-wrapped CKA_EC_POINT.
    bytes ec_point(std::uint32_t public_key) {
        // The DER octet string is a 0x04 tag, a length byte and the point. A 67-byte attribute
        // therefore yields the 65-byte point that the key-pair test checks.
        auto wrapped_point = attribute_bytes(public_key, A_EC_POINT);
        EXPECT_EQ(wrapped_point.size(), 67u);
        EXPECT_EQ(wrapped_point[0], 0x04);
        return slice(wrapped_point, 2, wrapped_point.size() - 2);
    }

    // The same 16-byte IV is given to the HSM and to the OpenSSL cross-checks, so their
    // ciphertexts can be compared byte for byte.
    const bytes iv_ = pattern(16, 0x21);
    // Sixteen bytes, which is why every OpenSSL check of a wrap under this key uses AES-128-WRAP.
    const bytes kek_value_ = pattern(16, 0x4B);
};

TEST_F(KeyTest, AGeneratedKeyIsAnObjectWithASensitiveValue) {
    auto made = generate_key(AES_KEY_GEN, {{A_LABEL, text("gen")}, {A_VALUE_LEN, word(32)}});
    ASSERT_EQ(made.result, OK);
    ASSERT_EQ(made.body.size(), 12u);  // the client took the key's number too
    const auto key = u32_at(made.body, 0);
    // Bytes 4 to 12 of the reply must equal the start of the key's unique id attribute.
    EXPECT_EQ(slice(made.body, 4, 8), slice(attribute_bytes(key, OUID), 0, 8));
    EXPECT_EQ(attribute_bytes(key, A_CLASS), word(SECRET_KEY));
    EXPECT_EQ(attribute_bytes(key, A_KEY_TYPE), word(AES));
    EXPECT_EQ(attribute_bytes(key, A_VALUE_LEN), word(32));
    EXPECT_EQ(attribute_bytes(key, KEY_GEN_MECHANISM), word(AES_KEY_GEN));
    EXPECT_EQ(attribute(key, A_VALUE).result, ATTRIBUTE_SENSITIVE);
    // Finding by label alone returns exactly this key, which also shows that generation made a
    // single object.
    EXPECT_EQ(find({{A_LABEL, text("gen")}}), std::vector<std::uint32_t>{key});
    EXPECT_EQ(find({{A_KEY_TYPE, word(AES)}, {A_CLASS, word(SECRET_KEY)}}),
              std::vector<std::uint32_t>{key});

    const auto plain = pattern(100);
    auto encrypted = cbc(ENCRYPT_SINGLEPART, key, plain);
    ASSERT_EQ(encrypted.result, OK);
    // A 100-byte plaintext must come back unchanged from the key's own encrypt and decrypt round
    // trip, even though the key's value cannot be read.
    EXPECT_EQ(output_of(cbc(DECRYPT_SINGLEPART, key, output_of(encrypted))), plain);
    // A second generation gets a different handle from the first.
    EXPECT_NE(aes_key(), key);
    EXPECT_EQ(violations().total(), 0u);
}

struct bad_generation_t {
    const char* name;
    std::uint32_t mechanism;
    std::vector<attr_t> attributes;
    // When false, the request goes through a freshly opened session that has not logged in, which
    // the NotLoggedIn case expects to be refused.
    bool logged_in;
    std::uint32_t expected;
};

class BadGeneration : public KeyTest, public ::testing::WithParamInterface<bad_generation_t> {};

TEST_P(BadGeneration, IsRefusedAndMakesNoObject) {
    const auto& p = GetParam();
    const auto session = p.logged_in ? session_ : open_session();
    EXPECT_EQ(generate_key(p.mechanism, p.attributes, session).result, p.expected);
    // The search runs on session_ whichever session made the request, and it must find no object
    // at all.
    EXPECT_TRUE(find({}).empty());
}

// Each case is named after its name field, so failures show which refusal broke.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadGeneration,
    ::testing::Values(
        bad_generation_t{
            "NoLength", AES_KEY_GEN, {{A_LABEL, text("x")}}, true, TEMPLATE_INCOMPLETE},
        bad_generation_t{
            "OddAesLength", AES_KEY_GEN, {{A_VALUE_LEN, word(20)}}, true, KEY_SIZE_RANGE},
        bad_generation_t{
            "ShortSecret", GENERIC_SECRET_KEY_GEN, {{A_VALUE_LEN, word(8)}}, true, KEY_SIZE_RANGE},
        bad_generation_t{"OtherKeyType",
                         AES_KEY_GEN,
                         {{A_VALUE_LEN, word(16)}, {A_KEY_TYPE, word(GENERIC_SECRET)}},
                         true,
                         TEMPLATE_INCONSISTENT},
        bad_generation_t{"GivesTheValue",
                         AES_KEY_GEN,
                         {{A_VALUE_LEN, word(16)}, {A_VALUE, bytes(16, 1)}},
                         true,
                         TEMPLATE_INCONSISTENT},
        bad_generation_t{
            "NotAGenerator", AES_CBC, {{A_VALUE_LEN, word(16)}}, true, MECHANISM_INVALID},
        bad_generation_t{
            "NotLoggedIn", AES_KEY_GEN, {{A_VALUE_LEN, word(16)}}, false, USER_NOT_LOGGED_IN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyTest, AKeyPairListsThePrivateKeyFirst) {
    // The public template comes first and the private one second, while the returned pair lists
    // the private key first.
    const auto [private_key, public_key] = key_pair(
        EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}, {A_LABEL, text("pub")}}, {{A_LABEL, text("priv")}});
    EXPECT_EQ(attribute_bytes(private_key, A_CLASS), word(PRIVATE_KEY));
    EXPECT_EQ(attribute_bytes(public_key, A_CLASS), word(PUBLIC_KEY));
    EXPECT_EQ(attribute_bytes(private_key, A_LABEL), text("priv"));
    EXPECT_EQ(attribute_bytes(public_key, A_EC_PARAMS), P256);
    EXPECT_EQ(ec_point(public_key).size(), 65u);
    EXPECT_EQ(attribute(private_key, A_VALUE).result, ATTRIBUTE_SENSITIVE);
    // Both halves of the pair report the same public key info.
    EXPECT_EQ(attribute_bytes(private_key, A_PUBLIC_KEY_INFO),
              attribute_bytes(public_key, A_PUBLIC_KEY_INFO));
    // Empty public and private templates, so the curve parameters are missing and the request must
    // be refused as incomplete.
    auto rest = concat(concat(word(EC_KEY_PAIR_GEN), make_template({})), make_template({}));
    EXPECT_EQ(bound_padded(GENERATE_KEY_PAIR, concat(rest, word(0))).result, TEMPLATE_INCOMPLETE);
}

TEST_F(KeyTest, WrapThenUnwrapThenUseTheUnwrappedKey) {
    const auto kek = secret_key(AES, kek_value_);
    const auto key = aes_key();
    const auto blob = wrapped(AES_KEY_WRAP, kek, key);
    // Wrapping the 32-byte key with AES key wrap adds eight bytes of integrity block, giving 40.
    ASSERT_EQ(blob.size(), 40u);
    // OpenSSL unwraps the blob with the known key-encryption value. The key's hidden value is then
    // checked by encrypting with it directly and comparing against the HSM's ciphertext.
    const auto value = evp_cipher("AES-128-WRAP", kek_value_, {}, blob, false);
    ASSERT_EQ(value.size(), 32u);
    const auto plain = pattern(200, 3);
    const auto encrypted = output_of(cbc(ENCRYPT_SINGLEPART, key, plain));
    EXPECT_EQ(encrypted, evp_cipher("AES-256-CBC", value, iv_, plain, true));

    auto unwrapped =
        unwrap(AES_KEY_WRAP, kek, blob, {{A_CLASS, word(SECRET_KEY)}, {A_KEY_TYPE, word(AES)}});
    ASSERT_EQ(unwrapped.result, OK);
    const auto copy = u32_at(unwrapped.body, 0);
    EXPECT_EQ(output_of(cbc(DECRYPT_SINGLEPART, copy, encrypted)), plain);
    EXPECT_EQ(attribute(copy, A_VALUE).result, ATTRIBUTE_SENSITIVE);

    auto tampered = blob;
    // One flipped bit in the blob must fail the unwrap integrity check.
    tampered[10] ^= 1;
    EXPECT_EQ(
        unwrap(AES_KEY_WRAP, kek, tampered, {{A_CLASS, word(SECRET_KEY)}, {A_KEY_TYPE, word(AES)}})
            .result,
        WRAPPED_KEY_INVALID);
    // A reply too small for the wrapped key still says how long it is.
    EXPECT_EQ(wrap(AES_KEY_WRAP, kek, key, 80).body, word(40));
    // A key generated with A_EXTRACTABLE set to zero cannot be wrapped.
    EXPECT_EQ(wrap(AES_KEY_WRAP, kek, aes_key(16, {{A_EXTRACTABLE, bytes{0}}})).result,
              KEY_UNEXTRACTABLE);
    EXPECT_EQ(wrap(AES_KEY_WRAP, key + 100, key).result, 0x1130000u);  // no wrapping key
}

TEST_F(KeyTest, APrivateKeyTravelsWrappedWithPadding) {
    const auto kek = secret_key(AES, kek_value_);
    const auto [private_key, public_key] = key_pair(EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}});
    // The padding variant accepts a private key encoding whose length need not be a multiple of
    // eight.
    const auto blob = wrapped(AES_KEY_WRAP_PAD, kek, private_key);
    auto unwrapped =
        unwrap(AES_KEY_WRAP_PAD, kek, blob, {{A_CLASS, word(PRIVATE_KEY)}, {A_KEY_TYPE, word(3)}});
    ASSERT_EQ(unwrapped.result, OK);
    const auto copy = u32_at(unwrapped.body, 0);
    const auto data = pattern(77);
    // Signing body: mechanism, key, data length, a zero word, padded data, then a final zero word.
    auto body = concat(concat(word(ECDSA_SHA256), word(copy)), concat(word(data.size()), word(0)));
    auto signature = send(SIGN_SINGLEPART, session_, concat(concat(body, padded(data)), word(0)));
    ASSERT_EQ(signature.result, OK);
    const auto sig = output_of(signature);
    body = concat(concat(word(ECDSA_SHA256), word(public_key)), concat(word(data.size()), word(0)));
    // Verifying uses the public half of the original pair, so a valid signature shows that the
    // unwrapped copy holds the same private key.
    body = concat(concat(concat(body, padded(data)), word(sig.size())), sig);
    EXPECT_EQ(send(VERIFY_SINGLEPART, session_, padded(body)).result, OK);
}

TEST_F(KeyTest, EcdhDerivesOneKeyOnBothSides) {
    const auto [a_private, a_public] = key_pair(EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}});
    const auto [b_private, b_public] = key_pair(EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}});
    const std::vector<attr_t> aes{{A_KEY_TYPE, word(AES)}, {A_VALUE_LEN, word(32)}};
    // Each side combines its own private key with the other side's public point. Decrypting one
    // side's ciphertext with the other side's key proves that both derived the same value.
    auto ours = derive(ECDH1_DERIVE, a_private, ec_point(b_public), aes);
    auto theirs = derive(ECDH1_DERIVE, b_private, ec_point(a_public), aes);
    ASSERT_EQ(ours.result, OK);
    ASSERT_EQ(theirs.result, OK);
    const auto plain = pattern(64, 9);
    const auto encrypted = output_of(cbc(ENCRYPT_SINGLEPART, u32_at(ours.body, 0), plain));
    EXPECT_EQ(output_of(cbc(DECRYPT_SINGLEPART, u32_at(theirs.body, 0), encrypted)), plain);

    // Derive and wrap in one command: the same key, under a key encryption key.
    const auto kek = secret_key(AES, kek_value_);
    auto both = derive_and_wrap(ECDH1_DERIVE, a_private, kek, ec_point(b_public), aes);
    ASSERT_EQ(both.result, OK);
    // The wrapped output, unwrapped in OpenSSL, must encrypt the same plaintext to the same
    // ciphertext as the key derived earlier.
    const auto value = evp_cipher("AES-128-WRAP", kek_value_, {}, output_of(both), false);
    EXPECT_EQ(evp_cipher("AES-256-CBC", value, iv_, plain, true), encrypted);

    auto off_curve = ec_point(b_public);
    // Byte 40 lies in the second coordinate of the 65-byte point.
    off_curve[40] ^= 1;
    EXPECT_EQ(derive(ECDH1_DERIVE, a_private, off_curve, aes).result, MECHANISM_PARAM_INVALID);
    // A public key as the derivation base is refused by type.
    EXPECT_EQ(derive(ECDH1_DERIVE, a_public, ec_point(b_public), aes).result,
              KEY_TYPE_INCONSISTENT);
}

TEST_F(KeyTest, KeyCheckDerivationsReportInsteadOfMakingAKey) {
    const auto value = pattern(32, 0x33);
    const auto key = secret_key(AES, value);
    // The expected check value is the AES-CMAC of sixteen zero bytes under the key's value.
    const auto check = evp_mac("CMAC", "AES-256-CBC", value, bytes(16, 0));
    const auto before = find({});
    auto plain = derive(KEY_CHECK, key);
    ASSERT_EQ(plain.result, OK);
    // The reply holds the first four CMAC bytes, then 256, which is the 32-byte key's length in
    // bits.
    EXPECT_EQ(plain.body, concat(slice(check, 0, 4), word(256)));
    auto with_status = derive(KEY_CHECK_STATUS, key);
    ASSERT_EQ(with_status.result, OK);
    EXPECT_EQ(with_status.body, concat(concat(word(0), slice(check, 0, 4)), word(256)));
    // Neither check derivation adds an object.
    EXPECT_EQ(find({}), before);

    const auto [private_key, public_key] = key_pair(EC_KEY_PAIR_GEN, {{A_EC_PARAMS, P256}});
    EXPECT_EQ(derive(KEY_CHECK, private_key).result, KEY_TYPE_INCONSISTENT);
    auto unchecked = derive(KEY_CHECK_STATUS, private_key);
    ASSERT_EQ(unchecked.result, OK);
    EXPECT_EQ(u32_at(unchecked.body, 0), CHECK_STATUS_NO_VALUE);

    // Derive-and-wrap with them wraps the base key itself.
    const auto kek = secret_key(AES, kek_value_);
    // With a key-check mechanism no point or template is sent, and the wrapped key is the base key
    // itself.
    auto exported = derive_and_wrap(KEY_CHECK_STATUS, key, kek);
    ASSERT_EQ(exported.result, OK);
    // The reply is a status word, a length word of 40, then the 40-byte wrap of the 32-byte value.
    ASSERT_EQ(exported.body.size(), 8u + 40u);
    EXPECT_EQ(u32_at(exported.body, 0), 0u);
    EXPECT_EQ(u32_at(exported.body, 4), 40u);
    // OpenSSL wrapping the known value under the known key-encryption value must give the same
    // bytes, because key wrap has no random input.
    EXPECT_EQ(slice(exported.body, 8, 40), evp_cipher("AES-128-WRAP", kek_value_, {}, value, true));
}

struct kcv_case_t {
    const char* name;
    std::uint32_t value;  // the 16-bit argument
    std::uint32_t expected;
};

class KeyCheckValue : public KeyTest, public ::testing::WithParamInterface<kcv_case_t> {
  protected:
    // The plaintext is OAEP-encrypted to the leaf certificate's key. The request is mechanism,
    // KCV_MODE, ciphertext length, ciphertext, with an 80-byte reply limit.
    result_t gen_kcv(const bytes& plain) {
        const auto encrypted = oaep_encrypt(leaf_certificate(), plain);
        auto body = concat(concat(word(GetParam().value), word(KCV_MODE)), word(encrypted.size()));
        return send(GEN_KCV, session_, padded(concat(body, encrypted)), 80);
    }
};

TEST_P(KeyCheckValue, IsComputedFromTheSecretUnderTheChallenge) {
    const auto secret = text("domain secret");
    const auto issued = challenge(session_);
    // The issued challenge goes in front of the secret inside the encrypted plaintext.
    auto reply = gen_kcv(concat(issued, secret));
    ASSERT_EQ(reply.result, GetParam().expected);
    if (GetParam().expected == OK) {
        // For AES-CMAC the key is the SHA-256 digest of the secret; for HMAC it is the secret
        // itself. In both cases the MAC is over sixteen zero bytes.
        const auto full = GetParam().value == AES_CMAC
                              ? evp_mac("CMAC", "AES-256-CBC", sha256(secret), bytes(16, 0))
                              : evp_mac("HMAC", "SHA256", secret, bytes(16, 0));
        // The reply holds the first three MAC bytes followed by a zero byte.
        EXPECT_EQ(reply.body, concat(slice(full, 0, 3), bytes{0}));
    }
    // The OtherMechanism case also gets DATA_INVALID here, so a request refused for its mechanism
    // has still used the challenge.
    EXPECT_EQ(gen_kcv(concat(issued, secret)).result, DATA_INVALID);  // the challenge is used up
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyCheckValue,
                         ::testing::Values(kcv_case_t{"AesCmac", AES_CMAC, OK},
                                           kcv_case_t{"HmacSha256", SHA256_HMAC, OK},
                                           kcv_case_t{"OtherMechanism", 0x1234, MECHANISM_INVALID}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyTest, RandomBytesFitTheReply) {
    auto first = send(GET_RANDOM, session_, word(32), 112);
    auto second = send(GET_RANDOM, session_, word(32), 112);
    ASSERT_EQ(first.result, OK);
    EXPECT_EQ(first.body.size(), 32u);
    // Two requests for 32 bytes must not return equal bodies.
    EXPECT_NE(first.body, second.body);
    // A hundred bytes are requested with a limit one byte below 76 + 100, and the request is
    // refused rather than truncated.
    EXPECT_EQ(send(GET_RANDOM, session_, word(100), 76 + 99).result, BUFFER_TOO_SMALL);
}

TEST_F(KeyTest, KeyCommandsWithoutRoomForTheirReplyMakeNothing) {
    // Key generation is sent by hand here because the test needs to set its own reply limit; the
    // context body returned here leads the request.
    auto context = send(OPEN_CONTEXT_SESSION, session_);
    ASSERT_EQ(context.result, OK);
    auto tmpl = make_template({{A_VALUE_LEN, word(16)}});
    auto rest = concat(concat(word(AES_KEY_GEN), tmpl), word(1));
    // The template area is sized relative to offset 196, where the area starts in the request.
    rest.resize(r8(196 + rest.size()) - 196, 0);
    auto refused =
        client_.send(command(GENERATE_KEY, app_, session_, concat(context.body, rest)), 76 + 3);
    // A limit of 76 + 3 leaves no room for the four-byte handle, so the request is refused.
    EXPECT_EQ(refused.result, BUFFER_TOO_SMALL);
    // The refused generation must leave no object behind, and the next generation with room
    // becomes the only object.
    EXPECT_TRUE(find({}).empty());
    auto made = generate_key(AES_KEY_GEN, {{A_VALUE_LEN, word(16)}});
    ASSERT_EQ(made.result, OK);
    EXPECT_EQ(find({}), std::vector<std::uint32_t>{u32_at(made.body, 0)});
}

}  // namespace
}  // namespace service_test
