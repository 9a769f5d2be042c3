/*
 * A shared base for the crypto and key tests: SetUp opens and logs in session_ before each test,
 * and every helper sends on it unless given another session. Helpers build bodies for object
 * creation, key generation and attribute reads. They also build each step of a multi-part
 * operation: init returns a 16-byte context, then update, finish and cancel each carry that
 * context and a sequence number the caller chooses. The constants name the command codes,
 * mechanisms, attributes and result words the tests use. The OpenSSL helpers compute ciphers, MACs
 * and SHA-256 on their own, so replies can be checked against them.
 */
#pragma once
// A logged-in session for the crypto and key commands, the requests a client lays out for
// them (offsets spelled out here, not taken from the service), and the same cryptography done
// independently with OpenSSL to check the service's answers.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "tests/service/hsm_fixture.h"

namespace service_test {

// Commands.
constexpr std::uint32_t GENERATE_KEY = 0x17;
constexpr std::uint32_t GENERATE_KEY_PAIR = 0x19;
constexpr std::uint32_t WRAP_KEY = 0x1A;
constexpr std::uint32_t UNWRAP_KEY = 0x1B;
constexpr std::uint32_t DERIVE_KEY = 0x1D;
constexpr std::uint32_t GET_RANDOM = 0x21;
constexpr std::uint32_t CREATE_OBJECT = 0x0F;
constexpr std::uint32_t GET_ATTRIBUTE_VALUE = 0x13;
constexpr std::uint32_t ENCRYPT_INIT = 0x31;
constexpr std::uint32_t ENCRYPT = 0x33;
constexpr std::uint32_t ENCRYPT_END = 0x35;
constexpr std::uint32_t DECRYPT_INIT = 0x36;
constexpr std::uint32_t DECRYPT = 0x38;
constexpr std::uint32_t DECRYPT_END = 0x3A;
constexpr std::uint32_t DIGEST_INIT = 0x3C;
constexpr std::uint32_t DIGEST = 0x3D;
constexpr std::uint32_t DIGEST_KEY = 0x3F;
constexpr std::uint32_t DIGEST_END = 0x41;
constexpr std::uint32_t SIGN_INIT = 0x42;
constexpr std::uint32_t SIGN = 0x44;
constexpr std::uint32_t SIGN_END = 0x46;
constexpr std::uint32_t VERIFY_INIT = 0x49;
constexpr std::uint32_t VERIFY = 0x4B;
constexpr std::uint32_t VERIFY_END = 0x4D;
constexpr std::uint32_t GEN_KCV = 0x57;
constexpr std::uint32_t SIGN_SINGLEPART = 0x69;
constexpr std::uint32_t VERIFY_SINGLEPART = 0x6A;
constexpr std::uint32_t ENCRYPT_SINGLEPART = 0x6F;
constexpr std::uint32_t DECRYPT_SINGLEPART = 0x70;
constexpr std::uint32_t CANCEL = 0xA4;
constexpr std::uint32_t DERIVE_AND_WRAP = 0xF0;

// Mechanisms.
constexpr std::uint32_t RSA_KEY_PAIR_GEN = 0x0000;
constexpr std::uint32_t SHA256_RSA = 0x0040;
constexpr std::uint32_t SHA256 = 0x0250;
constexpr std::uint32_t SHA256_HMAC = 0x0251;
constexpr std::uint32_t GENERIC_SECRET_KEY_GEN = 0x0350;
constexpr std::uint32_t EC_KEY_PAIR_GEN = 0x1040;
constexpr std::uint32_t ECDSA_SHA256 = 0x1044;
constexpr std::uint32_t ECDH1_DERIVE = 0x1050;
constexpr std::uint32_t AES_KEY_GEN = 0x1080;
constexpr std::uint32_t AES_CBC = 0x1082;
constexpr std::uint32_t AES_CBC_PAD = 0x1085;
constexpr std::uint32_t AES_CTR = 0x1086;
constexpr std::uint32_t AES_CMAC = 0x108A;
constexpr std::uint32_t AES_KEY_WRAP = 0x2109;
constexpr std::uint32_t AES_KEY_WRAP_PAD = 0x210A;
constexpr std::uint32_t KEY_CHECK = 0x80000E00;
constexpr std::uint32_t KEY_CHECK_STATUS = 0x80000E01;

// Attributes and their values.
constexpr std::uint32_t A_CLASS = 0x000;
constexpr std::uint32_t A_LABEL = 0x003;
constexpr std::uint32_t A_VALUE = 0x011;
constexpr std::uint32_t A_KEY_TYPE = 0x100;
constexpr std::uint32_t A_ENCRYPT = 0x104;
constexpr std::uint32_t A_MODULUS_BITS = 0x121;
constexpr std::uint32_t A_PUBLIC_KEY_INFO = 0x129;
constexpr std::uint32_t A_VALUE_LEN = 0x161;
constexpr std::uint32_t A_EXTRACTABLE = 0x162;
constexpr std::uint32_t A_EC_PARAMS = 0x180;
constexpr std::uint32_t A_EC_POINT = 0x181;
constexpr std::uint32_t PUBLIC_KEY = 2;
constexpr std::uint32_t PRIVATE_KEY = 3;
constexpr std::uint32_t SECRET_KEY = 4;
constexpr std::uint32_t GENERIC_SECRET = 0x10;
constexpr std::uint32_t AES = 0x1F;
const bytes P256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Result words.
constexpr std::uint32_t OK = 0;
constexpr std::uint32_t ARGUMENTS_BAD = 0x70000;
constexpr std::uint32_t ATTRIBUTE_SENSITIVE = 0x110000;
constexpr std::uint32_t DATA_INVALID = 0x200000;
constexpr std::uint32_t DATA_LEN_RANGE = 0x210000;
constexpr std::uint32_t ENCRYPTED_DATA_INVALID = 0x400000;
constexpr std::uint32_t KEY_HANDLE_INVALID = 0x600000;
constexpr std::uint32_t KEY_SIZE_RANGE = 0x620000;
constexpr std::uint32_t KEY_TYPE_INCONSISTENT = 0x630000;
constexpr std::uint32_t KEY_INVALID_FOR_OPERATION = 0x630001;
constexpr std::uint32_t KEY_UNEXTRACTABLE = 0x6A0000;
constexpr std::uint32_t MECHANISM_INVALID = 0x700000;
constexpr std::uint32_t MECHANISM_PARAM_INVALID = 0x710000;
constexpr std::uint32_t OPERATION_NOT_INITIALIZED = 0x910000;
constexpr std::uint32_t SIGNATURE_INVALID = 0xC00000;
constexpr std::uint32_t SIGNATURE_LEN_RANGE = 0xC10000;
constexpr std::uint32_t TEMPLATE_INCOMPLETE = 0xD00000;
constexpr std::uint32_t USER_NOT_LOGGED_IN = 0x1010000;
constexpr std::uint32_t WRAPPED_KEY_INVALID = 0x1100000;
constexpr std::uint32_t BUFFER_TOO_SMALL = 0x1500000;
constexpr std::uint32_t CONTEXT_INVALID = 0x80001601;

// update places MARKER after the data length, and final_body places it after SIGN_END's sign
// parameter. The KIND_ words open a cancel request and say which operation it ends.
constexpr std::uint32_t MARKER = 0x11223344;
constexpr std::size_t MAX_CHUNK = 65536;
constexpr std::uint32_t KIND_ENCRYPT = 0x100;
constexpr std::uint32_t KIND_DECRYPT = 0x200;

// Rounds up to a multiple of 8, for example r8(0)=0, r8(1)=8 and r8(196)=200.
inline std::size_t r8(std::size_t n) {
    return (n + 7) / 8 * 8;
}

// Zero-pads data to the next multiple of 8, the length at which request bodies are sent.
inline bytes padded(bytes data) {
    data.resize(r8(data.size()), 0);
    return data;
}

// An 8-byte field written by put64, which decides the byte order.
inline bytes u64_bytes(std::uint64_t value) {
    bytes out(8, 0);
    put64(out, 0, value);
    return out;
}

// Produces deterministic test data. i*7 alone repeats every 256 bytes, so the i>>8 term makes each
// 256-byte block differ from the last.
inline bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    }
    return out;
}

