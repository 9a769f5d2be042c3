/*
 * Holds the service's single static table of mechanisms and answers lookups into it. mechanisms()
 * hands out the whole table for listing, and find_mechanism() picks one entry by its PKCS#11
 * number. Each entry pairs a number with its name, kind, key-size range and function flags, and
 * nothing here changes after start-up.
 */
#include "service/mechanisms.h"

#include <algorithm>

namespace service {
namespace {

// AES and generic-secret bounds are in bytes (16 to 32 bytes is AES-128 to AES-256), while the RSA
// and EC bounds are in bits, matching the units the header gives for min_key_size and
// max_key_size.
constexpr std::uint32_t AES_MIN = 16;
constexpr std::uint32_t AES_MAX = 32;
constexpr std::uint32_t SECRET_MIN = 16;
constexpr std::uint32_t SECRET_MAX = 256;
constexpr std::uint32_t RSA_MIN_BITS = 2048;
constexpr std::uint32_t RSA_MAX_BITS = 4096;
constexpr std::uint32_t EC_MIN_BITS = 256;
constexpr std::uint32_t EC_MAX_BITS = 384;

using enum mechanism_kind;

// Ascending by number.
constexpr mechanism_t MECHANISMS[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, "CKM_RSA_PKCS_KEY_PAIR_GEN", key_pair_gen, RSA_MIN_BITS,
     RSA_MAX_BITS, MECH_GENERATE_KEY_PAIR},
    {CKM_SHA256_RSA_PKCS, "CKM_SHA256_RSA_PKCS", signature, RSA_MIN_BITS, RSA_MAX_BITS,
     MECH_SIGN | MECH_VERIFY},
    {CKM_SHA256, "CKM_SHA256", digest, 0, 0, MECH_DIGEST},
    {CKM_SHA256_HMAC, "CKM_SHA256_HMAC", mac, SECRET_MIN, SECRET_MAX, MECH_SIGN | MECH_VERIFY},
    {CKM_GENERIC_SECRET_KEY_GEN, "CKM_GENERIC_SECRET_KEY_GEN", key_gen, SECRET_MIN, SECRET_MAX,
     MECH_GENERATE},
    {CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN", key_pair_gen, EC_MIN_BITS, EC_MAX_BITS,
     MECH_GENERATE_KEY_PAIR},
    {CKM_ECDSA_SHA256, "CKM_ECDSA_SHA256", signature, EC_MIN_BITS, EC_MAX_BITS,
     MECH_SIGN | MECH_VERIFY},
    {CKM_ECDH1_DERIVE, "CKM_ECDH1_DERIVE", derive, EC_MIN_BITS, EC_MAX_BITS, MECH_DERIVE},
    {CKM_AES_KEY_GEN, "CKM_AES_KEY_GEN", key_gen, AES_MIN, AES_MAX, MECH_GENERATE},
    {CKM_AES_CBC, "CKM_AES_CBC", block_cipher, AES_MIN, AES_MAX, MECH_ENCRYPT | MECH_DECRYPT},
    {CKM_AES_CBC_PAD, "CKM_AES_CBC_PAD", block_cipher, AES_MIN, AES_MAX,
     MECH_ENCRYPT | MECH_DECRYPT},
    {CKM_AES_CTR, "CKM_AES_CTR", keystream_cipher, AES_MIN, AES_MAX, MECH_ENCRYPT | MECH_DECRYPT},
    {CKM_AES_CMAC, "CKM_AES_CMAC", mac, AES_MIN, AES_MAX, MECH_SIGN | MECH_VERIFY},
    {CKM_AES_KEY_WRAP, "CKM_AES_KEY_WRAP", key_wrap, AES_MIN, AES_MAX, MECH_WRAP | MECH_UNWRAP},
    {CKM_AES_KEY_WRAP_PAD, "CKM_AES_KEY_WRAP_PAD", key_wrap, AES_MIN, AES_MAX,
     MECH_WRAP | MECH_UNWRAP},
    {XM_KEY_CHECK, "XM_KEY_CHECK", key_check, SECRET_MIN, SECRET_MAX, MECH_DERIVE},
    {XM_KEY_CHECK_STATUS, "XM_KEY_CHECK_STATUS", key_check, SECRET_MIN, SECRET_MAX, MECH_DERIVE},
};

}  // namespace

// The span views static storage, so a caller may keep it for the life of the program.
std::span<const mechanism_t> mechanisms() {
    return MECHANISMS;
}

const mechanism_t* find_mechanism(std::uint32_t type) {
    // A linear scan comparing each entry's type field; the first entry with that number wins.
    const auto* it = std::ranges::find(MECHANISMS, type, &mechanism_t::type);
    return it == std::end(MECHANISMS) ? nullptr : it;
}

}  // namespace service
