#include "plugin/plugin_state.h"

#include <atomic>
#include <new>

namespace {

// Written only by initialise and finalise; read by transport loops and status queries.
std::atomic<std::int32_t> s_plugin_state{PLUGIN_NOT_INITIALISED};
// Replaced at each initialisation while commands of other threads may still hold the old one.
std::atomic<std::shared_ptr<xtc::state_t>> s_xtc_state;

}  // namespace

std::int32_t plugin_state() {
    return s_plugin_state.load();
}

void set_plugin_state(std::int32_t state) {
    s_plugin_state.store(state);
}

std::shared_ptr<xtc::state_t> xtc_state() {
    return s_xtc_state.load();
}

void set_xtc_state(std::shared_ptr<xtc::state_t> state) {
    s_xtc_state.store(std::move(state));
}

void forget_xtc_state_after_fork() noexcept {
    // The atomic guards its pointer with a lock bit of its own, which a thread of the parent's
    // may have held at the fork; the parent's tunnels are leaked with it, never read.
    new (&s_xtc_state) std::atomic<std::shared_ptr<xtc::state_t>>();
}
