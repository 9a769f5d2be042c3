#pragma once
// What the transport learns from the command spine above it: the plug-in state, where the
// partitions that need keepalives are registered (the health workers' set) and the domain
// identifier of the tunnel layer. rest/ may not depend on any of them, so the spine hands them
// down at start-up as the spine hooks. The plug-in states are defined here, where both sides
// see them.

#include <cstdint>
#include <string>

/// Plug-in states: 0 not initialised, 1 initialising, 2 running, 3 finalising.
enum plugin_state_t : std::int32_t {
    PLUGIN_NOT_INITIALISED = 0,
    PLUGIN_INITIALISING = 1,
    PLUGIN_RUNNING = 2,
    PLUGIN_FINALISING = 3,
};

/// The spine hooks. A null member stands for its default.
struct spine_hooks_t {
    /// The plug-in state: loops that wait on the network (connect retries, request attempts)
    /// give up once it reads finalising. Default: always PLUGIN_RUNNING.
    std::int32_t (*plugin_state)() = nullptr;
    /// Told of every partition whose application sessions the service reported as changed,
    /// while the version lock is held. Default: registers nowhere.
    void (*register_for_keepalive)(std::uint64_t serial) = nullptr;
    /// The domain identifier of the partitions; raises a runtime error with the reason when it
    /// cannot. Default: always raises.
    std::string (*domain_id)() = nullptr;
};

/// Installs `hooks`, each member in place of the one before. Safe to call while other threads
/// call the hooks.
void set_spine_hooks(const spine_hooks_t& hooks);

/// Calls through the installed spine hooks.
std::int32_t spine_plugin_state();
void spine_register_for_keepalive(std::uint64_t serial);
std::string spine_domain_id();
