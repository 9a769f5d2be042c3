/*
 * Supplies HsmTest, an EngineTest whose engine gets a challenge chain loaded once per suite from a
 * minted PKI directory, together with byte helpers for building requests. Commands that need a
 * context go through bound, which first opens a command context (a sessionless one for opening a
 * session or closing all sessions) and places its reply in front of the command's own data. Login
 * follows a fixed order: request a challenge in the session, fetch the leaf certificate, encrypt
 * the challenge plus PIN under its key with RSA-OAEP SHA-512, and send the result with LOGIN.
 */
#pragma once
// The engine with the challenge chain of a minted PKI directory, and the steps a client takes
// with sessions and objects: context-bound commands, login by challenge, templates.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "service/hsm_state.h"
#include "tests/service/engine_fixture.h"

namespace service_test {

// Command codes as the service numbers them; LOGIN_MODE is the second word of a login body.
constexpr std::uint32_t OPEN_SESSION = 0x24;
constexpr std::uint32_t CLOSE_ALL_SESSIONS = 0x25;
constexpr std::uint32_t CLOSE_SESSION = 0x26;
constexpr std::uint32_t GET_SESSION_INFO = 0x27;
constexpr std::uint32_t CLEAN_ACCESS = 0x29;
constexpr std::uint32_t LOGIN = 0x0D;
constexpr std::uint32_t LOGOUT = 0x0E;
constexpr std::uint32_t REQUEST_CHALLENGE = 0x86;
constexpr std::uint32_t GET_PEC = 0x10C;
constexpr std::uint32_t OPEN_CONTEXT_SESSION = 0x10A;
constexpr std::uint32_t OPEN_CONTEXT_SESSIONLESS = 0x10B;
constexpr std::uint32_t LOGIN_MODE = 7;

struct attr_t {
    std::uint32_t type;
    bytes value;
};

/// A template in the serialisation the service accepts: 12, the count, then type, length
/// and value of each attribute.
inline bytes make_template(const std::vector<attr_t>& attributes) {
    // The header takes eight bytes. Each attribute then adds 8 bytes plus its value, so one
    // attribute with a 1-byte value gives 17 bytes in all.
    bytes out(8, 0);
    put32(out, 0, 12);
    put32(out, 4, static_cast<std::uint32_t>(attributes.size()));
    for (const auto& attribute : attributes) {
        const std::size_t at = out.size();
        out.resize(at + 8 + attribute.value.size());
        put32(out, at, attribute.type);
        put32(out, at + 4, static_cast<std::uint32_t>(attribute.value.size()));
        std::copy(attribute.value.begin(), attribute.value.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(at + 8));
    }
    return out;
}

// The string's characters only, with no terminating zero.
inline bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// a is taken by value, so the caller's vector is left unchanged and the joined copy is returned.
inline bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 32-bit value as four bytes written by put32, the layout every request word here uses.
inline bytes word(std::uint32_t value) {
    bytes out(4, 0);
    put32(out, 0, value);
    return out;
}

/// RSA-OAEP with SHA-512 and MGF1 SHA-512 under the key of a DER certificate.
inline bytes oaep_encrypt(const bytes& cert_der, const bytes& plain) {
    // d2i_X509 moves the pointer it is given, so it gets a local copy. An unreadable certificate
    // gives an empty result.
    const unsigned char* p = cert_der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), X509_free);
    if (!cert) {
        return {};
    }
    // X509_get0_pubkey does not hand over ownership, so the key lives only as long as cert does.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert.get()), nullptr),
        EVP_PKEY_CTX_free);
    // 512 bytes hold a ciphertext for RSA keys of up to 4096 bits. length comes back as the real
    // size, and the buffer is cut down to it.
    bytes out(512);
    std::size_t length = out.size();
    // The OAEP hash and the MGF1 hash are both set to SHA-512. Any failing call yields empty
    // bytes, which send_login would then send as a zero-length payload.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) <= 0) {
        return {};
    }
    out.resize(length);
    return out;
}

