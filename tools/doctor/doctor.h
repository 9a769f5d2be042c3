#pragma once
// ximora-host doctor: checks a deployment in the order the plug-in meets it (configuration,
// partition certificates, proxy, TLS, OAuth, each partition's tunnel) and says for every
// problem what to change. It never prints a secret.

#include <cstdio>
#include <string>

namespace doctor {

/// Runs every check, writing one line per check to `out`; the exit status: 0 when no check
/// failed, 1 otherwise.
int run_doctor(const std::string& plugin_path, std::FILE* out);

}  // namespace doctor
