/*
 * Builds X.509 certificates and key pairs with OpenSSL from cert_spec_t profiles, and reads back
 * the function extension they carry. self_signed and issue both go through build, which generates
 * the key and then sets the version, public key, random serial, subject, issuer name, validity and
 * extensions, signing last. issue_chain and the mint_* helpers call issue from the anchor
 * downward. function_extension_value encodes the function extension's value, and function_of
 * recognises it from its bytes alone, whatever OID the extension has. share_rsa_keys_for_testing
 * can switch RSA key generation into a mutex-guarded, process-wide cache, while EC keys are always
 * made fresh; every failure throws std::runtime_error through fail.
 */
#include "tools/pki/pki.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#ifndef XIMORA_CERT_FUNCTION_PEN
#error "XIMORA_CERT_FUNCTION_PEN must be defined by the build"
#endif

namespace ximora::pki {
namespace {

// These deleters let std::unique_ptr free each OpenSSL object on every exit path, including the
// exceptions thrown by fail.
struct x509_ext_deleter {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct pkey_ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct octet_deleter {
    void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct object_deleter {
    void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct bn_deleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using ext_ptr = std::unique_ptr<X509_EXTENSION, x509_ext_deleter>;

// Base-128 arc 1.3.6.1.4.1 followed by the two enterprise bytes and the ".1" arc.
constexpr std::uint8_t FUNCTION_PREFIX[] = {0x30, 0x0B, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01};
// This is the two-byte base-128 range: 128 is the smallest value that needs a second byte and
// 16383 (2^14 - 1) the largest that fits in two; check_pen enforces it.
constexpr unsigned PEN_MIN = 128;
constexpr unsigned PEN_MAX = 16383;
// Each base-128 byte carries 7 value bits; a set high bit (0x80) marks that another byte follows,
// and 0x7F masks out the value bits.
constexpr unsigned BASE128_BITS = 7;
constexpr std::uint8_t BASE128_MORE = 0x80;
constexpr std::uint8_t BASE128_MASK = 0x7F;
// BN_rand draws 63 bits with the top one forced, so the serial lies in [2^62, 2^63): it is always
// positive and fits a signed 64-bit integer.
constexpr int SERIAL_BITS = 63;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("ximora-pki: " + what);
}

// A pen of 0 in a spec means the build's default; any other value is used as given and only
// checked later, by check_pen inside function_extension_value.
unsigned resolve_pen(unsigned pen) {
    return pen == 0 ? default_pen() : pen;
}

// A null from X509_new is reported as out of memory; otherwise the certificate goes straight under
// X509_free, so a later throw in build cannot leak it.
x509_ptr wrap(X509* cert) {
    if (cert == nullptr) {
        fail("out of memory");
    }
    return x509_ptr(cert, X509_free);
}

// Parses OpenSSL's config-style extension text (such as "critical,CA:TRUE") for `nid` without a
// config database; ctx supplies the issuer and subject needed by values like "hash" and
// "keyid:always".
ext_ptr make_ext(X509V3_CTX* ctx, int nid, const char* value) {
    ext_ptr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    if (!ext) {
        fail(std::string("cannot build extension ") + OBJ_nid2sn(nid) + "=" + value);
    }
    return ext;
}

// The -1 appends after any extension already present, so the order of add_ext calls is the order
// of the extensions in the certificate.
void add_ext(X509* cert, const ext_ptr& ext) {
    if (X509_add_ext(cert, ext.get(), -1) != 1) {
        fail("cannot add extension");
    }
}

// Wraps the bytes from function_extension_value in an extension. The extended-key-usage placement
// reuses the standard EKU OID, so the certificate's extended key usage lists only the custom
// purpose; the private placement uses 1.3.6.1.4.1.<pen>.2. With pen 0, both the value and the
// private OID use default_pen().
ext_ptr function_ext(const cert_spec_t& profile) {
    const unsigned pen = resolve_pen(profile.pen);
    const auto value = function_extension_value(pen, *profile.function);
    std::unique_ptr<ASN1_OCTET_STRING, octet_deleter> octets(ASN1_OCTET_STRING_new());
    if (!octets ||
        ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1) {
        fail("out of memory");
    }
    std::unique_ptr<ASN1_OBJECT, object_deleter> oid;
    if (profile.place == function_place::extended_key_usage) {
        // OBJ_dup yields an object that object_deleter may free, unlike the table entry
        // OBJ_nid2obj returns.
        oid.reset(OBJ_dup(OBJ_nid2obj(NID_ext_key_usage)));
    } else {
        const std::string text = "1.3.6.1.4.1." + std::to_string(pen) + ".2";
        // The 1 restricts OBJ_txt2obj to dotted numeric text; a parse failure leaves oid null,
        // which the check below turns into a thrown error.
        oid.reset(OBJ_txt2obj(text.c_str(), 1));
    }
    ext_ptr ext(oid ? X509_EXTENSION_create_by_OBJ(nullptr, oid.get(),
                                                   profile.function_critical ? 1 : 0, octets.get())
                    : nullptr);
    if (!ext) {
        fail("cannot build function extension");
    }
    return ext;
}

// The subject always starts with O=Ximora; a CN follows only when the spec has one, so a spec
// without common_name yields a subject holding the organization alone.
void set_subject(X509* cert, const cert_spec_t& profile) {
    X509_NAME* name = X509_get_subject_name(cert);
    const auto* org = reinterpret_cast<const unsigned char*>("Ximora");
    bool ok =
        X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8, org, -1, -1, 0) == 1;
    if (ok && profile.common_name) {
        // A string type rather than MBSTRING_*: size limits must not stop odd test names
        // such as an empty CN.
        const auto* cn = reinterpret_cast<const unsigned char*>(profile.common_name->data());
        ok = X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, cn,
                                        static_cast<int>(profile.common_name->size()), -1, 0) == 1;
    }
    if (!ok) {
        fail("cannot set subject name");
    }
}

// Offsets are applied to the current time (the nullptr) as whole days plus the remaining seconds.
// VALID's -DAY becomes -1 day and 0 s, and 10 * YEAR becomes 3650 days and 0 s; both parts keep
// the offset's sign because C++ division truncates toward zero.
void set_validity(X509* cert, const window_t& window) {
    auto adjust = [](ASN1_TIME* t, std::int64_t offset) {
        return X509_time_adj_ex(t, static_cast<int>(offset / DAY), static_cast<long>(offset % DAY),
                                nullptr);
    };
    if (adjust(X509_getm_notBefore(cert), window.not_before) == nullptr ||
        adjust(X509_getm_notAfter(cert), window.not_after) == nullptr) {
        fail("cannot set validity");
    }
}

void set_random_serial(X509* cert) {
    std::unique_ptr<BIGNUM, bn_deleter> bn(BN_new());
    // BN_to_ASN1_INTEGER writes into the certificate's own serial field rather than allocating a
    // new one.
    if (!bn || BN_rand(bn.get(), SERIAL_BITS, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
        fail("cannot set serial number");
    }
}

// Extensions are added in this order: basic constraints and key usage (CA specs only), subject key
// identifier, authority key identifier, alternative names, serverAuth, then the function
// extension. ctx names the issuer so keyid:always can copy the issuer's subject key identifier,
// which every certificate built here carries.
void add_extensions(X509* cert, X509* issuer, const cert_spec_t& profile) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (profile.ca) {
        add_ext(cert, make_ext(&ctx, NID_basic_constraints, "critical,CA:TRUE"));
        add_ext(cert,
                make_ext(&ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"));
    }
    add_ext(cert, make_ext(&ctx, NID_subject_key_identifier, "hash"));
    // A self-signed certificate is its own issuer here (build passes cert twice), so it gets no
    // authority key identifier.
    if (issuer != cert) {
        add_ext(cert, make_ext(&ctx, NID_authority_key_identifier, "keyid:always"));
    }
    if (!profile.subject_alt_names.empty()) {
        std::string sans;
        for (const auto& san : profile.subject_alt_names) {
            sans += (sans.empty() ? "" : ",") + san;
        }
        add_ext(cert, make_ext(&ctx, NID_subject_alt_name, sans.c_str()));
    }
    if (profile.server_auth) {
        // Both would be extended-key-usage extensions, and a certificate may hold an extension
        // only once, so this combination is refused before either is added.
        if (profile.function && profile.place == function_place::extended_key_usage) {
            fail("serverAuth and a function code cannot share the extended key usage");
        }
        add_ext(cert, make_ext(&ctx, NID_ext_key_usage, "serverAuth"));
    }
    if (profile.function) {
        add_ext(cert, function_ext(profile));
    }
}

// Only sha1 selects SHA-1; every other value signs with SHA-256.
const EVP_MD* digest_of(digest_t digest) {
    return digest == digest_t::sha1 ? EVP_sha1() : EVP_sha256();
}

// Fills and signs `cert`; `issuer` is null for a self-signed certificate.
issued_t build(const issued_t* issuer, const cert_spec_t& profile) {
    // The key's role is the CN, or the empty string when there is none, so once sharing is on, all
    // CN-less RSA specs share one cached key.
    issued_t out{wrap(X509_new()), generate_key(profile.key, profile.common_name.value_or(""))};
    X509* cert = out.cert.get();
    // For a self-signed build, the certificate stands in as its own issuer and its own new key
    // signs it.
    X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : out.key.get();
    if (X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_pubkey(cert, out.key.get()) != 1) {
        fail("cannot set version or key");
    }
    set_random_serial(cert);
    // The subject is set before the issuer name is copied, so that a self-signed certificate's
    // issuer equals its own subject.
    set_subject(cert, profile);
    if (X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) != 1) {
        fail("cannot set issuer name");
    }
    set_validity(cert, profile.validity);
    // Extensions need the public key set above (the subject key identifier hashes it) and the
    // issuer's certificate. Signing comes last because any later change would invalidate the
    // signature.
    add_extensions(cert, issuer_cert, profile);
    if (X509_sign(cert, signing_key, digest_of(profile.digest)) <= 0) {
        fail("cannot sign certificate");
    }
    return out;
}

}  // namespace

unsigned default_pen() {
    return XIMORA_CERT_FUNCTION_PEN;
}

void check_pen(unsigned pen) {
    if (pen < PEN_MIN || pen > PEN_MAX) {
        fail("enterprise number " + std::to_string(pen) + " is outside 128..16383");
    }
}

// Appends the PEN as two base-128 bytes, then the arc 0x01, then the code. For pen 300, 300 >> 7 =
// 2 gives 0x82 and 300 & 0x7F = 44 gives 0x2C. The result is always the prefix plus 4 bytes, which
// function_of relies on.
std::vector<std::uint8_t> function_extension_value(unsigned pen, std::uint8_t code) {
    check_pen(pen);
    std::vector<std::uint8_t> value(std::begin(FUNCTION_PREFIX), std::end(FUNCTION_PREFIX));
    value.push_back(static_cast<std::uint8_t>(BASE128_MORE | (pen >> BASE128_BITS)));
    value.push_back(static_cast<std::uint8_t>(pen & BASE128_MASK));
    value.push_back(0x01);
    value.push_back(code);
    return value;
}

// Matches on value only. Any extension counts if its data is exactly the prefix plus 4 bytes, with
// a first PEN byte that has its continuation bit, a second without it, and then 0x01, whatever its
// OID. The first match wins, and a null cert gives none.
std::optional<function_id_t> function_of(const X509* cert) {
    constexpr std::size_t SIZE = std::size(FUNCTION_PREFIX) + 4;
    const int count = cert == nullptr ? 0 : X509_get_ext_count(cert);
    for (int i = 0; i < count; ++i) {
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(cert, i));
        if (value == nullptr || ASN1_STRING_length(value) != static_cast<int>(SIZE)) {
            continue;
        }
        const unsigned char* bytes = ASN1_STRING_get0_data(value);
        const std::size_t at = std::size(FUNCTION_PREFIX);
        if (!std::equal(std::begin(FUNCTION_PREFIX), std::end(FUNCTION_PREFIX), bytes) ||
            (bytes[at] & BASE128_MORE) == 0 || (bytes[at + 1] & BASE128_MORE) != 0 ||
            bytes[at + 2] != 0x01) {
            continue;
        }
        // This inverts the encoding: 0x82 then 0x2C gives (2 << 7) | 44 = 300.
        const unsigned pen = ((bytes[at] & BASE128_MASK) << BASE128_BITS) | bytes[at + 1];
        return function_id_t{pen, bytes[at + 3]};
    }
    return std::nullopt;
}

std::optional<unsigned> function_pen_of(const x509_ptr& cert) {
    if (auto function = function_of(cert.get())) {
        return function->pen;
    }
    return std::nullopt;
}

namespace {

// Holds the RSA keys used once share_rsa_keys_for_testing has set `on`; keys has one entry per bit
// size, exponent and role, and mutex guards both fields.
struct shared_rsa_keys_t {
    std::mutex mutex;
    // No function here sets this back to false, so once switched on, sharing lasts for the rest of
    // the process.
    bool on = false;
    std::map<std::tuple<unsigned, unsigned, std::string>, pkey_ptr> keys;  // size, exponent, role
};

// Never freed: OpenSSL may have cleaned up at exit before a static's destructor would run.
shared_rsa_keys_t& shared_rsa_keys() {
    static auto* shared = new shared_rsa_keys_t;
    return *shared;
}

// EC keys come from EVP_PKEY_Q_keygen with the spec's curve name; RSA keys come from a context
// given the bit size and public exponent as parameters. Every failure collapses to a null key and
// one thrown error.
pkey_ptr fresh_key(const key_spec_t& profile) {
    EVP_PKEY* key = nullptr;
    if (profile.algo == key_spec_t::algorithm::ec) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", profile.curve.c_str());
    } else {
        std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        // These are copied to locals because OSSL_PARAM_construct_uint takes non-const pointers;
        // params refers to them, so they must outlive EVP_PKEY_generate.
        unsigned bits = profile.rsa_bits;
        unsigned exponent = profile.rsa_exponent;
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                                     OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                                     OSSL_PARAM_construct_end()};
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
            EVP_PKEY_generate(ctx.get(), &key) != 1) {
            // Forces the common failure path below, whichever step failed.
            key = nullptr;
        }
    }
    if (key == nullptr) {
        fail("key generation failed");
    }
    return pkey_ptr(key, EVP_PKEY_free);
}

}  // namespace

