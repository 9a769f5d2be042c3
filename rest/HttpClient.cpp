#include "rest/HttpClient.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/process_state.h"
#include "rest/HttpClientImpl.h"
#include "rest/command_deadline.h"
#include "rest/proxy.h"
#include "rest/spine_hooks.h"

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using http_client_detail::step_clock;

namespace {

// Sent on the CONNECT request, as the service's own tools do.
const char* const PROXY_USER_AGENT = "curl/7.35.0";
const char* const PROXY_CONNECTION_HDR = "Proxy-Connection";
const char* const CONTENT_LENGTH_HDR = "Content-Length";
constexpr unsigned PROXY_SUCCESS_CLASS = 2;  // 2xx: the tunnel is open
// A pause between connect attempts is cut into slices so that finalising ends it promptly.
constexpr std::chrono::milliseconds CONNECT_PAUSE_SLICE{50};
constexpr std::size_t LOGGED_TARGET_LENGTH = 64;

std::int32_t effective_timeout(std::uint32_t timeoutSec) {
    const auto timeout = static_cast<std::int32_t>(timeoutSec);
    return timeout <= 0 ? 1 : timeout;
}

// Sleeps intervalMs, or less when the plug-in starts finalising meanwhile.
void pause_between_attempts(int intervalMs) {
    const auto end = bounded_deadline(std::chrono::milliseconds(std::max(intervalMs, 0)));
    while (spine_plugin_state() != PLUGIN_FINALISING) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, CONNECT_PAUSE_SLICE));
    }
}

void log_connect_failure(const HttpClient& client, const std::string* suffix,
                         const std::string* message) {
    if (!log_enabled(SimpleLogger::warning)) {  // the line is built over several statements
        return;
    }
    SimpleLogger logger(SimpleLogger::warning);
    logger() << "connect(): Failed to connect"
             << " to: " << client.getHost() << ":" << client.getPort();
    if (suffix != nullptr) {
        logger << *suffix;
    }
    if (message != nullptr) {
        logger << " with message: " << *message;
    }
}

// A service name, or a port number from 1 to 65535.
bool is_usable_service(const std::string& service) {
    if (service.empty() ||
        !std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    constexpr std::size_t MAX_PORT_DIGITS = 5;
    constexpr unsigned long MAX_PORT = 65535;
    if (service.size() > MAX_PORT_DIGITS) {
        return false;
    }
    const unsigned long port = std::stoul(service);
    return port >= 1 && port <= MAX_PORT;
}

// Asio opens sockets without close-on-exec: a host that forks and runs another program would
// hand it our connections, which the service would then see held open by a stranger. The flag
// is set as the socket is made, so that no other thread's fork comes between.
boost::system::error_code open_close_on_exec(tcp::socket& socket, const tcp::endpoint& to) {
    boost::system::error_code ec;
    socket.close(ec);
    const tcp protocol = to.protocol();
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return ec;
    }
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
    }
    return ec;
}

// The endpoints a name resolved to, tried in turn as asio::async_connect tries them, each on a
// socket opened by open_close_on_exec.
struct endpoint_walk_t {
    tcp::socket& socket;
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator next;
    http_client_detail::step_handler_t done;
};

void connect_next(const std::shared_ptr<endpoint_walk_t>& walk, boost::system::error_code last) {
    while (walk->next != walk->endpoints.end()) {
        const tcp::endpoint endpoint = *walk->next++;
        last = open_close_on_exec(walk->socket, endpoint);
        if (last) {
            continue;
        }
        walk->socket.async_connect(endpoint, [walk](const boost::system::error_code& ec) {
            // A socket closed meanwhile was closed by the step's deadline: no further endpoint.
            if (!ec || !walk->socket.is_open()) {
                walk->done(ec);
            } else {
                connect_next(walk, ec);
            }
        });
        return;
    }
    walk->done(last);
}

void async_connect_close_on_exec(tcp::socket& socket, tcp::resolver::results_type endpoints,
                                 http_client_detail::step_handler_t done) {
    auto walk = std::make_shared<endpoint_walk_t>(
        endpoint_walk_t{socket, std::move(endpoints), {}, std::move(done)});
    walk->next = walk->endpoints.begin();
    connect_next(walk, boost::asio::error::not_found);
}

// Unloading would wait for such a lookup inside the loader's lock, which the lookup may need
// itself to load a name-service module: once a client waits on one, the library stays loaded
// until the process exits.
void keep_library_loaded() noexcept {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&keep_library_loaded), &info) != 0 &&
        info.dli_fname != nullptr) {
        ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
    }
}

