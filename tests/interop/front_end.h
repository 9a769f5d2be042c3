#pragma once
// Standard front ends between the plug-in and the stand-in service, each started by the test as
// a child process on free loopback ports, with a configuration, logs and temporary files in a
// directory of its own: HAProxy and nginx terminating TLS and re-encrypting to the service, and
// squid as the CONNECT proxy through which the plug-in's TLS reaches the service itself. Every
// front closes client connections idle for IDLE_TIMEOUT, as load balancers do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace interop {

enum class front_kind {
    haproxy_keep_alive,    // HAProxy's default: both sides kept alive, server connections reused
    haproxy_server_close,  // option http-server-close: a new server connection per request
    nginx,                 // closes a client connection after KEEPALIVE_REQUESTS requests
    squid,                 // the CONNECT proxy
};

/// How long each front keeps an idle client connection.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{1};
/// nginx's keepalive_requests: it answers the last one with "Connection: close" and closes the
/// connection. More than the plug-in's start-up sends on one connection, where each request has
/// a single attempt: a request that followed that reply at once could meet the connection open
/// still, and then closed under it.
inline constexpr unsigned KEEPALIVE_REQUESTS = 10;

const char* front_name(front_kind kind);
/// Whether the plug-in reaches the service through the front as its proxy, rather than
/// connecting to the front in the service's place.
bool is_proxy(front_kind kind);

/// The service behind the front and the files the front needs.
struct front_setup_t {
    std::uint16_t service_port = 0;
    /// The service's TLS certificate and key, which a TLS front presents as its own, and the CA
    /// bundle that verifies both.
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::filesystem::path ca_bundle;
};

/// Client connections as the front counts them, since it started.
struct connection_counts_t {
    std::size_t accepted = 0;
    std::size_t open = 0;
};

class front_end {
  public:
    virtual ~front_end() = default;

    front_kind kind() const { return kind_; }
    /// Where clients connect: the TLS port, or the proxy port.
    std::uint16_t port() const { return port_; }
    /// The client connections it holds open now and has accepted since it started; nullopt
    /// when it cannot tell (squid: the tunnels end at the service, which counts the same
    /// connections).
    virtual std::optional<connection_counts_t> connections() const = 0;
    /// Requests it passed on: HTTP requests, or for the proxy the tunnels that have ended.
    virtual std::size_t requests_passed() const = 0;
    /// What the program wrote, for a failure message.
    virtual std::string output() const = 0;

  protected:
    front_end(front_kind kind, std::uint16_t port) : kind_(kind), port_(port) {}

  private:
    front_kind kind_;
    std::uint16_t port_;
};

/// Starts the front in a directory of its own (`dir`, which outlives it) and waits until it
/// listens; throws std::runtime_error with its output when it does not start.
std::unique_ptr<front_end> start_front(front_kind kind, const front_setup_t& setup,
                                       const std::filesystem::path& dir);

}  // namespace interop
