#pragma once
// The demo: the plug-in's whole road against a service, step by step, with every slot's result
// shown. Any failed step makes the exit status 1; what the demo creates it destroys, and the PIN
// it changes it changes back.

#include "tools/cli/session.h"

namespace cli {

int run_demo(const Library& library, const args_t& args);

}  // namespace cli
