/*
 * Routes the transport's spine hooks through atomic function pointers, each starting at a default
 * and replaced by set_spine_hooks. Callers load with acquire ordering, which pairs with the
 * release store, so a hook installed while client threads already call it is seen whole.
 */
#include "rest/spine_hooks.h"

#include <atomic>
#include <stdexcept>

namespace {

std::int32_t running_state() {
    return PLUGIN_RUNNING;
}
void register_nowhere(std::uint64_t) {}
// The default for the domain id: every call throws, and the caller gets the reason as a runtime
// error.
std::string no_domain_id() {
    throw std::runtime_error("Error: no domain identifier source");
}

// Each swapped by the spine at start-up while client threads may already call it.
std::atomic<decltype(spine_hooks_t::plugin_state)> s_plugin_state{&running_state};
std::atomic<decltype(spine_hooks_t::register_for_keepalive)> s_register_for_keepalive{
    &register_nowhere};
std::atomic<decltype(spine_hooks_t::domain_id)> s_domain_id{&no_domain_id};

// A null hook puts the fallback back rather than storing null, so no slot ever holds a null
// pointer to call.
template <typename Hook>
void install(std::atomic<Hook>& slot, Hook hook, Hook fallback) {
    slot.store(hook != nullptr ? hook : fallback, std::memory_order_release);
}

}  // namespace

void set_spine_hooks(const spine_hooks_t& hooks) {
    install(s_plugin_state, hooks.plugin_state, &running_state);
    install(s_register_for_keepalive, hooks.register_for_keepalive, &register_nowhere);
    install(s_domain_id, hooks.domain_id, &no_domain_id);
}

std::int32_t spine_plugin_state() {
    return s_plugin_state.load(std::memory_order_acquire)();
}

void spine_register_for_keepalive(std::uint64_t serial) {
    s_register_for_keepalive.load(std::memory_order_acquire)(serial);
}

std::string spine_domain_id() {
    return s_domain_id.load(std::memory_order_acquire)();
}
