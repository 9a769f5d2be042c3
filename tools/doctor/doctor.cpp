#include "tools/doctor/doctor.h"

#include <chrono>
#include <cstdlib>

#include "config/code_names.h"
#include "tools/doctor/checks.h"
#include "tools/host/plugin_host.h"
#include "tools/version/version.h"

namespace doctor {
namespace {

constexpr std::uint32_t OK = 0;
// The longest one plug-in call may block while the doctor runs it.
constexpr int PLUGIN_CALL_DEADLINE_MS = 5000;

// The plug-in's retry settings while the doctor runs it: one attempt, and each host call bounded
// as a whole, so that a failure shows in seconds. Environment variables take precedence over the
// file.
void fail_fast() {
    ::setenv("ClientConnectRetryCount", "1", 1);
    ::setenv("ClientConnectIntervalMs", "100", 1);
    ::setenv("ClientEofRetryCount", "1", 1);
    ::setenv("ClientTimeoutSec", "5", 1);
    ::setenv("ClientCommandDeadlineMs", std::to_string(PLUGIN_CALL_DEADLINE_MS).c_str(), 1);
}

std::string code_text(std::uint32_t rc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", rc);
    return std::string(ResultCode(rc).AsString()) + " (" + hex + ")";
}

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

std::string time_since(std::chrono::steady_clock::time_point start) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(us) / 1000.0);
    return text;
}

void check_partitions(Report& report, const host::Plugin& plugin,
                      const std::vector<partition_t>& partitions) {
    std::uint32_t rc = OK;
    const auto containers = plugin.containers(rc);
    if (rc != OK) {
        report.fail("containers", code_text(rc), "plug-in", "see the lines above");
        return;
    }
    for (std::uint32_t container : containers) {
        std::uint64_t serial = 0;
        const auto start = std::chrono::steady_clock::now();
        rc = plugin.serial_number(container, serial);
        const auto first = time_since(start);
        const std::string check = "partition " + (rc == OK ? std::to_string(serial) : "?") +
                                  " (container " + std::to_string(container) + ")";
        std::string path;
        for (const auto& partition : partitions) {
            path = partition.serial == serial ? partition.path : path;
        }
        if (rc != OK) {
            report.fail(check, "tunnel or query failed: " + code_text(rc), path,
                        "the service must know this partition: check that the certificate "
                        "belongs to one of the service's partitions, or remove its key");
            continue;
        }
        const auto again = std::chrono::steady_clock::now();
        host::storage_t storage;
        rc = plugin.container_storage(container, storage);
        if (rc != OK) {
            report.fail(check, "query failed: " + code_text(rc), path,
                        "see the plug-in's lines on standard error");
            continue;
        }
        report.ok(check,
                  "tunnel open and first query " + first + ", round trip " + time_since(again),
                  path);
    }
}

void check_plugin(Report& report, const std::string& plugin_path,
                  const std::vector<partition_t>& partitions) {
    host::Library library(plugin_path);
    if (!library.loaded()) {
        report.fail("plug-in", plugin_path + ": " + library.error(), "",
                    "install the plug-in, or name it with --plugin PATH or $XIMORA_PLUGIN");
        return;
    }
    fail_fast();
    host::Plugin plugin(library);
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t rc = plugin.initialize();
    if (rc != OK) {
        report.fail("plug-in start",
                    code_text(rc) + " after " + std::to_string(milliseconds_since(start)) + " ms",
                    plugin_path,
                    "the plug-in's own reason is on standard error, in lines beginning \"Zarv\" "
                    "or with AppLogLevel = info");
        return;
    }
    report.ok(
        "plug-in start",
        "application id and default tunnel in " + std::to_string(milliseconds_since(start)) + " ms",
        plugin_path);
    check_partitions(report, plugin, partitions);
    plugin.finalize();
}

}  // namespace

int run_doctor(const std::string& plugin_path, std::FILE* out) {
    Report report(out);
    report.ok("build", std::string("ximora-host ") + version::tool_version() + ", trust root " +
                           version::root_text(version::built_in_root()));
    check_configuration(report);
    const auto partitions = check_certificates(report);
    const bool reachable = check_network(
        report, partitions.empty() ? std::nullopt : std::optional(partitions.front().serial));
    check_blocking_time(report);
    if (!report.failed() && reachable) {
        check_plugin(report, plugin_path, partitions);
    } else {
        report.fail("partitions", "not checked", "", "fix the failures above first");
    }
    std::fprintf(out, "%d failure(s), %d warning(s)\n", report.failures(), report.warnings());
    return report.failed() ? 1 : 0;
}

}  // namespace doctor
