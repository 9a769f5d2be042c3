#pragma once
// The capabilities and policies of the emulated HSM, in one table per scope. A capability is
// the highest value the matching policy may take (0: the feature is not offered); a policy is
// the value in force. Container policies are set per partition with ORVA_SET_CONTAINER_POLICY
// or at partition initialisation; changing a destructive one destroys the partition's
// objects. HSM policies are fixed.
//
// Policy entries of a policy set travel as 12 bytes: identifier, value (32-bit each), then two
// 16-bit words the service does not read.

#include <cstdint>
#include <optional>
#include <span>

namespace service {

struct policy_element_t {
    std::uint32_t id;
    const char* name;
    std::uint32_t lowest;
    std::uint32_t capability;  // the highest value the policy may take
    std::uint32_t default_value;
    bool destructive;
};

// Container policies.
constexpr std::uint32_t POLICY_ALLOW_CLONING = 0;
constexpr std::uint32_t POLICY_ALLOW_REPLICATION = 1;
constexpr std::uint32_t POLICY_FAILED_LOGINS = 2;
constexpr std::uint32_t POLICY_MIN_SECRET_LENGTH = 3;

// HSM policies.
constexpr std::uint32_t HSM_POLICY_PASSWORD_AUTH = 0;
constexpr std::uint32_t HSM_POLICY_TRUSTED_PATH_AUTH = 1;
constexpr std::uint32_t HSM_POLICY_CLONING = 2;

/// The longest secret a role may have, whatever the policies say.
constexpr std::uint32_t MAX_SECRET_LENGTH = 255;

/// Ascending by id.
std::span<const policy_element_t> container_policies();
std::span<const policy_element_t> hsm_policies();
const policy_element_t* find_policy(std::span<const policy_element_t> table, std::uint32_t id);

/// ORVA_RET_OK when the container policy `id` may take `value`; otherwise
/// ORVA_RET_RM_ELEMENT_ID_INVALID for an unknown id or ORVA_RET_RM_ELEMENT_VALUE_INVALID for a
/// value outside its range.
std::uint32_t check_container_policy(std::uint32_t id, std::uint32_t value);

}  // namespace service