// Only RSA specs consult the cache, and only after sharing is on; every other call makes a new
// key. The lock is held during generation, so concurrent callers for the same entry wait for one
// key instead of making two.
pkey_ptr generate_key(const key_spec_t& profile, const std::string& role) {
    if (profile.algo == key_spec_t::algorithm::rsa) {
        auto& shared = shared_rsa_keys();
        const std::lock_guard lock(shared.mutex);
        if (shared.on) {
            // operator[] creates an empty entry on first use, and that entry is then filled. If
            // fresh_key throws, the entry stays empty and the next call tries again. Every caller
            // gets the same shared_ptr, so the EVP_PKEY itself is shared.
            auto& key = shared.keys[{profile.rsa_bits, profile.rsa_exponent, role}];
            if (!key) {
                key = fresh_key(profile);
            }
            return key;
        }
    }
    return fresh_key(profile);
}

void share_rsa_keys_for_testing() {
    auto& shared = shared_rsa_keys();
    const std::lock_guard lock(shared.mutex);
    shared.on = true;
}

issued_t self_signed(const cert_spec_t& profile) {
    return build(nullptr, profile);
}

issued_t issue(const issued_t& issuer, const cert_spec_t& profile) {
    return build(&issuer, profile);
}

// Works from the last profile back: the last is signed by anchor, and each earlier one by the one
// after it. With three profiles, anchor signs chain[2], chain[2] signs chain[1], and chain[1]
// signs chain[0]. An empty list returns an empty chain.
std::vector<issued_t> issue_chain(const issued_t& anchor,
                                  const std::vector<cert_spec_t>& profiles) {
    // The default-constructed slots are replaced in place; chain is never resized, so signer's
    // pointer into it stays valid.
    std::vector<issued_t> chain(profiles.size());
    const issued_t* signer = &anchor;
    for (std::size_t i = profiles.size(); i-- > 0;) {
        chain[i] = issue(*signer, profiles[i]);
        signer = &chain[i];
    }
    return chain;
}

