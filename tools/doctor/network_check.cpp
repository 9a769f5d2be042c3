// The road to the service as the plug-in takes it (proxy, TLS 1.2 with the plug-in's cipher
// list, the chosen CA bundle, the host check), walked once with a short deadline per step so
// that a wrong port or a dead proxy shows in seconds, with the socket's own error.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/XmConfiguration.h"
#include "config/tls_policy.h"
#include "tools/doctor/checks.h"
#include "tools/host/secret_text.h"

namespace doctor {
namespace {

constexpr int HTTP_UNAUTHORIZED = 401;
constexpr std::size_t REPLY_LIMIT = 1 << 20;

struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};
struct ssl_ctx_deleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct ssl_deleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown TLS error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return text;
}

using deadline_t = std::chrono::steady_clock::time_point;

deadline_t deadline_in(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

int remaining_ms(deadline_t deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

std::string within_text() {
    return "no answer within " + std::to_string(CHECK_DEADLINE.count() / 1000) + " s";
}

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool wait_ready(int fd, short events, deadline_t deadline) {
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left <= 0) {
            return false;
        }
        pollfd waiting{fd, events, 0};
        const int rc = ::poll(&waiting, 1, left);
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

// A name lookup bounded by the deadline: the resolver's own timeouts can run far longer. The
// lookup runs on a thread of its own (an ordinary one: the C library's asynchronous lookup starts
// threads that sanitizer runtimes do not know, and ThreadSanitizer crashes on them); when the
// time is up the thread is left to finish with the state it shares, and frees its result.
struct lookup_t {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* result = nullptr;
};

addrinfo* resolve(const endpoint_t& to, deadline_t deadline, std::string& error) {
    auto lookup = std::make_shared<lookup_t>();
    try {
        std::thread([lookup, host = to.host, port = std::to_string(to.port)] {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            std::lock_guard lock(lookup->mutex);
            if (lookup->abandoned) {
                if (rc == 0) {
                    ::freeaddrinfo(found);
                }
                return;
            }
            lookup->rc = rc;
            lookup->result = rc == 0 ? found : nullptr;
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        error = std::string("cannot resolve ") + to.host + ": " + e.what();
        return nullptr;
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        error = "cannot resolve " + to.host + ": " + within_text();
        return nullptr;
    }
    if (lookup->rc != 0) {
        error = std::string("cannot resolve ") + to.host + ": " + ::gai_strerror(lookup->rc);
        return nullptr;
    }
    return lookup->result;
}

// A TCP connection before the deadline; -1 and `error` (the socket's reason) otherwise. The
// socket stays non-blocking: every later step waits on it with the same deadline.
int connect_within(const endpoint_t& to, deadline_t deadline, std::string& error) {
    addrinfo* found = resolve(to, deadline, error);
    if (found == nullptr) {
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        fd_closer closer{fd};
        int rc = ::connect(fd, at->ai_addr, at->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            if (!wait_ready(fd, POLLOUT, deadline)) {
                error = within_text();
                continue;
            }
            int so_error = 0;
            socklen_t length = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
            rc = so_error == 0 ? 0 : -1;
            errno = so_error;
        }
        if (rc != 0) {
            error = std::strerror(errno);
            continue;
        }
        closer.fd = -1;
        return fd;
    }
    return -1;
}

// "http://user:secret@host:port/" or "host:port" -> host and port; credentials never kept.
std::optional<endpoint_t> parse_endpoint(std::string text, std::uint16_t default_port) {
    if (auto scheme = text.find("://"); scheme != std::string::npos) {
        text = text.substr(scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    if (auto at = text.rfind('@'); at != std::string::npos) {
        text = text.substr(at + 1);
    }
    endpoint_t endpoint{text, default_port};
    if (auto colon = text.rfind(':'); colon != std::string::npos && text.back() != ']') {
        auto port = stringToOptional<std::uint16_t>(text.substr(colon + 1));
        if (!port || *port == 0) {
            return std::nullopt;
        }
        endpoint = {text.substr(0, colon), *port};
    }
    if (endpoint.host.size() > 2 && endpoint.host.front() == '[') {
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    }
    return endpoint.host.empty() ? std::nullopt : std::optional(endpoint);
}

// What the proxy setting names, with its secret part hidden.
std::string shown_proxy(const std::string& proxy) {
    const auto at = proxy.rfind('@');
    if (at == std::string::npos) {
        return proxy;
    }
    const auto scheme = proxy.find("://");
    return proxy.substr(0, scheme == std::string::npos ? 0 : scheme + 3) + "***@" +
           proxy.substr(at + 1);
}

bool send_all(int fd, const std::string& bytes, deadline_t deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait_ready(fd, POLLOUT, deadline)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The status line of a proxy's reply to CONNECT, read byte by byte so nothing of the tunnel
// is consumed.
std::string connect_reply(int fd, deadline_t deadline) {
    std::string reply;
    char c = 0;
    while (reply.size() < 8192) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait_ready(fd, POLLIN, deadline)) {
            continue;
        }
        if (n != 1) {
            break;
        }
        reply += c;
        if (reply.ends_with("\r\n\r\n")) {
            break;
        }
    }
    return reply.substr(0, reply.find("\r\n"));
}

struct road_t {
    std::optional<endpoint_t> proxy;
    std::string bundle;
    bool host_check = true;
};

// A TLS connection to `to` along `road`: through the proxy when there is one. Throws nothing;
// on failure `error` says which step failed and why.
struct tls_connection_t {
    deadline_t deadline = deadline_in(CHECK_DEADLINE);  // for the whole check
    fd_closer socket;
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx;
    std::unique_ptr<SSL, ssl_deleter> ssl;
};

// Runs one TLS call on the non-blocking socket, waiting for it as the call asks, until it
// completes or the check's deadline passes.
template <typename Call>
int ssl_call(tls_connection_t& tls, bool& timed_out, Call call) {
    for (;;) {
        const int rc = call();
        if (rc > 0) {
            return rc;
        }
        const int reason = SSL_get_error(tls.ssl.get(), rc);
        const short events = reason == SSL_ERROR_WANT_READ    ? POLLIN
                             : reason == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                              : 0;
        if (events == 0) {
            return rc;
        }
        if (!wait_ready(tls.socket.fd, events, tls.deadline)) {
            timed_out = true;
            return -1;
        }
    }
}

bool open_tls(const endpoint_t& to, const road_t& road, tls_connection_t& tls, std::string& error,
              std::string& step) {
    step = road.proxy ? "proxy" : "connection";
    const endpoint_t first = road.proxy ? *road.proxy : to;
    tls.socket.fd = connect_within(first, tls.deadline, error);
    if (tls.socket.fd < 0) {
        error = first.host + ":" + std::to_string(first.port) + ": " + error;
        return false;
    }
    if (road.proxy) {
        const std::string target = to.host + ":" + std::to_string(to.port);
        if (!send_all(tls.socket.fd,
                      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
                      tls.deadline)) {
            error = "cannot send CONNECT: " + std::string(std::strerror(errno));
            return false;
        }
        const auto status = connect_reply(tls.socket.fd, tls.deadline);
        if (status.find(" 200") == std::string::npos) {
            error = "CONNECT " + target + " refused: '" +
                    (status.empty() ? std::string("no reply") : status) + "'";
            return false;
        }
    }
    step = "TLS handshake";
    tls.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls.ctx || SSL_CTX_set_min_proto_version(tls.ctx.get(), TLS_PROTOCOL_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(tls.ctx.get(), TLS_PROTOCOL_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(tls.ctx.get(), TLS_CIPHER_LIST) != 1 ||
        SSL_CTX_load_verify_locations(tls.ctx.get(), road.bundle.c_str(), nullptr) != 1) {
        error = "cannot use CA bundle " + road.bundle + ": " + openssl_error();
        return false;
    }
    SSL_CTX_set_options(tls.ctx.get(), TLS_CONNECTION_OPTIONS);
    SSL_CTX_set_verify(tls.ctx.get(), SSL_VERIFY_PEER, nullptr);
    tls.ssl.reset(SSL_new(tls.ctx.get()));
    X509_VERIFY_PARAM* param = SSL_get0_param(tls.ssl.get());
    if (road.host_check) {
        X509_VERIFY_PARAM_set_hostflags(param, TLS_HOST_CHECK_FLAGS);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, to.host.c_str()) != 1) {
            X509_VERIFY_PARAM_set1_host(param, to.host.c_str(), 0);
        }
    }
    SSL_set_fd(tls.ssl.get(), tls.socket.fd);
    SSL_set_tlsext_host_name(tls.ssl.get(), to.host.c_str());
    bool timed_out = false;
    if (ssl_call(tls, timed_out, [&] { return SSL_connect(tls.ssl.get()); }) != 1) {
        const long verified = SSL_get_verify_result(tls.ssl.get());
        error = verified != X509_V_OK ? std::string("server certificate refused: ") +
                                            X509_verify_cert_error_string(verified)
                                      : openssl_error();
        if (timed_out) {
            error = "TLS " + within_text();
        }
        return false;
    }
    return true;
}

// A reply's body may hold a token: it is wiped when the reply goes.
struct reply_t {
    int status = 0;
    host::secret_text_t body;
};

// One HTTP/1.1 exchange on an open TLS connection, read to its end (Connection: close).
std::optional<reply_t> http_exchange(tls_connection_t& tls, const std::string& request) {
    bool timed_out = false;
    if (ssl_call(tls, timed_out, [&] {
            return SSL_write(tls.ssl.get(), request.data(), static_cast<int>(request.size()));
        }) <= 0) {
        return std::nullopt;
    }
    char buffer[4096];
    host::secret_text_t bytes;
    // Room for the whole reply up front: growing would free unwiped copies.
    bytes.value.reserve(REPLY_LIMIT + sizeof buffer);
    int n = 0;
    while (bytes.value.size() < REPLY_LIMIT &&
           (n = ssl_call(tls, timed_out,
                         [&] { return SSL_read(tls.ssl.get(), buffer, sizeof buffer); })) > 0) {
        bytes.value.append(buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ERR_clear_error();
    const std::string& text = bytes.value;
    const auto space = text.find(' ');
    const auto end = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.") || space == std::string::npos || end == std::string::npos) {
        return std::nullopt;
    }
    std::optional<reply_t> reply(std::in_place);
    reply->status = std::atoi(text.c_str() + space + 1);
    reply->body.value.assign(text, end + 4);
    return reply;
}

// The request built in one buffer of its final size, so that a header holding credentials
// leaves no copy behind but `out`, which the caller wipes.
void request_text(std::string& out, std::string_view method, const endpoint_t& to,
                  std::string_view path, std::initializer_list<std::string_view> headers,
                  std::string_view body) {
    const std::string host = to.host + ":" + std::to_string(to.port);
    const std::string length = std::to_string(body.size());
    constexpr std::string_view FIXED[] = {" ", " HTTP/1.1\r\nHost: ", "\r\n",
                                          "Content-Length: ", "\r\nConnection: close\r\n\r\n"};
    std::size_t size = method.size() + path.size() + host.size() + length.size() + body.size();
    for (const auto piece : FIXED) {
        size += piece.size();
    }
    for (const auto header : headers) {
        size += header.size();
    }
    out.reserve(size);
    out.append(method).append(FIXED[0]).append(path).append(FIXED[1]).append(host).append(FIXED[2]);
    for (const auto header : headers) {
        out.append(header);
    }
    out.append(FIXED[3]).append(length).append(FIXED[4]).append(body);
}

std::string request_text(std::string_view method, const endpoint_t& to, std::string_view path,
                         std::initializer_list<std::string_view> headers, std::string_view body) {
    std::string out;
    request_text(out, method, to, path, headers, body);
    return out;
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(std::max(0, n)));
    return out;
}

// "https://host:port/path?query" -> endpoint and path.
std::optional<std::pair<endpoint_t, std::string>> parse_uri(const std::string& uri) {
    const auto scheme = uri.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    const auto slash = uri.find('/', scheme + 3);
    auto endpoint = parse_endpoint(uri.substr(0, slash), 443);
    if (!endpoint) {
        return std::nullopt;
    }
    std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    return std::pair(*endpoint, path);
}

// The token the plug-in would get: the configuration document, then the client-credentials
// grant. The token itself is never shown.
void check_oauth(Report& report, const road_t& road) {
    const XmConfiguration config;
    const std::string uri = config.GetRestAuthTokenConfigURI();
    const std::string keys =
        "AuthTokenConfigURI, AuthTokenClientId and AuthTokenClientSecret in REST";
    const auto where = parse_uri(uri);
    if (!where) {
        report.fail("OAuth configuration document", "'" + uri + "' is not an https URI",
                    origin_of(SECTION_REST, "AuthTokenConfigURI"),
                    "set AuthTokenConfigURI to the token service's configuration document");
        return;
    }
    tls_connection_t tls;
    std::string error;
    std::string step;
    if (!open_tls(where->first, road, tls, error, step)) {
        report.fail("OAuth configuration document", uri + ": " + step + ": " + error,
                    origin_of(SECTION_REST, "AuthTokenConfigURI"),
                    "make the token service reachable, or correct AuthTokenConfigURI");
        return;
    }
    const auto document = http_exchange(tls, request_text("GET", where->first, where->second,
                                                          {"Accept: application/json\r\n"}, ""));
    std::string endpoint;
    try {
        endpoint = document ? nlohmann::json::parse(document->body.value)
                                  .at("token_endpoint")
                                  .get<std::string>()
                            : std::string();
    } catch (const std::exception&) {
        endpoint.clear();
    }
    if (endpoint.empty()) {
        report.fail("OAuth configuration document",
                    uri + ": " +
                        (document ? "HTTP " + std::to_string(document->status) +
                                        ", no token_endpoint in the reply"
                                  : std::string("no HTTP reply")),
                    origin_of(SECTION_REST, "AuthTokenConfigURI"),
                    "AuthTokenConfigURI must name a document with a token_endpoint");
        return;
    }
    report.ok("OAuth configuration document", uri + ", token endpoint " + endpoint,
              origin_of(SECTION_REST, "AuthTokenConfigURI"));
    const auto token_where = parse_uri(endpoint);
    tls_connection_t token_tls;
    if (!token_where || !open_tls(token_where->first, road, token_tls, error, step)) {
        report.fail("OAuth token",
                    endpoint + ": " + (token_where ? step + ": " + error : "not a URI"),
                    "configuration document", "make the token endpoint reachable");
        return;
    }
    const host::secret_text_t client_id{config.GetRestAuthTokenClientId()};
    const host::secret_text_t secret{config.GetRestAuthTokenClientSecret()};
    host::secret_text_t credentials;
    credentials.value.reserve(client_id.value.size() + 1 + secret.value.size());
    credentials.value.append(client_id.value).append(":").append(secret.value);
    const host::secret_text_t encoded{base64(credentials.value)};
    host::secret_text_t request;
    request_text(request.value, "POST", token_where->first, token_where->second,
                 {"Content-Type: application/x-www-form-urlencoded\r\n",
                  "Accept: application/json\r\nAuthorization: Basic ", encoded.value, "\r\n"},
                 "grant_type=client_credentials&token_format=jwt");
    const auto reply = http_exchange(token_tls, request.value);
    // Only the token's size is shown, so it is measured where it lies in the wiped reply: a
    // parser would copy it into buffers freed unwiped.
    const std::size_t token_size =
        reply && reply->status == 200
            ? host::json_string_member_size(reply->body.value, "access_token")
            : 0;
    if (token_size == 0) {
        report.fail("OAuth token",
                    "refused: " + (reply ? "HTTP " + std::to_string(reply->status)
                                         : std::string("no HTTP reply")),
                    origin_of(SECTION_REST, "AuthTokenClientId"),
                    "check AuthTokenClientId and AuthTokenClientSecret in REST");
        return;
    }
    report.ok("OAuth token", "obtained (" + std::to_string(token_size) + " characters, not shown)",
              "client " + client_id.value);
    (void)keys;
}

// What one connect attempt, a request's write and the pause before reconnecting may take in the
// plug-in, at most.
constexpr std::int64_t CONNECT_STEP_MS = 15000;
constexpr std::int64_t PROXY_CONNECT_STEP_MS = 25000;
constexpr std::int64_t WRITE_STEP_MS = 5000;
constexpr std::int64_t RECONNECT_PAUSE_MS = 200;

// Retry settings multiply: huge ones must saturate, not overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::int64_t>::max()
                                                  : product;
}

// "up to about 888 s (14.8 min)": seconds, and the unit an operator thinks in.
std::string duration_text(std::int64_t ms) {
    if (ms == std::numeric_limits<std::int64_t>::max()) {
        return "practically forever";
    }
    const double seconds = static_cast<double>(ms) / 1000.0;
    char text[96];
    if (seconds < 120) {
        std::snprintf(text, sizeof text, "up to about %.1f s", seconds);
    } else if (seconds < 2 * 3600) {
        std::snprintf(text, sizeof text, "up to about %.0f s (%.1f min)", seconds, seconds / 60);
    } else if (seconds < 2 * 86400) {
        std::snprintf(text, sizeof text, "up to about %.0f s (%.1f h)", seconds, seconds / 3600);
    } else {
        std::snprintf(text, sizeof text, "up to about %.0f s (%.0f days)", seconds,
                      seconds / 86400);
    }
    return text;
}

}  // namespace

std::string check_ca_bundle(Report& report, std::string_view root) {
    const std::string configured = XmConfiguration().GetRestCABundleFile();
    const ca_bundle_choice_t choice = choose_ca_bundle(configured, root);
    if (!configured.empty()) {
        const std::string origin =
            origin_of(SECTION_REST, "CABundleFile") != "default"
                ? origin_of(SECTION_REST, "CABundleFile") + " CABundleFile"
                : origin_of(SECTION_REST, "SSLClientSideVerifyFile") + " SSLClientSideVerifyFile";
        if (choice.problem) {
            report.fail("CA bundle", configured + ": " + *choice.problem, origin,
                        "point CABundleFile at the PEM file of the CA that issued the service's "
                        "TLS certificate");
            return {};
        }
        report.ok("CA bundle", configured, origin);
        return configured;
    }
    if (choice.problem) {
        report.fail("CA bundle", "none", "default: no system bundle found",
                    "set CABundleFile in REST to the CA file of the service's TLS certificate");
        return {};
    }
    report.ok("CA bundle", choice.path, "default: the first system bundle found");
    return choice.path;
}

bool check_network(Report& report, std::optional<std::uint64_t> probe_serial) {
    const XmConfiguration config;
    road_t road;
    const std::string proxy = config.GetRestClientProxy();
    if (!proxy.empty()) {
        road.proxy = parse_endpoint(proxy, 80);
        const std::string origin = std::getenv("ClientProxy") != nullptr ? "environment ClientProxy"
                                   : std::getenv("HTTPS_PROXY") != nullptr
                                       ? "environment HTTPS_PROXY"
                                       : "file";
        if (!road.proxy) {
            report.fail("proxy", "'" + shown_proxy(proxy) + "' is not host:port", origin,
                        "write the proxy as http://host:port");
            return false;
        }
        report.ok("proxy", shown_proxy(proxy), origin);
    }
    road.bundle = check_ca_bundle(report);
    if (road.bundle.empty()) {
        return false;
    }
    road.host_check = config.GetRestSSLClientSideHostnameCheckEnabled();
    const auto port = config.GetRestServerTcpPort();
    if (!port.port) {
        return false;
    }
    const endpoint_t service{config.GetRestServerName(), *port.port};
    const std::string target = service.host + ":" + std::to_string(service.port);
    tls_connection_t tls;
    std::string error;
    std::string step;
    if (!open_tls(service, road, tls, error, step)) {
        std::string fix = "check ServerName and ServerPort in REST, and that the service runs";
        if (step == "proxy") {
            fix = "check ClientProxy (or HTTPS_PROXY): the proxy must accept CONNECT to " + target;
        } else if (step == "TLS handshake" && error.find(within_text()) != std::string::npos) {
            fix = "the peer at " + target +
                  " does not complete a TLS handshake in time: check ServerPort, and that the "
                  "service (not another program) listens there";
        } else if (step == "TLS handshake") {
            fix =
                "CABundleFile must hold the CA that issued the service's certificate; "
                "ServerName must be a name or address in it";
        }
        report.fail(step == "proxy" ? "proxy" : "service " + step,
                    step == "connection" ? error : target + ": " + error,
                    origin_of(SECTION_REST, "ServerPort"), fix);
        return false;
    }
    if (road.proxy) {
        report.ok("proxy", "CONNECT " + target + " accepted");
    }
    X509* peer = SSL_get1_peer_certificate(tls.ssl.get());
    char subject[256] = "?";
    if (peer != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
        X509_free(peer);
    }
    report.ok("service TLS", target + ", " + SSL_get_version(tls.ssl.get()) + ", " +
                                 SSL_get_cipher_name(tls.ssl.get()) + ", server " + subject +
                                 (road.host_check ? ", host check passed" : ", host check off"));
    const bool oauth = config.GetRestAuthTokenRetrievalEnabled();
    const auto reply = http_exchange(
        tls, request_text("POST", service, "/vHSM/" + std::to_string(probe_serial.value_or(0)),
                          {"Content-Type: application/octet-stream\r\n"}, ""));
    if (reply && reply->status == HTTP_UNAUTHORIZED && !oauth) {
        report.fail("OAuth",
                    "the service answers 401: it wants a bearer token, and token "
                    "retrieval is off",
                    origin_of(SECTION_REST, "AuthTokenRetrievalEnabled"),
                    "set AuthTokenRetrievalEnabled = true, AuthTokenConfigURI, AuthTokenClientId "
                    "and AuthTokenClientSecret in REST");
        return false;
    }
    if (oauth) {
        check_oauth(report, road);
    } else {
        report.ok("OAuth", "off, and the service does not ask for a token",
                  origin_of(SECTION_REST, "AuthTokenRetrievalEnabled"));
    }
    return !report.failed();
}

void check_blocking_time(Report& report) {
    const XmConfiguration config;
    // The plug-in holds each retry setting in 32 bits, saturating.
    const auto setting = [](std::int64_t value, std::int64_t lowest) {
        return std::clamp<std::int64_t>(value, lowest, std::numeric_limits<std::int32_t>::max());
    };
    const std::int64_t attempts = setting(config.GetRestClientEofRetryCount(), 0);
    const std::int64_t connects = setting(config.GetRestClientConnectRetryCount(), 1);
    const std::int64_t interval_ms = setting(config.GetRestClientConnectIntervalMs(), 0);
    const std::int64_t timeout_ms = setting(config.GetRestClientTimeoutSec(), 0) * 1000;
    const std::int64_t connect_ms =
        config.GetRestClientProxy().empty() ? CONNECT_STEP_MS : PROXY_CONNECT_STEP_MS;
    const std::int64_t pauses_ms = saturating_mul(connects - 1, interval_ms);
    // Every attempt runs the whole connect loop; a slow service also has it wait out the write
    // and the reply deadline, a stopped one refuses each connect at once.
    const std::int64_t slow_ms = saturating_mul(
        attempts, saturating_add(WRITE_STEP_MS + timeout_ms + RECONNECT_PAUSE_MS,
                                 saturating_add(saturating_mul(connects, connect_ms), pauses_ms)));
    const std::int64_t stopped_ms =
        saturating_mul(attempts, saturating_add(RECONNECT_PAUSE_MS, pauses_ms));
    const std::int64_t deadline_ms = config.GetRestClientCommandDeadlineMs();
    // A negative count keeps the connect loop going until a connect succeeds.
    const bool endless = config.GetRestClientConnectRetryCount() < 0;
    const std::string request_bound =
        endless ? "one request can wait without end while the service cannot be reached "
                  "(ClientConnectRetryCount below 0 retries every connect until one succeeds)"
                : "one request can wait " + duration_text(slow_ms) +
                      " when the service answers slowly, " + duration_text(stopped_ms) +
                      " when it is stopped";
    const std::string fix =
        "shorten it with ClientCommandDeadlineMs (a bound on each host call), or with "
        "ClientEofRetryCount, ClientConnectRetryCount, ClientConnectIntervalMs and "
        "ClientTimeoutSec in REST";
    if (deadline_ms > 0) {
        report.line(verdict_t::ok, "worst-case blocking",
                    "a host call can wait " + duration_text(deadline_ms) +
                        " (ClientCommandDeadlineMs); without it " + request_bound,
                    origin_of(SECTION_REST, "ClientCommandDeadlineMs"), fix);
    } else {
        report.line(endless ? verdict_t::warn : verdict_t::ok, "worst-case blocking",
                    request_bound + "; a host call may send several", "retry settings", fix);
    }
}

}  // namespace doctor
