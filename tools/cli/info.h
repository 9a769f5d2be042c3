#pragma once
// What the plug-in tells about itself: its version and description, and its containers with
// their operational status.

#include "tools/cli/session.h"

namespace cli {

int run_version(const Library& library, const args_t& args);
int run_containers(const Library& library, bool with_status);
/// The container list, with each container's status on request; the exit status.
int list_containers(const Plugin& plugin, const Steps& steps, bool with_status);

}  // namespace cli
