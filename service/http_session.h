#pragma once
// One connection of the HTTPS front: the TLS handshake, then requests read under their
// deadlines and handed to the engine, one after the other on a kept-alive connection.
// Included only by the server, which includes Asio anyway.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "service/engine.h"
#include "service/server_options.h"

namespace service {

/// Held by every connection for its whole life; the listener counts how many are alive.
class connection_ticket {
  public:
    explicit connection_ticket(std::shared_ptr<std::atomic<std::size_t>> open)
        : open_(std::move(open)) {
        ++*open_;
    }
    connection_ticket(const connection_ticket&) = delete;
    connection_ticket& operator=(const connection_ticket&) = delete;
    ~connection_ticket() { --*open_; }

  private:
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

/// Serves the accepted connection until it ends; the connection keeps its ticket.
void serve_connection(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
                      engine& engine, const server_options_t& options,
                      std::unique_ptr<connection_ticket> ticket);

}  // namespace service
