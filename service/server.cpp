#include "service/server.h"

#include <ostream>  // Beast's headers use std::ostream without including it

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "service/control.h"
#include "service/listen.h"

namespace service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using reply_body_t = http::vector_body<std::uint8_t>;

constexpr char CIPHER_LIST[] =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
constexpr std::chrono::seconds SHUTDOWN_TIMEOUT{5};
constexpr unsigned HTTP_VERSION_1_1 = 11;
// An accept that failed (no file descriptors left, say) is tried again after this pause, not
// at once: retrying at once would spin a thread at full load for as long as the cause lasts.
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};
// How often a listener at its connection limit looks whether one has ended.
constexpr std::chrono::milliseconds CONNECTION_LIMIT_POLL{50};
constexpr std::size_t FIRST_READ_SIZE = 1024;
constexpr unsigned STATUS_BAD_REQUEST = 400;
constexpr unsigned STATUS_TOO_LARGE = 413;
constexpr unsigned STATUS_HEADER_TOO_LARGE = 431;

// A request body that grows as its bytes arrive, instead of reserving whatever a
// Content-Length announces before a single byte of it came.
struct growing_body {
    using value_type = std::vector<std::uint8_t>;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
      public:
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
            body_.clear();
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const auto size = net::buffer_size(buffers);
            const auto at = body_.size();
            body_.resize(at + size);
            net::buffer_copy(net::buffer(body_.data() + at, size), buffers);
            ec = {};
            return size;
        }

        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

using request_t = http::request<growing_body>;

http_request_t to_engine(request_t&& request) {
    http_request_t out;
    out.method = std::string(request.method_string());
    out.target = std::string(request.target());
    for (const auto& field : request) {
        out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(request.body());
    return out;
}

// The status for a request the parser refused; nullopt when the connection just ended.
std::optional<unsigned> refusal_status(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return std::nullopt;
    }
    if (ec == http::error::body_limit) {
        return STATUS_TOO_LARGE;
    }
    if (ec == http::error::header_limit) {
        return STATUS_HEADER_TOO_LARGE;
    }
    if (ec.category() == beast::error_code(http::error::bad_target).category()) {
        return STATUS_BAD_REQUEST;
    }
    return std::nullopt;
}

// Held by every connection; the listener counts how many are alive.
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

class session : public std::enable_shared_from_this<session> {
  public:
    session(tcp::socket&& socket, ssl::context& tls, engine& engine,
            const server_options_t& options, std::unique_ptr<connection_ticket> ticket)
        : stream_(std::move(socket), tls),
          timer_(stream_.get_executor()),
          engine_(engine),
          options_(options),
          ticket_(std::move(ticket)) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&session::on_run, shared_from_this()));
    }

  private:
    void on_run() {
        beast::error_code ignored;
        peer_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored);
        beast::get_lowest_layer(stream_).expires_after(options_.handshake_timeout);
        stream_.async_handshake(
            ssl::stream_base::server,
            beast::bind_front_handler(&session::on_handshake, shared_from_this()));
    }

    void on_handshake(beast::error_code ec) {
        if (!ec) {
            do_read();
        }
    }

    // A kept-alive connection may wait long for its next request; once the request has begun,
    // its header and then its body must each arrive within their own deadline.
    void do_read() {
        parser_.emplace();
        parser_->body_limit(options_.body_limit);
        if (buffer_.size() > 0) {
            return read_header();
        }
        beast::get_lowest_layer(stream_).expires_after(options_.idle_timeout);
        stream_.async_read_some(
            buffer_.prepare(FIRST_READ_SIZE),
            beast::bind_front_handler(&session::on_first_bytes, shared_from_this()));
    }

    void on_first_bytes(beast::error_code ec, std::size_t size) {
        if (ec) {
            return;  // the client closed the connection or left it idle too long
        }
        buffer_.commit(size);
        read_header();
    }

    void read_header() {
        beast::get_lowest_layer(stream_).expires_after(options_.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        if (ec) {
            return refuse(ec, "header");
        }
        beast::get_lowest_layer(stream_).expires_after(options_.body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            return refuse(ec, "body");
        }
        auto request = parser_->release();
        const bool keep_alive = request.keep_alive();
        auto reply = engine_.handle(to_engine(std::move(request)));
        if (reply.delay.count() > 0) {
            timer_.expires_after(reply.delay);
            timer_.async_wait([self = shared_from_this(), reply = std::move(reply),
                               keep_alive](beast::error_code) mutable {
                self->respond(std::move(reply), keep_alive);
            });
            return;
        }
        respond(std::move(reply), keep_alive);
    }

    // A request that could not be read: malformed or too large gets a status and the
    // connection ends; a deadline that passed ends it at once.
    void refuse(const beast::error_code& ec, const char* part) {
        const auto& log = engine_.log();
        if (ec == beast::error::timeout) {
            log.write("refused connection from " + peer_text() + ": the request " + part +
                      " did not arrive in time");
            return;
        }
        const auto status = refusal_status(ec);
        if (!status) {
            return;  // the client went away
        }
        log.write("refused request from " + peer_text() + " status=" + std::to_string(*status) +
                  ": " + ec.message());
        respond({*status, {}, {}, {}, http_reply_t::delivery_t::normal}, false);
    }

    std::string peer_text() const {
        return peer_.address().to_string() + ":" + std::to_string(peer_.port());
    }

    void respond(http_reply_t reply, bool keep_alive) {
        if (reply.delivery == http_reply_t::delivery_t::close_without_reply) {
            return drop();
        }
        response_ = {static_cast<http::status>(reply.status), HTTP_VERSION_1_1};
        for (auto& [name, value] : reply.headers) {
            response_.set(name, value);
        }
        if (!reply.body.empty()) {
            response_.set(http::field::content_type, "application/octet-stream");
        }
        response_.body() = std::move(reply.body);
        response_.keep_alive(keep_alive);
        response_.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(options_.idle_timeout);
        if (reply.delivery == http_reply_t::delivery_t::truncated) {
            return write_truncated();
        }
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&session::on_write, shared_from_this(),
                                                    response_.keep_alive()));
    }

    // The header announces the whole body; half of it follows and the connection ends.
    void write_truncated() {
        std::ostringstream header;
        header << response_.base();
        raw_ = header.str();
        const auto& body = response_.body();
        raw_.append(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2));
        net::async_write(
            stream_, net::buffer(raw_),
            [self = shared_from_this()](beast::error_code, std::size_t) { self->drop(); });
    }

    void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        if (!keep_alive) {
            return do_close();
        }
        do_read();
    }

    void do_close() {
        beast::get_lowest_layer(stream_).expires_after(SHUTDOWN_TIMEOUT);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    }

    // Ends the connection without a TLS close: the client sees it cut off.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    net::steady_timer timer_;
    engine& engine_;
    const server_options_t& options_;
    std::unique_ptr<connection_ticket> ticket_;
    tcp::endpoint peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<growing_body>> parser_;
    http::response<reply_body_t> response_;
    std::string raw_;
};

