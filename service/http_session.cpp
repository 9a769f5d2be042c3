#include "service/http_session.h"

#include <ostream>  // Beast's headers use std::ostream without including it

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using reply_body_t = http::vector_body<std::uint8_t>;

constexpr std::chrono::seconds SHUTDOWN_TIMEOUT{5};
constexpr unsigned HTTP_VERSION_1_1 = 11;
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
            engine_.count_handshake();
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
        const bool keep_alive = request.keep_alive() && another_request_allowed();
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

    // Counts the request just read; false when it is the last the connection may carry.
    bool another_request_allowed() {
        ++requests_;
        const auto limit = options_.max_requests_per_connection;
        return limit == 0 || requests_ < limit;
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
        // The idle timeout may be a fraction of a second; taking up a reply may not.
        beast::get_lowest_layer(stream_).expires_after(options_.body_timeout);
        if (reply.delivery == http_reply_t::delivery_t::truncated ||
            reply.delivery == http_reply_t::delivery_t::reset) {
            return write_truncated(reply.delivery == http_reply_t::delivery_t::reset);
        }
        // A service may close a kept-alive connection after any reply; the client learns it
        // only when it sends its next request there.
        const bool keep = reply.delivery != http_reply_t::delivery_t::close_after;
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&session::on_write, shared_from_this(),
                                                    response_.keep_alive() && keep));
    }

    // The header announces the whole body; half of it follows and the connection ends, or is
    // reset (an RST instead of a FIN) when `reset`.
    void write_truncated(bool reset) {
        std::ostringstream header;
        header << response_.base();
        raw_ = header.str();
        const auto& body = response_.body();
        raw_.append(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2));
        net::async_write(stream_, net::buffer(raw_),
                         [self = shared_from_this(), reset](beast::error_code, std::size_t) {
                             if (reset) {
                                 self->abort();
                             } else {
                                 self->drop();
                             }
                         });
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

    // Ends the connection with a reset: lingering off, so closing sends an RST at once.
    void abort() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.set_option(tcp::socket::linger(true, 0), ignored);
        beast::get_lowest_layer(stream_).close();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    net::steady_timer timer_;
    engine& engine_;
    const server_options_t& options_;
    std::unique_ptr<connection_ticket> ticket_;
    std::size_t requests_ = 0;  // read on this connection so far
    tcp::endpoint peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<growing_body>> parser_;
    http::response<reply_body_t> response_;
    std::string raw_;
};

}  // namespace

void serve_connection(tcp::socket&& socket, ssl::context& tls, engine& engine,
                      const server_options_t& options, std::unique_ptr<connection_ticket> ticket) {
    std::make_shared<session>(std::move(socket), tls, engine, options, std::move(ticket))->run();
}

}  // namespace service
