/*
 * Turns an HSM object's attributes into OpenSSL keys and back, and runs the key operations the
 * service offers through OpenSSL's EVP interface. load_key reads CKA_CLASS, CKA_KEY_TYPE and the
 * stored value or SubjectPublicKeyInfo into a key_material_t, while key_attributes goes the other
 * way and fills the PKCS #11 attribute list from an EVP_PKEY. Generation, ECDH, AES key wrap and
 * check values each build a short-lived OpenSSL context owned by a unique_ptr with the matching
 * free function, so every early return releases it. The CURVES table ties the curve name,
 * OpenSSL's group name and the CKA_EC_PARAMS DER together, and both directions consult only it.
 */
#include "service/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "service/hsm_objects.h"
#include "service/mechanisms.h"

namespace service {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter; the function is a template argument, so
// the deleter holds no state and each pointer below is released on every return path.
template <typename T, void (*Free)(T*)>
struct deleter {
    void operator()(T* p) const { Free(p); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using cipher_ctx_ptr =
    std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using pkcs8_ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;

// Gives a raw key an owner that frees it with EVP_PKEY_free, and turns null into an empty pointer,
// so callers test one thing whichever OpenSSL call failed.
crypto::pkey_ptr shared_key(EVP_PKEY* key) {
    return key ? crypto::pkey_ptr(key, EVP_PKEY_free) : nullptr;
}

// The key's group name as OpenSSL reports it, such as "prime256v1" for a P-256 key; an empty
// string when the lookup fails, for example for an RSA key, and no entry of CURVES matches that.
std::string group_name(const EVP_PKEY* key) {
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       &length) != 1) {
        return {};
    }
    return name;
}

// One supported curve seen three ways: the name curve_of returns, the group name matched against a
// key, and the DER stored as CKA_EC_PARAMS; point_size is what ec_point_size reports.
struct curve_t {
    const char* name;
    const char* group;     // the name OpenSSL reports for a key's group
    std::uint8_t oid[10];  // the DER of CKA_EC_PARAMS
    std::size_t oid_size;
    std::size_t point_size;  // uncompressed
};
// Both lookups scan the whole table and match exactly, so order does not matter; a new curve needs
// all four values, and DER longer than ten bytes needs a larger array.
constexpr curve_t CURVES[] = {
    {"P-256", "prime256v1", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, 65},
    {"P-384", "secp384r1", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, 97},
};

// nullptr for RSA keys and for curves outside CURVES, which makes key_attributes refuse the key
// and ec_point_size return 0.
const curve_t* curve_of_key(const EVP_PKEY* key) {
    const auto group = group_name(key);
    const auto* curve =
        std::ranges::find_if(CURVES, [&](const curve_t& c) { return group == c.group; });
    return curve == std::end(CURVES) ? nullptr : curve;
}

constexpr std::uint8_t DER_OCTET_STRING = 0x04;
// A point of up to 127 bytes has a one-byte DER length, so key_attributes wraps it with two header
// bytes and refuses longer points rather than writing the long form.
constexpr std::size_t DER_SHORT_LENGTH_MAX = 127;
constexpr unsigned DEFAULT_RSA_EXPONENT = 65537;
constexpr std::size_t CHECK_INPUT_SIZE = 16;
constexpr std::size_t AES_KEY_SIZES[] = {16, 24, 32};
// The AES key wrap block: an unpadded wrap adds one block to its input, and wrapped data is always
// whole blocks.
constexpr std::size_t KEY_WRAP_BLOCK = 8;

// Asks OpenSSL for the length first, then fills a buffer of that size; the resize keeps only what
// the second call wrote. Empty when the key has no encoded public key.
bytes encoded_point(const EVP_PKEY* key) {
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) != 1) {
        return {};
    }
    bytes point(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                        point.size(), &length) != 1) {
        return {};
    }
    point.resize(length);
    return point;
}

// A key parameter such as the RSA modulus as unsigned big-endian bytes without leading zeros;
// empty when the key lacks it, and also for a value of zero. The BIGNUM OpenSSL allocates is owned
// before it is read.
bytes big_endian(const EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) {
        return {};
    }
    bignum_ptr number(raw);
    bytes out(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), out.data());
    return out;
}

