#pragma once
// Network state of HttpClient and the steps it shares with HttpsClient. Internal to rest/: it
// brings in Asio and Beast, which the public client headers keep out.

#include <ostream>  // Beast 1.74 streams without including <ostream> itself

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "config/cmd.h"
#include "config/wiping.h"
#include "rest/HttpRequest.h"
#include "rest/HttpResponse.h"
#include "rest/step_deadlines.h"

/// Bytes read off the connection and not yet used. A token reply passes through it, so its
/// memory is wiped whenever it is let go.
using reply_buffer = boost::beast::basic_flat_buffer<wiping_allocator<char>>;

namespace http_client_detail {

using step_clock = std::chrono::steady_clock;

/// Limits of one response: the status line and fields, and the body.
inline constexpr std::uint32_t RESPONSE_HEADER_LIMIT = 8 * 1024;
inline constexpr std::uint64_t RESPONSE_BODY_LIMIT = MAX_RESPONSE_SIZE;  // no buffer needs more

// Beast 1.74 finds a declared length over the body limit, but when body bytes follow the head
// in the same read it goes on into the body and reserves the declared size anyway. So the head
// is read on its own and its claim checked here before any body is read.
template <typename Parser>
bool claims_too_much(const Parser& parser) {
    const auto declared = parser.content_length();
    return declared && *declared > RESPONSE_BODY_LIMIT;
}

/// Interim replies (1xx) precede the final reply to the same request.
inline constexpr unsigned STATUS_CLASS_DIVISOR = 100;
inline constexpr unsigned INTERIM_STATUS_CLASS = 1;
inline constexpr unsigned SWITCHING_PROTOCOLS = 101;

constexpr bool is_interim(unsigned status) {
    return status / STATUS_CLASS_DIVISOR == INTERIM_STATUS_CLASS;
}

/// What one network step ended with. Shared with its completion handler so that a handler
/// left behind by an abandoned name lookup never writes into a finished frame.
struct step_outcome_t {
    boost::system::error_code ec =
        make_error_code(boost::system::errc::resource_unavailable_try_again);
    bool done = false;
};

/// Completion handler of every step: records the error and marks the step done.
struct step_handler_t {
    std::shared_ptr<step_outcome_t> outcome;

    template <typename... Results>
    void operator()(const boost::system::error_code& ec, Results&&...) const {
        outcome->ec = ec;
        outcome->done = true;
    }
};

/// A reply body as it is read. A body without a declared length grows by steps and lets its
/// earlier blocks go, each with a prefix of the reply in it: a token reply among them.
using reply_body =
    boost::beast::http::basic_string_body<char, std::char_traits<char>, wiping_allocator<char>>;
using wire_response_t = boost::beast::http::response<reply_body>;

/// Writes into `out` the request line and fields of `request` as they go on the wire, each
/// value trimmed of spaces and tabs at its ends, then "Content-Length" for a body of
/// `body_size` bytes and the blank line. A field named "Content-Length" in the request is left
/// out. `out` keeps its storage from one request to the next.
void serialize_head(const HttpRequest& request, std::size_t body_size, std::string& out);
/// The status line and fields of `head`, without a body. Raises a read error for a field the
/// value type refuses.
HttpResponse from_wire(const boost::beast::http::response_header<>& head);

/// The response of `message`, its body handed over or, from memory of another allocator, copied
/// at its exact size.
template <typename Body>
HttpResponse from_wire(boost::beast::http::response<Body>&& message) {
    HttpResponse response = from_wire(message.base());
    auto& body = message.body();
    if constexpr (std::is_same_v<typename Body::value_type, std::string>) {
        response.setBody(std::move(body));
    } else {
        response.setBody(std::string(body.data(), body.size()));
    }
    return response;
}

}  // namespace http_client_detail

struct HttpClientImpl {
    using step_clock = http_client_detail::step_clock;
    using step_outcome_t = http_client_detail::step_outcome_t;

    HttpClientImpl(std::string host_, std::uint16_t port_, std::int32_t timeout_);

    /// Runs this client's handlers on the calling thread until the step is done or `duration`
    /// has passed. A passed deadline closes the socket, which completes the step with operation
    /// cancelled, and the handlers run on until the step has finished. Raises "close" when the
    /// socket cannot be closed.
    void run(step_clock::duration duration, const step_outcome_t& outcome);

    /// Starts one step, runs it under `duration` and gives its outcome. A failed step closes
    /// the socket: the connection is in an unknown state and must not be lent again.
    template <typename Start>
    boost::system::error_code run_step_ec(step_clock::duration duration, Start&& start) {
        auto outcome = std::make_shared<step_outcome_t>();
        try {
            std::forward<Start>(start)(http_client_detail::step_handler_t{outcome});
            run(duration, *outcome);
        } catch (...) {
            // Whatever broke the step (memory while a body grows, say) left the connection
            // in an unknown state: it must not be lent again with unread bytes on it.
            close_socket();
            throw;
        }
        if (outcome->ec) {
            close_socket();
        }
        return outcome->ec;
    }