// The root's function extension is critical, with a 30-year window and a P-384 key; it keeps ca =
// true and the extended-key-usage placement from the defaults.
cert_spec_t root_spec(unsigned pen) {
    cert_spec_t profile;
    profile.common_name = "Ximora Development Root";
    profile.function = FUNCTION_ROOT;
    profile.function_critical = true;
    profile.validity = ROOT_VALIDITY;
    profile.key = EC_P384;
    profile.pen = pen;
    return profile;
}

// Key, validity and placement stay at their defaults (EC P-384, VALID, extended key usage), with
// ca = true.
cert_spec_t ca_spec(std::uint8_t code, std::string common_name, unsigned pen) {
    cert_spec_t profile;
    profile.common_name = std::move(common_name);
    profile.function = code;
    profile.pen = pen;
    return profile;
}

// The CN is the serial in decimal (42 gives "42"), and ca = false means no basic constraints or
// key usage are added.
cert_spec_t partition_spec(std::uint64_t serial, unsigned pen) {
    cert_spec_t profile;
    profile.common_name = std::to_string(serial);
    profile.function = FUNCTION_PARTITION;
    profile.ca = false;
    profile.key = EC_P384;
    profile.pen = pen;
    return profile;
}

// This is the only RSA spec in the hierarchy, so with sharing on, every challenge leaf reuses the
// key of role "Ximora challenge".
cert_spec_t challenge_leaf_spec(unsigned pen) {
    cert_spec_t profile;
    profile.common_name = "Ximora challenge";
    profile.function = FUNCTION_CHALLENGE;
    profile.ca = false;
    profile.key = RSA_2048;
    profile.pen = pen;
    return profile;
}

