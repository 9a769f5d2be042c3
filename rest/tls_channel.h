#pragma once
// The TLS connection of one HttpsClient, driven without an event loop. The socket is
// non-blocking and every wait is one poll() for the time left before the step's deadline, so a
// request and its reply cost a write, a poll and a read, and no step outlives its deadline.
// Internal to rest/: it brings in OpenSSL's TLS headers.

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class tls_channel {
  public:
    using clock = std::chrono::steady_clock;
    struct io_state;

    tls_channel();
    ~tls_channel();
    tls_channel(const tls_channel&) = delete;
    tls_channel& operator=(const tls_channel&) = delete;

    /// A new TLS connection object from `context` over `fd` (not owned; -1: none yet), with
    /// the cipher list and options every connection gets. False when OpenSSL refused either.
    bool reset(SSL_CTX* context, int fd, const char* cipher_list, std::uint64_t options);
    SSL* native() const { return ssl_; }

    /// The client handshake. A passed deadline gives operation_aborted.
    boost::system::error_code handshake(clock::time_point deadline);
    /// Writes all of `first` and then all of `second`.
    boost::system::error_code write(std::string_view first, std::string_view second,
                                    clock::time_point deadline);
    /// Reads at least one byte, unless it fails. `expect_wait` says the peer has most likely
    /// not answered yet, so the first thing done is to wait rather than to try a read.
    std::size_t read_some(void* data, std::size_t size, clock::time_point deadline,
                          bool expect_wait, boost::system::error_code& ec);

  private:
    /// Waits for `events` on the socket; false when the deadline passed first.
    bool wait(short events, clock::time_point deadline, boost::system::error_code& ec) const;
    /// What an OpenSSL call that returned `result` failed with; empty for "try again".
    boost::system::error_code failure(int result, bool& retry, short& events) const;

    std::shared_ptr<BIO_METHOD> method_;  // declared first: freed after the SSL object that uses it
    SSL* ssl_ = nullptr;
    std::unique_ptr<io_state> io_;  // the BIO's view of the socket, at a stable address
};
