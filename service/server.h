#pragma once
// The HTTPS front of the service: TLS 1.2 with the RSA certificate of a minted PKI directory,
// HTTP/1.1 keep-alive, a few I/O threads; every request goes to the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "service/engine.h"
#include "service/oauth.h"
#include "service/pki_dir.h"
#include "service/server_options.h"

namespace service {

class server {
  public:
    /// Loads the PKI directory (its challenge chain included) and builds the engine; throws
    /// start_error.
    explicit server(server_options_t options);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    /// Binds and starts the I/O threads; throws start_error (for instance a busy port).
    void start();
    /// Stops accepting, drops open connections and joins the threads. Idempotent.
    void stop();
    /// The port listened on, once started.
    std::uint16_t port() const;
    /// The control interface's port, when it was asked for.
    std::optional<std::uint16_t> control_port() const;
    service::engine& engine();
    /// The OAuth stand-in, or null when it is not enabled.
    oauth_stand_in* oauth();
    /// Connections open now, and accepts that failed since the start.
    std::size_t open_connections() const;
    std::uint64_t accept_errors() const;

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace service
