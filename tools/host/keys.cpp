/*
 * Turns genkey's operands into a key_spec_t, and a key_spec_t into the mechanism and attribute
 * templates of a key generation. KINDS drives parsing: each entry gives a kind's name, default
 * size, size rule and the wording of that rule for messages. aes and generic kinds yield one
 * secret-key template; ec and rsa yield a public template in `first`, a private one in `second`
 * and the pair flag set. Also supplies the key classes each operation may use and the template
 * that finds a key by label and class. Numeric values are stored as little-endian 32-bit words,
 * labels as raw bytes.
 */
#include "tools/host/keys.h"

#include <stdexcept>

namespace host {
namespace {

// Attributes of generated keys, PKCS #11 numbers.
constexpr std::uint32_t CKA_KEY_TYPE = 0x100;
constexpr std::uint32_t CKA_ENCRYPT = 0x104;
constexpr std::uint32_t CKA_DECRYPT = 0x105;
constexpr std::uint32_t CKA_WRAP = 0x106;
constexpr std::uint32_t CKA_UNWRAP = 0x107;
constexpr std::uint32_t CKA_SIGN = 0x108;
constexpr std::uint32_t CKA_VERIFY = 0x10A;
constexpr std::uint32_t CKA_MODULUS_BITS = 0x121;
constexpr std::uint32_t CKA_VALUE_LEN = 0x161;
constexpr std::uint32_t CKA_EC_PARAMS = 0x180;

constexpr std::uint32_t CKK_RSA = 0x0;
constexpr std::uint32_t CKK_EC = 0x3;
constexpr std::uint32_t CKK_GENERIC_SECRET = 0x10;
constexpr std::uint32_t CKK_AES = 0x1F;

constexpr std::uint32_t CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0000;
constexpr std::uint32_t CKM_GENERIC_SECRET_KEY_GEN = 0x0350;
constexpr std::uint32_t CKM_EC_KEY_PAIR_GEN = 0x1040;
constexpr std::uint32_t CKM_AES_KEY_GEN = 0x1080;

// The curves' CKA_EC_PARAMS: the DER of their object identifiers.
const std::vector<std::uint8_t> P256_PARAMS = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                               0xCE, 0x3D, 0x03, 0x01, 0x07};
const std::vector<std::uint8_t> P384_PARAMS = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

struct kind_t {
    const char* name;
    key_kind_t kind;
    std::uint32_t default_size;
    // Bytes for the secret kinds, bits for ec and rsa, matching how each default size is counted.
    const char* sizes;  // what --size takes, for messages
    bool (*size_ok)(std::uint32_t);
};

// Each default size passes its own kind's check: 32, 32, 256 and 2048.
constexpr kind_t KINDS[] = {
    {"aes", key_kind_t::aes, 32, "16, 24 or 32 bytes",
     [](std::uint32_t s) { return s == 16 || s == 24 || s == 32; }},
    {"generic", key_kind_t::generic, 32, "16 to 256 bytes",
     [](std::uint32_t s) { return s >= 16 && s <= 256; }},
    {"ec", key_kind_t::ec, 256, "256 or 384 bits",
     [](std::uint32_t s) { return s == 256 || s == 384; }},
    {"rsa", key_kind_t::rsa, 2048, "2048 to 4096 bits",
     [](std::uint32_t s) { return s >= 2048 && s <= 4096; }},
};

// Lowest byte first: 2048 becomes 00 08 00 00.
std::vector<std::uint8_t> u32_value(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<std::uint8_t> text_value(std::string_view text) {
    return {text.begin(), text.end()};
}

// A single byte of 1 is the true value of every flag attribute.
const std::vector<std::uint8_t> TRUE_VALUE = {1};

attribute_t number(std::uint32_t type, std::uint32_t value) {
    return {type, u32_value(value)};
}

attribute_t flag(std::uint32_t type) {
    return {type, TRUE_VALUE};
}

// Label, class and key type: what every key this host makes carries first.
std::vector<attribute_t> key_basics(const key_spec_t& spec, std::uint32_t object_class,
                                    std::uint32_t key_type) {
    return {{CKA_LABEL, text_value(spec.label)},
            number(CKA_CLASS, object_class),
            number(CKA_KEY_TYPE, key_type)};
}

key_generation_t secret_key(const key_spec_t& spec) {
    const bool aes = spec.kind == key_kind_t::aes;
    // false marks a single key, so `second` stays empty.
    key_generation_t generation{aes ? CKM_AES_KEY_GEN : CKM_GENERIC_SECRET_KEY_GEN, false, {}, {}};
    generation.first = key_basics(spec, CKO_SECRET_KEY, aes ? CKK_AES : CKK_GENERIC_SECRET);
    // For both secret kinds the size is the key's length in bytes.
    generation.first.push_back(number(CKA_VALUE_LEN, spec.size));
    if (aes) {
        // Only AES keys get encrypt, decrypt, wrap and unwrap; generic keys can only sign and
        // verify.
        for (auto use : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) {
            generation.first.push_back(flag(use));
        }
    }
    generation.first.push_back(flag(CKA_SIGN));
    generation.first.push_back(flag(CKA_VERIFY));
    return generation;
}

key_generation_t key_pair(const key_spec_t& spec) {
    const bool ec = spec.kind == key_kind_t::ec;
    const std::uint32_t key_type = ec ? CKK_EC : CKK_RSA;
    key_generation_t generation{ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, true, {}, {}};
    generation.first = key_basics(spec, CKO_PUBLIC_KEY, key_type);
    if (ec) {
        // Any size but 384 takes the P-256 parameters; parse_key_spec lets only 256 or 384
        // through.
        generation.first.push_back({CKA_EC_PARAMS, spec.size == 384 ? P384_PARAMS : P256_PARAMS});
    } else {
        // For RSA the size is the modulus length in bits.
        generation.first.push_back(number(CKA_MODULUS_BITS, spec.size));
    }
    generation.first.push_back(flag(CKA_VERIFY));
    // The private half repeats the label and key type, so both halves share the label; only it may
    // sign, and only the public half verifies.
    generation.second = key_basics(spec, CKO_PRIVATE_KEY, key_type);
    generation.second.push_back(flag(CKA_SIGN));
    return generation;
}

}  // namespace

key_spec_t parse_key_spec(std::string_view kind, std::string_view label, std::string_view size) {
    for (const auto& known : KINDS) {
        if (kind != known.name) {
            continue;
        }
        key_spec_t spec{known.kind, std::string(label), known.default_size};
        // An empty size keeps the default; one that fails to parse or breaks the rule throws, as
        // aes with "20" gives "--size of aes keys is 16, 24 or 32 bytes, not '20'".
        if (!size.empty() && (!parse_u32(size, spec.size) || !known.size_ok(spec.size))) {
            throw std::invalid_argument("--size of " + std::string(kind) + " keys is " +
                                        known.sizes + ", not '" + std::string(size) + "'");
        }
        return spec;
    }
    // Reached only when no name matches; names must match exactly, so "AES" is unknown.
    throw std::invalid_argument("unknown key kind '" + std::string(kind) +
                                "' (aes, generic, ec or rsa)");
}

key_generation_t key_generation(const key_spec_t& spec) {
    // aes and generic make one secret key; every other kind makes a pair.
    return spec.kind == key_kind_t::aes || spec.kind == key_kind_t::generic ? secret_key(spec)
                                                                            : key_pair(spec);
}

std::vector<std::uint32_t> key_classes(operation_t operation) {
    switch (operation) {
        case operation_t::sign:
            // sign may use a private or a secret key and verify a public or a secret key; every
            // other operation, encrypt and decrypt among them, only a secret key.
            return {CKO_PRIVATE_KEY, CKO_SECRET_KEY};
        case operation_t::verify:
            return {CKO_PUBLIC_KEY, CKO_SECRET_KEY};
        default:
            return {CKO_SECRET_KEY};
    }
}

std::vector<std::uint8_t> label_search(std::string_view label, std::uint32_t object_class) {
    // The template matches label and class together, so each class is searched on its own.
    return serialise_template({{CKA_LABEL, text_value(label)}, number(CKA_CLASS, object_class)});
}

}  // namespace host