// The SubjectPublicKeyInfo DER, copied out of the buffer i2d_PUBKEY allocates, which is then
// freed; empty on failure, which key_attributes treats as an unencodable key.
bytes public_key_info(const EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
    if (length <= 0) {
        return {};
    }
    bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Leaves out untouched and returns false when OpenSSL cannot convert or encode the key. The
// temporary DER holds the private key, so it is wiped as it is freed.
bool private_key_der(const EVP_PKEY* key, bytes& out) {
    pkcs8_ptr info(EVP_PKEY2PKCS8(key));
    unsigned char* der = nullptr;
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
    if (length <= 0) {
        return false;
    }
    out.assign(der, der + length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return true;
}

// The four-byte form of a numeric attribute value, laid out by put_u32 at offset 0.
bytes word_value(std::uint32_t value) {
    bytes out(sizeof value);
    put_u32(out, 0, value);
    return out;
}

// Chooses by the KEK's length alone, e.g. a 24-byte KEK with CKM_AES_KEY_WRAP_PAD gives AES-192
// wrap with padding. Any mechanism other than CKM_AES_KEY_WRAP_PAD gets the unpadded cipher; any
// other KEK length gives nullptr, which callers report as an inconsistent wrapping key.
const EVP_CIPHER* wrap_cipher(std::uint32_t mechanism, std::size_t kek_size) {
    const bool pad = mechanism == CKM_AES_KEY_WRAP_PAD;
    switch (kek_size) {
        case 16:
            return pad ? EVP_aes_128_wrap_pad() : EVP_aes_128_wrap();
        case 24:
            return pad ? EVP_aes_192_wrap_pad() : EVP_aes_192_wrap();
        case 32:
            return pad ? EVP_aes_256_wrap_pad() : EVP_aes_256_wrap();
        default:
            return nullptr;
    }
}

// One pass of the wrap cipher; `out` must hold the input plus a block.
bool run_wrap(const EVP_CIPHER* cipher, bool encrypt, std::span<const std::uint8_t> kek,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& written) {
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // Inputs over INT_MAX / 2 are refused before the int cast below, so the length handed to
    // OpenSSL and length + tail both stay within int.
    if (!ctx || in.size() > INT_MAX / 2) {
        return false;
    }
    // OpenSSL refuses the AES wrap modes in a cipher context unless this flag is set.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int length = 0;
    int tail = 0;
    // No IV is passed, so the wrap cipher's default initial value applies; Final writes after what
    // Update wrote.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
        return false;
    }
    written = static_cast<std::size_t>(length + tail);
    return true;
}

}  // namespace

// Bits from OpenSSL for an asymmetric key, e.g. 2048 for RSA-2048 or 256 for P-256; otherwise the
// secret's byte count, e.g. 32 for an AES-256 key.
std::uint32_t key_material_t::size() const {
    if (pkey) {
        return static_cast<std::uint32_t>(EVP_PKEY_get_bits(pkey.get()));
    }
    return static_cast<std::uint32_t>(value.size());
}

// Class and key type must both be present. A secret key needs a non-empty CKA_VALUE and its type
// is not checked against it; private keys come from PKCS #8 in CKA_VALUE, public keys from
// CKA_PUBLIC_KEY_INFO, and either must parse into the recorded type. On failure key may be partly
// filled.
std::uint32_t load_key(const object_record_t& object, key_material_t& key) {
    const auto& attributes = object.attributes;
    const auto object_class = number_of(attributes, CKA_CLASS);
    const auto key_type = number_of(attributes, CKA_KEY_TYPE);
    if (!object_class || !key_type) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    key.object_class = static_cast<std::uint32_t>(*object_class);
    key.key_type = static_cast<std::uint32_t>(*key_type);
    const auto* value = value_of(attributes, CKA_VALUE);
    if (key.object_class == CKO_SECRET_KEY) {
        if (value == nullptr || value->empty()) {
            return ORVA_RET_KEY_TYPE_INCONSISTENT;
        }
        key.value = crypto::secret_bytes(*value);
        return ORVA_RET_OK;
    }
    // A private key without CKA_VALUE, a public key without CKA_PUBLIC_KEY_INFO, or any other
    // class leaves pkey empty, so the type check below fails.
    if (key.object_class == CKO_PRIVATE_KEY && value != nullptr) {
        key.pkey = private_key_from_der(*value);
    } else if (const auto* info = value_of(attributes, CKA_PUBLIC_KEY_INFO);
               key.object_class == CKO_PUBLIC_KEY && info != nullptr) {
        // d2i_PUBKEY advances the pointer it is given, so it works on a copy of the data pointer.
        const unsigned char* p = info->data();
        key.pkey = shared_key(d2i_PUBKEY(nullptr, &p, static_cast<long>(info->size())));
    }
    return is_key_type(key.pkey.get(), key.key_type) ? ORVA_RET_OK : ORVA_RET_KEY_TYPE_INCONSISTENT;
}

// Only EC and RSA pair up; a null key or any other combination is false.
bool is_key_type(const EVP_PKEY* key, std::uint32_t key_type) {
    return key != nullptr && ((key_type == CKK_EC && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) ||
                              (key_type == CKK_RSA && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA));
}

