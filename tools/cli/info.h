#pragma once
// What the plug-in tells about itself: its version and description, its containers with their
// operational status, and what the query slots answer about each partition and the mechanisms.

#include <string>

#include "tools/cli/session.h"

namespace cli {

/// The plug-in's description and version ("Ximora Plugin 1.1"); empty when the library does
/// not export the plug-in interface.
std::string plugin_version(const Library& library);
int run_version(const Library& library, const args_t& args);
int run_containers(const Library& library, const args_t& args, bool with_status);
/// The container list, each container with its partition's serial number and certificate
/// path, and its operational status on request; the exit status, 1 when a query failed or a
/// container is not operational.
int list_containers(const Plugin& plugin, const Steps& steps, bool with_status);

int run_info(const Library& library, const args_t& args);
/// A table of each partition (the container --container names, else all), then the mechanism
/// list. Every query is made even after one failed; false when any did.
bool show_info(const Plugin& plugin, const Steps& steps, const args_t& args);

}  // namespace cli
