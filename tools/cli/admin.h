#pragma once
// `ximora-host admin`: initialise or zeroise a partition, change a PIN, or reset the user's PIN
// as the security officer. Secrets come from their environment variables or are typed at the
// terminal without echo (a new one twice); zeroisation, and initialisation of a partition that
// is already initialised, ask for confirmation unless --yes answers it.

#include "tools/cli/session.h"

namespace cli {

int run_admin(const Library& library, const args_t& args);

/// The user's PIN changed from `pin` to `fresh` in a session of `container`, a login with
/// `fresh`, and the PIN changed back; the PIN is changed back whatever failed after the first
/// change. The demo's step.
bool change_pin_and_back(const Plugin& plugin, const Steps& steps, std::uint32_t container,
                         const host::secret_string& pin, const host::secret_string& fresh);

}  // namespace cli
