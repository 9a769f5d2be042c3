/*
 * Tests HttpClient against a local TestServer that replays queued replies in order and records
 * each request with the connection it arrived on. Most tests build a client for the server's
 * loopback port, then drive connect, send, recv or send_recv and compare what both sides saw. The
 * suite covers the stored timeout, connection reuse, buffered bytes, read deadlines, malformed and
 * interim replies, the retrying connect loop, close-on-exec sockets and CONNECT tunnels through a
 * proxy. ConnectLoopTest installs a plugin-state hook that reads an atomic, so a test can finalise
 * the plug-in while connect loops on another thread.
 */
#include "rest/HttpClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "config/SimpleLogger.h"
#include "rest/spine_hooks.h"
#include "tests/config/config_test_support.h"
#include "tests/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using test_server::closing;
using test_server::delayed;
using test_server::raw_reply;
using test_server::reply;
using test_server::TestServer;
using test_server::trickled;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr int OPERATION_CANCELLED = 125;  // ECANCELED: a deadline closed the socket
// The .invalid top-level name is reserved, so resolving it fails without reaching any real host.
const char* const UNRESOLVABLE_HOST = "no-such-host.invalid";

// A deadline far below the step's default, for steps made to expire.
constexpr auto EXPIRING_DEADLINE = 300ms;

// A loopback port that refuses connections: taken from a server that is gone again.
std::uint16_t refused_port() {
    // The server is destroyed when the function returns, so the port had a listener a moment ago
    // and has none afterwards.
    const TestServer gone;
    return gone.port();
}

// This process's sockets whose peer is the IPv4 loopback port `port`.
std::vector<int> sockets_connected_to(std::uint16_t port) {
    std::vector<int> found;
    // Each entry of /proc/self/fd names one open descriptor of this process; getpeername fails for
    // those that are not connected sockets, so only connected IPv4 sockets with the matching
    // remote port are kept.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // sin_port is in network byte order, hence ntohs before comparing it with the host-order
        // port.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

// Sets only method, target and body; with the default empty body the client still sends
// Content-Length: 0, as the GET in the first test shows.
HttpRequest request(HttpRequest::Method method, const std::string& target,
                    const std::string& body = "") {
    HttpRequest r;
    r.setMethod(method);
    r.setURL(target);
    r.setBody(body);
    return r;
}

// The system error a call raised; fails the test when it raised none.
template <typename Call>
boost::system::error_code error_of(Call&& call) {
    // Only boost::system::system_error is caught; any other exception escapes and fails the test.
    // A call that returns normally records a failure and yields a default error_code with value 0.
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    ADD_FAILURE() << "no system error raised";
    return {};
}

// Every test starts without a proxy and without a configuration file of the machine.
class HttpClientTest : public config_test::ConfigFileTest {
  protected:
    void SetUp() override {
        ConfigFileTest::SetUp();
        // Both proxy variables are removed after the base SetUp has run, so clients connect
        // directly unless a test asks for a proxy.
        env_.unset("ClientProxy");
        env_.unset("HTTPS_PROXY");
    }

    // The timeout is in whole seconds; 0 is raised to the one-second minimum, as the timeout cases
    // below show.
    std::unique_ptr<HttpClient> client_for(const TestServer& server, std::uint32_t timeout = 5) {
        return std::make_unique<HttpClient>("127.0.0.1", server.port(), timeout);
    }
};

// given is what the constructor receives; stored is what getTimeout must report, signed like the
// value it is compared with.
struct TimeoutCase {
    std::uint32_t given;
    std::int32_t stored;
};

// Names each parameter in test output by its given value.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.given;
}

class HttpClientTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpClientTimeoutTest, ZeroOrNegativeBecomesOneSecond) {
    // Port 1 is never contacted: the constructor does not connect, as the two false checks
    // confirm.
    const HttpClient client("127.0.0.1", 1, GetParam().given);
    EXPECT_EQ(client.getTimeout(), GetParam().stored);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.isSocketOpen());
}

