#include "rest/HttpsClient.h"
#include "rest/ca_bundle.h"
#include "rest/command_deadline.h"

#include "config/wiping.h"
#include "rest/HttpClientImpl.h"
#include "rest/tls_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <array>
#include <mutex>
#include <stdexcept>

#include "config/SimpleLogger.h"
#include "config/XmConfiguration.h"
#include "config/tls_policy.h"

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// A body up to this size is copied behind the head and goes out in one record; a larger one is
// written from where it lies.
constexpr std::size_t COALESCED_BODY_LIMIT = 16 * 1024;

// X509_NAME_oneline writes at most 255 characters and a terminator.
constexpr int SUBJECT_NAME_CAPACITY = 256;

[[noreturn]] void throw_tls_error(const char* what) {
    const boost::system::error_code ec(static_cast<int>(ERR_get_error()),
                                       boost::asio::error::get_ssl_category());
    throw boost::system::system_error(ec, what);
}

// Whether the certificate must match the server's host; settled by the first client, kept by a
// forked child.
std::once_flag s_hostname_check_once;  // guards s_hostname_check_enabled
bool s_hostname_check_enabled = true;

}  // namespace

struct HttpsClient::Impl {
    Impl();

    /// A TLS connection object of its own for every TCP connection, so a reconnect never
    /// carries state or a session over from the previous one.
    void new_connection(int fd);

    ssl::context context{ssl::context::tls_client};
    tls_channel channel;
    int handshaken_fd = -1;      // the socket the channel completed its handshake on
    reply_buffer buffer;         // TLS bytes read but not yet used, kept across responses
    std::string out;             // the request as written; its storage is reused
    std::string verify_failure;  // first rejection of the current handshake
};

HttpsClient::Impl::Impl() {
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS_PROTOCOL_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS_PROTOCOL_VERSION) != 1) {
        throw_tls_error("set_proto_version");
    }
    // Sessions are never resumed: every connection proves the server's identity afresh.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

    std::string path;
    getCAFile(path);  // its error stops rest_initialize before any client is built
    boost::system::error_code ec;
    context.load_verify_file(path, ec);
    if (ec) {
        throw boost::system::system_error(ec, "load_verify_file");
    }
    context.set_verify_mode(ssl::verify_peer);

    std::call_once(s_hostname_check_once, [] {
        s_hostname_check_enabled = XmConfiguration().GetRestSSLClientSideHostnameCheckEnabled();
    });
}

void HttpsClient::Impl::new_connection(int fd) {
    handshaken_fd = -1;
    if (!channel.reset(context.native_handle(), fd, TLS_CIPHER_LIST, TLS_CONNECTION_OPTIONS)) {
        throw_tls_error("set_cipher_list");
    }
}

namespace {

// Restricts the certificate to the server's IP address or host name.
void require_server_identity(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, TLS_HOST_CHECK_FLAGS);
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    const int set = not_an_address ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                                   : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (set != 1) {
        throw std::runtime_error("HttpsClient::connect_handshake(): failed to set server name");
    }
}

// OpenSSL's verdict on each certificate goes to the client that runs the handshake.
int verify_with_client(int preverified, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* client = ssl != nullptr ? static_cast<HttpsClient*>(SSL_get_app_data(ssl)) : nullptr;
    return client != nullptr && client->verify_certificate(preverified != 0, context) ? 1 : 0;
}

tls_channel::clock::time_point deadline_after(std::chrono::milliseconds duration) {
    return bounded_deadline(duration);  // never past the end of the host call's bound
}

// A reader of one response for Beast: every read waits within the response's deadline.
struct deadline_reader {
    tls_channel& channel;
    tls_channel::clock::time_point deadline;
    bool first = true;  // the reply has most likely not arrived when the first read starts

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
        return channel.read_some(buffer.data(), buffer.size(), deadline,
                                 std::exchange(first, false), ec);
    }

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec, "read");
        }
        return n;
    }
};

}  // namespace

HttpsClient::HttpsClient(const std::string& host, std::uint16_t port, std::uint32_t timeoutSec)
    : HttpClient(host, port, timeoutSec), tls_(std::make_unique<Impl>()) {
    tls_->new_connection(-1);  // checks the cipher list before any connection is made
}

HttpsClient::~HttpsClient() = default;

bool HttpsClient::hasConnectPostProcessing() const {
    return true;
}

void HttpsClient::connect() {
    log_at(SimpleLogger::trace, "HttpsClient::connect()");
    if (isConnected()) {
        return;  // the handshake of this connection has been done
    }
    HttpClient::connect();
    connect_handshake();
    setIsConnected(true);
}

