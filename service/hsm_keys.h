#pragma once
// What the commands that make keys (hsm_keys.cpp) share with the commands that send keys and
// values out (hsm_key_export.cpp).

#include <cstdint>
#include <vector>

#include "service/hsm_objects.h"
#include "service/keys.h"
#include "service/mechanisms.h"

namespace service {

/// Replies of key commands are made of 32-bit words.
constexpr std::size_t KEY_REPLY_WORD = 4;
/// The status of XM_KEY_CHECK_STATUS for a base key without a check value (not a secret key).
constexpr std::uint32_t CHECK_STATUS_NO_VALUE = 0x80000001;

/// A key from an object for a role: `missing` when there is no such object, `wrong` when it
/// holds no key of `key_type` and `object_class`, and ORVA_RET_KEY_INVALID_FOR_OPERATION when
/// its `usage` attribute forbids the role.
std::uint32_t role_key(command_t& command, std::uint32_t handle, std::uint32_t object_class,
                       std::uint32_t key_type, std::uint32_t usage, std::uint32_t missing,
                       std::uint32_t wrong, key_material_t& key);

/// The shared secret of an ECDH1 derivation. Its parameter is the peer's uncompressed point,
/// as long as the base key's curve makes it; `params_end` receives where it ends.
std::uint32_t derived_secret(command_t& command, const mechanism_t& mechanism,
                             std::uint32_t base_handle, std::size_t params_at,
                             std::size_t& params_end, crypto::secret_bytes& secret);

/// Completes `attributes` into a secret key of the template's type and length (for generic
/// secrets, the whole secret by default) from the leading bytes of a derived secret.
std::uint32_t derived_key(std::vector<attribute_t>& attributes, crypto::secret_bytes secret);

/// What the key-check derivations report on a base key.
struct key_check_t {
    std::uint32_t status = 0;  // CHECK_STATUS_NO_VALUE for a key that is not a secret key
    std::uint32_t value = 0;   // the first four bytes of its check value, little-endian
    std::uint32_t bits = 0;
};
/// ORVA_RET_KEY_HANDLE_INVALID without an object at `handle`; otherwise the report.
std::uint32_t check_base_key(command_t& command, std::uint32_t handle, key_check_t& check);

}  // namespace service
