#pragma once
// Start-up and shut-down of the plug-in, in their fixed order.

#include <array>
#include <cstdint>

#include "plugin/plugin_api.h"

using slot_table_t = std::array<plugin_slot_t, PLUGIN_SLOT_COUNT>;

/// Checks the arguments, hands `slots` to the host's table in one go and brings the
/// subsystems up. Standard-error texts and result codes are those the host expects.
std::uint32_t initialize_plugin(int version, plugin_slot_t* table, const slot_table_t& slots);
std::uint32_t finalize_plugin();
