#pragma once
// The keys this host makes and finds: the templates that generate an AES key, a generic secret
// (for HMAC), or an EC or RSA key pair under a label, and the searches that find the key an
// operation needs by its label.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host/plugin_host.h"
#include "tools/host/templates.h"

namespace host {

/// PKCS #11 attribute numbers and object classes this host writes and searches for.
inline constexpr std::uint32_t CKA_CLASS = 0x0;
inline constexpr std::uint32_t CKA_LABEL = 0x3;
inline constexpr std::uint32_t CKO_PUBLIC_KEY = 2;
inline constexpr std::uint32_t CKO_PRIVATE_KEY = 3;
inline constexpr std::uint32_t CKO_SECRET_KEY = 4;

enum class key_kind_t { aes, generic, ec, rsa };

struct key_spec_t {
    key_kind_t kind = key_kind_t::aes;
    std::string label;
    std::uint32_t size = 0;  // bytes for a secret key, bits for a key pair
};

/// What generates a key: the mechanism and its templates, the public one first for a pair.
struct key_generation_t {
    std::uint32_t mechanism = 0;
    bool pair = false;
    std::vector<attribute_t> first;   // the secret key's, or the public key's
    std::vector<attribute_t> second;  // the private key's; empty for a secret key
};

/// A key of `kind` ("aes", "generic", "ec", "rsa") under `label`, of `size` (empty: the
/// default: 32 bytes, P-256 or 2048 bits). Throws std::invalid_argument naming the choices.
key_spec_t parse_key_spec(std::string_view kind, std::string_view label, std::string_view size);

key_generation_t key_generation(const key_spec_t& spec);

/// The classes a key for `operation` may have, the most likely first.
std::vector<std::uint32_t> key_classes(operation_t operation);

/// The search template for the key of `object_class` labelled `label`.
std::vector<std::uint8_t> label_search(std::string_view label, std::uint32_t object_class);

}  // namespace host