// Values above 0x7FFFFFFF are negative when read as signed 32-bit numbers: 0x80000000 is INT32_MIN
// and 0xFFFFFFFB is -5, so both become 1, while 0x7FFFFFFF, the largest positive value, is kept.
INSTANTIATE_TEST_SUITE_P(Values, HttpClientTimeoutTest,
                         ::testing::Values(TimeoutCase{0, 1}, TimeoutCase{1, 1}, TimeoutCase{7, 7},
                                           TimeoutCase{0x7FFFFFFF, 0x7FFFFFFF},
                                           TimeoutCase{0x80000000, 1}, TimeoutCase{0xFFFFFFFB, 1}));

TEST_F(HttpClientTest, RoundTripsTwoRequestsOnOneConnection) {
    TestServer server;
    // The header is looked up below in lowercase, so response header lookup must ignore case.
    server.push(reply(200, "first", {{"Retry-After", "3"}, {"X-Two", "b"}}));
    server.push(reply(201, "second"));
    auto client = client_for(server);

    client->connect();
    ASSERT_TRUE(client->isConnected());
    // The body begins with a NUL and a 0x01 byte, so its length 5 is given explicitly; built from
    // the literal alone, the string would stop at the NUL.
    HttpRequest post = request(HttpRequest::Method::POST, "/vHSM/1234", std::string("\0\1bin", 5));
    post.setHeader("Content-Type", "application/octet-stream");
    post.setHeader("COMMAND", "ORVA_GET");
    post.setHeader("Content-Length", "999");  // replaced by the body's real length
    const HttpResponse first = client->send_recv(post);
    client->connect();  // already connected: no new connection
    const HttpResponse second = client->send_recv(request(HttpRequest::Method::GET, "/second"));

    EXPECT_EQ(first.getStatus(), 200);
    EXPECT_EQ(first.getBody(), "first");
    EXPECT_EQ(first.getHeader("retry-after"), "3");
    EXPECT_EQ(second.getStatus(), 201);
    EXPECT_EQ(second.getBody(), "second");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/vHSM/1234");
    // Headers reach the server in the order they were set, and Content-Length keeps its place
    // while its value is rewritten to 5.
    EXPECT_THAT(seen[0].headers,
                ElementsAre(Pair("Content-Type", "application/octet-stream"),
                            Pair("COMMAND", "ORVA_GET"), Pair("Content-Length", "5")));
    EXPECT_EQ(seen[0].body, std::string("\0\1bin", 5));
    EXPECT_EQ(seen[1].method, "GET");
    // A request with no headers of its own still carries Content-Length: 0.
    EXPECT_THAT(seen[1].headers, ElementsAre(Pair("Content-Length", "0")));
    // Both requests arrived on the server's first connection, and only one was opened, so the
    // second connect call reused the socket.
    EXPECT_EQ(seen[0].connection, 1U);
    EXPECT_EQ(seen[1].connection, 1U);
    EXPECT_EQ(server.connections(), 1U);
}

TEST_F(HttpClientTest, BytesAfterOneResponseAreKeptForTheNext) {
    TestServer server;
    // Both responses arrive together; the 202 must answer /2 from the leftover bytes, and the 204
    // queued for /2 stays unread until the recv below.
    server.push(
        raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
                  "HTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nb"));
    server.push(reply(204));
    auto client = client_for(server);
    client->connect();

    EXPECT_EQ(client->send_recv(request(HttpRequest::Method::GET, "/1")).getBody(), "a");
    const HttpResponse buffered = client->send_recv(request(HttpRequest::Method::GET, "/2"));
    EXPECT_EQ(buffered.getStatus(), 202);
    EXPECT_EQ(buffered.getBody(), "b");
    EXPECT_EQ(client->recv().getStatus(), 204);  // the server's answer to the second request
}

TEST_F(HttpClientTest, ALateReplyFailsWith125AndClosesTheSocket) {
    TestServer server;
    // The reply is held for 3 s, three times the one-second timeout used here.
    server.push(delayed(reply(200, "late"), 3s));
    server.push(reply(200, "in time"));
    auto client = client_for(server, 0);  // 0 gives the one-second minimum
    client->connect();

    client->send(request(HttpRequest::Method::GET, "/slow"));
    // The read deadline closes the socket, so the pending read ends with ECANCELED from the system
    // category.
    const auto ec = error_of([&] { client->recv(); });
    EXPECT_EQ(ec.value(), OPERATION_CANCELLED);
    EXPECT_EQ(ec.category(), boost::system::system_category());
    EXPECT_FALSE(client->isSocketOpen());
    EXPECT_FALSE(client->isConnected());

    client->connect();  // starts again on the same object
    EXPECT_EQ(client->send_recv(request(HttpRequest::Method::GET, "/again")).getBody(), "in time");
    // The failed connection was dropped, so connect opened a second one.
    EXPECT_EQ(server.connections(), 2U);
}

