#pragma once
// The TLS policy of every connection to the service and its token service, for the plug-in
// and the tools alike: a tool with a copy of its own drifts, and then reports on a road the
// plug-in does not take. Free of OpenSSL's headers, so that any file may include it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// RSA-authenticated AES-GCM suites only: no CBC, no static RSA key exchange.
inline constexpr const char* TLS_CIPHER_LIST =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";

/// The only protocol version offered or accepted: TLS 1.2, as OpenSSL numbers it.
extern const int TLS_PROTOCOL_VERSION;

/// OpenSSL's options for every connection: fresh (EC)DH keys, no compression, and decrypted
/// records wiped once read.
extern const std::uint64_t TLS_CONNECTION_OPTIONS;

/// OpenSSL's host check flags: "f*.example.com" must not match "foo.example.com"; a
/// whole-label "*" still may.
extern const unsigned int TLS_HOST_CHECK_FLAGS;

/// Where distributions keep their system CA bundle, tried in this order when none is
/// configured.
inline constexpr std::array<const char*, 5> SYSTEM_CA_BUNDLES = {
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
};

/// The CA bundle that verifies the service's certificate, or why there is none.
struct ca_bundle_choice_t {
    std::string path;                    // empty when there is none
    std::optional<std::string> problem;  // empty when `path` is usable
};

/// The configured bundle when one is configured, whether usable or not; otherwise the first
/// usable one of SYSTEM_CA_BUNDLES. `root` goes before each system location: empty in use, a
/// directory in tests.
ca_bundle_choice_t choose_ca_bundle(const std::string& configured, std::string_view root = {});

/// Why `path` is not a usable CA bundle (`description` names where it came from); empty when
/// it is usable.
std::optional<std::string> isCAFileValid(const std::string& path, const std::string& description);
