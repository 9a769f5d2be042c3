// The service over real TLS connections: the handshake, a client's first commands on one
// kept-alive connection, faults that only a connection can show, and concurrent clients.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/control.h"
#include "service/server.h"
#include "tests/support/service_test_support.h"

namespace service_test {
namespace {

// Runs a service::server, started in SetUp with default options, and talks to it over TLS through
// https_client connections and xtc_client tunnels built from one PKI directory minted per suite.
// The tests send commands through an opened tunnel, inject faults into the engine, or send raw TLS
// bytes. They then check HTTP statuses, result words, and the engine's traffic and violation
// counters. Tests that need other limits reset the default server and call start with their own
// options; start always fills in the PKI path. The concurrency test shares one tunnel across
// threads and hands out sequence numbers from one atomic counter.
constexpr std::uint64_t SERIAL = 1001;
constexpr std::uint32_t ORVA_GET = 0x02;
constexpr std::uint32_t ORVA_GEN_APPID = 0x108;
constexpr std::uint32_t ORVA_APP_SESSIONS_KEEPALIVE = 0x109;
constexpr std::uint32_t ORVA_OPEN_CONTEXT_SESSION = 0x10A;
constexpr std::uint32_t ORVA_CLOSE_SESSION = 0x26;
constexpr std::uint32_t CONTEXT_INVALID = 0x80001601;
constexpr std::uint32_t UNKNOWN_COMMAND = 0x300001;

// Serves as the tunnel client's clock.
std::int64_t wall_clock() {
    return service::system_seconds();
}

class ServerTest : public ::testing::Test {
  protected:
    // The directory holds partitions SERIAL and 1002; it is created once for the suite and deleted
    // in TearDownTestSuite.
    static void SetUpTestSuite() { pki_ = new pki_dir({SERIAL, 1002}); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override { start({}); }

    // Options are taken by value and their PKI path is overwritten, so callers set only the limits
    // they test.
    void start(service::server_options_t options) {
        options.pki_dir = pki_->path();
        server_ = std::make_unique<service::server>(std::move(options));
        server_->start();
    }

    // An empty cipher string is passed through as is. The client checks the server against the
    // directory's CA bundle.
    std::unique_ptr<https_client> connect(std::string ciphers = {}) {
        return std::make_unique<https_client>(server_->port(),
                                              pki_->path() / "tls" / "ca-bundle.pem", ciphers);
    }

    xtc_client tunnel_client(https_client& connection) {
        return xtc_client(https_transport(connection), SERIAL, pki_->partition_public_key(SERIAL),
                          wall_clock);
    }

    // Opens the client's tunnel and has an application id issued.
    app_id_t start_application(xtc_client& client) {
        EXPECT_TRUE(client.open().authentic);
        auto issued = client.send(command(ORVA_GEN_APPID, {}, 0), 96);
        app_id_t app{};
        // Copies at most 16 bytes, so a short or failed reply leaves the rest of the id zero
        // instead of reading past the body.
        std::copy_n(issued.body.begin(), std::min<std::size_t>(issued.body.size(), 16),
                    app.begin());
        return app;
    }

    static inline pki_dir* pki_ = nullptr;
    std::unique_ptr<service::server> server_;
};

TEST_F(ServerTest, FirstCommandsOfAClientOnOneConnection) {
    auto connection = connect();
    auto client = tunnel_client(*connection);
    ASSERT_TRUE(client.open().authentic);

    auto issued = client.send(command(ORVA_GEN_APPID, {}, 0), 96);
    ASSERT_EQ(issued.result, 0u);
    app_id_t app{};
    std::copy_n(issued.body.begin(), 16, app.begin());

    auto context = client.send(command(ORVA_OPEN_CONTEXT_SESSION, app, 5));
    ASSERT_EQ(context.result, 0u);
    // The context reply is copied to the front of a 28-byte zero buffer; the bytes after it stay
    // zero.
    bytes bound(28, 0);
    std::copy(context.body.begin(), context.body.end(), bound.begin());
    // The first close with this context is accepted. Sending the same bytes again is answered
    // CONTEXT_INVALID and counted as exactly one context reuse.
    EXPECT_NE(client.send(command(ORVA_CLOSE_SESSION, app, 5, bound)).result, CONTEXT_INVALID);
    EXPECT_EQ(client.send(command(ORVA_CLOSE_SESSION, app, 5, bound)).result, CONTEXT_INVALID);
    EXPECT_EQ(server_->engine().violations().context_reuses, 1u);

    auto probe = client.send(command(ORVA_GET, app, 13), 88);
    EXPECT_EQ(probe.result, 0u);
    EXPECT_EQ(
        client
            .send(command(ORVA_APP_SESSIONS_KEEPALIVE, app, 1000000, bytes(app.begin(), app.end())),
                  80)
            .result,
        0u);
    // A command code that the service answers with UNKNOWN_COMMAND.
    EXPECT_EQ(client.send(command(0x5C, app, 0)).result, UNKNOWN_COMMAND);
    // The total is still 1 after the unknown command, the same count as the single context reuse
    // above.
    EXPECT_EQ(server_->engine().violations().total(), 1u);
}

class CipherSuite : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CipherSuite, IsOffered) {
    auto connection = connect(GetParam());
    // The cipher negotiated must be exactly the one the client asked for.
    EXPECT_EQ(connection->cipher(), GetParam());
    auto client = tunnel_client(*connection);
    EXPECT_TRUE(client.open().authentic);
}

INSTANTIATE_TEST_SUITE_P(Gcm, CipherSuite,
                         ::testing::Values("DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES128-GCM-SHA256",
                                           "ECDHE-RSA-AES256-GCM-SHA384",
                                           "ECDHE-RSA-AES128-GCM-SHA256"));

TEST_F(ServerTest, OtherSuitesAreRefused) {
    // Suites without GCM fail the handshake whether or not they use ECDHE, and connect reports
    // this by throwing.
    EXPECT_ANY_THROW(connect("AES256-SHA256"));
    EXPECT_ANY_THROW(connect("ECDHE-RSA-AES256-SHA384"));
}

TEST_F(ServerTest, GarbageGetsAStatusAndTheConnectionStays) {
    auto connection = connect();
    // Thirty-seven bytes of 0xAB are no valid tunnel request and get 400, and an unknown path gets
    // 404. Neither closes the connection, because a tunnel still opens on it afterwards.
    EXPECT_EQ(connection->post("/vHSM/1001", bytes(37, 0xAB), {}).status, 400u);
    EXPECT_EQ(connection->post("/elsewhere", {}, {}).status, 404u);
    auto client = tunnel_client(*connection);
    EXPECT_TRUE(client.open().authentic);
}

TEST_F(ServerTest, CountsHandshakesTunnelOpensAndRequests) {
    auto first = connect();
    auto client = tunnel_client(*first);
    ASSERT_TRUE(client.open().authentic);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send(command(ORVA_GET, {}, 13), 88).authentic);
    }
    auto second = connect();
    EXPECT_EQ(second->post("/vHSM/1001", bytes(37, 0xAB), {}).status, 400u);

