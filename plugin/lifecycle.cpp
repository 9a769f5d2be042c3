#include "plugin/lifecycle.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "config/XmConfiguration.h"
#include "config/code_names.h"
#include "config/codes.h"
#include "config/process_state.h"
#include "health/Keepalive.h"
#include "health/StatusMonitor.h"
#include "plugin/own_commands.h"
#include "plugin/partitions.h"
#include "plugin/plugin_state.h"
#include "rest/command_deadline.h"
#include "rest/rest_driver.h"
#include "rest/spine_hooks.h"
#include "xtc/xtc.h"

namespace {

constexpr int SUPPORTED_VERSION = 1;

// Health workers reach the partitions through the send path; they are told how once.
void wire_health_senders() {
    Keepalive::set_sender(send_keepalive);
    StatusMonitor::set_prober(send_status_probe);
}

// What the transport learns from the spine: the state its loops watch, where changed
// application sessions are registered for keepalives, and the partitions' domain.
void wire_spine_hooks() {
    set_spine_hooks({.plugin_state = plugin_state,
                     .register_for_keepalive = Keepalive::insert,
                     .domain_id = partition_domain_id});
}

std::once_flag s_fork_handler_once;  // kept by a forked child, which inherits the handler

}  // namespace

std::uint32_t initialize_plugin(int version, plugin_slot_t* table, const slot_table_t& slots) {
    if (plugin_state() != PLUGIN_NOT_INITIALISED || version != SUPPORTED_VERSION ||
        table == nullptr) {
        std::fputs("Zarv: unable to initialize plugin.\n", stderr);
        return RC_GENERAL_ERROR;
    }
    // A forked child, where only the forking thread lives on, forgets the parent's process
    // state at once. The handler goes with the library when it is unloaded.
    std::call_once(s_fork_handler_once,
                   [] { ::pthread_atfork(nullptr, nullptr, forget_process_state_after_fork); });
    clear_inherited_from_fork();
    set_plugin_state(PLUGIN_INITIALISING);
    // Start-up is a host call too: its bound is the one configured now, not the one the call
    // began under (set by an earlier start-up of this process, or none).
    set_command_deadline_ms(XmConfiguration().GetRestClientCommandDeadlineMs());
    const command_deadline_scope deadline{command_deadline_scope::restart_t{}};
    std::copy(slots.begin(), slots.end(), table);
    wire_spine_hooks();

    auto state = xtc::init();
    const bool tunnel_ready = static_cast<bool>(state);
    set_xtc_state(std::move(state));
    if (!tunnel_ready) {
        std::fputs("Zarv: unable to initialize XTC\n", stderr);
        return ORVA_RET_XTC_ERROR;
    }
    if (!rest_initialize(xtc::serialNumberList(*xtc_state()))) {
        std::fputs("Zarv: unable to initialize REST connection\n", stderr);
        return command_deadline_passed() ? XM_OPERATION_TIMED_OUT : ORVA_RET_GENERAL_ERROR;
    }
    if (std::uint32_t rc = request_app_id(); rc != RC_OK) {
        std::fprintf(stderr,
                     "Zarv: unable to communicate with the service. Error code: %s (%08X)\n",
                     ResultCode(rc).AsString(), rc);
        return rc;
    }
    set_plugin_state(PLUGIN_RUNNING);
    wire_health_senders();
    Keepalive::start();
    StatusMonitor::start(xtc::serialNumberList(*xtc_state()));
    return RC_OK;
}

std::uint32_t finalize_plugin() {
    set_plugin_state(PLUGIN_FINALISING);
    Keepalive::stop();
    StatusMonitor::stop();
    if (!rest_finalize()) {
        return RC_GENERAL_ERROR;
    }
    set_plugin_state(PLUGIN_NOT_INITIALISED);
    return RC_OK;
}