    /// As run_step_ec, raising system_error(ec, what) when the step failed.
    template <typename Start>
    void run_step(step_clock::duration duration, const char* what, Start&& start) {
        if (const auto ec = run_step_ec(duration, std::forward<Start>(start))) {
            throw boost::system::system_error(ec, what);
        }
    }

    /// Name lookup under the connect deadline; empty (after a log line) on failure, never raises.
    boost::asio::ip::tcp::resolver::results_type resolve(const std::string& name,
                                                         const std::string& service);

    /// Writes one request on `stream` under the write deadline.
    template <typename Stream>
    void write_request(Stream& stream, const HttpRequest& request) {
        wiped_string message;  // the head may carry credentials
        http_client_detail::serialize_head(request, request.getBody().size(), message.text);
        message.text += request.getBody();
        run_step(deadlines.write, "write", [&](auto handler) {
            boost::asio::async_write(stream, boost::asio::buffer(message.text), std::move(handler));
        });
    }

    /// Reads one complete final response from `from` and `stream` within `duration`. Interim
    /// (1xx) replies before it are read and dropped under the same deadline, so that the
    /// final reply never stays behind for the next request. 101 is a read error that closes
    /// the connection: it would no longer carry HTTP.
    template <typename Stream>
    HttpResponse read_response(Stream& stream, reply_buffer& from, step_clock::duration duration) {
        namespace http = boost::beast::http;
        const auto deadline = step_clock::now() + duration;
        for (;;) {
            http::response_parser<http_client_detail::reply_body> parser;
            parser.header_limit(http_client_detail::RESPONSE_HEADER_LIMIT);
            parser.body_limit(http_client_detail::RESPONSE_BODY_LIMIT);
            run_step(deadline - step_clock::now(), "read", [&](auto handler) {
                http::async_read_header(stream, from, parser, std::move(handler));
            });
            if (http_client_detail::claims_too_much(parser)) {
                close_socket();
                throw boost::system::system_error(http::error::body_limit, "read");
            }
            if (!parser.is_done()) {
                run_step(deadline - step_clock::now(), "read", [&](auto handler) {
                    http::async_read(stream, from, parser, std::move(handler));
                });
            }
            const unsigned status = parser.get().result_int();
            if (status == http_client_detail::SWITCHING_PROTOCOLS) {
                close_socket();
                throw boost::system::system_error(http::error::bad_status, "read");
            }
            if (!http_client_detail::is_interim(status)) {
                try {
                    return http_client_detail::from_wire(parser.release());
                } catch (...) {
                    close_socket();
                    throw;
                }
            }
        }
    }

    /// As read_response, over a stream whose read_some waits within the step's deadline itself
    /// and reports a passed deadline as operation cancelled. The body is read into the memory
    /// of `storage`, which keeps a caller's buffer from being freed and allocated again for
    /// every reply; a `Body` of plain strings is for replies that carry no secret.
    template <typename Body = http_client_detail::reply_body, typename SyncStream>
    HttpResponse read_response_sync(SyncStream& stream, reply_buffer& from,
                                    typename Body::value_type storage = {}) {
        namespace http = boost::beast::http;
        try {
            for (;;) {
                http::response_parser<Body> parser;
                parser.header_limit(http_client_detail::RESPONSE_HEADER_LIMIT);
                parser.body_limit(http_client_detail::RESPONSE_BODY_LIMIT);
                storage.clear();
                parser.get().body().swap(storage);
                boost::system::error_code ec;
                http::read_header(stream, from, parser, ec);
                if (!ec && http_client_detail::claims_too_much(parser)) {
                    ec = http::error::body_limit;
                }
                if (!ec && !parser.is_done()) {
                    http::read(stream, from, parser, ec);
                }
                if (ec) {
                    close_socket();
                    throw boost::system::system_error(ec, "read");
                }
                const unsigned status = parser.get().result_int();
                if (status == http_client_detail::SWITCHING_PROTOCOLS) {
                    throw boost::system::system_error(http::error::bad_status, "read");
                }
                if (!http_client_detail::is_interim(status)) {
                    return http_client_detail::from_wire(parser.release());
                }
                storage.swap(parser.get().body());  // for the reply that follows
            }
        } catch (...) {
            // Whatever broke the read left unread bytes on the connection: it must not be lent
            // again.
            close_socket();
            throw;
        }
    }

    /// Forgets the previous connection: its socket, its unread bytes and its flag.
    void reset_connection();
    void close_socket() noexcept;

    boost::asio::io_context io;  // first member: the objects below use it until they go
    boost::asio::ip::tcp::socket socket{io};
    boost::asio::ip::tcp::resolver resolver{io};
    reply_buffer buffer;  // bytes read but not yet used, kept across responses
    std::string host;
    std::uint16_t port;
    std::int32_t timeout;
    mutable bool connected = false;  // isConnected() clears it when it finds the socket closed
    // A lookup given up at its deadline may still hold Asio's lookup thread in the C library,
    // which cannot be interrupted; the context's end waits for that thread.
    bool lookup_abandoned = false;
    step_deadlines_t deadlines;
};
