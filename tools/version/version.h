#pragma once
// What every tool says about its build with --version: its own version, the plug-in's, the
// enterprise number of the certificate function extension and the fingerprint of the trust
// root, so that an operator can tell which build and which root a deployment runs with.

#include <cstdint>
#include <span>
#include <string>

namespace version {

/// The tools' version (the project's).
const char* tool_version();
/// The version of the plug-in built with the tools, as plugin_get_version reports it.
const char* plugin_version();
/// The enterprise number in the certificate function extension's identifier.
unsigned function_pen();

/// The compiled-in trust root, DER: the same bytes the plug-in trusts. Defined only in the
/// programs that link ximora_trust_root_copy.
std::span<const std::uint8_t> built_in_root();

/// The SHA-256 of `der` as colon-separated upper-case hex pairs; empty when it cannot be
/// computed.
std::string sha256_fingerprint(std::span<const std::uint8_t> der);

/// The --version text of `tool`: `plugin` describes the plug-in and `root` the trust root,
/// each on a line of its own.
std::string version_text(const std::string& tool, const std::string& plugin,
                         const std::string& root);

/// "SHA-256 <fingerprint>" of `der`.
std::string root_text(std::span<const std::uint8_t> der);

}  // namespace version
