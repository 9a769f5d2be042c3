/*
 * Supplies the build-configured version strings and enterprise number, and formats the --version
 * text with a SHA-256 fingerprint of DER bytes computed through OpenSSL.
 */
#include "tools/version/version.h"

#include <openssl/evp.h>

#include <cstdio>

#ifndef XIMORA_VERSION
#error "XIMORA_VERSION, XIMORA_PLUGIN_VERSION and XIMORA_CERT_FUNCTION_PEN come from the build"
#endif

namespace version {

const char* tool_version() {
    return XIMORA_VERSION;
}

const char* plugin_version() {
    return XIMORA_PLUGIN_VERSION;
}

unsigned function_pen() {
    return XIMORA_CERT_FUNCTION_PEN;
}

// Empty input or a digest failure gives an empty string, which root_text reports as "unreadable".
// A 32-byte SHA-256 yields 32 pairs joined by 31 colons, 95 characters in all.
std::string sha256_fingerprint(std::span<const std::uint8_t> der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (der.empty() ||
        EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char pair[4];
        // Four bytes hold a colon, two hex digits and the terminator; only the first pair leaves
        // out the colon.
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

std::string root_text(std::span<const std::uint8_t> der) {
    const auto fingerprint = sha256_fingerprint(der);
    return fingerprint.empty() ? "unreadable" : "SHA-256 " + fingerprint;
}

// pen appears twice: once as the number and once inside the dotted OID pattern.
std::string version_text(const std::string& tool, const std::string& plugin,
                         const std::string& root) {
    const std::string pen = std::to_string(function_pen());
    return tool + " " + tool_version() + "\nplug-in: " + plugin +
           "\ncertificate function code: enterprise number " + pen + " (OID 1.3.6.1.4.1." + pen +
           ".1.<code>)\ntrust root: " + root + "\n";
}

}  // namespace version
