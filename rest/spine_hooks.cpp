#include "rest/spine_hooks.h"

#include <atomic>
#include <stdexcept>

namespace {

std::int32_t running_state() {
    return REST_PLUGIN_RUNNING;
}
void register_nowhere(std::uint64_t) {}
std::string no_domain_id() {
    throw std::runtime_error("Error: no domain identifier source");
}

// Each swapped by the spine at start-up while client threads may already read it.
std::atomic<plugin_state_source_t> s_plugin_state_source{&running_state};
std::atomic<keepalive_registrar_t> s_keepalive_registrar{&register_nowhere};
std::atomic<domain_id_source_t> s_domain_id_source{&no_domain_id};

}  // namespace

void set_plugin_state_source(plugin_state_source_t source) {
    s_plugin_state_source.store(source != nullptr ? source : &running_state,
                                std::memory_order_release);
}

std::int32_t rest_plugin_state() {
    return s_plugin_state_source.load(std::memory_order_acquire)();
}

void set_keepalive_registrar(keepalive_registrar_t registrar) {
    s_keepalive_registrar.store(registrar != nullptr ? registrar : &register_nowhere,
                                std::memory_order_release);
}

void register_for_keepalive(std::uint64_t serial) {
    s_keepalive_registrar.load(std::memory_order_acquire)(serial);
}

void set_domain_id_source(domain_id_source_t source) {
    s_domain_id_source.store(source != nullptr ? source : &no_domain_id, std::memory_order_release);
}

std::string read_domain_id() {
    return s_domain_id_source.load(std::memory_order_acquire)();
}
