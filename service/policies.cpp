/*
 * Holds the two fixed policy tables and answers lookups and range checks on them.
 * container_policies() and hsm_policies() expose the tables, find_policy() searches either one by
 * id, and check_container_policy() validates a requested container setting against its entry.
 */
#include "service/policies.h"

#include <algorithm>

#include "service/codes.h"

namespace service {
namespace {

constexpr std::uint32_t MOST_FAILED_LOGINS = 10;
constexpr std::uint32_t SHORTEST_SECRET = 4;
constexpr std::uint32_t LONGEST_MIN_SECRET = 64;

// The fields are id, name, lowest, capability, default and destructive; allow cloning is the only
// destructive entry.
constexpr policy_element_t CONTAINER_POLICIES[] = {
    {POLICY_ALLOW_CLONING, "allow cloning", 0, 1, 1, true},
    {POLICY_ALLOW_REPLICATION, "allow replication", 0, 1, 1, false},
    {POLICY_FAILED_LOGINS, "failed logins before lockout", 1, MOST_FAILED_LOGINS,
     MOST_FAILED_LOGINS, false},
    {POLICY_MIN_SECRET_LENGTH, "minimum secret length", SHORTEST_SECRET, LONGEST_MIN_SECRET,
     SHORTEST_SECRET, false},
};

// The plug-in's host reads the first two as the authentication methods on offer.
constexpr policy_element_t HSM_POLICIES[] = {
    {HSM_POLICY_PASSWORD_AUTH, "password authentication", 1, 1, 1, false},
    {HSM_POLICY_TRUSTED_PATH_AUTH, "trusted path authentication", 0, 0, 0, false},
    {HSM_POLICY_CLONING, "cloning", 1, 1, 1, false},
};

}  // namespace

std::span<const policy_element_t> container_policies() {
    return CONTAINER_POLICIES;
}

std::span<const policy_element_t> hsm_policies() {
    return HSM_POLICIES;
}

const policy_element_t* find_policy(std::span<const policy_element_t> table, std::uint32_t id) {
    auto it = std::ranges::find(table, id, &policy_element_t::id);
    // Returns a pointer into the static table, so it stays valid; the result is nullptr when no
    // entry has that id.
    return it == table.end() ? nullptr : &*it;
}

std::uint32_t check_container_policy(std::uint32_t id, std::uint32_t value) {
    const auto* element = find_policy(container_policies(), id);
    if (element == nullptr) {
        return ORVA_RET_RM_ELEMENT_ID_INVALID;
    }
    // The range is inclusive: failed logins accepts 1 to 10, so 0 and 11 both give
    // ORVA_RET_RM_ELEMENT_VALUE_INVALID.
    if (value < element->lowest || value > element->capability) {
        return ORVA_RET_RM_ELEMENT_VALUE_INVALID;
    }
    return ORVA_RET_OK;
}

}  // namespace service