class listener : public std::enable_shared_from_this<listener> {
  public:
    listener(net::io_context& io, ssl::context& tls, engine& engine,
             const server_options_t& options)
        : io_(io),
          acceptor_(net::make_strand(io)),
          timer_(acceptor_.get_executor()),
          tls_(tls),
          engine_(engine),
          options_(options) {}

    void open(const tcp::endpoint& endpoint) { listen_on(acceptor_, endpoint, ""); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void run() { do_accept(); }

    void close() {
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
            self->timer_.cancel();
        });
    }

    std::size_t open_connections() const { return open_->load(); }
    std::uint64_t accept_errors() const { return accept_errors_.load(); }

  private:
    void do_accept() {
        acceptor_.async_accept(net::make_strand(io_),
                               beast::bind_front_handler(&listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        if (ec) {
            ++accept_errors_;
            if (!failing_) {  // one line for a run of failures, not one per attempt
                engine_.log().write("accept failed: " + ec.message() + "; trying again every " +
                                    std::to_string(ACCEPT_ERROR_PAUSE.count()) + " ms");
                failing_ = true;
            }
            return pause(ACCEPT_ERROR_PAUSE);
        }
        if (failing_) {
            engine_.log().write("accepting connections again");
            failing_ = false;
        }
        std::make_shared<session>(std::move(socket), tls_, engine_, options_,
                                  std::make_unique<connection_ticket>(open_))
            ->run();
        accept_or_wait();
    }

    void accept_or_wait() {
        if (open_->load() < options_.max_connections) {
            at_limit_ = false;
            return do_accept();
        }
        if (!at_limit_) {
            engine_.log().write("connection limit of " + std::to_string(options_.max_connections) +
                                " reached; further connections wait until one ends");
            at_limit_ = true;
        }
        pause(CONNECTION_LIMIT_POLL);
    }

    void pause(std::chrono::milliseconds period) {
        timer_.expires_after(period);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->acceptor_.is_open()) {
                return;
            }
            self->failing_ ? self->do_accept() : self->accept_or_wait();
        });
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer timer_;
    ssl::context& tls_;
    engine& engine_;
    const server_options_t& options_;
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::uint64_t> accept_errors_{0};
    bool failing_ = false;   // on the acceptor's strand
    bool at_limit_ = false;  // likewise
};

// A handler that throws (an allocation failure, say) costs its connection, not the thread.
void run_until_stopped(net::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception&) {
            // run() resumes with the remaining handlers
        }
    }
}

