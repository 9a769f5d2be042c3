#pragma once
// The reference clients' transport: a blocking TLS 1.2 connection on a plain socket with a
// minimal HTTP/1.1 reader, and a plain-HTTP call for the service's control port. Nothing here
// is shared with the plug-in: it is the lean end of the comparison.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace bench {

using bytes = std::vector<std::uint8_t>;

/// One reply: its status, the raw header block and its body.
struct http_reply_t {
    unsigned status = 0;
    std::string head;
    bytes body;
};

/// A kept-alive TLS 1.2 connection to 127.0.0.1:`port`, verified against `ca_bundle`, with
/// the plug-in's cipher list. Blocking I/O with a kernel read timeout; throws on any failure.
class tls_connection {
  public:
    tls_connection(std::uint16_t port, const std::string& ca_bundle);
    ~tls_connection();
    tls_connection(const tls_connection&) = delete;
    tls_connection& operator=(const tls_connection&) = delete;

    /// Sends `head` (request line and fields, blank line included) and `body` as one request and
    /// reads the reply into `reply`, reusing its storage.
    void exchange(std::string_view head, std::span<const std::uint8_t> body, http_reply_t& reply);

  private:
    void write_all(const char* data, std::size_t size);
    std::size_t read_some(char* data, std::size_t size);

    int fd_ = -1;
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
    std::string out_;     // the request as written
    std::string buffer_;  // bytes read and not yet used
    std::vector<char> chunk_;
};

/// One plain-HTTP exchange with the control port (Connection: close).
http_reply_t control_call(std::uint16_t port, const std::string& method, const std::string& target);

/// The value of field `name` in a raw header block (letter case ignored), or empty.
std::string_view field_of(std::string_view head, std::string_view name);

}  // namespace bench
