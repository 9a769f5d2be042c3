/*
 * Runs a loopback HTTP/1.1 server on its own io_context thread. Impl binds the acceptor, and
 * accept re-arms itself after each connection. on_accept numbers the connection and starts a
 * Session, plain or TLS, which reads a request, records it, takes the next scripted reply, waits
 * that reply's delay, writes it, and then reads again or closes. One mutex guards the script and
 * everything recorded, because the io thread writes them while the test thread reads them through
 * TestServer's accessors. The rest mints a process-wide CA and its PEM file once, spawns a
 * tinyproxy child and polls until it listens, and runs a check in a death-test child process.
 */
#include "tests/support/test_server.h"

#include <ostream>  // Beast 1.74 streams without including <ostream> itself

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace test_server {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using tls_stream = net::ssl::stream<tcp::socket>;

// Requests of any size the clients may send; the clients' own limits are what tests probe.
constexpr std::uint64_t REQUEST_BODY_LIMIT = 64 * 1024 * 1024;

// Maps the option enum to OpenSSL's protocol constants; the final return is reached only for a
// value outside the enum, which the switch does not cover.
int openssl_version(tls_version version) {
    switch (version) {
        case tls_version::tls1_1:
            return TLS1_1_VERSION;
        case tls_version::tls1_2:
            return TLS1_2_VERSION;
        case tls_version::tls1_3:
            return TLS1_3_VERSION;
    }
    return TLS1_2_VERSION;
}

// Installs the identity, then sets each protocol bound only when it is given, so an unset bound
// keeps OpenSSL's default. Throws when the certificate, key or cipher list is refused; an empty
// cipher list skips that call.
std::unique_ptr<net::ssl::context> make_server_context(const tls_options_t& tls) {
    auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_use_certificate(native, tls.identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, tls.identity.key.get()) != 1) {
        throw std::runtime_error("test server: cannot use the certificate and key");
    }
    if (tls.min_version) {
        SSL_CTX_set_min_proto_version(native, openssl_version(*tls.min_version));
    }
    if (tls.max_version) {
        SSL_CTX_set_max_proto_version(native, openssl_version(*tls.max_version));
    }
    const auto below_1_2 = [](const std::optional<tls_version>& v) {
        return v && *v == tls_version::tls1_1;
    };
    // Either bound naming TLS 1.1 lowers the level, e.g. a minimum of 1.1 with a maximum of 1.3
    // still sets level 0.
    if (below_1_2(tls.min_version) || below_1_2(tls.max_version)) {
        SSL_CTX_set_security_level(native, 0);  // OpenSSL 3 refuses TLS 1.1 at any higher level
    }
    if (!tls.cipher_list.empty() && SSL_CTX_set_cipher_list(native, tls.cipher_list.c_str()) != 1) {
        throw std::runtime_error("test server: cipher list not accepted: " + tls.cipher_list);
    }
    return context;
}

}  // namespace

// ~Impl stops io and joins the thread before any member is destroyed. Members then go in reverse
// order, so the sessions held in silent and in io's pending handlers are gone before the TLS
// context.
struct TestServer::Impl {
    explicit Impl(options_t options_);
    ~Impl();

    void accept();
    void on_accept(tcp::socket socket);
    reply_t next_reply();
    void record(recorded_request_t request);
    void record_tls(std::size_t number, const tls_stream& stream);

    options_t options;
    std::unique_ptr<net::ssl::context> tls;  // before io: connections may hold its SSL objects
    net::io_context io;
    tcp::acceptor acceptor{io};
    // Holding these shared_ptrs is what keeps such sessions alive, since no pending handler owns
    // them.
    std::vector<std::shared_ptr<void>> silent;  // TLS connections kept open without a handshake

    mutable std::mutex mutex;  // guards the members below
    mutable std::condition_variable changed;
    std::deque<reply_t> script;
    std::vector<recorded_request_t> requests;
    std::vector<tls_connection_t> tls_connections;
    // Counts accepted TCP connections and also numbers them from 1; the TLS entry of connection n
    // sits at index n - 1.
    std::size_t connections = 0;

    std::thread thread;  // last: runs io until the destructor stops it
};

namespace {

// One accepted connection: reads requests and answers them from the script until either side
// closes. Plain (tcp::socket) or TLS (tls_stream).
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    // The timer uses the server's executor, the same single io thread as the stream, so a
    // session's handlers never run at the same time.
    Session(TestServer::Impl& server, Stream stream, std::size_t number)
        : server_(server),
          stream_(std::move(stream)),
          number_(number),
          timer_(server.io.get_executor()) {}