// The match is byte for byte, so a curve given by explicit parameters instead of its OID is not
// recognised.
const char* curve_of(std::span<const std::uint8_t> ec_params) {
    for (const auto& curve : CURVES) {
        if (std::ranges::equal(ec_params, std::span(curve.oid, curve.oid_size))) {
            return curve.name;
        }
    }
    return nullptr;
}

// curve is a name curve_of returns, such as "P-256"; nullptr when OpenSSL cannot generate on it.
crypto::pkey_ptr generate_ec_key(const char* curve) {
    return shared_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// An empty exponent becomes 65537 after BN_new; a given one is unsigned big-endian, e.g. {0x01,
// 0x00, 0x01} is 65537. Any failing setup step or generation gives nullptr, and ctx and e free
// themselves on every path.
crypto::pkey_ptr generate_rsa_key(std::uint32_t bits, std::span<const std::uint8_t> exponent) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    bignum_ptr e(exponent.empty()
                     ? BN_new()
                     : BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    if (!ctx || !e || (exponent.empty() && BN_set_word(e.get(), DEFAULT_RSA_EXPONENT) != 1) ||
        EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return shared_key(key);
}

crypto::pkey_ptr private_key_from_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    pkcs8_ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // d2i advances p past what it parsed, so trailing bytes after one PKCS #8 structure leave p
    // short of the end and the DER is refused.
    if (!info || p != der.data() + der.size()) {
        return nullptr;
    }
    return shared_key(EVP_PKCS82PKEY(info.get()));
}

// Class and key type are set first, so out may already hold them when false is returned. Any key
// that is not EC is treated as RSA.
bool key_attributes(const EVP_PKEY* key, bool private_part, std::vector<attribute_t>& out) {
    const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
    set_attribute(out, CKA_CLASS, word_value(private_part ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY));
    set_attribute(out, CKA_KEY_TYPE, word_value(ec ? CKK_EC : CKK_RSA));
    auto info = public_key_info(key);
    if (info.empty()) {
        return false;
    }
    set_attribute(out, CKA_PUBLIC_KEY_INFO, std::move(info));
    if (ec) {
        const auto* curve = curve_of_key(key);
        auto point = encoded_point(key);
        // The P-256 point of 65 bytes and the P-384 point of 97 both fit the one-byte DER length.
        if (curve == nullptr || point.empty() || point.size() > DER_SHORT_LENGTH_MAX) {
            return false;
        }
        set_attribute(out, CKA_EC_PARAMS, bytes(curve->oid, curve->oid + curve->oid_size));
        if (!private_part) {
            // PKCS #11 keeps the point DER-wrapped as an OCTET STRING.
            bytes wrapped{DER_OCTET_STRING, static_cast<std::uint8_t>(point.size())};
            wrapped.insert(wrapped.end(), point.begin(), point.end());
            set_attribute(out, CKA_EC_POINT, std::move(wrapped));
        }
    } else {
        // Modulus and exponent as unsigned big-endian bytes; CKA_MODULUS_BITS as a four-byte
        // number, e.g. 2048.
        set_attribute(out, CKA_MODULUS, big_endian(key, OSSL_PKEY_PARAM_RSA_N));
        set_attribute(out, CKA_PUBLIC_EXPONENT, big_endian(key, OSSL_PKEY_PARAM_RSA_E));
        set_attribute(out, CKA_MODULUS_BITS,
                      word_value(static_cast<std::uint32_t>(EVP_PKEY_get_bits(key))));
    }
    if (private_part) {
        bytes der;
        if (!private_key_der(key, der)) {
            return false;
        }
        set_attribute(out, CKA_VALUE, std::move(der));
        // Marked sensitive with the single byte 1, next to its PKCS #8 DER as CKA_VALUE.
        set_attribute(out, CKA_SENSITIVE, bytes{1});
    }
    return true;
}

// 0 for a key whose curve is not in CURVES, which includes every RSA key.
std::size_t ec_point_size(const EVP_PKEY* key) {
    const auto* curve = curve_of_key(key);
    return curve ? curve->point_size : 0;
}

// Builds the peer's public key on own's group from the point, then derives with set_peer_ex asked
// to validate that key. The derive runs twice: first for the length, then to fill shared, which is
// cleared when the second call fails.
bool ecdh(const EVP_PKEY* own, std::span<const std::uint8_t> peer_point,
          crypto::secret_bytes& shared) {
    auto group = group_name(own);
    pkey_ctx_ptr peer_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (group.empty() || !peer_ctx || EVP_PKEY_fromdata_init(peer_ctx.get()) != 1) {
        return false;
    }
    // A writable copy, since the OSSL_PARAM constructors take non-const buffers.
    bytes point(peer_point.begin(), peer_point.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw_peer = nullptr;
    if (EVP_PKEY_fromdata(peer_ctx.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return false;
    }
    auto peer = shared_key(raw_peer);
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(own), nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
        return false;
    }
    shared = crypto::secret_bytes(length);
    if (EVP_PKEY_derive(ctx.get(), shared.span().data(), &length) != 1) {
        shared = crypto::secret_bytes();
        return false;
    }
    // The second call may report fewer bytes than the first; shared keeps only those.
    shared.truncate(length);
    return true;
}

// The buffer of input plus two blocks covers the growth of either mode and is then cut to what was
// written; e.g. a 32-byte key wrapped without padding gives 40 bytes.
std::uint32_t wrap_key(std::uint32_t mechanism, std::span<const std::uint8_t> kek,
                       std::span<const std::uint8_t> key, bytes& wrapped) {
    const auto* cipher = wrap_cipher(mechanism, kek.size());
    if (cipher == nullptr) {
        return ORVA_RET_WRAPPING_KEY_TYPE_INCONSISTENT;
    }
    // Without padding only whole 8-byte blocks of at least 16 bytes can be wrapped.
    if (mechanism == CKM_AES_KEY_WRAP &&
        (key.size() % KEY_WRAP_BLOCK != 0 || key.size() < 2 * KEY_WRAP_BLOCK)) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    wrapped.assign(key.size() + 2 * KEY_WRAP_BLOCK, 0);
    std::size_t written = 0;
    if (!run_wrap(cipher, true, kek, key, wrapped, written)) {
        return ORVA_RET_GENERAL_ERROR;
    }
    wrapped.resize(written);
    return ORVA_RET_OK;
}

// Wrapped data of either mode is whole blocks of at least 16 bytes; the output gets the one block
// of room run_wrap asks for, e.g. 40 wrapped bytes unwrap to 32. On any failure key is left
// untouched.
std::uint32_t unwrap_key(std::uint32_t mechanism, std::span<const std::uint8_t> kek,
                         std::span<const std::uint8_t> wrapped, crypto::secret_bytes& key) {
    const auto* cipher = wrap_cipher(mechanism, kek.size());
    if (cipher == nullptr) {
        return ORVA_RET_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    }
    if (wrapped.size() % KEY_WRAP_BLOCK != 0 || wrapped.size() < 2 * KEY_WRAP_BLOCK) {
        return ORVA_RET_WRAPPED_KEY_LEN_RANGE;
    }
    crypto::secret_bytes out(wrapped.size() + KEY_WRAP_BLOCK);
    std::size_t written = 0;
    if (!run_wrap(cipher, false, kek, wrapped, out.span(), written)) {
        return ORVA_RET_WRAPPED_KEY_INVALID;  // the integrity check failed
    }
    out.truncate(written);
    key = std::move(out);
    return ORVA_RET_OK;
}

// The whole MAC over sixteen zero bytes: 16 bytes for AES-CMAC, 32 for HMAC-SHA256, cut from an
// EVP_MAX_MD_SIZE buffer to the length EVP_Q_mac reports. An AES key not of 16, 24 or 32 bytes
// gives false, as does an empty key.
bool check_value(std::uint32_t mechanism, std::span<const std::uint8_t> key, bytes& out) {
    const std::uint8_t zeros[CHECK_INPUT_SIZE] = {};
    const char* name = nullptr;
    const char* algorithm = nullptr;
    if (mechanism == CKM_AES_CMAC) {
        name = "CMAC";
        algorithm = key.size() == AES_KEY_SIZES[0]   ? "AES-128-CBC"
                    : key.size() == AES_KEY_SIZES[1] ? "AES-192-CBC"
                    : key.size() == AES_KEY_SIZES[2] ? "AES-256-CBC"
                                                     : nullptr;
    } else if (mechanism == CKM_SHA256_HMAC) {
        name = "HMAC";
        algorithm = "SHA256";
    }
    if (algorithm == nullptr || key.empty()) {
        return false;
    }
    out.assign(EVP_MAX_MD_SIZE, 0);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, name, nullptr, algorithm, nullptr, key.data(), key.size(), zeros,
                  sizeof zeros, out.data(), out.size(), &length) == nullptr) {
        return false;
    }
    out.resize(length);
    return true;
}

// For CMAC the secret of any length is first hashed into a 32-byte AES-256 key, e.g. a 48-byte
// secret gives the CMAC under SHA-256 of it; every other mechanism goes straight to check_value
// with the secret itself.
bool secret_check_value(std::uint32_t mechanism, std::span<const std::uint8_t> secret, bytes& out) {
    if (mechanism != CKM_AES_CMAC) {
        return check_value(mechanism, secret, out);
    }
    crypto::secret_t<AES_KEY_SIZES[2]> key;
    unsigned length = 0;
    return EVP_Digest(secret.data(), secret.size(), key.bytes.data(), &length, EVP_sha256(),
                      nullptr) == 1 &&
           length == key.bytes.size() && check_value(mechanism, key.bytes, out);
}

}  // namespace service