TEST_F(HttpClientTest, AServerThatClosedEndsTheStreamAndTheClientReconnects) {
    TestServer server;
    // closing makes the server end the connection after this reply, so the next read meets end of
    // stream.
    server.push(closing(reply(200, "bye")));
    server.push(reply(200, "hello again"));
    auto client = client_for(server);
    client->connect();
    EXPECT_EQ(client->send_recv(request(HttpRequest::Method::GET, "/")).getBody(), "bye");

    // recv with no request outstanding reads the closed stream, which Boost.Asio reports as end of
    // stream.
    EXPECT_EQ(error_of([&] { client->recv(); }).message(), "end of stream");
    EXPECT_FALSE(client->isConnected());  // a failed step leaves nothing to lend again

    client->connect();
    EXPECT_EQ(client->send_recv(request(HttpRequest::Method::GET, "/")).getBody(), "hello again");
    EXPECT_EQ(server.connections(), 2U);
}

struct BadResponseCase {
    const char* name;
    std::string raw;
};

void PrintTo(const BadResponseCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the proxy-free fixture with one malformed response as the parameter.
class HttpClientBadResponseTest : public HttpClientTest,
                                  public ::testing::WithParamInterface<BadResponseCase> {};

TEST_P(HttpClientBadResponseTest, IsAReadErrorThatClosesTheConnection) {
    TestServer server;
    // The server closes after the raw bytes, so a read still waiting for more data ends at end of
    // stream instead of at the timeout.
    server.push(closing(raw_reply(GetParam().raw)));
    auto client = client_for(server);
    client->connect();
    client->send(request(HttpRequest::Method::GET, "/"));
    EXPECT_THROW(client->recv(), boost::system::system_error);
    EXPECT_FALSE(client->isConnected());
}

// FieldsOver8KiB puts 8200 bytes in one header value, above 8192; BodyOver8MiB claims 8388609
// bytes, one over 8 MiB; NulInAField's length of 29 covers the whole literal, including the NUL
// and the bytes after it.
INSTANTIATE_TEST_SUITE_P(
    Responses, HttpClientBadResponseTest,
    ::testing::Values(
        BadResponseCase{"NotHttp", "NOT HTTP AT ALL\r\n\r\n"},
        BadResponseCase{"FieldsOver8KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(8200, 'a') +
                                              "\r\nContent-Length: 0\r\n\r\n"},
        BadResponseCase{"BodyOver8MiB", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n"},
        // Bytes after the head in the same read must not carry the parser past the limit into
        // reserving what the head claims.
        BadResponseCase{"ClaimFarOver8MiBWithBodyBytes",
                        "HTTP/1.1 200 OK\r\nContent-Length: 444444444444444\r\n\r\nabc"},
        BadResponseCase{"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
        BadResponseCase{"NulInAField", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29)},
        // The connection would now speak another protocol.
        BadResponseCase{"SwitchingProtocols",
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n"
                        "Connection: Upgrade\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- interim (1xx) replies ----

TEST_F(HttpClientTest, InterimRepliesAreSkippedAndEachRequestGetsItsOwnReply) {
    TestServer server;
    // Two interim heads (100 and 103) come before the final 200, all in one raw reply.
    server.push(
        raw_reply("HTTP/1.1 100 Continue\r\n\r\n"
                  "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"));
    server.push(reply(201, "second"));
    auto client = client_for(server);
    client->connect();

    const HttpResponse first = client->send_recv(request(HttpRequest::Method::POST, "/1", "x"));
    EXPECT_EQ(first.getStatus(), 200);
    EXPECT_EQ(first.getBody(), "first");
    // Link came with the 103 reply, so it must not appear in the final response.
    EXPECT_FALSE(first.getHeader("Link"));
    // Skipping interim replies must leave the connection usable for the second request.
    ASSERT_TRUE(client->isConnected());
    const HttpResponse second = client->send_recv(request(HttpRequest::Method::POST, "/2", "y"));
    EXPECT_EQ(second.getStatus(), 201);
    EXPECT_EQ(second.getBody(), "second");
    EXPECT_EQ(server.connections(), 1U);
}

// Interim replies must not restart the clock: the final reply is due within one timeout.
TEST_F(HttpClientTest, InterimRepliesShareTheReadDeadlineOfTheFinalReply) {
    TestServer server;
    // Four 100 Continue heads are spaced 400 ms apart, so the final 200 comes after at least 1.6
    // s. With a one-second timeout the read is cancelled; a deadline restarted at each head would
    // never expire, because each gap is under a second.
    std::vector<test_server::raw_part_t> parts(4, {400ms, "HTTP/1.1 100 Continue\r\n\r\n"});
    parts.push_back({0ms, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"});
    server.push(trickled(std::move(parts)));
    auto client = client_for(server, 1);
    client->connect();

    client->send(request(HttpRequest::Method::GET, "/"));
    EXPECT_EQ(error_of([&] { client->recv(); }).value(), OPERATION_CANCELLED);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(HttpClientTest, ABodyOfExactly8MiBIsAccepted) {
    TestServer server;
    // Exactly 8 * 1024 * 1024 = 8388608 bytes, the largest body accepted; one byte more is the
    // BodyOver8MiB failure above.
    server.push(reply(200, std::string(8 * 1024 * 1024, 'x')));
    auto client = client_for(server);
    client->connect();
    EXPECT_EQ(client->send_recv(request(HttpRequest::Method::GET, "/")).getBody().size(),
              8U * 1024 * 1024);
}

// ---- the connect loop ----

std::atomic<std::int32_t> s_test_plugin_state{PLUGIN_RUNNING};
// The hook reads the atomic, so a test can change the state from its own thread while connect
// loops on another.
std::int32_t test_plugin_state() {
    return s_test_plugin_state.load();
}

class ConnectLoopTest : public HttpClientTest {
  protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        // The atomic outlives each test, so it is reset to running before the hook is installed;
        // TearDown installs an empty hook set again.
        s_test_plugin_state = PLUGIN_RUNNING;
        set_spine_hooks({.plugin_state = &test_plugin_state});
    }
    void TearDown() override { set_spine_hooks({}); }
};

TEST_F(ConnectLoopTest, NeverRaisesAndLeavesTheClientUnconnected) {
    // Three attempts, 10 ms apart, against a refused port; the loop keeps the failure to itself.
    HttpClient client("127.0.0.1", refused_port(), 1);
    EXPECT_NO_THROW(client.connect(3, 10));
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ConnectLoopTest, ZeroAttemptsOrAFinalisingPlugInMakeNoConnection) {
    TestServer server;
    HttpClient idle("127.0.0.1", server.port(), 1);
    // Zero attempts tries nothing; once the state is finalising, even five attempts try nothing,
    // so the server sees no connection within 200 ms.
    idle.connect(0, 10);
    s_test_plugin_state = PLUGIN_FINALISING;
    HttpClient finalising("127.0.0.1", server.port(), 1);
    finalising.connect(5, 10);

    EXPECT_FALSE(idle.isConnected());
    EXPECT_FALSE(finalising.isConnected());
    EXPECT_FALSE(server.wait_for_connections(1, 200ms));
}

TEST_F(ConnectLoopTest, AnEndlessLoopStopsWhenThePlugInFinalises) {
    HttpClient client("127.0.0.1", refused_port(), 1);
    // An attempt count of -1 sets no limit, and each pause between attempts lasts 1000 ms.
    auto loop = std::async(std::launch::async, [&] { client.connect(-1, 1000); });
    EXPECT_EQ(loop.wait_for(300ms), std::future_status::timeout);  // still retrying
    s_test_plugin_state = PLUGIN_FINALISING;
    EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);  // within the long pause
    EXPECT_FALSE(client.isConnected());
}

TEST_F(ConnectLoopTest, AnUnresolvableHostIsReportedWithoutEndingTheProcess) {
    HttpClient client(UNRESOLVABLE_HOST, 443, 1);
    ::testing::internal::CaptureStderr();
    // Called without arguments, connect raises the resolve failure as host_not_found and also
    // writes it to stderr.
    const auto ec = error_of([&] { client.connect(); });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ec, boost::asio::error::host_not_found);
    EXPECT_THAT(written, HasSubstr("HttpClient::connect(): failed to resolve host: " +
                                   std::string(UNRESOLVABLE_HOST)));

    // A line of its own per attempt (the logger may write its own lines in between).
    ::testing::internal::CaptureStderr();
    // The looping form raises nothing and writes the same line once for each of its two attempts.
    client.connect(2, 10);
    std::istringstream written_lines(::testing::internal::GetCapturedStderr());
    int own_lines = 0;
    for (std::string line; std::getline(written_lines, line);) {
        // The bool adds 0 or 1, so only exact matches are counted.
        own_lines += line == "HttpClient::connect(): failed to resolve host: " +
                                 std::string(UNRESOLVABLE_HOST);
    }
    EXPECT_EQ(own_lines, 2);
    EXPECT_FALSE(client.isConnected());
}

// Lines of `log` at `level` ("warning", "  fatal") that end with `message`.
int count_lines(const std::string& log, const std::string& level, const std::string& message) {
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // The level must match exactly, padding included, and sit between ": " and ": Thrd=", and
        // the line must end with ", " followed by the message.
        if (line.find(": " + level + ": Thrd=") != std::string::npos &&
            line.ends_with(", " + message)) {
            ++count;
        }
    }
    return count;
}

// The log threshold is settled once per process, so the lines are checked in a fresh one.
TEST_F(ConnectLoopTest, LogsOneLineWhenItGivesUp) {
    // The lambda returns an empty string when every count matches; otherwise it returns the whole
    // log as the failure text.
    test_server::expect_in_fresh_process([]() -> std::string {
        ::setenv("AppLogLevel", "warning", 1);
        std::ostringstream log;
        // Logger lines go to `log` until the seams are reset below.
        SimpleLogger::setTestSeams(nullptr, &log);
        const std::uint16_t port = refused_port();
        HttpClient refused("127.0.0.1", port, 1);
        refused.connect(3, 10);
        ::testing::internal::CaptureStderr();
        HttpClient unresolvable(UNRESOLVABLE_HOST, 443, 1);
        unresolvable.connect(2, 10);
        ::testing::internal::GetCapturedStderr();
        SimpleLogger::setTestSeams(nullptr, nullptr);

        const std::string text = log.str();
        const std::string resolve_failure =
            std::string("HttpClient::connect(): failed to resolve host: ") + UNRESOLVABLE_HOST;
        // The refused client logs one warning after its three attempts. The unresolvable one logs
        // the resolve failure at fatal level once per attempt, twice in all, then one warning that
        // ends with that failure text and Boost's host-not-found wording.
        const bool expected =
            count_lines(text, "warning",
                        "connect(): Failed to connect to: 127.0.0.1:" + std::to_string(port) +
                            " after 3 attempts at an interval of 10 milliseconds with message: "
                            "connect: Connection refused") == 1 &&
            count_lines(text, "  fatal", resolve_failure) == 2 &&
            count_lines(text, "warning",
                        std::string("connect(): Failed to connect to: ") + UNRESOLVABLE_HOST +
                            ":443 after 2 attempts at an interval of 10 milliseconds with "
                            "message: " +
                            resolve_failure + ": Host not found (authoritative)") == 1;
        return expected ? "" : "unexpected log:\n" + text;
    });
}

// A host that forks and runs another program must not hand it our connections.
TEST_F(HttpClientTest, SocketsAreOpenedCloseOnExecDirectlyAndThroughAProxy) {
    // Each pass opens a socket one way and checks that every descriptor connected to the server's
    // port has FD_CLOEXEC set.
    for (const bool through_proxy : {false, true}) {
        SCOPED_TRACE(through_proxy ? "through a proxy" : "directly");
        TestServer server;  // the service, or the proxy in front of it
        // Through the proxy, service.example is never resolved; only the local server is
        // contacted.
        HttpClient client(through_proxy ? "service.example" : "127.0.0.1",
                          through_proxy ? std::uint16_t{8443} : server.port(), 5);
        if (through_proxy) {
            // The proxy's 200 answer lets connectViaProxy finish the tunnel.
            server.push(raw_reply("HTTP/1.1 200 Connection established\r\n\r\n"));
            client.connectViaProxy("127.0.0.1", std::to_string(server.port()));
        } else {
            client.connect();
        }
        const std::vector<int> sockets = sockets_connected_to(server.port());
        ASSERT_FALSE(sockets.empty());
        for (int fd : sockets) {
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
        }
    }
}

// ---- CONNECT through a proxy ----

TEST_F(HttpClientTest, ConnectViaProxyOpensATunnelWithTheFourFields) {
    TestServer proxy;  // plays the proxy and, behind the tunnel, the server
    proxy.push(raw_reply("HTTP/1.1 200 Connection established\r\n\r\n"));  // no length: none read
    proxy.push(reply(200, "through"));
    HttpClient client("service.example", 8443, 5);

    client.connectViaProxy("127.0.0.1", std::to_string(proxy.port()));
    // The test sets the connected flag itself before sending through the tunnel.
    client.setIsConnected(true);
    EXPECT_EQ(client.send_recv(request(HttpRequest::Method::GET, "/x")).getBody(), "through");

    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].method, "CONNECT");
    // CONNECT names host:port as its target and carries exactly these four headers, in this order.
    EXPECT_EQ(seen[0].target, "service.example:8443");
    EXPECT_THAT(
        seen[0].headers,
        ElementsAre(Pair("Host", "service.example:8443"), Pair("User-Agent", "curl/7.35.0"),
                    Pair("Cache-Control", "no-cache"), Pair("Proxy-Connection", "Keep-Alive")));
    EXPECT_EQ(seen[1].target, "/x");
    // The request sent through the tunnel arrived on the same connection as the CONNECT.
    EXPECT_EQ(seen[1].connection, seen[0].connection);
}

TEST_F(HttpClientTest, ConnectViaProxyFailsOnARefusalOrASilentProxy) {
    TestServer proxy;
    proxy.push(raw_reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    // With proxyConnect at 300 ms, the 3 s delay makes the second attempt expire.
    proxy.push(delayed(reply(200), 3s));  // answers long after the proxy deadline
    HttpClient client("service.example", 8443, 5);
    HttpClient::StepDeadlines deadlines;
    deadlines.proxyConnect = EXPIRING_DEADLINE;
    client.setStepDeadlinesForTesting(deadlines);

    // The first attempt reads the 403 and raises; after this failure and after the timeout, the
    // socket is left closed.
    EXPECT_THROW(client.connectViaProxy("127.0.0.1", std::to_string(proxy.port())),
                 boost::system::system_error);
    EXPECT_FALSE(client.isSocketOpen());
    EXPECT_EQ(error_of([&] {
                  client.connectViaProxy("127.0.0.1", std::to_string(proxy.port()));
              }).value(),
              OPERATION_CANCELLED);
    EXPECT_FALSE(client.isSocketOpen());
}

TEST_F(HttpClientTest, AProxyPortBeyond16BitsIsRefusedInsteadOfNamingAnotherPort) {
    TestServer proxy;
    proxy.push(raw_reply("HTTP/1.1 200 Connection established\r\n\r\n"));
    HttpClient client("service.example", 8443, 5);
    // proxy.port() + 65536 would wrap back to this proxy's own port if cut to 16 bits; 0 and
    // 99999999999, which is beyond 32 bits too, are refused as well.
    for (const std::string& port :
         {std::to_string(proxy.port() + 65536u), std::string("0"), std::string("99999999999")}) {
        EXPECT_THROW(client.connectViaProxy("127.0.0.1", port), boost::system::system_error)
            << port;
        EXPECT_FALSE(client.isSocketOpen());
    }
    EXPECT_TRUE(proxy.requests().empty());  // the wrapped port would have reached this proxy
}

TEST_F(HttpClientTest, AnUnresolvableProxyLeavesTheClientWithoutAConnection) {
    HttpClient client("service.example", 8443, 5);
    // Unlike a refusing or silent proxy, an unresolvable one does not raise.
    EXPECT_NO_THROW(client.connectViaProxy(UNRESOLVABLE_HOST, "3128"));
    EXPECT_FALSE(client.isSocketOpen());
    // Setting the flag does not make isConnected true while no socket is open.
    client.setIsConnected(true);
    EXPECT_FALSE(client.isConnected());
}

}  // namespace