    // Each async step captures shared_from_this, so a session lives only while one of its
    // operations is pending. A failed handshake closes the socket and leaves nothing pending,
    // which ends the session. After a good handshake, record_tls fills this connection's entry
    // before the first read.
    void start() {
        if constexpr (std::is_same_v<Stream, tls_stream>) {
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (ec) {
                                            return self->close();
                                        }
                                        self->server_.record_tls(self->number_, self->stream_);
                                        self->read();
                                    });
        } else {
            read();
        }
    }

  private:
    // A fresh parser is made for each request, since a Beast parser handles one message. buffer_
    // persists across requests, so bytes already read past the previous message are kept. Any read
    // error, including the client closing, closes the socket.
    void read() {
        parser_.emplace();
        parser_->body_limit(REQUEST_BODY_LIMIT);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) {
                                 return self->close();
                             }
                             self->on_request();
                         });
    }

    // The request is recorded before the reply is taken, so a test sees it even while the reply's
    // delay is still running. A wait that ends with an error skips the answer and leaves nothing
    // pending.
    void on_request() {
        const auto& message = parser_->get();
        recorded_request_t request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // Beast keeps fields in insertion order, which here is the order they arrived on the wire.
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = message.body();
        request.connection = number_;
        server_.record(std::move(request));

        reply_ = server_.next_reply();
        timer_.expires_after(reply_.delay);
        timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) {
                self->answer();
            }
        });
    }

    // Raw bytes take precedence over raw parts, and raw parts over a formed response; either raw
    // form ignores status, headers and body. After the write, an error or close_after closes the
    // connection; otherwise the next request is read on the same connection.
    void answer() {
        auto self = this->shared_from_this();
        const auto written = [self](error_code ec, std::size_t) {
            if (ec || self->reply_.close_after) {
                return self->close();
            }
            self->read();
        };
        if (reply_.raw) {
            // The buffer points into reply_, which stays unchanged until this write completes,
            // because the next reply is only taken after the next read.
            net::async_write(stream_, net::buffer(*reply_.raw), written);
            return;
        }
        if (!reply_.raw_parts.empty()) {
            write_part(0);
            return;
        }
        // response_ is a member so the message outlives the asynchronous write. prepare_payload
        // adds the length from the body after the scripted headers, e.g. a 5-byte body gives
        // Content-Length: 5.
        response_.emplace();
        response_->version(11);
        response_->result(static_cast<unsigned>(reply_.status));
        for (const auto& [name, value] : reply_.headers) {
            response_->insert(name, value);
        }
        response_->body() = reply_.body;
        response_->prepare_payload();
        http::async_write(stream_, *response_, written);
    }

    // Writes the raw parts from `index` on, each after its pause, then carries on as after
    // any other reply.
    void write_part(std::size_t index) {
        auto self = this->shared_from_this();
        // Past the last part this ends the same way as answer's completion handler. An empty parts
        // list never gets here, because answer then forms a response instead.
        if (index == reply_.raw_parts.size()) {
            return reply_.close_after ? close() : read();
        }
        timer_.expires_after(reply_.raw_parts[index].delay);
        // Each part waits its own delay from the end of the previous write, e.g. delays of 0, 100
        // and 100 ms put the parts about 0, 100 and 200 ms after the reply's own delay.
        timer_.async_wait([self, index](error_code ec) {
            if (ec) {
                return;
            }
            net::async_write(self->stream_, net::buffer(self->reply_.raw_parts[index].bytes),
                             [self, index](error_code ec, std::size_t) {
                                 if (ec) {
                                     return self->close();
                                 }
                                 self->write_part(index + 1);
                             });
        });
    }

    // Closes only the TCP socket beneath any TLS layer, with no TLS shutdown, and ignores errors.
    // Pending operations then fail and drop their references to the session.
    void close() {
        error_code ignored;
        boost::beast::get_lowest_layer(stream_).close(ignored);
    }

    TestServer::Impl& server_;
    Stream stream_;
    const std::size_t number_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    net::steady_timer timer_;
    reply_t reply_;
    std::optional<http::response<http::string_body>> response_;
};

}  // namespace

TestServer::Impl::Impl(options_t options_) : options(std::move(options_)) {
    if (options.tls) {
        tls = make_server_context(*options.tls);
    }
    const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), options.port);
    acceptor.open(loopback.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(options.port != 0));
    acceptor.bind(loopback);
    acceptor.listen();
    accept();
    thread = std::thread([this] { io.run(); });
}

