#pragma once
// Key material of the emulated HSM's objects and the cryptography that makes and moves it:
// the forms keys are kept in, generation, agreement, wrapping and check values.
//
// Forms. A secret key's CKA_VALUE is its value. A private key's CKA_VALUE is the key as
// PKCS #8 DER (the service's own form; like every sensitive value it is never read out).
// Public and private keys both carry CKA_PUBLIC_KEY_INFO, the SubjectPublicKeyInfo DER.

#include <cstdint>
#include <span>
#include <vector>

#include "service/crypto.h"
#include "service/hsm_state.h"

namespace service {

/// A key taken from an object.
struct key_material_t {
    std::uint32_t object_class = 0;
    std::uint32_t key_type = 0;
    crypto::secret_bytes value;  // secret keys
    crypto::pkey_ptr pkey;       // public and private keys

    /// In the unit of the mechanism table: bytes for secret keys, bits for the others.
    std::uint32_t size() const;
};

/// The key `object` holds; ORVA_RET_KEY_TYPE_INCONSISTENT when it holds none in a form above.
std::uint32_t load_key(const object_record_t& object, key_material_t& key);

/// Whether an asymmetric key is of a key type (CKK_EC or CKK_RSA).
bool is_key_type(const EVP_PKEY* key, std::uint32_t key_type);

/// The curve named by DER-encoded CKA_EC_PARAMS (P-256 or P-384); nullptr for another.
const char* curve_of(std::span<const std::uint8_t> ec_params);
crypto::pkey_ptr generate_ec_key(const char* curve);
/// `exponent` big-endian; empty means 65537.
crypto::pkey_ptr generate_rsa_key(std::uint32_t bits, std::span<const std::uint8_t> exponent);
/// A private key from PKCS #8 DER; nullptr when it is not one.
crypto::pkey_ptr private_key_from_der(std::span<const std::uint8_t> der);

/// The attributes that carry an asymmetric key: CKA_CLASS, CKA_KEY_TYPE, CKA_PUBLIC_KEY_INFO,
/// the readable public parts, and for a private key its CKA_VALUE. False when the key cannot
/// be encoded.
bool key_attributes(const EVP_PKEY* key, bool private_part, std::vector<attribute_t>& out);

/// The size of the uncompressed points of an EC key's curve.
std::size_t ec_point_size(const EVP_PKEY* key);
/// ECDH: the X coordinate of own * peer for an uncompressed point on own's curve.
bool ecdh(const EVP_PKEY* own, std::span<const std::uint8_t> peer_point,
          crypto::secret_bytes& shared);

/// AES key wrap (RFC 3394), or with padding (RFC 5649), under `kek` (16, 24 or 32 bytes).
std::uint32_t wrap_key(std::uint32_t mechanism, std::span<const std::uint8_t> kek,
                       std::span<const std::uint8_t> key, bytes& wrapped);
std::uint32_t unwrap_key(std::uint32_t mechanism, std::span<const std::uint8_t> kek,
                         std::span<const std::uint8_t> wrapped, crypto::secret_bytes& key);

/// A key check value: AES-CMAC under an AES key (CKM_AES_CMAC), or HMAC-SHA256 under any
/// secret (CKM_SHA256_HMAC), over sixteen zero bytes. False for another mechanism.
bool check_value(std::uint32_t mechanism, std::span<const std::uint8_t> key, bytes& out);
/// The check value of a secret of any length: with CKM_AES_CMAC under the secret's SHA-256
/// taken as an AES-256 key, with CKM_SHA256_HMAC under the secret itself.
bool secret_check_value(std::uint32_t mechanism, std::span<const std::uint8_t> secret, bytes& out);

}  // namespace service