    const auto traffic = server_->engine().traffic();
    EXPECT_EQ(traffic.handshakes, 2u);
    EXPECT_EQ(traffic.tunnel_opens, 1u);
    // Five requests: the tunnel open and three probes on the first connection, plus the garbage
    // post on the second. There are two handshakes, one per connection, and one tunnel open.
    EXPECT_EQ(traffic.requests, 5u);
    const auto reply =
        service::handle_control(server_->engine(), nullptr, {"GET", "/counters", {}, {}});
    EXPECT_EQ(nlohmann::json::parse(std::string(reply.body.begin(), reply.body.end())),
              nlohmann::json({{"handshakes", 2}, {"tunnel_opens", 1}, {"requests", 5}}));
}

TEST_F(ServerTest, ClosedConnectionAndTruncatedBodyCutTheClientOff) {
    // `kind` picks one fault per round: 0 closes the connection, 1 truncates the body, and 2
    // resets the connection, each time on a fresh connection and tunnel.
    for (auto kind : {0, 1, 2}) {
        auto connection = connect();
        auto client = tunnel_client(*connection);
        ASSERT_TRUE(client.open().authentic);
        service::fault_t fault;
        (kind == 0   ? fault.close_connection
         : kind == 1 ? fault.truncate_body
                     : fault.reset_connection) = true;
        server_->engine().inject(fault);
        // The kind is streamed so that a failure shows which fault did not throw.
        EXPECT_ANY_THROW(client.send(command(ORVA_GET, {}, 13))) << kind;
    }
    // After all three faults, a fresh connection still opens a tunnel, so none of them left the
    // server unable to serve.
    auto connection = connect();
    EXPECT_TRUE(tunnel_client(*connection).open().authentic);
}