// Clients whose name lookup was given up end here, on a thread of their own: ending one on the
// caller's thread would make a host call that already ran out of time wait for the C library's
// lookup, which may take tens of seconds when name servers do not answer.
class abandoned_clients {
  public:
    void take(std::unique_ptr<HttpClient::Impl> impl) noexcept {
        std::unique_lock lock(mutex_);
        try {
            if (!stopping_) {
                if (!thread_.joinable()) {
                    keep_library_loaded();
                    thread_ = std::thread([this] { run(); });
                }
                queue_.push_back(std::move(impl));
            }
        } catch (...) {
            // No thread to take it: waiting here is all that is left.
        }
        lock.unlock();
        wake_.notify_one();
        impl.reset();  // the caller's wait, when nothing else took it
    }

    // At exit (or at an unload before any client was handed over): the library's code must not
    // run on after it is gone, so the clients left are ended before the thread goes, and any
    // that comes later is ended by its caller.
    void stop() noexcept {
        std::thread ending;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            ending.swap(thread_);
        }
        wake_.notify_all();
        if (ending.joinable()) {
            ending.join();
        }
        queue_.shrink_to_fit();  // nothing of it may outlive the library
    }

    // In a child of a fork: the thread is the parent's, and so are the clients it waits on,
    // whose lookup threads the child does not have. They are left as they are.
    void forget_after_fork() noexcept {
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&queue_) std::vector<std::unique_ptr<HttpClient::Impl>>();
        new (&thread_) std::thread();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            auto impl = std::move(queue_.front());
            queue_.erase(queue_.begin());
            lock.unlock();
            impl.reset();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<HttpClient::Impl>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Never destroyed, so that a client ended by another object's destructor as the library goes
// still finds it; its thread stops then (at exit, once a client was handed over), leaving
// nothing allocated. A forked child leaves the parent's thread and clients as they are.
using abandoned_clients_item = fork_aware<abandoned_clients>;
alignas(abandoned_clients_item) unsigned char s_abandoned_storage[sizeof(abandoned_clients_item)];
abandoned_clients& s_abandoned_clients =
    *new (s_abandoned_storage) abandoned_clients_item("abandoned clients");
struct abandoned_clients_stopper {
    ~abandoned_clients_stopper() { s_abandoned_clients.stop(); }
} s_abandoned_clients_stopper;

}  // namespace

HttpClientImpl::HttpClientImpl(std::string host_, std::uint16_t port_, std::int32_t timeout_)
    : host(std::move(host_)), port(port_), timeout(timeout_) {}

void HttpClientImpl::run(step_clock::duration duration, const step_outcome_t& outcome) {
    io.restart();
    const auto deadline = bounded_deadline(duration);
    while (!outcome.done && io.run_one_until(deadline) != 0) {
    }
    if (outcome.done) {
        return;
    }
    boost::system::error_code ec;
    socket.close(ec);
    if (ec) {
        throw boost::system::system_error(ec, "close");
    }
    io.restart();
    while (!outcome.done && io.run_one() != 0) {
    }
}

