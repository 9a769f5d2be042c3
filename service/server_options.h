#pragma once
// What the HTTPS front is started with: the server reads it as a whole, each connection its
// deadlines and body limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "service/engine.h"
#include "service/oauth.h"

namespace service {

/// The largest request body: a single-part command's largest input with room for its header,
/// parameters and envelope. Larger bodies are refused with 413 before they are read.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024 + 64 * 1024;

struct server_options_t {
    std::filesystem::path pki_dir;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port, see server::port()
    unsigned io_threads = 2;
    std::chrono::seconds handshake_timeout{30};
    /// A kept-alive connection without a request for this long is closed, as load balancers
    /// close idle connections.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
    /// Replies one connection gets; the last says "Connection: close" and the service closes
    /// the connection after it, as a front end with a request limit does. 0: no limit.
    std::size_t max_requests_per_connection = 0;
    /// From a request's first byte to the end of its header, and then to the end of its body.
    std::chrono::seconds header_timeout{10};
    std::chrono::seconds body_timeout{60};
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    /// Connections served at once; further ones wait in the listen backlog until one ends.
    std::size_t max_connections = 512;
    engine_options_t engine;
    std::optional<std::uint16_t> control_port;  // plain-HTTP control interface on loopback
    bool oauth = false;  // serve the OAuth stand-in and require its tokens on /vHSM
    oauth_options_t oauth_options;
    /// Shown every tunnel key, challenge and token the service makes: for in-process tests.
    secret_observer_t secret_observer;
};

}  // namespace service
