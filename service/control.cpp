/*
 * Runs a loopback-only HTTP control endpoint that reads and steers the engine: violation counts,
 * injected faults, the request log, traffic counters, stats, partition resets and OAuth
 * revocation. control_server binds the listener, queues the first accept and runs the io_context
 * on its own thread. Each accepted connection goes to a control_session, which reads one request,
 * passes it to handle_control, and writes the reply before reading the next. handle_control routes
 * by path and method, and turns any exception thrown while parsing a query or fault body into a
 * 400 reply carrying the message.
 */
#include "service/control.h"

#include <ostream>  // Beast's headers use std::ostream without including it

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "service/json_reply.h"
#include "service/listen.h"

namespace service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

// The deadline is set before each read and is not reset for the write, so it covers reading a
// request and writing its reply.
constexpr std::chrono::seconds CONTROL_IDLE{60};
// After a failed accept the loop waits this long before accepting again, so a persistent error
// does not spin the thread.
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};
// A body above 64 KiB makes the parser fail the read, which ends the session without a reply.
constexpr std::size_t CONTROL_BODY_LIMIT = 64 * 1024;
// Beast encodes HTTP/1.1 as the number 11.
constexpr unsigned HTTP_VERSION_1_1 = 11;

// The members follow violation_kinds(), so a kind added there shows up in the /violations reply
// without changes here.
json counts_json(const violation_counts_t& counts) {
    json out = json::object();
    for (const auto& kind : violation_kinds()) {
        out[kind.name] = counts[kind.kind];
    }
    out["total"] = counts.total();
    return out;
}

// Headers become an array of [name, value] pairs, so repeated names and their order survive. Unset
// optionals, and an empty violation string, come out as JSON null.
json record_json(const request_record_t& record) {
    json headers = json::array();
    for (const auto& [name, value] : record.headers) {
        headers.push_back({name, value});
    }
    return {{"id", record.id},
            {"method", record.method},
            {"target", record.target},
            {"headers", headers},
            {"command", record.command ? json(*record.command) : json(nullptr)},
            {"command_hex", to_hex(record.command_bytes)},
            {"command_size", record.command_size},
            {"partition", record.partition},
            {"sequence", record.sequence ? json(*record.sequence) : json(nullptr)},
            {"status", record.status},
            {"result", record.result ? json(*record.result) : json(nullptr)},
            {"violation", record.violation.empty() ? json(nullptr) : json(record.violation)},
            {"replayed", record.replayed},
            {"fault", record.faulted}};
}

// The query of a control target: "?name=value&..." with decimal values, each name once and
// among `allowed`. Throws std::invalid_argument otherwise.
std::map<std::string, std::uint64_t> parse_query(std::string_view query,
                                                 std::initializer_list<std::string_view> allowed) {
    std::map<std::string, std::uint64_t> values;
    // Splits on '&' one pair at a time. "since=5&limit=10" gives since 5 and limit 10. A trailing
    // '&' ends the loop cleanly, but "a=1&&b=2" yields an empty name, which is rejected as
    // unknown.
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const auto equals = pair.find('=');
        const auto name = pair.substr(0, equals);
        // Names are checked before values, so an unknown name is reported even when its value is
        // also bad.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            throw std::invalid_argument("unknown query parameter '" + std::string(name) + "'");
        }
        // A pair without '=' gets an empty value, which the next check rejects.
        const auto text =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::uint64_t value = 0;
        // Only plain digits pass: from_chars takes no sign or space. "12x" stops at x and fails
        // the full-length test, and anything above 2^64 - 1 gives result_out_of_range.
        auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || at != text.data() + text.size()) {
            throw std::invalid_argument(std::string(name) + " needs a decimal number");
        }
        // emplace leaves the map unchanged when the name is already present, so a repeated name is
        // caught here.
        if (!values.emplace(name, value).second) {
            throw std::invalid_argument(std::string(name) + " given twice");
        }
    }
    return values;
}

std::optional<std::uint64_t> value_of(const std::map<std::string, std::uint64_t>& query,
                                      const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

// Reads one fault field as T and throws std::invalid_argument naming the field when the JSON type
// does not fit. For integers, is_number_unsigned rejects both -1 and 3.0.
template <typename T>
T field_value(const json& value, const std::string& name) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            throw std::invalid_argument(name + " must be true or false");
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) {
            throw std::invalid_argument(name + " must be a string");
        }
    } else {
        // Checked before narrowing, so that 2^32 + 503 is not taken for 503.
        if (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
            // For T = std::uint32_t the message reads "from 0 to 4294967295".
            throw std::invalid_argument(name + " must be an integer from 0 to " +
                                        std::to_string(std::numeric_limits<T>::max()));
        }
    }
    return value.get<T>();
}