void HttpsClient::connect_handshake() {
    log_at(SimpleLogger::trace, "HttpsClient::connect_handshake()");
    Impl& tls = *tls_;
    HttpClient::Impl& base = impl();
    tls.new_connection(base.socket.is_open() ? base.socket.native_handle() : -1);
    tls.buffer.consume(tls.buffer.size());
    tls.verify_failure.clear();
    SSL* native = tls.channel.native();
    if (s_hostname_check_enabled) {
        require_server_identity(native, base.host);
    }
    SSL_set_app_data(native, this);
    SSL_set_verify(native, SSL_VERIFY_PEER, verify_with_client);

    boost::system::error_code ec;
    base.socket.set_option(tcp::no_delay(true), ec);  // a closed socket gives bad descriptor
    if (!ec) {
        base.socket.native_non_blocking(true, ec);  // every wait is the channel's own poll
    }
    if (ec) {
        throw boost::system::system_error(ec, "set_option");
    }

    ec = tls.channel.handshake(deadline_after(base.deadlines.handshake));
    if (!tls.verify_failure.empty()) {
        base.close_socket();
        throw certificate_rejected(tls.verify_failure);
    }
    if (ec) {
        base.close_socket();
        throw boost::system::system_error(ec, "handshake");
    }
    tls.handshaken_fd = base.socket.native_handle();
}

bool HttpsClient::verify_certificate(bool preverified, X509_STORE_CTX* context) noexcept {
    if (preverified) {
        return true;
    }
    try {
        if (tls_->verify_failure.empty()) {
            std::array<char, SUBJECT_NAME_CAPACITY> subject{};
            if (X509* cert = X509_STORE_CTX_get_current_cert(context)) {
                X509_NAME_oneline(X509_get_subject_name(cert), subject.data(),
                                  SUBJECT_NAME_CAPACITY);
            }
            tls_->verify_failure =
                std::string("HttpsClient::verify_certificate() failed: ") +
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)) +
                ", Hostname=" + getHost() + ", SubjectName=" + subject.data();
        }
    } catch (...) {
        // Out of memory while describing it: the certificate is still rejected.
    }
    return false;
}

void HttpsClient::require_connection(const char* step) const {
    // A socket closed by a deadline may have been reopened without a handshake; its number
    // alone does not tell.
    HttpClient::Impl& base = impl();
    if (!base.socket.is_open() || base.socket.native_handle() != tls_->handshaken_fd) {
        throw boost::system::system_error(boost::asio::error::bad_descriptor, step);
    }
}

void HttpsClient::send(const HttpRequest& request) {
    log_at(SimpleLogger::trace, "HttpsClient::send()");
    wiped_string head;  // may carry Basic credentials or a bearer token
    http_client_detail::serialize_head(request, request.getBody().size(), head.text);
    const std::string& body = request.getBody();
    write_message(head.text,
                  std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

void HttpsClient::send(std::string_view head, std::span<const std::uint8_t> body) {
    log_at(SimpleLogger::trace, "HttpsClient::send()");
    write_message(head, body);
}

void HttpsClient::write_message(std::string_view head, std::span<const std::uint8_t> body) {
    require_connection("write");
    Impl& tls = *tls_;
    HttpClient::Impl& base = impl();
    const auto deadline = deadline_after(base.deadlines.write);
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    boost::system::error_code ec;
    if (bytes.size() <= COALESCED_BODY_LIMIT) {
        // One record and one system call; the copy is wiped, as the head may hold a token. A
        // buffer that must grow is wiped first, so no copy stays behind in freed memory.
        if (head.size() + bytes.size() > tls.out.capacity()) {
            wipe_string(tls.out);
            tls.out.reserve(head.size() + bytes.size());
        }
        tls.out.assign(head);
        tls.out.append(bytes);
        ec = tls.channel.write(tls.out, {}, deadline);
        wipe_bytes(tls.out.data(), tls.out.size());
    } else {
        ec = tls.channel.write(head, bytes, deadline);
    }
    if (ec) {
        base.close_socket();
        throw boost::system::system_error(ec, "write");
    }
}

HttpResponse HttpsClient::recv() {
    require_connection("read");
    deadline_reader reader{tls_->channel, deadline_after(std::chrono::seconds(getTimeout()))};
    return impl().read_response_sync(reader, tls_->buffer);
}

HttpResponse HttpsClient::recv(std::string storage) {
    require_connection("read");
    deadline_reader reader{tls_->channel, deadline_after(std::chrono::seconds(getTimeout()))};
    return impl().read_response_sync<boost::beast::http::string_body>(reader, tls_->buffer,
                                                                      std::move(storage));
}