// Does no bounds check, so from + size must not exceed data.size().
inline bytes slice(const bytes& data, std::size_t from, std::size_t size) {
    return bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                 data.begin() + static_cast<std::ptrdiff_t>(from + size));
}

/// The output of a reply that carries a length, then the bytes.
inline bytes output_of(const result_t& reply) {
    // A body too short to hold the length word yields empty output.
    if (reply.body.size() < 4) {
        return {};
    }
    // The claimed length is clamped to the bytes that follow it. A claim of 100 in a 20-byte body
    // yields 16 bytes.
    const auto n = std::min<std::size_t>(u32_at(reply.body, 0), reply.body.size() - 4);
    return slice(reply.body, 4, n);
}

// Independent cryptography.
inline bytes evp_cipher(const char* name, const bytes& key, const bytes& iv, const bytes& data,
                        bool encrypt, bool pad = true) {
    // Fetches the cipher by name. The output gets 32 spare bytes to hold any padding block that
    // final writes.
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, name, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    bytes out(data.size() + 32);
    int n = 0;
    int tail = 0;
    // Any failing step returns an empty vector. An empty iv is passed as nullptr, and pad=false
    // turns off block padding for both directions.
    if (!cipher || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return {};
    }
    // Keeps only the bytes that update and final actually wrote.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Runs a one-shot MAC: name picks the MAC kind and algorithm its digest or cipher. The result must
// fit in 64 bytes, and a failure returns empty.
inline bytes evp_mac(const char* name, const char* algorithm, const bytes& key, const bytes& data) {
    bytes out(64);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, name, nullptr, algorithm, nullptr, key.data(), key.size(), data.data(),
                  data.size(), out.data(), out.size(), &length) == nullptr) {
        return {};
    }
    out.resize(length);
    return out;
}

