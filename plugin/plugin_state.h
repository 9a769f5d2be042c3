#pragma once
// The plug-in's own state and its tunnel layer: what start-up sets up and every command reads.

#include <cstdint>
#include <memory>

#include "rest/spine_hooks.h"  // plugin_state_t: the transport reads the state too

namespace xtc {
struct state_t;
}

/// Not initialised in the child of a fork until it starts the plug-in itself.
std::int32_t plugin_state();
void set_plugin_state(std::int32_t state);

/// The tunnel layer of this plug-in instance; null until start-up built one (in the child of a
/// fork, until the child's own start-up).
std::shared_ptr<xtc::state_t> xtc_state();
void set_xtc_state(std::shared_ptr<xtc::state_t> state);