class HsmTest : public EngineTest {
  protected:
    // This runs once for the whole suite, before any fixture is constructed. It makes a PKI
    // directory for SERIAL and reads the chain from its pec-chain file, both shared by every test.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<pki_dir>(std::vector<std::uint64_t>{SERIAL});
        chain_ = service::load_challenge_chain(dir_->path() / "pec-chain");
    }
    static void TearDownTestSuite() {
        // The chain is dropped before the directory it was read from.
        chain_.reset();
        dir_.reset();
    }
    // Both constructors route their options through here, so each engine gets the suite's chain.
    static service::engine_options_t with_chain(service::engine_options_t options = {}) {
        options.hsm.challenge_chain = chain_;
        return options;
    }
    HsmTest() : EngineTest(with_chain()) {}
    explicit HsmTest(service::engine_options_t options)
        : EngineTest(with_chain(std::move(options))) {}

    /// A command bound to a fresh command context, then `rest` from offset 196.
    result_t bound(std::uint32_t code, std::uint32_t word0, const bytes& rest = {},
                   xtc_client* client = nullptr, const app_id_t* app = nullptr,
                   std::uint32_t reply_limit = 4096) {
        // A null client or app means the fixture's own.
        auto& via = client ? *client : client_;
        const auto& as = app ? *app : app_;
        const bool sessionless = code == OPEN_SESSION || code == CLOSE_ALL_SESSIONS;
        // The context reply body is sent ahead of rest. A failed context is reported, but the
        // command is still sent.
        auto context = via.send(
            command(sessionless ? OPEN_CONTEXT_SESSIONLESS : OPEN_CONTEXT_SESSION, as, word0));
        EXPECT_EQ(context.result, 0u);
        return via.send(command(code, as, word0, concat(context.body, rest)), reply_limit);
    }

    std::uint32_t open_session(const app_id_t* app = nullptr, xtc_client* client = nullptr) {
        const auto& as = app ? *app : app_;
        // The app id is copied, then padded or cut to 20 bytes, and the flags word overwrites
        // bytes 16 to 19.
        bytes rest(as.begin(), as.end());
        rest.resize(20, 0);
        put32(rest, 16, 0x5);  // flags
        auto opened = bound(OPEN_SESSION, 0, rest, client, app);
        EXPECT_EQ(opened.result, 0u);
        // Returns 0 when the reply is too short to hold a session handle.
        return opened.body.size() >= 4 ? u32_at(opened.body, 0) : 0;
    }

    bytes challenge(std::uint32_t session) {
        // Eight zero bytes ask for the challenge. The reply gives its length at offset 4 and its
        // bytes from offset 8; a reply under 8 bytes yields empty.
        auto reply = send(REQUEST_CHALLENGE, session, bytes(8, 0));
        EXPECT_EQ(reply.result, 0u);
        if (reply.body.size() < 8) {
            return {};
        }
        const auto n = u32_at(reply.body, 4);
        return bytes(reply.body.begin() + 8, reply.body.begin() + 8 + n);
    }

    bytes leaf_certificate() {
        // Asked with session 0. The DER length sits at offset 0, and the certificate starts at
        // offset 12.
        auto reply = send(GET_PEC, 0);
        EXPECT_EQ(reply.result, 0u);
        return bytes(reply.body.begin() + 12, reply.body.begin() + 12 + u32_at(reply.body, 0));
    }

    result_t send_login(std::uint32_t session, const bytes& plain) {
        // Each login fetches the certificate again and encrypts to its key. The body is 1,
        // LOGIN_MODE, the ciphertext length, then the ciphertext.
        auto encrypted = oaep_encrypt(leaf_certificate(), plain);
        bytes body = concat(concat(word(1), word(LOGIN_MODE)), word(encrypted.size()));
        return send(LOGIN, session, concat(body, encrypted));
    }

    std::uint32_t login(std::uint32_t session, const std::string& pin = "userpin") {
        // The plaintext is the challenge followed by the PIN's characters. The method returns ~0u
        // when the reply holds no result code.
        return send_login(session, concat(challenge(session), text(pin))).result.value_or(~0u);
    }

    // Static, so one directory and one chain serve every test in the suite.
    static inline std::unique_ptr<pki_dir> dir_;
    static inline std::shared_ptr<const service::challenge_chain_t> chain_;
};

}  // namespace service_test