// The specs are listed leaf side first, so root signs code 7, 7 signs 8, and 8 signs 127 (whose CN
// is `domain`).
std::vector<issued_t> mint_partition_cas(const issued_t& root, const std::string& domain,
                                         unsigned pen) {
    return issue_chain(root, {ca_spec(FUNCTION_CA_127, domain, pen),
                              ca_spec(FUNCTION_CA_8, "Ximora Partition CA 8", pen),
                              ca_spec(FUNCTION_CA_7, "Ximora Partition CA 7", pen)});
}

// Root signs code 7, 7 signs 8, and 8 signs the leaf with code 32; the returned vector starts with
// the leaf.
std::vector<issued_t> mint_challenge_chain(const issued_t& root, unsigned pen) {
    return issue_chain(
        root, {challenge_leaf_spec(pen), ca_spec(FUNCTION_CA_8, "Ximora Challenge CA 8", pen),
               ca_spec(FUNCTION_CA_7, "Ximora Challenge CA 7", pen)});
}

// The CA takes every default (EC P-384, ca = true, no function extension) and signs itself. The
// server gets an RSA key, no CA extensions, serverAuth and both addresses as alternative names.
tls_bundle_t mint_tls_server() {
    cert_spec_t ca;
    ca.common_name = "Ximora Test TLS CA";
    tls_bundle_t bundle;
    bundle.ca = self_signed(ca);
    cert_spec_t server;
    server.common_name = "localhost";
    server.ca = false;
    server.key = RSA_2048;
    server.subject_alt_names = {"IP:127.0.0.1", "DNS:localhost"};
    server.server_auth = true;
    bundle.server = issue(bundle.ca, server);
    return bundle;
}

}  // namespace ximora::pki
