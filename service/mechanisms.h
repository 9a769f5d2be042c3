#pragma once
// The mechanisms the emulated HSM runs, in one table: the PKCS#11 number and name of each,
// what kind of work it does, the key sizes it takes and the functions it serves. Commands look
// mechanisms up here, and the mechanism-info queries report the same table.

#include <cstdint>
#include <span>

namespace service {

// Function flags, PKCS#11's values. The first five are also the operation kinds that
// ORVA_CANCEL_CRYPTO_OPERATION names.
constexpr std::uint32_t MECH_ENCRYPT = 0x100;
constexpr std::uint32_t MECH_DECRYPT = 0x200;
constexpr std::uint32_t MECH_DIGEST = 0x400;
constexpr std::uint32_t MECH_SIGN = 0x800;
constexpr std::uint32_t MECH_VERIFY = 0x2000;
constexpr std::uint32_t MECH_GENERATE = 0x8000;
constexpr std::uint32_t MECH_GENERATE_KEY_PAIR = 0x10000;
constexpr std::uint32_t MECH_WRAP = 0x20000;
constexpr std::uint32_t MECH_UNWRAP = 0x40000;
constexpr std::uint32_t MECH_DERIVE = 0x80000;

// Mechanism numbers.
constexpr std::uint32_t CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0000;
constexpr std::uint32_t CKM_SHA256_RSA_PKCS = 0x0040;
constexpr std::uint32_t CKM_SHA256 = 0x0250;
constexpr std::uint32_t CKM_SHA256_HMAC = 0x0251;
constexpr std::uint32_t CKM_GENERIC_SECRET_KEY_GEN = 0x0350;
constexpr std::uint32_t CKM_EC_KEY_PAIR_GEN = 0x1040;
constexpr std::uint32_t CKM_ECDSA_SHA256 = 0x1044;
constexpr std::uint32_t CKM_ECDH1_DERIVE = 0x1050;
constexpr std::uint32_t CKM_AES_KEY_GEN = 0x1080;
constexpr std::uint32_t CKM_AES_CBC = 0x1082;
constexpr std::uint32_t CKM_AES_CBC_PAD = 0x1085;
constexpr std::uint32_t CKM_AES_CTR = 0x1086;
constexpr std::uint32_t CKM_AES_CMAC = 0x108A;
constexpr std::uint32_t CKM_AES_KEY_WRAP = 0x2109;
constexpr std::uint32_t CKM_AES_KEY_WRAP_PAD = 0x210A;
/// Derivations that make no key: they report the base key's check value and size (the
/// second also a status word), and derive-and-wrap with them wraps the base key itself.
constexpr std::uint32_t XM_KEY_CHECK = 0x80000E00;
constexpr std::uint32_t XM_KEY_CHECK_STATUS = 0x80000E01;

/// The most data one single-part command takes; the server's body limit leaves room for it.
constexpr std::uint32_t MAX_SINGLE_PART = 1024 * 1024;

enum class mechanism_kind : std::uint8_t {
    block_cipher,      // AES in CBC mode, whole blocks (with padding or without)
    keystream_cipher,  // AES-CTR: the output is the input XOR a keystream
    digest,
    mac,        // sign computes the code, verify compares it
    signature,  // ECDSA or RSA PKCS #1 v1.5, each over SHA-256
    key_gen,
    key_pair_gen,
    key_wrap,  // AES key wrap (RFC 3394, or RFC 5649 with padding)
    derive,
    key_check,  // the two derivations that make no key
};

struct mechanism_t {
    std::uint32_t type;
    const char* name;
    mechanism_kind kind;
    /// Key sizes as PKCS#11 reports them: bytes for secret keys, bits for RSA and EC keys;
    /// 0 and 0 for a mechanism without a key.
    std::uint32_t min_key_size;
    std::uint32_t max_key_size;
    std::uint32_t flags;  // MECH_...
};

std::span<const mechanism_t> mechanisms();
/// The entry of `type`, or nullptr for a mechanism the service does not run.
const mechanism_t* find_mechanism(std::uint32_t type);

}  // namespace service
