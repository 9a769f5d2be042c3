#pragma once
// What the transport learns from the command spine above it: the plug-in state, where the
// partitions that need keepalives are registered (the health workers' set) and the domain
// identifier of the tunnel layer. rest/ may not depend on any of them, so the spine installs a
// hook for each at start-up.

#include <cstdint>
#include <string>

/// Values of the plug-in state, numbered as the spine numbers them.
enum rest_plugin_state_t : std::int32_t {
    REST_PLUGIN_NOT_INITIALISED = 0,
    REST_PLUGIN_INITIALISING = 1,
    REST_PLUGIN_RUNNING = 2,
    REST_PLUGIN_FINALISING = 3,
};

using plugin_state_source_t = std::int32_t (*)();
/// Loops that wait on the network (connect retries, request attempts) give up once it reads
/// finalising. Null restores the default, which reads REST_PLUGIN_RUNNING. Safe to call while
/// other threads read the state.
void set_plugin_state_source(plugin_state_source_t source);
/// The current plug-in state through the installed reader.
std::int32_t rest_plugin_state();

using keepalive_registrar_t = void (*)(std::uint64_t serial);
/// Told of every partition whose application sessions the service reported as changed, while
/// the version lock is held. Null restores the default, which registers nowhere.
void set_keepalive_registrar(keepalive_registrar_t registrar);
void register_for_keepalive(std::uint64_t serial);

using domain_id_source_t = std::string (*)();
/// Gives the domain identifier of the partitions, raising a runtime error with the reason
/// when it cannot. Null restores the default, which always raises.
void set_domain_id_source(domain_id_source_t source);
std::string read_domain_id();
