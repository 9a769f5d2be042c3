/*
 * Gives the benchmark clients a blocking TLS 1.2 connection to a loopback port, a plain-HTTP call
 * for the control port, and a header-field lookup. Both transports parse replies with read_reply,
 * which pulls bytes through a reader lambda into a buffer until the head and then Content-Length
 * body bytes are complete. tls_connection keeps its buffer between exchanges, so bytes read past
 * one reply are used by the next. Every failure throws; fail appends the queued OpenSSL reason to
 * the message.
 */
#include "bench/load/wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace bench {
namespace {

// The plug-in's suites, so both ends pay for the same cipher.
constexpr char CIPHER_LIST[] =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
constexpr int READ_TIMEOUT_SEC = 10;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Small requests go out in one TLS record; larger bodies are written after the head as they are.
constexpr std::size_t COALESCE_LIMIT = 16 * 1024;
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::size_t STATUS_OFFSET = 9;  // "HTTP/1.1 200"
constexpr std::size_t STATUS_DIGITS = 3;

// ERR_get_error pops only the earliest queued OpenSSL error, so only that reason appears in the
// message.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    throw std::runtime_error(text);
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // The kernel timeouts turn a stalled peer into a failed read or write after 10 seconds instead
    // of a hang.
    const timeval timeout{READ_TIMEOUT_SEC, 0};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "connect");
    }
    return fd;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// One response: status line and fields up to the blank line, then Content-Length bytes.
template <typename Read>
void read_reply(std::string& buffer, Read&& read, http_reply_t& reply) {
    std::size_t end = 0;
    // The whole buffer is searched again after each read, so a terminator split across two reads
    // is still found.
    while ((end = buffer.find(HEAD_END)) == std::string::npos) {
        read(buffer);
    }
    const std::size_t body_start = end + HEAD_END.size();
    reply.head.assign(buffer, 0, body_start);
    // "HTTP/1.1 200" needs at least 12 characters; the status is characters 9 to 11, here "200".
    if (reply.head.size() < STATUS_OFFSET + STATUS_DIGITS) {
        throw std::runtime_error("short status line");
    }
    reply.status =
        static_cast<unsigned>(std::stoul(reply.head.substr(STATUS_OFFSET, STATUS_DIGITS)));
    const std::string_view length = field_of(reply.head, "Content-Length");
    // Without a Content-Length field the body is taken as empty and nothing more is read.
    const std::size_t body_size = length.empty() ? 0 : std::stoull(std::string(length));
    while (buffer.size() < body_start + body_size) {
        read(buffer);
    }
    reply.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(body_start),
                      buffer.begin() + static_cast<std::ptrdiff_t>(body_start + body_size));
    // Only this reply's bytes are removed; anything read beyond it stays for the next call.
    buffer.erase(0, body_start + body_size);
}

}  // namespace

std::string_view field_of(std::string_view head, std::string_view name) {
    // The search starts after the first CRLF, so the status line is never taken for a field.
    std::size_t line = head.find("\r\n");
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" (25 bytes) this finds "A: b", then the empty line at
    // 23, then stops as 23 + 2 reaches 25. Only leading spaces are stripped, and the view points
    // into `head`.
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t next = head.find("\r\n", start);
        const std::string_view field = head.substr(start, next - start);
        const std::size_t colon = field.find(':');
        if (colon != std::string_view::npos && iequals(field.substr(0, colon), name)) {
            std::string_view value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return value;
        }
        line = next;
    }
    return {};
}

tls_connection::tls_connection(std::uint16_t port, const std::string& ca_bundle) {
    context_ = SSL_CTX_new(TLS_client_method());
    // Setting both minimum and maximum to TLS 1.2 makes the handshake use the suites in
    // CIPHER_LIST.
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(context_, CIPHER_LIST) != 1 ||
        SSL_CTX_load_verify_locations(context_, ca_bundle.c_str(), nullptr) != 1) {
        SSL_CTX_free(context_);
        fail("TLS context");
    }
    // With SSL_VERIFY_PEER, SSL_connect fails unless the server certificate chains to the loaded
    // bundle.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = connect_loopback(port);
    ssl_ = SSL_new(context_);
    // The constructor is about to throw, so the destructor will not run and everything acquired so
    // far is released here.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
        fail("TLS handshake");
    }
}

tls_connection::~tls_connection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
}

void tls_connection::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        // A failed write or a closed connection throws; otherwise the loop resends whatever
        // SSL_write did not accept.
        const int written = SSL_write(ssl_, data, static_cast<int>(size));
        if (written <= 0) {
            fail("TLS write");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::size_t tls_connection::read_some(char* data, std::size_t size) {
    // A return of 0 (peer closed) is treated as an error, so a connection closed before the reply
    // is complete throws.
    const int got = SSL_read(ssl_, data, static_cast<int>(size));
    if (got <= 0) {
        fail("TLS read");
    }
    return static_cast<std::size_t>(got);
}

void tls_connection::exchange(std::string_view head, std::span<const std::uint8_t> body,
                              http_reply_t& reply) {
    const char* body_chars = reinterpret_cast<const char*>(body.data());
    // A 200-byte head with a 1 KiB body is copied into out_ and sent in one write; a 20 KiB body
    // is written straight after the head without a copy.
    if (body.size() <= COALESCE_LIMIT) {
        out_.assign(head);
        out_.append(body_chars, body.size());
        write_all(out_.data(), out_.size());
    } else {
        write_all(head.data(), head.size());
        write_all(body_chars, body.size());
    }
    read_reply(
        buffer_,
        [this](std::string& buffer) {
            chunk_.resize(READ_CHUNK);  // allocated once; a resize to the same size is free
            buffer.append(chunk_.data(), read_some(chunk_.data(), chunk_.size()));
        },
        reply);
}

http_reply_t control_call(std::uint16_t port, const std::string& method,
                          const std::string& target) {
    // A new connection is opened for each call; Connection: close means the service ends it after
    // the reply.
    const int fd = connect_loopback(port);
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: 0\r\n\r\n";
    std::string buffer;
    http_reply_t reply;
    try {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
        // is also treated as failure.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            throw std::system_error(errno, std::generic_category(), "control write");
        }
        read_reply(
            buffer,
            [fd](std::string& in) {
                char chunk[READ_CHUNK];
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                // A zero return means the peer closed before the reply was complete.
                if (got <= 0) {
                    throw std::runtime_error("control port closed the connection early");
                }
                in.append(chunk, static_cast<std::size_t>(got));
            },
            reply);
    } catch (...) {
        ::close(fd);
        // The socket is closed before any exception is rethrown, so no path leaves it open.
        throw;
    }
    ::close(fd);
    return reply;
}

}  // namespace bench