tcp::resolver::results_type HttpClientImpl::resolve(const std::string& name,
                                                    const std::string& service) {
    // The lookup runs in Asio's resolver thread; its handler only touches the shared outcome,
    // so an abandoned lookup may finish later without harm.
    struct lookup_t : step_outcome_t {
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<lookup_t>();
    resolver.async_resolve(
        name, service, tcp::resolver::address_configured,
        [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            lookup->ec = ec;
            lookup->results = std::move(results);
            lookup->done = true;
        });
    io.restart();
    const auto deadline = bounded_deadline(deadlines.connect);
    while (!lookup->done && io.run_one_until(deadline) != 0) {
    }
    boost::system::error_code ec = lookup->ec;
    // The lookup thread takes lookups in turn: one that finished leaves none behind it.
    lookup_abandoned = !lookup->done;
    if (!lookup->done) {
        resolver.cancel();
        ec = boost::asio::error::operation_aborted;
    }
    if (!ec) {
        return lookup->results;
    }
    log_at(SimpleLogger::error, "resolve(): Failed to resolve ", name, ":", service, " (",
           ec.message(), ")");
    return {};
}

void HttpClientImpl::reset_connection() {
    close_socket();
    buffer.consume(buffer.size());
    connected = false;
}

void HttpClientImpl::close_socket() noexcept {
    boost::system::error_code ignored;
    socket.close(ignored);
}

HttpClient::HttpClient(const std::string& host, std::uint16_t port, std::uint32_t timeoutSec)
    : impl_(std::make_unique<Impl>(host, port, effective_timeout(timeoutSec))) {}

HttpClient::~HttpClient() {
    if (impl_ && impl_->lookup_abandoned) {
        s_abandoned_clients.take(std::move(impl_));
    }
}

bool HttpClient::hasConnectPostProcessing() const {
    return false;
}

void HttpClient::connect() {
    log_at(SimpleLogger::trace, "HttpClient::connect()");
    if (isConnected()) {
        return;
    }
    impl_->reset_connection();
    if (const ClientProxy& proxy = getProcessClientProxy()) {
        connectViaProxy(proxy->first, proxy->second);
    } else {
        const auto endpoints = impl_->resolve(impl_->host, std::to_string(impl_->port));
        if (endpoints.empty()) {
            // Reported like any failed connect, so the connect loop logs it and gives up in
            // its own time instead of ending the host's process.
            const std::string text =
                "HttpClient::connect(): failed to resolve host: " + impl_->host;
            std::cerr << text << '\n' << std::flush;
            log_at(SimpleLogger::fatal, text);
            throw boost::system::system_error(boost::asio::error::host_not_found, text);
        }
        impl_->run_step(impl_->deadlines.connect, "connect", [&](auto handler) {
            async_connect_close_on_exec(impl_->socket, endpoints, std::move(handler));
        });
    }
    if (hasConnectPostProcessing()) {
        return;  // the subclass completes the connection
    }
    setIsConnected(true);
}

void HttpClient::connect(int retryCount, int intervalMs) {
    for (int n = retryCount;
         n != 0 && spine_plugin_state() != PLUGIN_FINALISING && !command_deadline_passed();) {
        std::string message;
        bool has_message = true;
        try {
            connect();
            return;
        } catch (const certificate_rejected& e) {
            message = e.what();
            log_connect_failure(*this, nullptr, &message);  // another attempt cannot help
            return;
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
            has_message = false;
        }
        if (n == 1) {
            const std::string suffix = " after " + std::to_string(retryCount) + " attempts" +
                                       " at an interval of " + std::to_string(intervalMs) +
                                       " milliseconds";
            log_connect_failure(*this, &suffix, has_message ? &message : nullptr);
            return;
        }
        pause_between_attempts(intervalMs);
        if (n > 0) {
            --n;  // a negative count never runs out
        }
    }
}

void HttpClient::connectViaProxy(const std::string& proxyHost, const std::string& proxyService) {
    if (!is_usable_service(proxyService)) {
        // The resolver would take the number modulo 65536 and reach some other port.
        throw boost::system::system_error(
            make_error_code(boost::system::errc::invalid_argument),
            "HttpClient::connectViaProxy(): proxy port out of range: " + proxyService);
    }
    const auto endpoints = impl_->resolve(proxyHost, proxyService);
    if (endpoints.empty()) {
        return;  // resolve() has logged it; the caller finds no connection
    }
    impl_->run_step(impl_->deadlines.connect, "connect", [&](auto handler) {
        async_connect_close_on_exec(impl_->socket, endpoints, std::move(handler));
    });

    const std::string authority = impl_->host + ":" + std::to_string(impl_->port);
    http::request<http::empty_body> request{http::verb::connect, authority, HttpRequest::HTTP_1_1};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, PROXY_USER_AGENT);
    request.set(http::field::cache_control, "no-cache");
    request.set(PROXY_CONNECTION_HDR, "Keep-Alive");
    impl_->run_step(impl_->deadlines.write, "write", [&](auto handler) {
        http::async_write(impl_->socket, request, std::move(handler));
    });

    // Only the status line and fields: a 200 to CONNECT has no body, and proxies often send
    // no Content-Length with it, which would make a full read wait for the end of the stream.
    http::response_parser<http::empty_body> reply;
    reply.header_limit(http_client_detail::RESPONSE_HEADER_LIMIT);
    impl_->run_step(impl_->deadlines.proxyConnect, "read", [&](auto handler) {
        http::async_read_header(impl_->socket, impl_->buffer, reply, std::move(handler));
    });
    const unsigned status = reply.get().result_int();
    if (status / http_client_detail::STATUS_CLASS_DIVISOR != PROXY_SUCCESS_CLASS) {
        impl_->close_socket();
        throw boost::system::system_error(
            make_error_code(boost::system::errc::connection_refused),
            "HttpClient::connectViaProxy(): proxy answered CONNECT with status " +
                std::to_string(status));
    }
}

