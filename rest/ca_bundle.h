#pragma once
// The CA bundle that verifies the service's certificate: chosen once per process from the
// settings by the TLS policy's rule, and checked before the first client is built.

#include <optional>
#include <string>

/// The error found while choosing the process's CA bundle; empty when one is usable.
std::optional<std::string> isValidSSLClientConfiguration();

/// Sets `path` to the process's CA bundle and returns the error of choosing it. The first call
/// settles both from the settings and the built-in locations; later calls only copy them.
std::optional<std::string> getCAFile(std::string& path);
