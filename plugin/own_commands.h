#pragma once
// The commands the plug-in sends on its own behalf rather than a host's: its application id at
// start-up, and the health workers' keepalives and status probes. All go through the send path.

#include <cstdint>

/// Asks the service for this instance's application id (sessionless ORVA_GEN_APPID) and makes
/// it the current one.
std::uint32_t request_app_id();
/// One keepalive to a partition, and one status probe.
std::uint32_t send_keepalive(std::uint64_t serial);
std::uint32_t send_status_probe(std::uint64_t serial);