void HttpClient::send(const HttpRequest& request) {
    log_at(SimpleLogger::trace, "HttpClient::send()");
    impl_->write_request(impl_->socket, request);
}

HttpResponse HttpClient::recv() {
    return impl_->read_response(impl_->socket, impl_->buffer, std::chrono::seconds(impl_->timeout));
}

HttpResponse HttpClient::send_recv(const HttpRequest& request) {
    log_at(SimpleLogger::trace, "HttpClient::send_recv(): ",
           std::string_view(request.getURL()).substr(0, LOGGED_TARGET_LENGTH));
    send(request);
    return recv();
}

const std::string& HttpClient::getHost() const {
    return impl_->host;
}
std::uint16_t HttpClient::getPort() const {
    return impl_->port;
}
std::int32_t HttpClient::getTimeout() const {
    return impl_->timeout;
}
void HttpClient::setHost(const std::string& host) {
    impl_->host = host;
}
void HttpClient::setPort(std::uint16_t port) {
    impl_->port = port;
}

bool HttpClient::isSocketOpen() const {
    return impl_->socket.is_open();
}

bool HttpClient::isConnected() const {
    if (!impl_->socket.is_open()) {
        impl_->connected = false;
    }
    return impl_->connected;
}

void HttpClient::setIsConnected(bool connected) {
    impl_->connected = connected;
}

void HttpClient::setStepDeadlinesForTesting(const StepDeadlines& deadlines) {
    impl_->deadlines = deadlines;
}

namespace http_client_detail {

namespace {

http::verb to_verb(std::optional<HttpRequest::Method> method) {
    using Method = HttpRequest::Method;
    switch (method.value_or(Method::GET)) {
        case Method::HEAD:
            return http::verb::head;
        case Method::POST:
            return http::verb::post;
        case Method::PUT:
            return http::verb::put;
        case Method::DELETE:
            return http::verb::delete_;
        case Method::CONNECT:
            return http::verb::connect;
        case Method::OPTIONS:
            return http::verb::options;
        case Method::TRACE:
            return http::verb::trace;
        case Method::PATCH:
            return http::verb::patch;
        case Method::GET:
            break;
    }
    return http::verb::get;
}

// Spaces and tabs around a value are not part of it.
std::string_view trim_field_value(std::string_view value) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && is_blank(value.back())) {
        value.remove_suffix(1);
    }
    return value;
}

}  // namespace

// The bytes Beast's serializer writes for the same message, so that the wire stays as it was
// when Beast wrote it, without building a Beast message for every request.
void serialize_head(const HttpRequest& request, std::size_t body_size, std::string& out) {
    // Beast refuses a field whose name or value, with the two characters around it, does not
    // fit in 16 bits.
    constexpr std::size_t FIELD_LIMIT = 0xFFFF;
    const int version = request.getVersion();
    out.clear();
    const auto method = http::to_string(to_verb(request.getMethod()));
    // Room for the whole message at once: a string that grows frees its old storage unwiped,
    // and a field may hold credentials.
    std::size_t room = method.size() + request.getURL().size() + 64 + body_size;
    for (const auto& [name, value] : request.getFields()) {
        room += name.size() + value.size() + 4;
    }
    out.reserve(room);
    out.append(method.data(), method.size());
    out += ' ';
    out += request.getURL();
    out += " HTTP/";
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += "\r\n";
    for (const auto& [name, value] : request.getFields()) {
        if (HttpUtils::fieldNameEquals(name, CONTENT_LENGTH_HDR)) {
            continue;
        }
        if (name.size() + 2 > FIELD_LIMIT || value.size() + 2 > FIELD_LIMIT) {
            throw std::length_error("field too large");
        }
        out += name;
        out += ": ";
        out += trim_field_value(value);
        out += "\r\n";
    }
    char length[24];
    const auto written = std::to_chars(std::begin(length), std::end(length), body_size).ptr;
    out += CONTENT_LENGTH_HDR;
    out += ": ";
    out.append(length, written);
    out += "\r\n\r\n";
}

HttpResponse from_wire(const http::response_header<>& head) {
    HttpResponse response;
    try {
        response.setVersion(static_cast<int>(head.version()));
        response.setStatus(static_cast<int>(head.result_int()));
        response.setReason(std::string(head.reason()));
        for (const auto& field : head) {
            response.addHeader(std::string(field.name_string()), std::string(field.value()));
        }
    } catch (const std::invalid_argument&) {
        throw boost::system::system_error(http::error::bad_value, "read");
    }
    return response;
}

}  // namespace http_client_detail
