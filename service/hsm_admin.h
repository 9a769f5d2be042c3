#pragma once
// What the administration, clone, query and session families share about a partition's
// administrative state: the roles and their secrets, the container policies, the partition's
// status words and its storage figures.

#include <cstdint>
#include <span>

#include "service/hsm.h"
#include "service/policies.h"

namespace service {

// Bits of a role's state word (ORVA_ROLE_STATE_GET, role descriptors); the failed attempts in a
// row sit in the upper half.
constexpr std::uint32_t ROLE_SECRET_SET = 0x1;
constexpr std::uint32_t ROLE_LOCKED = 0x2;
constexpr unsigned ROLE_FAILURES_SHIFT = 16;

// Bits of the partition's status word (ORVA_GET_CONTAINER_STATUS, item ORVA_GT_TSV).
constexpr std::uint32_t PARTITION_INITIALIZED = 0x1;  // the security officer has a secret
constexpr std::uint32_t PARTITION_USER_SECRET_SET = 0x2;
constexpr std::uint32_t PARTITION_USER_LOCKED = 0x4;

/// The name a role goes by in role records.
const char* role_name(std::uint32_t role);

/// A partition as it starts: the options' secrets, its default label and policies.
void set_first_state(partition_t& partition);
/// Back to the null state: no objects, sessions, secrets or label; default policies.
void zeroise(partition_t& partition);
/// Ends every session of the partition, whatever application opened it.
void end_all_sessions(partition_t& partition);
/// Destroys every object, ending the searches and operations that could still reach one.
void destroy_all_objects(partition_t& partition);

/// The value of a container policy in force.
std::uint32_t policy_value(const hsm_state_t& state, std::uint32_t id);
std::uint32_t role_state(const hsm_state_t& state, std::uint32_t role);
std::uint32_t partition_status(const hsm_state_t& state);

/// Checks `given` against a role's secret. A wrong one counts towards the lockout policy; the
/// attempt that reaches it answers ORVA_RET_UM_PIN_INCORRECT_CONTAINER_LOCKED, and when the
/// security officer locks out, the partition is zeroised (nothing else could unlock it). A
/// good one clears the count. ORVA_RET_USER_PIN_NOT_INITIALIZED without a secret,
/// ORVA_RET_CONTAINER_LOCKED for a locked role.
std::uint32_t verify_secret(partition_t& partition, std::uint32_t role,
                            std::span<const std::uint8_t> given);
/// Whether a new secret's length suits the policies: ORVA_RET_UM_PIN_LEN_RANGE otherwise.
std::uint32_t check_secret_length(const hsm_state_t& state, std::size_t length);
/// Gives a role a new secret and unlocks it.
void set_secret(hsm_state_t& state, std::uint32_t role, std::span<const std::uint8_t> secret);

/// The authentication word in front of a challenge answer: 7 when the answer carries the
/// secret; (value << 16) | 1 asks for a trusted path, which this service does not have.
std::uint32_t check_auth_word(std::uint32_t word);

struct storage_t {
    std::uint32_t total = 0;
    std::uint32_t used = 0;
    std::uint32_t free = 0;
    std::uint32_t objects = 0;
    std::uint32_t object_capacity = 0;
};
storage_t storage_of(const partition_t& partition);

}  // namespace service
