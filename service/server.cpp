#include "service/server.h"

#include <ostream>  // Beast's headers use std::ostream without including it

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/control.h"
#include "service/http_session.h"
#include "service/listen.h"

namespace service {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr char CIPHER_LIST[] =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
// An accept that failed (no file descriptors left, say) is tried again after this pause, not
// at once: retrying at once would spin a thread at full load for as long as the cause lasts.
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};
// A run of accept failures is logged at most this often: while descriptors are short and
// connections come and go, runs a few attempts long follow one another, and a line for each
// run (and one for each recovery) would flood the log.
constexpr std::chrono::seconds ACCEPT_FAILURE_LOG_INTERVAL{60};
// How often a listener at its connection limit looks whether one has ended.
constexpr std::chrono::milliseconds CONNECTION_LIMIT_POLL{50};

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
                failing_ = true;
                log_failure_run(ec);
            }
            return pause(ACCEPT_ERROR_PAUSE);
        }
        if (failing_) {
            failing_ = false;
            if (run_logged_) {
                engine_.log().write("accepting connections again");
                run_logged_ = false;
            }
        }
        // A reply goes out as several TLS records; without this the last one waits for the
        // client's delayed acknowledgement of the first.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        serve_connection(std::move(socket), tls_, engine_, options_,
                         std::make_unique<connection_ticket>(open_));
        accept_or_wait();
    }

    void log_failure_run(const beast::error_code& ec) {
        const auto now = std::chrono::steady_clock::now();
        if (last_failure_line_ && now - *last_failure_line_ < ACCEPT_FAILURE_LOG_INTERVAL) {
            ++unlogged_runs_;
            return;
        }
        std::string line = "accept failed: " + ec.message() + "; trying again every " +
                           std::to_string(ACCEPT_ERROR_PAUSE.count()) + " ms";
        if (unlogged_runs_ > 0) {
            line += " (" + std::to_string(unlogged_runs_) + " more runs since the last line)";
        }
        engine_.log().write(line);
        last_failure_line_ = now;
        unlogged_runs_ = 0;
        run_logged_ = true;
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
    // Likewise: when a failure line was last written, the runs not logged since, and whether
    // the current run has its line (its end gets one only then).
    std::optional<std::chrono::steady_clock::time_point> last_failure_line_;
    std::uint64_t unlogged_runs_ = 0;
    bool run_logged_ = false;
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
            oauth->set_secret_observer(options.secret_observer);
        }
        engine.set_secret_observer(options.secret_observer);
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