TEST_F(ServerTest, ClosingAfterAReplyEndsTheKeptAliveConnection) {
    auto connection = connect();
    auto client = tunnel_client(*connection);
    ASSERT_TRUE(client.open().authentic);
    service::fault_t fault;
    fault.close_after_reply = true;
    server_->engine().inject(fault);
    EXPECT_TRUE(client.send(command(ORVA_GET, {}, 13)).authentic);  // this reply is whole
    EXPECT_ANY_THROW(client.send(command(ORVA_GET, {}, 13)));       // the next finds it closed
}

TEST_F(ServerTest, BusyAndDelayedReplies) {
    auto connection = connect();
    auto client = tunnel_client(*connection);
    const auto app = start_application(client);
    service::fault_t busy;
    // The busy fault answers 503 with a Retry-After of one second in place of a tunnel reply.
    busy.http_status = 503;
    busy.retry_after = "1";
    server_->engine().inject(busy);
    const auto probe = command(ORVA_GET, app, 13);
    auto reply = client.send(probe);
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(header_of(reply.headers, "Retry-After"), "1");
    // Reposts the exact body that was refused. `next_sequence() - 1` is the sequence number of
    // that refused probe, so the reply is checked against it, and success shows the 503 left the
    // request usable.
    EXPECT_EQ(client
                  .read_reply(client.post(client.last_request(), client.headers_for(probe)),
                              client.next_sequence() - 1)
                  .result,
              0u);  // the same body again, as a client retries it

    service::fault_t slow;
    slow.delay = std::chrono::milliseconds(100);
    // A 100 ms delay must still give a correct reply and count no violation.
    server_->engine().inject(slow);
    EXPECT_EQ(client.send(probe).result, 0u);
    EXPECT_EQ(server_->engine().violations().total(), 0u);
}

TEST_F(ServerTest, OversizedRequestIsRefused) {
    // The default server is destroyed first, and the new one has a 1024-byte body limit, so a
    // 2048-byte post gets 413.
    server_.reset();
    service::server_options_t options;
    options.body_limit = 1024;
    start(options);
    auto connection = connect();
    EXPECT_EQ(connection->post("/vHSM/1001", bytes(2048, 0), {}).status, 413u);
}

struct malformed_t {
    const char* name;
    std::string request;
    const char* status_line;
};

class MalformedHttp : public ServerTest, public ::testing::WithParamInterface<malformed_t> {};