http_reply_t not_found() {
    return json_reply(404, {{"error", "no such control target"}});
}

http_reply_t not_allowed() {
    return json_reply(405, {{"error", "method not allowed"}});
}

// A partition named in the query must be one the service has.
std::optional<std::uint64_t> partition_of(const engine& engine,
                                          const std::map<std::string, std::uint64_t>& query) {
    // Absent means all partitions. A present number that the engine lacks throws, and
    // handle_control turns that into a 400.
    auto partition = value_of(query, "partition");
    if (partition && !engine.has_partition(*partition)) {
        throw std::invalid_argument("no partition " + std::to_string(*partition));
    }
    return partition;
}

// GET only reads. DELETE resets first and then reads, so its reply shows the counts after the
// reset. The partition check runs before the method check, so a bad partition with a bad method
// gives 400, not 405.
http_reply_t handle_violations(engine& engine, const http_request_t& request,
                               const std::map<std::string, std::uint64_t>& query) {
    const auto partition = partition_of(engine, query);
    if (request.method == "DELETE") {
        partition ? engine.reset_violations(*partition) : engine.reset_violations();
    } else if (request.method != "GET") {
        return not_allowed();
    }
    return json_reply(200,
                      counts_json(partition ? engine.violations(*partition) : engine.violations()));
}

// POST adds a fault from the JSON body; count stays 1 unless the body sets it. GET, DELETE and
// POST all reply with the number of pending faults, for the queried partition or for all.
http_reply_t handle_faults(engine& engine, const http_request_t& request,
                           const std::map<std::string, std::uint64_t>& query) {
    const auto partition = partition_of(engine, query);
    if (request.method == "DELETE") {
        partition ? engine.clear_faults(*partition) : engine.clear_faults();
    } else if (request.method == "POST") {
        unsigned count = 1;
        auto fault = fault_from_json(std::string(request.body.begin(), request.body.end()), count);
        // The body's partition is checked separately from the query's. The query's partition only
        // selects which pending count is returned.
        if (fault.partition && !engine.has_partition(*fault.partition)) {
            throw std::invalid_argument("no partition " + std::to_string(*fault.partition));
        }
        engine.inject(std::move(fault), count);
    } else if (request.method != "GET") {
        return not_allowed();
    }
    return json_reply(200, {{"pending", partition ? engine.pending_faults(*partition)
                                                  : engine.pending_faults()}});
}

http_reply_t handle_requests(engine& engine, const http_request_t& request,
                             const std::map<std::string, std::uint64_t>& query) {
    const auto partition = partition_of(engine, query);
    if (request.method == "DELETE") {
        partition ? engine.clear_requests(*partition) : engine.clear_requests();
        // DELETE replies with an empty object, not with the log.
        return json_reply(200, json::object());
    }
    if (request.method != "GET") {
        return not_allowed();
    }
    record_filter_t filter;
    // since defaults to 0. limit is left at record_filter_t's default unless the query gives one.
    filter.since = value_of(query, "since").value_or(0);
    filter.partition = partition;
    if (auto limit = value_of(query, "limit")) {
        filter.limit = static_cast<std::size_t>(*limit);
    }
    json records = json::array();
    for (const auto& record : engine.requests(filter)) {
        records.push_back(record_json(record));
    }
    return json_reply(200, records);
}

http_reply_t handle_stats(const engine& engine) {
    const auto stats = engine.stats();
    return json_reply(200, {{"tunnels", stats.tunnels},
                            {"tunnel_evictions", stats.tunnel_evictions},
                            {"cached_reply_bytes", stats.cached_reply_bytes},
                            {"log_records", stats.log_records},
                            {"log_bytes", stats.log_bytes},
                            {"sessions_expired", stats.sessions_expired},
                            {"connections", stats.connections},
                            {"accept_errors", stats.accept_errors}});
}

