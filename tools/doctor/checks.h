#pragma once
// The doctor's checks, in the order it runs them. Each reads the configuration through the
// plug-in's own reader and settings code, writes its lines to the report and returns what the
// later checks need.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/doctor/report.h"

namespace doctor {

/// Where a setting's value came from: "environment", "file" or "default".
std::string origin_of(const char* section, const char* key);

/// The configuration file (path, what chose it, readable) and every key in it: unknown
/// sections and keys, gaps in the certificate numbering, lines that look like comments but
/// are read, quoted values, and values the plug-in refuses or changes. False when the file
/// cannot be read.
bool check_configuration(Report& report);

/// A partition certificate that verified, as the tunnel checks need it.
struct partition_t {
    std::string path;
    std::uint64_t serial = 0;
};

/// The CA file and each partition certificate: readable, verified under the compiled-in root
/// with the function-code rule (OpenSSL's reason when not), serial number, domain, validity.
std::vector<partition_t> check_certificates(Report& report);

/// The endpoint every network check uses.
struct endpoint_t {
    std::string host;
    std::uint16_t port = 0;
};

/// The CA bundle the plug-in would trust, chosen by the same rule, with where it came from;
/// empty when the plug-in would find none usable. `root` goes before each system bundle's
/// location: empty in use, a directory in tests.
std::string check_ca_bundle(Report& report, std::string_view root = {});

/// Proxy, CA bundle, TLS handshake to the service and what the service answers without a
/// token; OAuth when it is enabled. `probe_serial` is a partition to address. False when the
/// service cannot be reached, so that the plug-in is not started against it.
bool check_network(Report& report, std::optional<std::uint64_t> probe_serial);

/// The worst-case time a host call can block with these retry settings.
void check_blocking_time(Report& report);

/// How long one network check (name lookup, connection, proxy, TLS handshake and its exchange)
/// may take before it is given up, however slowly a peer answers.
inline constexpr std::chrono::milliseconds CHECK_DEADLINE{4000};

}  // namespace doctor