TEST_P(MalformedHttp, GetsAStatusAndTheConnectionEnds) {
    // Sends the bytes as they are over TLS, waits up to ten seconds, and reports what came back
    // and whether the server closed.
    const auto exchange = raw_tls_exchange(server_->port(), pki_->path() / "tls" / "ca-bundle.pem",
                                           GetParam().request, std::chrono::seconds(10));
    EXPECT_TRUE(exchange.received.starts_with(GetParam().status_line)) << exchange.received;
    EXPECT_TRUE(exchange.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedHttp,
    ::testing::Values(
        malformed_t{"NotHttp", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        malformed_t{"BadContentLength", "POST /vHSM/1001 HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                    "HTTP/1.1 400"},
        malformed_t{"HeaderTooLarge",
                    "POST /vHSM/1001 HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n",
                    "HTTP/1.1 431"},
        // Refused on the announcement alone: the body is never sent.
        malformed_t{"BodyAnnouncedTooLarge",
                    "POST /vHSM/1001 HTTP/1.1\r\nContent-Length: 16000000\r\n\r\n",
                    "HTTP/1.1 413"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, AHeaderThatDoesNotArriveInTimeEndsTheConnection) {
    server_.reset();
    service::server_options_t options;
    // Only the request line is sent and the header is never finished, so the one-second header
    // timeout must end the connection.
    options.header_timeout = std::chrono::seconds(1);
    start(options);
    const auto exchange =
        raw_tls_exchange(server_->port(), pki_->path() / "tls" / "ca-bundle.pem",
                         "POST /vHSM/1001 HTTP/1.1\r\n", std::chrono::seconds(20));
    EXPECT_TRUE(exchange.closed);  // long before the 300 s a kept-alive connection may idle
    // The server sends no status at all before closing.
    EXPECT_TRUE(exchange.received.empty());
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitWaitForOneToEnd) {
    server_.reset();
    service::server_options_t options;
    options.max_connections = 1;
    start(options);
    auto first = connect();
    std::atomic<bool> second_ready{false};
    std::unique_ptr<https_client> second;
    // The second connect runs on its own thread because its handshake blocks until the first
    // connection ends.
    std::thread waiting([&] {
        second = connect();
        second_ready = true;
    });
    // 300 ms gives the second handshake time to finish if the limit did not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_ready.load());  // its handshake waits: the service has not taken it
    EXPECT_EQ(server_->open_connections(), 1u);
    // Dropping the first connection frees the only slot; join then waits for the second handshake
    // to complete.
    first.reset();
    waiting.join();
    ASSERT_TRUE(second);
    EXPECT_TRUE(tunnel_client(*second).open().authentic);
}

TEST_F(ServerTest, ConcurrentClientsShareOneTunnelWithoutViolations) {
    auto opener = connect();
    auto client = tunnel_client(*opener);
    const auto app = start_application(client);
    const auto probe = command(ORVA_GET, app, 13);
    // The counter starts where start_application left the tunnel. Its post-increment hands each
    // request a distinct number across all threads.
    std::atomic<std::uint64_t> next_sequence{client.next_sequence()};
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    constexpr int THREADS = 8;
    constexpr int COMMANDS = 40;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            // Each thread uses its own HTTPS connection but wraps with the one shared tunnel
            // client.
            auto connection = connect();
            for (int i = 0; i < COMMANDS; ++i) {
                const auto sequence = next_sequence++;
                // wrap builds the protected request for an explicit sequence number, and
                // read_reply checks the reply against that same number.
                auto request = client.wrap(probe, sequence, 88);
                auto reply = connection->post(client.target(), request, client.headers_for(probe));
                good += client.read_reply(reply, sequence).authentic ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All 8 × 40 = 320 replies must be authentic.
    EXPECT_EQ(good.load(), THREADS * COMMANDS);
    EXPECT_EQ(server_->engine().violations().total(), 0u);
}

TEST_F(ServerTest, StartErrors) {
    service::server_options_t options;
    options.pki_dir = pki_->path();
    // Binding the port the running server already holds must make start throw a start_error whose
    // message names that port.
    options.port = server_->port();
    service::server busy(options);
    try {
        busy.start();
        // Reached only if start returned instead of throwing.
        FAIL() << "a busy port was accepted";
    } catch (const service::start_error& error) {
        EXPECT_NE(std::string(error.what()).find(std::to_string(server_->port())),
                  std::string::npos);
    }
    // A missing PKI directory is refused by the constructor itself, before start.
    options.pki_dir = pki_->path() / "missing";
    EXPECT_THROW(service::server{options}, service::start_error);
}

TEST_F(ServerTest, StopIsIdempotentAndEndsConnections) {
    auto connection = connect();
    server_->stop();
    // The second stop must not throw. The connection opened before the stops then fails on its
    // next post.
    server_->stop();
    EXPECT_ANY_THROW(connection->post("/vHSM/1001", bytes(20, 0), {}));
}

}  // namespace
}  // namespace service_test