void configure_tls(ssl::context& tls, const pki_material_t& material) {
    SSL_CTX* native = tls.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, CIPHER_LIST) != 1 || SSL_CTX_set_dh_auto(native, 1) != 1) {
        throw start_error("cannot configure TLS 1.2 with the AES-GCM suites");
    }
    tls.set_options(ssl::context::default_workarounds);
    beast::error_code ec;
    tls.use_certificate_chain_file(material.tls_certificate.string(), ec);
    if (ec) {
        throw start_error("cannot use " + material.tls_certificate.string() + ": " + ec.message());
    }
    tls.use_private_key_file(material.tls_key.string(), ssl::context::pem, ec);
    if (ec) {
        throw start_error("cannot use " + material.tls_key.string() + ": " + ec.message());
    }
}

}  // namespace

struct server::impl {
    explicit impl(server_options_t opts, pki_material_t material)
        : options(std::move(opts)),
          engine(std::move(material.partitions), options.engine),
          tls(ssl::context::tls_server) {
        configure_tls(tls, material);
        engine.set_stats_source([this](engine_stats_t& stats) {
            if (acceptor) {
                stats.connections = acceptor->open_connections();
                stats.accept_errors = acceptor->accept_errors();
            }
        });
        if (options.oauth) {
            oauth = std::make_unique<oauth_stand_in>(options.oauth_options);
            engine.set_extra_route([stand_in = oauth.get()](const http_request_t& request) {
                return stand_in->route(request);
            });
            engine.set_bearer_check([stand_in = oauth.get()](std::string_view token) {
                return stand_in->accepts(token);
            });
        }
    }

    server_options_t options;
    service::engine engine;
    std::unique_ptr<oauth_stand_in> oauth;
    ssl::context tls;
    std::optional<net::io_context> io;  // destroyed before tls and engine, with its sessions
    std::shared_ptr<listener> acceptor;
    std::unique_ptr<control_server> control;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
};

server::server(server_options_t options) {
    auto material = load_pki_dir(options.pki_dir);
    // Without the chain no login could ever succeed: better refused at start than found later.
    const auto chain_dir = options.pki_dir / "pec-chain";
    try {
        options.engine.hsm.challenge_chain = load_challenge_chain(chain_dir);
    } catch (const std::runtime_error& error) {
        throw start_error(std::string("unusable challenge chain: ") + error.what());
    }
    if (!options.engine.hsm.challenge_chain) {
        throw start_error("missing challenge chain " + chain_dir.string());
    }
    impl_ = std::make_unique<impl>(std::move(options), std::move(material));
}

server::~server() {
    stop();
}

void server::start() {
    if (impl_->io) {
        return;
    }
    beast::error_code ec;
    const auto address = net::ip::make_address(impl_->options.address, ec);
    if (ec) {
        throw start_error("invalid address " + impl_->options.address);
    }
    impl_->io.emplace(static_cast<int>(std::max(1u, impl_->options.io_threads)));
    try {
        impl_->acceptor =
            std::make_shared<listener>(*impl_->io, impl_->tls, impl_->engine, impl_->options);
        impl_->acceptor->open({address, impl_->options.port});
        if (impl_->options.control_port) {
            impl_->control = std::make_unique<control_server>(*impl_->options.control_port,
                                                              impl_->engine, impl_->oauth.get());
        }
    } catch (...) {
        impl_->control.reset();
        impl_->acceptor.reset();
        impl_->io.reset();
        throw;
    }
    impl_->port = impl_->acceptor->port();
    if (impl_->oauth) {
        impl_->oauth->set_port(impl_->port);
    }
    impl_->acceptor->run();
    for (unsigned i = 0; i < std::max(1u, impl_->options.io_threads); ++i) {
        impl_->threads.emplace_back([io = &*impl_->io] { run_until_stopped(*io); });
    }
}

void server::stop() {
    if (!impl_ || !impl_->io) {
        return;
    }
    impl_->acceptor->close();
    impl_->control.reset();  // stops its own thread
    impl_->io->stop();
    for (auto& thread : impl_->threads) {
        thread.join();
    }
    impl_->threads.clear();
    impl_->acceptor.reset();
    impl_->io.reset();
}

std::uint16_t server::port() const {
    return impl_->port;
}

std::optional<std::uint16_t> server::control_port() const {
    if (!impl_->control) {
        return std::nullopt;
    }
    return impl_->control->port();
}

service::engine& server::engine() {
    return impl_->engine;
}

oauth_stand_in* server::oauth() {
    return impl_->oauth.get();
}

std::size_t server::open_connections() const {
    return impl_->acceptor ? impl_->acceptor->open_connections() : 0;
}

std::uint64_t server::accept_errors() const {
    return impl_->acceptor ? impl_->acceptor->accept_errors() : 0;
}

}  // namespace service