http_reply_t route(engine& engine, oauth_stand_in* oauth, const http_request_t& request) {
    const std::string_view target = request.target;
    const auto mark = target.find('?');
    const auto path = target.substr(0, mark);
    const auto query_text =
        mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path == "/violations") {
        return handle_violations(engine, request, parse_query(query_text, {"partition"}));
    }
    if (path == "/faults") {
        return handle_faults(engine, request, parse_query(query_text, {"partition"}));
    }
    if (path == "/requests") {
        return handle_requests(engine, request,
                               parse_query(query_text, {"since", "limit", "partition"}));
    }
    if (path == "/counters" && request.method == "GET") {
        // Parsed only so that any query parameter is rejected; the result is discarded.
        parse_query(query_text, {});
        const auto traffic = engine.traffic();
        return json_reply(200, {{"handshakes", traffic.handshakes},
                                {"tunnel_opens", traffic.tunnel_opens},
                                {"requests", traffic.requests}});
    }
    if (path == "/stats" && request.method == "GET") {
        parse_query(query_text, {});
        return handle_stats(engine);
    }
    if (path == "/reset" && request.method == "POST") {
        const auto partition = partition_of(engine, parse_query(query_text, {"partition"}));
        engine.reset_partitions(partition);
        return json_reply(200, json::object());
    }
    if (path == "/oauth/revoke" && request.method == "POST" && oauth != nullptr) {
        oauth->revoke_all();
        return json_reply(200, json::object());
    }
    return not_found();
}

// Owns one control connection. Each async step binds shared_from_this(), so the session lives
// while an operation is pending and is destroyed once a read or write ends the chain.
class control_session : public std::enable_shared_from_this<control_session> {
  public:
    control_session(tcp::socket&& socket, engine& engine, oauth_stand_in* oauth)
        : stream_(std::move(socket)), engine_(engine), oauth_(oauth) {}

    // Dispatching onto the stream's executor starts the first read on the io_context thread.
    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&control_session::do_read, shared_from_this()));
    }

  private:
    void do_read() {
        // A fresh parser is built for each request, because a Beast request_parser reads one
        // message and body_limit must be set before reading.
        parser_.emplace();
        parser_->body_limit(CONTROL_BODY_LIMIT);
        stream_.expires_after(CONTROL_IDLE);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&control_session::on_read, shared_from_this()));
    }

    // A read error, timeout or oversized body ends the session here. No reply is written, and
    // releasing the last shared_ptr closes the socket.
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        auto request = parser_->release();
        // Headers are left out of http_request_t; routing uses only the method, the target and the
        // body.
        http_request_t plain{std::string(request.method_string()),
                             std::string(request.target()),
                             {},
                             std::move(request.body())};
        auto reply = handle_control(engine_, oauth_, plain);
        response_ = {static_cast<http::status>(reply.status), HTTP_VERSION_1_1};
        for (auto& [name, value] : reply.headers) {
            response_.set(name, value);
        }
        response_.body() = std::move(reply.body);
        // Keep-alive follows the request. An HTTP/1.0 request without keep-alive, or one with
        // "Connection: close", gets one reply, and on_write then shuts the connection down.
        response_.keep_alive(request.keep_alive());
        // prepare_payload sets Content-Length from the body.
        response_.prepare_payload();
        http::async_write(
            stream_, response_,
            beast::bind_front_handler(&control_session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        // On a write error or a non-keep-alive reply, both directions are shut down and no further
        // read is queued.
        if (ec || !response_.keep_alive()) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        do_read();
    }

    // buffer_ persists across requests, so bytes read beyond one request are kept for the next.
    beast::tcp_stream stream_;
    engine& engine_;
    oauth_stand_in* oauth_;
    beast::flat_buffer buffer_;
    // Held in an optional so that do_read can emplace a new parser for each request.
    std::optional<http::request_parser<http::vector_body<std::uint8_t>>> parser_;
    http::response<http::vector_body<std::uint8_t>> response_;
};

}  // namespace

// Every exception from routing becomes a 400 whose error is the exception's what() text. That
// includes query parse errors, unknown partitions and bad fault bodies.
http_reply_t handle_control(engine& engine, oauth_stand_in* oauth, const http_request_t& request) {
    try {
        return route(engine, oauth, request);
    } catch (const std::exception& error) {
        return json_reply(400, {{"error", error.what()}});
    }
}