// Stopping io makes run return without running the remaining handlers. The join must come before
// any member is destroyed, so the io thread never touches destroyed state.
TestServer::Impl::~Impl() {
    io.stop();
    thread.join();
}

// Re-arms after every accepted connection, so the server keeps accepting until io stops; an accept
// error ends the chain for good.
void TestServer::Impl::accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec) {
            return;  // the acceptor was closed
        }
        on_accept(std::move(socket));
        accept();
    });
}

// Counts the connection and, for TLS, adds an empty entry before any handshake, so tls_connections
// holds one entry per accepted connection with handshake_done false until record_tls fills it. A
// connection closed on accept or left silent is still counted. The notify comes after the lock is
// released and wakes wait_for_connections.
void TestServer::Impl::on_accept(tcp::socket socket) {
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex);
        number = ++connections;
        if (tls) {
            tls_connections.emplace_back();
        }
    }
    changed.notify_all();
    if (options.close_on_accept) {
        return;  // the socket closes when it goes out of scope
    }
    if (!tls) {
        std::make_shared<Session<tcp::socket>>(*this, std::move(socket), number)->start();
        return;
    }
    auto session =
        std::make_shared<Session<tls_stream>>(*this, tls_stream(std::move(socket), *tls), number);
    // A silent session is never started, so it sends no handshake bytes, and only silent owns it,
    // which keeps the socket open until the server is destroyed.
    if (!options.tls->answer_handshake) {
        silent.push_back(session);
        return;
    }
    session->start();
}

// Replies are taken first in, first out, across all connections; once the script is empty, every
// later request gets default_reply.
reply_t TestServer::Impl::next_reply() {
    std::lock_guard lock(mutex);
    if (script.empty()) {
        return options.default_reply;
    }
    reply_t reply = std::move(script.front());
    script.pop_front();
    return reply;
}

// Notifies after unlocking; the only waiter, wait_for_connections, checks connections alone, so a
// recorded request wakes it without satisfying it.
void TestServer::Impl::record(recorded_request_t request) {
    {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
    changed.notify_all();
}

// Reads the negotiated values on the io thread right after the handshake, before taking the lock.
// native_handle is non-const, hence the cast. The entry at index number - 1 was made by on_accept,
// and at checks the index.
void TestServer::Impl::record_tls(std::size_t number, const tls_stream& stream) {
    SSL* ssl = const_cast<tls_stream&>(stream).native_handle();
    tls_connection_t seen;
    seen.handshake_done = true;
    seen.protocol = SSL_get_version(ssl);
    seen.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    // Null when the client sent no SNI; it is stored as an empty string.
    const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    seen.server_name = server_name != nullptr ? server_name : "";
    seen.session_reused = SSL_session_reused(ssl) == 1;
    std::lock_guard lock(mutex);
    tls_connections.at(number - 1) = seen;
}

TestServer::TestServer(options_t options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer() = default;

// The port actually bound, which for port 0 is the ephemeral one the kernel chose.
std::uint16_t TestServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

// May be called while the server runs; the pushed reply goes to whichever request next takes one.
void TestServer::push(reply_t reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(reply));
}

// Returns a copy made under the lock, so the caller's snapshot does not change with later
// requests.
std::vector<recorded_request_t> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t TestServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

// Also a copy; an entry whose handshake has not finished still shows handshake_done false.
std::vector<tls_connection_t> TestServer::tls_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tls_connections;
}

// The predicate is checked first, so a count already reached returns true at once; false means the
// timeout passed with fewer connections.
bool TestServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= count; });
}

// ---- the process's test PKI ----

