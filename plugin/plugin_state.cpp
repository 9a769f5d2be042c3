#include "plugin/plugin_state.h"

#include <atomic>

#include "config/process_state.h"

namespace {

// A forked child starts from T(): not initialised.
static_assert(PLUGIN_NOT_INITIALISED == 0);

// Written only by initialise and finalise; read by transport loops and status queries.
process_local<std::atomic<std::int32_t>> s_plugin_state{"plug-in state"};
// Replaced at each initialisation while commands of other threads may still hold the old one.
// The atomic guards its pointer with a lock bit of its own, which a thread of the parent's may
// have held at a fork: a child starts with none, and the parent's tunnels are never read there.
process_local<std::atomic<std::shared_ptr<xtc::state_t>>> s_xtc_state{"tunnel layer"};

}  // namespace

std::int32_t plugin_state() {
    return s_plugin_state->load();
}

void set_plugin_state(std::int32_t state) {
    s_plugin_state->store(state);
}

std::shared_ptr<xtc::state_t> xtc_state() {
    return s_xtc_state->load();
}

void set_xtc_state(std::shared_ptr<xtc::state_t> state) {
    s_xtc_state->store(std::move(state));
}