inline bytes sha256(const bytes& data) {
    bytes out(32);
    unsigned length = 0;
    // The return value is not checked. The buffer is sized for SHA-256's 32 bytes.
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

class CryptoTest : public HsmTest {
  protected:
    using HsmTest::HsmTest;

    // Every test starts with a logged-in session_. ASSERT stops the test if login fails.
    void SetUp() override {
        HsmTest::SetUp();
        session_ = open_session();
        ASSERT_EQ(login(session_), 0u);
    }

    /// A context-bound command whose body from 196 is `rest`, padded as clients pad it.
    result_t bound_padded(std::uint32_t code, const bytes& rest, std::uint32_t session = 0) {
        // Pads so the whole body, whose area starts at offset 196, is a multiple of 8. For
        // example, 10 bytes gives 206, which rounds to 208, leaving an area of 12.
        bytes area = rest;
        area.resize(r8(196 + area.size()) - 196, 0);
        return bound(code, session ? session : session_, area);
    }

    /// A key object with a known value, made with ORVA_CREATE_OBJECT.
    std::uint32_t secret_key(std::uint32_t key_type, const bytes& value,
                             std::vector<attr_t> extra = {}) {
        // Class, key type and value come first, then any extra attributes, with a zero word after
        // the template. Returns handle 0 if the reply carries none.
        std::vector<attr_t> attributes{
            {A_CLASS, word(SECRET_KEY)}, {A_KEY_TYPE, word(key_type)}, {A_VALUE, value}};
        attributes.insert(attributes.end(), extra.begin(), extra.end());
        auto made = bound_padded(CREATE_OBJECT, concat(make_template(attributes), word(0)));
        EXPECT_EQ(made.result, 0u);
        return made.body.size() >= 4 ? u32_at(made.body, 0) : 0;
    }

    result_t generate_key(std::uint32_t mechanism, const std::vector<attr_t>& attributes,
                          std::uint32_t session = 0) {
        auto tmpl = make_template(attributes);
        // The attribute count follows the template.
        return bound_padded(
            GENERATE_KEY, concat(concat(word(mechanism), tmpl), word(attributes.size())), session);
    }

    /// {private handle, public handle}, as the reply lists them.
    std::pair<std::uint32_t, std::uint32_t> key_pair(std::uint32_t mechanism,
                                                     const std::vector<attr_t>& public_part,
                                                     const std::vector<attr_t>& private_part = {}) {
        // Sends the public template, then the private one, then only the public attribute count.
        // The reply lists the private handle first.
        auto rest = concat(concat(word(mechanism), make_template(public_part)),
                           make_template(private_part));
        auto made = bound_padded(GENERATE_KEY_PAIR, concat(rest, word(public_part.size())));
        EXPECT_EQ(made.result, 0u);
        if (made.body.size() < 8) {
            return {0, 0};
        }
        return {u32_at(made.body, 0), u32_at(made.body, 4)};
    }

    result_t attribute(std::uint32_t object, std::uint32_t type) {
        return send(GET_ATTRIBUTE_VALUE, session_, concat(word(object), word(type)));
    }
    bytes attribute_bytes(std::uint32_t object, std::uint32_t type) {
        auto reply = attribute(object, type);
        EXPECT_EQ(reply.result, 0u);
        // Skips the first eight bytes of the reply, which come before the attribute's value.
        return reply.body.size() >= 8 ? bytes(reply.body.begin() + 8, reply.body.end()) : bytes{};
    }

    // Multi-part steps, laid out as the plug-in lays them out.
    result_t init(std::uint32_t code, std::uint32_t mechanism, std::uint32_t key,
                  const bytes& params = {}, std::uint32_t session = 0) {
        // The body is mechanism, key, parameter length, then the parameters. DIGEST_INIT takes no
        // key, so its body drops that word. The reply capacity is 96.
        bytes body = concat(concat(word(mechanism), word(key)), word(params.size()));
        if (code == DIGEST_INIT) {
            body = concat(word(mechanism), word(params.size()));
        }
        return send(code, session ? session : session_, padded(concat(body, params)), 96);
    }
    bytes context(std::uint32_t code, std::uint32_t mechanism, std::uint32_t key,
                  const bytes& params = {}) {
        auto reply = init(code, mechanism, key, params);
        EXPECT_EQ(reply.result, 0u);
        EXPECT_EQ(reply.body.size(), 16u);
        return reply.body;
    }
    /// ctx, seq, then `word` and the marker (or whatever `tail` holds).
    static bytes step_body(const bytes& id, std::uint64_t sequence, const bytes& tail = {}) {
        return concat(concat(id, u64_bytes(sequence)), tail);
    }
    // The data length and MARKER come before the area. padded_size can make the area longer than
    // that length word says. The reply limit defaults to 80 + area + 32 rounded to 8, so 10 bytes
    // gives 122, which rounds to 128.
    result_t update(std::uint32_t code, const bytes& id, std::uint64_t sequence, const bytes& data,
                    std::size_t padded_size = 0, std::uint32_t reply_limit = 0) {
        bytes area = data;
        area.resize(std::max(padded_size, data.size()), 0);
        auto body = step_body(id, sequence, concat(concat(word(data.size()), word(MARKER)), area));
        const auto limit = reply_limit ? reply_limit : r8(80 + area.size() + 32);
        return send(code, session_, padded(body), static_cast<std::uint32_t>(limit));
    }
    /// A final step's body: ctx and seq, then for ORVA_SIGN_END the sign parameter and marker.
    static bytes final_body(std::uint32_t code, const bytes& id, std::uint64_t sequence) {
        return step_body(id, sequence, code == SIGN_END ? concat(word(0), word(MARKER)) : bytes{});
    }
    result_t finish(std::uint32_t code, const bytes& id, std::uint64_t sequence,
                    std::uint32_t capacity = 512) {
        // DIGEST_END and SIGN_END reserve 80 bytes ahead of the output, other final steps 112.
        // With the default 512, that gives limits of 592 and 624.
        const auto base = code == DIGEST_END || code == SIGN_END ? 80 : 112;
        return send(code, session_, final_body(code, id, sequence),
                    static_cast<std::uint32_t>(r8(base + capacity)));
    }
    result_t cancel(std::uint32_t kind, const bytes& id, std::uint64_t sequence) {
        // The body is the kind, MARKER, then the context and sequence, with a reply capacity of
        // 88.
        return send(CANCEL, session_,
                    concat(concat(word(kind), word(MARKER)), step_body(id, sequence)), 88);
    }

    // Set in SetUp. Helpers use it whenever their session argument is 0, so session 0 itself
    // cannot be chosen through them.
    std::uint32_t session_ = 0;
};

}  // namespace service_test
