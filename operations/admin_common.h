#pragma once
// What the partition administration operations share: the host's policy sets and their wire
// form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "plugin/command.h"
#include "plugin/host_types.h"

namespace admin_ops {

/// One policy entry on the wire.
inline constexpr std::size_t POLICY_ENTRY_SIZE = 12;

/// The entries of a host policy set as the host has them now; none for a missing set or one
/// that claims entries but points nowhere.
std::optional<std::span<const api_policy_entry>> take_policies(const api_policy_data* policies);

/// Writes the entries from `offset` on, 12 bytes each: word_b, word_a, half_c, half_d. The HSM
/// orders the two words the other way round from the host.
void serialize_policy_set(cmd_t& cmd, std::size_t offset,
                          std::span<const api_policy_entry> entries);

}  // namespace admin_ops
