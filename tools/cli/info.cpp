/*
 * Answers queries about the plug-in and prints the results: the version from two exported symbols,
 * a container list with serial, certificate path and optional status, one table per partition and
 * a mechanism table. Each partition cell is filled by one query slot through `cell`. A failed
 * query leaves its cell empty and marks the result false, but the remaining queries still run. The
 * Steps passed in decides whether successful slots are printed or only failures.
 */
#include "tools/cli/info.h"

#include <cstdio>
#include <string>
#include <vector>

#include "tools/host/info_tables.h"
#include "tools/host/partition_certs.h"

namespace cli {
namespace {

// Starting value for the return code that containers(rc) sets.
constexpr std::uint32_t OK = 0;

// The cell of a query: `words` of its answer when the slot succeeded, none otherwise.
template <typename Words>
host::cell_t cell(const Steps& steps, const char* slot, std::uint32_t rc, const Words& words,
                  bool& ok) {
    // words() runs only when the slot succeeded, so no lambda formats a value a failed query left
    // unset; ok is only ever set to false here, never back to true.
    if (!steps.report(slot, rc)) {
        ok = false;
        return std::nullopt;
    }
    return words();
}

bool show_partition(const Plugin& plugin, const Steps& steps, std::uint32_t container) {
    bool ok = true;
    host::partition_cells_t cells;
    cells.container = container;
    std::uint64_t serial = 0;
    // Each query below is independent, so one failed cell does not stop the rest of the table.
    cells.serial = cell(
        steps, "partition_serial_no_get", plugin.serial_number(container, serial),
        [&] { return std::to_string(serial); }, ok);
    std::string label;
    cells.label = cell(
        steps, "get_container_name", plugin.container_name(container, label),
        [&] { return host::label_cell(label); }, ok);
    host::partition_status_t status;
    cells.status = cell(
        steps, "get_partition_status", plugin.partition_status(container, status),
        [&] { return host::status_cell(status); }, ok);
    host::storage_t storage;
    cells.storage = cell(
        steps, "get_container_storage", plugin.container_storage(container, storage),
        [&] { return host::storage_cell(storage); }, ok);
    std::vector<std::uint8_t> descriptors;
    cells.roles = cell(
        steps, "get_command2 (role descriptors)",
        plugin.container_item(host::ITEM_ROLE_DESCRIPTORS, container, descriptors),
        [&] { return host::roles_cell(host::parse_role_descriptors(descriptors)); }, ok);
    std::vector<host::policy_t> policies;
    cells.policies = cell(
        steps, "get_container_policies", plugin.container_policies(container, policies),
        [&] { return host::policies_cell(policies); }, ok);
    // The firmware is the HSM's, the same for every partition on it.
    std::vector<std::uint8_t> firmware;
    cells.firmware = cell(
        steps, "get_command (firmware version)", plugin.item(host::ITEM_FIRMWARE_VERSION, firmware),
        [&] { return host::firmware_text(firmware); }, ok);
    std::fputs(host::partition_table(cells).c_str(), stdout);
    return ok;
}

bool show_mechanisms(const Plugin& plugin, const Steps& steps) {
    std::vector<std::uint32_t> types;
    if (!steps.report("get_mechanism_list", plugin.mechanism_list(types))) {
        return false;
    }
    bool ok = true;
    std::vector<host::mechanism_row_t> rows;
    for (std::uint32_t type : types) {
        host::mechanism_info_t info;
        // The row is added before its info query, so a type whose query fails still shows, with
        // empty info, and rows keep the list's order.
        auto& mechanism = rows.emplace_back(host::mechanism_row_t{type, std::nullopt});
        if (steps.report("get_mechanism_info", plugin.mechanism_info(type, info))) {
            mechanism.info = info;
        } else {
            ok = false;
        }
    }
    std::fputs(host::mechanism_table(rows).c_str(), stdout);
    return ok;
}

// A container whose status is anything other than this counts as a failure in list_containers.
constexpr std::uint32_t OPERATIONAL = 1;

const char* status_text(std::uint32_t status) {
    switch (status) {
        case OPERATIONAL:
            return "operational";
        // Any value other than 1 or 2 is shown as "unknown container".
        case 2:
            return "not operational";
        default:
            return "unknown container";
    }
}

}  // namespace

// Both exported symbols must be present; if either is missing the result is empty, which
// run_version takes as a library without the plug-in interface.
std::string plugin_version(const Library& library) {
    using get_version_fn = void (*)(std::int32_t*, std::int32_t*);
    using get_description_fn = const char* (*)();
    auto get_version = reinterpret_cast<get_version_fn>(library.symbol("plugin_get_version"));
    auto get_description =
        reinterpret_cast<get_description_fn>(library.symbol("plugin_get_description"));
    if (get_version == nullptr || get_description == nullptr) {
        return {};
    }
    std::int32_t major = 0;
    std::int32_t minor = 0;
    // For version 1.1 the string is the description, a space, then "1.1".
    get_version(&major, &minor);
    return std::string(get_description()) + " " + std::to_string(major) + "." +
           std::to_string(minor);
}

int run_version(const Library& library, const args_t&) {
    const auto version = plugin_version(library);
    if (version.empty()) {
        complain("the library does not export the plug-in interface");
        return 1;
    }
    std::printf("%s\n", version.c_str());
    return 0;
}

int list_containers(const Plugin& plugin, const Steps& steps, bool with_status) {
    std::uint32_t rc = OK;
    // The list is returned and the slot's code goes into rc, which is checked right after.
    auto containers = plugin.containers(rc);
    if (!steps.report("get_container_list", rc)) {
        return 1;
    }
    // The configured certificates are loaded once, then looked up per serial inside the loop.
    const auto certs = host::configured_partition_certs();
    std::printf("%zu container(s)\n", containers.size());
    int status = 0;
    for (std::uint32_t container : containers) {
        // The status first: a query that succeeds counts as a sign of life, so asking after the
        // serial query would only echo it instead of the plug-in's own probe.
        const std::uint32_t operational = with_status ? plugin.operation_status(container) : 0;
        std::uint64_t serial = 0;
        std::string partition = "?";
        std::string path = "?";
        // When the serial query fails, the partition and path stay "?" and the exit status becomes
        // 1, but the remaining containers are still listed.
        if (steps.report("partition_serial_no_get", plugin.serial_number(container, serial))) {
            partition = std::to_string(serial);
            // The path stays "?" when no configured certificate matches this serial.
            if (auto found = host::certificate_path_of(certs, serial); !found.empty()) {
                path = found;
            }
        } else {
            status = 1;
        }
        std::printf("  container %u  partition %s  %s", container, partition.c_str(), path.c_str());
        if (with_status) {
            std::printf("  %s", status_text(operational));
            if (operational != OPERATIONAL) {
                status = 1;
            }
        }
        std::printf("\n");
    }
    return status;
}

int run_containers(const Library& library, const args_t& args, bool with_status) {
    const Steps steps(true, args.verbose);
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    const int rc = list_containers(plugin, steps, with_status);
    // Finalise runs even when listing failed; a failed finalise gives 1, otherwise the listing's
    // own status.
    return finalise(plugin, steps) ? rc : 1;
}

bool show_info(const Plugin& plugin, const Steps& steps, const args_t& args) {
    std::uint32_t rc = OK;
    // The list is needed even when a container is named, because resolve_container matches the
    // name against it.
    std::vector<std::uint32_t> containers = plugin.containers(rc);
    if (args.container) {
        auto named = resolve_container(plugin, containers, *args.container);
        if (!named) {
            return false;
        }
        containers = {*named};
    } else if (!steps.report("get_container_list", rc)) {
        return false;
    }
    bool ok = true;
    for (std::uint32_t container : containers) {
        // show_partition is evaluated first so every partition's table is printed even after one
        // has failed.
        ok = show_partition(plugin, steps, container) && ok;
    }
    // Likewise, the mechanism table is shown whatever the partitions returned.
    return show_mechanisms(plugin, steps) && ok;
}

int run_info(const Library& library, const args_t& args) {
    // The tables are the result: only a failed slot is shown, on standard error.
    const Steps steps(false, args.verbose);
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    const bool ok = show_info(plugin, steps, args);
    // This parses as (finalise && ok) ? 0 : 1, and finalise is evaluated first, so it runs even
    // when a query failed.
    return finalise(plugin, steps) && ok ? 0 : 1;
}

}  // namespace cli