namespace {

// mkdtemp replaces the trailing XXXXXX of the pattern in place, which is why the string's own
// buffer is passed and then returned as the path.
std::string make_temp_dir(const char* name_pattern) {
    std::string pattern = (std::filesystem::temp_directory_path() / name_pattern).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    return pattern;
}

// Removes the process CA's directory when the test program ends.
struct ca_dir_t {
    std::string path = make_temp_dir("ximora-test-ca-XXXXXX");
    ~ca_dir_t() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// A function-local static mints the bundle on first use, with initialization thread-safe by C++
// rules; every later call returns the same CA and server certificate.
const ximora::pki::tls_bundle_t& process_pki() {
    static const ximora::pki::tls_bundle_t bundle = ximora::pki::mint_tls_server();
    return bundle;
}

// dir is created on the first call and removed by its destructor at exit. The PEM file, holding
// only the CA certificate, is written once.
std::string process_ca_bundle_path() {
    static const ca_dir_t dir;
    static const std::string path = [] {
        const std::string file = dir.path + "/ca.pem";
        ximora::pki::write_cert_pem(file, {process_pki().ca.cert});
        return file;
    }();
    return path;
}

// Overwrites any CABundleFile already in the environment.
void use_process_ca_bundle() {
    ::setenv("CABundleFile", process_ca_bundle_path().c_str(), 1);
}

// Only the identity is set; versions, ciphers and handshake answering keep their defaults.
tls_options_t process_tls() {
    tls_options_t tls;
    tls.identity = process_pki().server;
    return tls;
}

// Issues a non-CA server-auth certificate signed by the process CA, so it chains to the CA written
// by process_ca_bundle_path.
ximora::pki::issued_t issue_server_identity(const std::string& common_name,
                                            const std::vector<std::string>& alt_names,
                                            const ximora::pki::key_spec_t& key) {
    ximora::pki::cert_spec_t profile;
    profile.common_name = common_name;
    profile.ca = false;
    profile.key = key;
    profile.subject_alt_names = alt_names;
    profile.server_auth = true;
    return ximora::pki::issue(process_pki().ca, profile);
}

// ---- tinyproxy ----

namespace {

constexpr auto PROXY_START_TIMEOUT = std::chrono::seconds(10);
constexpr auto PROXY_START_POLL = std::chrono::milliseconds(20);

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the kernel just handed out and took back; tinyproxy binds it right after.
std::uint16_t free_loopback_port() {
    // Binding to port 0 makes the kernel pick a port, and getsockname reads that choice back. The
    // descriptor is closed on every path; a failure of socket, bind or getsockname throws.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

// A single connect probe; success means something listens on the port, and the connection is
// closed at once.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Writes a config into a new temp dir, then spawns tinyproxy in the foreground with stdout and
// stderr going to output.txt. It then polls the port every PROXY_START_POLL until it accepts,
// giving up at the timeout or as soon as the child has exited.
TinyProxy::TinyProxy()
    : dir_(make_temp_dir("ximora-tinyproxy-XXXXXX")), port_(free_loopback_port()) {
    const std::string config = dir_ + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                          << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Connect\n"
                          << "MaxClients 10\nAllow 127.0.0.1\n";

    const std::string output = dir_ + "/output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order in the child, so stderr duplicates the output file opened just
    // before.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // argv needs mutable char*, so the arguments are named local strings whose buffers live across
    // the spawn.
    std::string program = "tinyproxy";
    std::string foreground = "-d";
    std::string config_flag = "-c";
    std::string config_path = config;
    char* argv[] = {program.data(), foreground.data(), config_flag.data(), config_path.data(),
                    nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH for the program and passes this process's environment.
    const int spawned = ::posix_spawnp(&pid, "tinyproxy", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("cannot start tinyproxy (installed by scripts/deps.sh)");
    }
    pid_ = pid;

    const auto give_up = std::chrono::steady_clock::now() + PROXY_START_TIMEOUT;
    while (!accepts_connections(port_)) {
        // waitpid with WNOHANG returns nonzero once the child has exited or on error, which ends
        // the wait early.
        if (std::chrono::steady_clock::now() > give_up || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
            stop();
            throw std::runtime_error("tinyproxy did not start listening on port " +
                                     std::to_string(port_));
        }
        std::this_thread::sleep_for(PROXY_START_POLL);
    }
}

TinyProxy::~TinyProxy() {
    stop();
}

// pid_ is reset to -1, so a second call only repeats removing the directory, whose errors are
// ignored.
void TinyProxy::stop() noexcept {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Reads the whole file; when the log does not exist yet, the result is an empty string.
std::string TinyProxy::log() const {
    std::ifstream file(dir_ + "/tinyproxy.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// ---- fresh processes ----

void expect_in_fresh_process(const std::function<std::string()>& check) {
    // The threadsafe style re-runs the test binary for the child, so nothing settled in this
    // process carries over. The flag stays set for later death tests in the program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failure;
            try {
                // A std::exception from the check is reported like a returned failure: the child
                // prints it and exits 1, which fails ExitedWithCode(0).
                failure = check();
            } catch (const std::exception& e) {
                failure = std::string("unexpected exception: ") + e.what();
            }
            if (!failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
            }
            std::fflush(stderr);
            std::exit(failure.empty() ? 0 : 1);  // runs the static destructors: temp dirs go
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace test_server