// Text that does not parse yields a discarded value rather than an exception, and fails the object
// test. count is written only when the body has "count", so otherwise the caller's value is kept.
fault_t fault_from_json(const std::string& text, unsigned& count) {
    const auto document = json::parse(text, nullptr, false);
    if (!document.is_object()) {
        throw std::invalid_argument("a fault is a JSON object");
    }
    fault_t fault;
    // nlohmann::json keeps objects in a sorted map, so fields are visited in key order. Which
    // invalid field is reported first therefore does not depend on their order in the body.
    for (const auto& [name, value] : document.items()) {
        if (name == "count") {
            count = field_value<unsigned>(value, name);
        } else if (name == "command") {
            fault.command = field_value<std::uint32_t>(value, name);
        } else if (name == "partition") {
            fault.partition = field_value<std::uint64_t>(value, name);
        } else if (name == "target") {
            fault.target = field_value<std::string>(value, name);
        } else if (name == "http_status") {
            fault.http_status = field_value<unsigned>(value, name);
        } else if (name == "retry_after") {
            fault.retry_after = field_value<std::string>(value, name);
        } else if (name == "delay_ms") {
            fault.delay = std::chrono::milliseconds(field_value<std::uint32_t>(value, name));
        } else if (name == "close_connection") {
            fault.close_connection = field_value<bool>(value, name);
        } else if (name == "truncate_body") {
            fault.truncate_body = field_value<bool>(value, name);
        } else if (name == "reset_connection") {
            fault.reset_connection = field_value<bool>(value, name);
        } else if (name == "close_after_reply") {
            fault.close_after_reply = field_value<bool>(value, name);
        } else if (name == "garbage_body") {
            fault.garbage_body = field_value<bool>(value, name);
        } else if (name == "unsealed_body") {
            fault.unsealed_body = field_value<bool>(value, name);
        } else if (name == "oversize_body") {
            fault.oversize_body = field_value<bool>(value, name);
        } else if (name == "tamper_tag") {
            fault.tamper_tag = field_value<bool>(value, name);
        } else if (name == "wrong_sequence") {
            fault.wrong_sequence = field_value<bool>(value, name);
        } else if (name == "tunnel_status") {
            fault.tunnel_status = field_value<std::uint32_t>(value, name);
        } else if (name == "hsm_result") {
            fault.hsm_result = field_value<std::uint32_t>(value, name);
        } else {
            throw std::invalid_argument("unknown fault field '" + name + "'");
        }
    }
    // Checked after the loop, so it tests either the body's "count" or the caller's value when the
    // body has none.
    if (count == 0) {
        throw std::invalid_argument("count must be at least 1");
    }
    // Any further checks belong to fault_problem. A non-empty message from it is thrown unchanged
    // and becomes the 400's error text.
    if (auto problem = fault_problem(fault); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    return fault;
}

// Handlers hold a plain pointer: the io_context is a member, so none outlives the rest.
struct control_server::impl {
    impl(service::engine& engine, oauth_stand_in* oauth)
        : acceptor(io), hsm_engine(engine), oauth(oauth) {}

    // Each accepted socket starts a session and re-arms the accept. operation_aborted, or a closed
    // acceptor, ends the loop.
    void do_accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) {
                return;
            }
            if (!ec) {
                std::make_shared<control_session>(std::move(socket), hsm_engine, oauth)->run();
                return do_accept();
            }
            // Out of descriptors, say: try again shortly rather than at once.
            pause.expires_after(ACCEPT_ERROR_PAUSE);
            // A cancelled wait does not re-arm the accept.
            pause.async_wait([this](beast::error_code waited) {
                if (!waited) {
                    do_accept();
                }
            });
        });
    }

    // io is declared first, so it is built before, and destroyed after, the acceptor and the timer
    // that use it.
    net::io_context io;
    tcp::acceptor acceptor;
    net::steady_timer pause{io};
    service::engine& hsm_engine;
    oauth_stand_in* oauth;
    // The bound port is read back after listening, so a requested port of 0 reports the port the
    // system chose.
    std::uint16_t port = 0;
    std::thread thread;
};

control_server::control_server(std::uint16_t port, engine& engine, oauth_stand_in* oauth)
    : impl_(std::make_unique<impl>(engine, oauth)) {
    // Bound to the IPv4 loopback address, so the control port accepts connections only from this
    // host.
    listen_on(impl_->acceptor, tcp::endpoint(net::ip::address_v4::loopback(), port),
              " for control");
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts, so io.run() has work and does not
    // return at once.
    impl_->do_accept();
    // An exception escaping a handler unwinds io.run(), and the loop calls run() again so other
    // connections keep being served. Only a normal return from run() ends the thread.
    impl_->thread = std::thread([state = impl_.get()] {
        for (;;) {
            try {
                state->io.run();
                return;
            } catch (const std::exception&) {
                // a failed answer costs its connection, not the thread
            }
        }
    });
}

// stop() makes io.run() return on the thread, which then leaves its loop. join waits for that
// before impl and its io_context are destroyed.
control_server::~control_server() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t control_server::port() const {
    return impl_->port;
}

}  // namespace service
