/*
 * Drives the REST transport end to end against a local TLS test server and checks what the server
 * recorded. Each test mints one partition certificate into a scratch directory, writes a
 * configuration naming the server, brings the transport up with start() or rest_initialize, and
 * then calls rest_send. The fixture swaps the transport's sleep for record_pause, so retry pauses
 * land in g_pauses instead of being slept, and installs spine hooks that supply keepalive
 * registration and the domain id. Cases that depend on state settled once per process, such as the
 * log threshold or the token worker, run inside expect_in_fresh_process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/codes.h"
#include "config/process_state.h"
#include "config/wire.h"
#include "health/Keepalive.h"
#include "rest/command_deadline.h"
#include "rest/rest_driver.h"
#include "rest/spine_hooks.h"
#include "tests/config/config_test_support.h"
#include "tests/support/test_server.h"
#include "tools/pki/pki.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::reply;

namespace {

// The one partition minted in SetUp and handed to rest_initialize; commands built with partition 0
// go to the default target instead.
constexpr std::uint64_t PARTITION = 1234;

// Guarded because the sleep seam can run on a thread other than the test's own, as in the test
// that sends from a spawned thread.
std::mutex g_pauses_mutex;
std::vector<long> g_pauses;
// Installed as the transport's sleep seam: it records each requested pause in milliseconds and
// returns at once, so pause schedules compare exactly and retries cost no wall time.
void record_pause(std::chrono::milliseconds pause) {
    std::lock_guard lock(g_pauses_mutex);
    g_pauses.push_back(static_cast<long>(pause.count()));
}

// Keeps every name in order, duplicates included, so tests can assert the exact wire order of the
// headers.
std::vector<std::string> names_of(const HttpFields& fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) {
        names.push_back(field.first);
    }
    return names;
}

// Returns the first match; "<absent>" lets a missing header fail an equality check with a readable
// value instead of passing as an empty string.
std::string field(const HttpFields& fields, const std::string& name) {
    for (const auto& [n, v] : fields) {
        if (n == name) {
            return v;
        }
    }
    return "<absent>";
}

// The domain the minted partitions belong to, as the spine reads it from their CA file.
std::string minted_domain() {
    // Matches the domain passed to mint_deployment in SetUp, so the Domain-ID header can be
    // checked against a known string.
    return "test-domain";
}

// The spine as the transport sees it once the plug-in runs.
constexpr spine_hooks_t SPINE{.register_for_keepalive = Keepalive::insert,
                              .domain_id = minted_domain};

// A service on a local TLS server, a configuration naming it and one minted partition.
class RestDriverTest : public ::testing::Test {
  protected:
    // Order matters: the CA bundle and the minted files exist before the environment variable
    // points the configuration loader at the scratch directory, and the seams are in place before
    // any test calls start().
    void SetUp() override {
#ifndef XIMORA_DEV_ROOT_DIR
        GTEST_SKIP() << "built with a deployment root: no key to issue test partitions";
#else
        test_server::use_process_ca_bundle();
        // Held in an optional so TearDown can remove the directory explicitly, after the
        // environment variable no longer names it.
        scratch_.emplace();
        dir_ = scratch_->path();
        ximora::pki::deployment_options_t options;
        options.partitions = {PARTITION};
        options.domain = "test-domain";
        ximora::pki::mint_deployment(ximora::pki::load_root(XIMORA_DEV_ROOT_DIR), dir_, options);
        ::setenv("MarlevonConfigurationPath", dir_.c_str(), 1);
        set_rest_sleep_for_testing(record_pause);
        set_spine_hooks(SPINE);
        // Cleared so that Keepalive::partitions() reflects only the sends of the current test.
        Keepalive::clear_for_testing();
#endif
    }
    void TearDown() override {
        // Restoring the null seam and empty hooks keeps one test's recording sleep and spine hooks
        // out of the next.
        set_rest_sleep_for_testing(nullptr);
        set_spine_hooks({});
        ::unsetenv("MarlevonConfigurationPath");
        scratch_.reset();
    }

    // Writes the configuration for `server` and brings the transport up.
    void start(const test_server::TestServer& server, int eof_retries = 3,
               const std::string& extra_rest = "") {
        // The configuration must be on disk before rest_initialize reads it.
        configure(std::to_string(server.port()), eof_retries, extra_rest);
        ASSERT_TRUE(rest_initialize({PARTITION}));
        // Initialisation can itself pause, for example between connect attempts; clearing here
        // leaves only the pauses from the test's own sends.
        std::lock_guard lock(g_pauses_mutex);
        g_pauses.clear();
    }

    // Writes the configuration for a service at 127.0.0.1 and ServerPort `port`.
    void configure(const std::string& port, int eof_retries = 3,
                   const std::string& extra_rest = "") {
        // Rewritten on every call. ClientTimeoutSec = 1 is what lets a reply delayed by 1500 ms
        // time out, and ClientEofRetryCount is the attempt budget the status cases vary.
        std::ofstream conf(dir_ / "Marlevon.conf");
        // The XTC section points at the CA and at the partition certificate minted in SetUp, named
        // partition-<PARTITION>.pem.
        conf << "REST = {\n  ServerName = 127.0.0.1;\n  ServerPort = " << port
             << ";\n  ClientPoolSize = 2;\n  ClientEofRetryCount = " << eof_retries
             << ";\n  ClientTimeoutSec = 1;\n  ClientConnectRetryCount = 1;\n"
             << "  ClientConnectIntervalMs = 10;\n"
             << extra_rest << "}\n"
             << "XTC = {\n  PartitionCAPath = " << (dir_ / "ca.pem").string()
             << ";\n  PartitionCertPath00 = "
             << (dir_ / ("partition-" + std::to_string(PARTITION) + ".pem")).string()
             << ";\n  TimeoutSec = 120;\n}\n";
    }

    // The 176-byte request has its first 16 bytes overwritten by the transport prefix; the first
    // test shows byte 16 still holds 0x5A. response_size bounds the accepted reply: 96 refuses a
    // 97-byte body.
    static cmd_t command(std::uint64_t partition, std::size_t response_size = 96) {
        cmd_t cmd;
        cmd.code = ORVA_CREATE_OBJECT;
        cmd.partition = partition;
        cmd.request.assign(176, 0x5A);
        cmd.response.assign(response_size, 0);
        return cmd;
    }

    // Returns a copy taken under the lock, so the caller compares a stable snapshot.
    static std::vector<long> pauses() {
        std::lock_guard lock(g_pauses_mutex);
        return g_pauses;
    }

    std::optional<config_test::TempDir> scratch_;  // removed at exit in a fresh process too
    fs::path dir_;
};

// The default reply answers every request once the pushed replies run out, which is why later
// sends in several tests read "ok".
test_server::options_t tls_server() {
    test_server::options_t options;
    options.tls = test_server::process_tls();
    options.default_reply = reply(200, "ok");
    return options;
}

// Partition 0 targets /vHSM and carries no version, session or multipart headers. The Req-ID has
// no attempt suffix because this is the first attempt.
TEST_F(RestDriverTest, DefaultPartitionRequestCarriesExactlyTheseHeadersInThisOrder) {
    test_server::TestServer server(tls_server());
    start(server);
    cmd_t cmd = command(0);
    ASSERT_EQ(rest_send(cmd), RC_OK);
    EXPECT_EQ(std::string(cmd.response.begin(), cmd.response.end()), "ok");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/vHSM");
    EXPECT_EQ(names_of(r.headers),
              (std::vector<std::string>{"Content-Type", "User-Agent", "Client-Ver", "COMMAND",
                                        "Domain-ID", "Req-ID", "Content-Length"}));
    EXPECT_EQ(field(r.headers, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(field(r.headers, "User-Agent"), "curl/7.35.0");
    EXPECT_EQ(field(r.headers, "Client-Ver"), "10.0.0");
    EXPECT_EQ(field(r.headers, "COMMAND"), "ORVA_CREATE_OBJECT");
    EXPECT_EQ(field(r.headers, "Domain-ID"), "test-domain");
    EXPECT_TRUE(std::regex_match(field(r.headers, "Req-ID"), std::regex("[0-9a-f]{6,8}-[0-9]{6}")));
    // Content-Length covers the whole 176-byte body, transport prefix included.
    EXPECT_EQ(field(r.headers, "Content-Length"), "176");
    ASSERT_EQ(r.body.size(), 176u);
    // The first 32-bit word of the body is the response buffer size (96), written by the
    // transport; from byte 16 on the caller's payload arrives unchanged.
    EXPECT_EQ(wire::get_u32({reinterpret_cast<const std::uint8_t*>(r.body.data()), 16}, 0), 96u);
    EXPECT_EQ(static_cast<std::uint8_t>(r.body[16]), 0x5A);
}

// The first reply raises the partition's versions from (0, 0) to (15, 7). The second request must
// carry them: the hash gains ":7" and Partition-Version becomes "15". The "x" before the colon in
// the reply is not carried forward.
TEST_F(RestDriverTest, PartitionRequestsCarryVersionsThatRepliesRaise) {
    test_server::TestServer server(tls_server());
    start(server, 3, "  XMAppSpecificData = app data;\n");
    // Pushed replies are served in order before the default one.
    server.push(reply(200, "", {{"Partition-Version", "15"}, {"App-Sessions-Version", "x:7"}}));
    cmd_t first = command(PARTITION);
    first.multipart_request = true;
    first.mutates_object = true;
    ASSERT_EQ(rest_send(first), RC_OK);
    EXPECT_TRUE(first.response.empty());  // a 200 without body empties the response
    // The rise of the sessions version from 0 to 7 registered the partition through
    // SPINE.register_for_keepalive.
    EXPECT_EQ(Keepalive::partitions(), (std::set<std::uint64_t>{PARTITION}));

    cmd_t second = command(PARTITION);
    ASSERT_EQ(rest_send(second), RC_OK);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/vHSM/1234");
    EXPECT_EQ(names_of(requests[0].headers),
              (std::vector<std::string>{"Content-Type", "User-Agent", "Client-Ver",
                                        "XM-App-Specific-Data", "App-Sessions-Version", "COMMAND",
                                        "Domain-ID", "Multipart-Request", "Mutates-Object",
                                        "Session-ID", "Req-ID", "Content-Length"}));
    // 43 characters from the URL-safe base64 alphabet, the length a hashed identifier has.
    const std::string sessions = field(requests[0].headers, "App-Sessions-Version");
    EXPECT_TRUE(std::regex_match(sessions, std::regex("[A-Za-z0-9_-]{43}"))) << sessions;
    // While the versions are fresh the first request carries only the bare hash and no
    // Partition-Version.
    EXPECT_EQ(field(requests[1].headers, "App-Sessions-Version"), sessions + ":7");
    EXPECT_EQ(field(requests[1].headers, "Partition-Version"), "15");
    EXPECT_EQ(field(requests[0].headers, "XM-App-Specific-Data"), "app data");
}

// script is pushed ahead of the 503 default; eof_retries becomes ClientEofRetryCount, which bounds
// the attempts; attempts is the number of requests the server saw; pauses is the exact schedule
// recorded.
struct StatusCase {
    const char* name;
    std::vector<test_server::reply_t> script;
    int eof_retries;
    bool multipart;
    std::uint32_t expected;
    std::size_t attempts;
    std::vector<long> pauses;
};

class RestDriverStatus : public RestDriverTest, public ::testing::WithParamInterface<StatusCase> {};

// With 503 as the default, every attempt after the script is used up is a busy reply.
TEST_P(RestDriverStatus, MapsRepliesAndRetriesAsTheServiceAsks) {
    const StatusCase& c = GetParam();
    auto options = tls_server();
    options.default_reply = reply(503);
    test_server::TestServer server(options);
    start(server, c.eof_retries);
    for (const auto& r : c.script) {
        server.push(r);
    }
    cmd_t cmd = command(PARTITION);
    cmd.multipart_request = c.multipart;
    EXPECT_EQ(rest_send(cmd), c.expected);
    EXPECT_EQ(server.requests().size(), c.attempts);
    EXPECT_EQ(pauses(), c.pauses);
}

// A 503 on every attempt gives one 200 ms pause after each attempt, the last included: budget 3
// gives 3 requests and {200, 200, 200}. A budget of 0 or below sends nothing. A Retry-After of 3
// gives 3000 ms even on a 200, 10 is capped at 5000, and garbage falls back to 200. A multipart
// command that gets a busy reply returns RC_RETRY after one attempt and one pause.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestDriverStatus,
    ::testing::Values(
        StatusCase{"unauthorized", {reply(401)}, 3, false, RC_PIN_INVALID, 1, {}},
        StatusCase{"not_found", {reply(404)}, 3, false, RC_ARGUMENTS_BAD, 1, {}},
        StatusCase{"too_many", {reply(429)}, 3, false, RC_BUSY, 1, {}},
        StatusCase{"server_error", {reply(500)}, 3, false, RC_GENERAL_ERROR, 1, {}},
        StatusCase{"busy_throughout", {}, 3, false, RC_BUSY, 3, {200, 200, 200}},
        StatusCase{"no_budget", {}, 0, false, RC_BUSY, 0, {}},
        StatusCase{"busy_storm", {}, 15, false, RC_BUSY, 15, std::vector<long>(15, 200)},
        StatusCase{"busy_then_ok", {reply(503), reply(200)}, 3, false, RC_OK, 2, {200}},
        StatusCase{"retry_after_3",
                   {reply(200, "", {{"Retry-After", "3"}}), reply(200)},
                   3,
                   false,
                   RC_OK,
                   2,
                   {3000}},
        StatusCase{"retry_after_capped",
                   {reply(503, "", {{"Retry-After", " 10 "}}), reply(200)},
                   3,
                   false,
                   RC_OK,
                   2,
                   {5000}},
        StatusCase{"retry_after_garbage",
                   {reply(503, "", {{"Retry-After", "x"}}), reply(200)},
                   3,
                   false,
                   RC_OK,
                   2,
                   {200}},
        StatusCase{"multipart_busy", {}, 3, true, RC_RETRY, 1, {200}},
        StatusCase{"most_negative_budget",
                   {},
                   std::numeric_limits<std::int32_t>::min(),
                   false,
                   RC_BUSY,
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike record_pause it really sleeps, so a pause consumes the command deadline.
void sleep_and_record(std::chrono::milliseconds pause) {
    record_pause(pause);
    std::this_thread::sleep_for(pause);
}

// The host would be told to rerun the sequence at once, against both the bound and the pause the
// service asked for.
TEST_F(RestDriverTest, AMultipartStepWhosePauseTheBoundCutShortTimesOut) {
    test_server::TestServer server(tls_server());
    start(server);
    server.push(reply(503, "", {{"Retry-After", "3"}}));
    // Installed after start(), so only pauses from this send are real.
    set_rest_sleep_for_testing(sleep_and_record);
    set_command_deadline_ms(1500);  // room for a first connect under the sanitizers
    std::uint32_t rc = RC_OK;
    {
        // Inside the scope the 1500 ms bound applies: the 3000 ms the service asked for is cut to
        // at most 1500, and the step then times out instead of returning RC_RETRY.
        command_deadline_scope bound;
        cmd_t cmd = command(PARTITION);
        cmd.multipart_request = true;
        rc = rest_send(cmd);
    }
    // Set back to 0 so later tests run without a bound.
    set_command_deadline_ms(0);
    EXPECT_EQ(rc, XM_OPERATION_TIMED_OUT);
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(pauses().size(), 1u);
    EXPECT_LE(pauses().front(), 1500);
}

TEST_F(RestDriverTest, ReplyLongerThanTheResponseBufferIsRefusedAndLeavesItAlone) {
    test_server::TestServer server(tls_server());
    start(server);
    // 97 bytes is one byte more than the 96-byte buffer.
    server.push(reply(200, std::string(97, 'x')));
    cmd_t cmd = command(PARTITION, 96);
    EXPECT_EQ(rest_send(cmd), ORVA_RET_BUFFER_TOO_SMALL);
    // The buffer is left at its zeros, not partly filled.
    EXPECT_EQ(cmd.response, std::vector<std::uint8_t>(96, 0));
}

// The reply of an attempt that asked for another stays whole while the next attempt runs: when
// that one fails at the last attempt, the earlier reply is what the command gets.
TEST_F(RestDriverTest, AnEarlierReplyIsKeptWhenTheLastAttemptFails) {
    test_server::TestServer server(tls_server());
    // A budget of 2 gives exactly two attempts: the first asks for a retry after 1 s, and the
    // second gets bytes that are not HTTP.
    start(server, 2);
    server.push(reply(200, "first", {{"Retry-After", "1"}}));
    server.push(test_server::raw_reply("not a reply\r\n\r\n"));
    cmd_t cmd = command(PARTITION);
    ASSERT_EQ(rest_send(cmd), RC_OK);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(std::string(cmd.response.begin(), cmd.response.end()), "first");
}

TEST_F(RestDriverTest, DeadlineOnTheFirstAttemptIsATimeoutWithoutAnotherAttempt) {
    test_server::TestServer server(tls_server());
    start(server, 3);
    // The 1500 ms delay exceeds ClientTimeoutSec = 1, so the first attempt times out, and the
    // remaining budget of 3 is not used.
    server.push(test_server::delayed(reply(200), 1500ms));
    cmd_t cmd = command(PARTITION);
    EXPECT_EQ(rest_send(cmd), XM_OPERATION_TIMED_OUT);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RestDriverTest, ClosedKeepAliveConnectionIsRetriedOnAFreshClient) {
    test_server::TestServer server(tls_server());
    start(server, 3);
    // closing() makes the server drop the connection after replying, so the pooled client is dead
    // when the second send tries it.
    server.push(test_server::closing(reply(200, "first")));
    cmd_t first = command(PARTITION);
    ASSERT_EQ(rest_send(first), RC_OK);
    cmd_t second = command(PARTITION);
    ASSERT_EQ(rest_send(second), RC_OK);
    EXPECT_EQ(std::string(second.response.begin(), second.response.end()), "ok");
    EXPECT_GE(server.connections(), 2u);
    // A single 200 ms pause comes from the retry of the second send on a new connection; that
    // retry's Req-ID carries the suffix -01.
    EXPECT_EQ(pauses(), (std::vector<long>{200}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string id = field(requests[1].headers, "Req-ID");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{6,8}-[0-9]{6}-01"))) << id;
}

TEST_F(RestDriverTest, AnInterimReplyDoesNotShiftLaterRepliesOnThePooledConnection) {
    test_server::TestServer server(tls_server());
    start(server);
    // If the client took the 100 Continue as the reply, the 200 would be read as the second
    // command's reply, and the second send would get "first" instead of "ok".
    server.push(
        test_server::raw_reply("HTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"));
    cmd_t first = command(PARTITION);
    ASSERT_EQ(rest_send(first), RC_OK);
    EXPECT_EQ(std::string(first.response.begin(), first.response.end()), "first");
    cmd_t second = command(PARTITION);
    ASSERT_EQ(rest_send(second), RC_OK);
    EXPECT_EQ(std::string(second.response.begin(), second.response.end()), "ok");
    EXPECT_EQ(server.requests().size(), 2u);
    // One connection shows the pooled connection was reused after the interim reply.
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(RestDriverTest, StartUpFailsWhenTheServiceCannotBeReached) {
    std::uint16_t port = 0;
    {
        // The server exists only in this block, so its port has just been freed when the
        // configuration names it.
        test_server::TestServer gone(tls_server());
        port = gone.port();
    }
    std::ofstream(dir_ / "Marlevon.conf")
        << "REST = {\n ServerName = 127.0.0.1;\n ServerPort = " << port
        << ";\n ClientConnectRetryCount = 1;\n ClientConnectIntervalMs = 1;\n}\n";
    EXPECT_FALSE(rest_initialize({PARTITION}));
}

// A TLS service on `port` (0: any free port); null when that port is taken on this machine.
std::unique_ptr<test_server::TestServer> tls_server_on(std::uint16_t port) {
    // The constructor throws when the port cannot be bound; that case is turned into null.
    auto options = tls_server();
    options.port = port;
    try {
        return std::make_unique<test_server::TestServer>(options);
    } catch (const std::exception&) {
        return nullptr;
    }
}

struct ServerPortCase {
    const char* name;
    std::uint16_t listen;  // where a service listens; 0: any free port
    std::string written;   // ServerPort; empty: the service's port plus 65536
    // true: start-up succeeds and the listening service sees exactly one connection.
    bool accepted;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ServerPortCase& c, std::ostream* os) {
    *os << c.name;
}

class RestDriverServerPort : public RestDriverTest,
                             public ::testing::WithParamInterface<ServerPortCase> {};

// A service listens where a narrowed port would lead: only the port written may be reached,
// and a number that is no port stops start-up with an error line quoting it. The log
// threshold is settled once per process, so each case runs in a fresh one.
TEST_P(RestDriverServerPort, ConnectsToThePortWrittenOrRefusesToStart) {
    const ServerPortCase c = GetParam();
    // Probes the port in the parent; the temporary server is destroyed at once, freeing the port
    // for the child.
    if (!tls_server_on(c.listen)) {
        GTEST_SKIP() << "port " << c.listen << " is taken on this machine";
    }
    // The child reports an empty string on success and otherwise a message describing the failure.
    test_server::expect_in_fresh_process([this, c]() -> std::string {
        ::setenv("AppLogLevel", "error", 1);
        auto server = tls_server_on(c.listen);
        if (!server) {
            return "port " + std::to_string(c.listen) + " was taken meanwhile";
        }
        // An empty written value becomes the service's port plus 65536, a number that narrows back
        // onto the service: for a service on 40000 it writes 105536, and 105536 - 65536 = 40000.
        const std::string written =
            c.written.empty() ? std::to_string(server->port() + 65536u) : c.written;
        configure(written);
        std::ostringstream log;
        SimpleLogger::setTestSeams(nullptr, &log);
        const bool started = rest_initialize({PARTITION});
        SimpleLogger::setTestSeams(nullptr, nullptr);
        // Counted even when start-up fails, to show the written port never reached the service.
        const std::size_t connections = server->connections();
        if (c.accepted) {
            return started && connections == 1 ? ""
                                               : "not started on " + written + ":\n" + log.str();
        }
        const std::string refusal =
            "Exception: Failed to initialize Zarv REST client: Invalid ServerPort: " + written +
            " (must be 1 to 65535)";
        if (started || connections != 0) {
            return "ServerPort " + written + " reached the service on port " +
                   std::to_string(server->port());
        }
        return log.str().find(refusal) != std::string::npos ? "" : "no refusal in:\n" + log.str();
    });
}

// SeventyThousand listens on 4464, where 70000 - 65536 would lead; TwentyDigits exceeds any 64-bit
// integer; only Highest, at 65535, is a valid port and must connect.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestDriverServerPort,
    ::testing::Values(ServerPortCase{"Highest", 65535, "65535", true},
                      ServerPortCase{"OnePastTheHighest", 0, "65536", false},
                      ServerPortCase{"WrapsOntoTheService", 0, "", false},
                      ServerPortCase{"SeventyThousand", 70000 - 65536, "70000", false},
                      ServerPortCase{"TwentyDigits", 65535, "99999999999999999999", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The token worker runs until the library is unloaded, so this case runs in a fresh process
// and leaves no token behind for the others.
TEST_F(RestDriverTest, BearerTokenFromTheTokenServiceIsSent) {
    // The server answers /config, then /token, then the command from its default reply;
    // rest_initialize fetches the token before the send.
    test_server::expect_in_fresh_process([this]() -> std::string {
        test_server::TestServer server(tls_server());
        const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
        // A JWT-shaped token without "exp": renewed every 30 s, long after this test.
        const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ0In0.sig";
        // The configuration document names a token endpoint on the same server.
        server.push(reply(200, R"({"token_endpoint": ")" + base + R"(/token"})"));
        server.push(reply(200, R"({"access_token": ")" + token + R"("})"));
        configure(std::to_string(server.port()), 3,
                  "  AuthTokenRetrievalEnabled = true;\n  AuthTokenConfigURI = " + base +
                      "/config;\n  AuthTokenClientId = id;\n  AuthTokenClientSecret = secret;\n");
        if (!rest_initialize({PARTITION})) {
            return "start-up failed";
        }
        cmd_t cmd = command(PARTITION);
        if (const auto rc = rest_send(cmd); rc != RC_OK) {
            return "send failed with " + std::to_string(rc);
        }
        const auto requests = server.requests();
        if (requests.size() != 3 || requests[0].target != "/config" ||
            requests[1].target != "/token") {
            return "expected /config, /token and the command; got " +
                   std::to_string(requests.size()) + " requests";
        }
        // The token must arrive on the command request as a Bearer credential.
        const std::string bearer = field(requests[2].headers, "Authorization");
        return bearer == "Bearer " + token ? "" : "Authorization was \"" + bearer + "\"";
    });
}

// The log threshold is settled once per process, so the line is checked in a fresh one.
TEST_F(RestDriverTest, NoTokenWithinTheWaitsFailsStartUpNamingTheTokenEndpoint) {
    test_server::expect_in_fresh_process([this]() -> std::string {
        auto options = tls_server();
        // Only /config gets a pushed reply; every later request gets the 500.
        options.default_reply = reply(500);  // the token endpoint never gives one
        test_server::TestServer server(options);
        const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
        server.push(reply(200, R"({"token_endpoint": ")" + base + R"(/token"})"));
        configure(std::to_string(server.port()), 3,
                  "  AuthTokenRetrievalEnabled = true;\n  AuthTokenConfigURI = " + base +
                      "/config;\n  AuthTokenClientId = id;\n  AuthTokenClientSecret = secret;\n");
        ::setenv("AppLogLevel", "error", 1);
        // Both token waits shortened to 50 ms so start-up gives up quickly.
        set_rest_token_waits_for_testing(std::chrono::milliseconds(50),
                                         std::chrono::milliseconds(50));
        std::ostringstream log;
        SimpleLogger::setTestSeams(nullptr, &log);
        const bool started = rest_initialize({PARTITION});
        SimpleLogger::setTestSeams(nullptr, nullptr);
        if (started) {
            return "start-up succeeded without a token";
        }
        const std::string expected =
            "Failed to retrieve authentication token from " + base + "/token";
        if (log.str().find(expected) == std::string::npos) {
            return "no line \"" + expected + "\" in:\n" + log.str();
        }
        return "";
    });
}

// A plugin_state hook that reports the plug-in as still starting.
std::int32_t initialising() {
    return PLUGIN_INITIALISING;
}

// Budget 15 would give 15 attempts, as in busy_storm, but while the plug-in is initialising a busy
// service gets only one.
TEST_F(RestDriverTest, DuringStartUpABusyServiceGetsASingleAttempt) {
    auto options = tls_server();
    options.default_reply = reply(503);
    test_server::TestServer server(options);
    start(server, 15);
    spine_hooks_t starting = SPINE;
    starting.plugin_state = initialising;
    set_spine_hooks(starting);
    cmd_t cmd = command(PARTITION);
    const std::uint32_t rc = rest_send(cmd);
    // The usual hooks are restored before the result is checked.
    set_spine_hooks(SPINE);
    EXPECT_EQ(rc, RC_BUSY);
    EXPECT_EQ(server.requests().size(), 1u);
}

// Each rest_initialize draws a new salt, so the same application id hashes to a new 43-character
// value.
TEST_F(RestDriverTest, HashedIdentifiersChangeWithEachInitialisation) {
    test_server::TestServer server(tls_server());
    start(server);
    cmd_t first = command(PARTITION);
    ASSERT_EQ(rest_send(first), RC_OK);
    start(server);
    cmd_t second = command(PARTITION);
    ASSERT_EQ(rest_send(second), RC_OK);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string before = field(requests[0].headers, "App-Sessions-Version");
    const std::string after = field(requests[1].headers, "App-Sessions-Version");
    EXPECT_EQ(before.size(), 43u);
    EXPECT_EQ(after.size(), 43u);
    EXPECT_NE(before, after);
}

// A generator that fails after writing half of what it was asked for.
int failing_random(unsigned char* out, int length) {
    // Fills only the first half and returns 0, which the transport must take as a failed draw.
    std::fill(out, out + length / 2, 0xA5);
    return 0;
}

// After a failed draw rest_initialize reports failure, yet the transport keeps serving with the
// salt it had, so both requests hash alike.
TEST_F(RestDriverTest, AFailedDrawLeavesTheSaltAsItWas) {
    test_server::TestServer server(tls_server());
    start(server);
    cmd_t first = command(PARTITION);
    ASSERT_EQ(rest_send(first), RC_OK);
    set_rest_random_for_testing(failing_random);
    const bool initialised = rest_initialize({PARTITION});
    set_rest_random_for_testing(nullptr);
    EXPECT_FALSE(initialised);
    cmd_t second = command(PARTITION);
    ASSERT_EQ(rest_send(second), RC_OK);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(field(requests[1].headers, "App-Sessions-Version"),
              field(requests[0].headers, "App-Sessions-Version"));
}

TEST_F(RestDriverTest, AThreadsFirstRequestIsNumberOneAndItsRetriesCountAttempts) {
    auto options = tls_server();
    test_server::TestServer server(options);
    start(server, 3);
    server.push(reply(503));
    // A new thread starts its request counter at 1; its first attempt gets the 503 and its retry
    // gets the default 200.
    std::thread([] {
        cmd_t cmd = command(PARTITION);
        EXPECT_EQ(rest_send(cmd), RC_OK);
    }).join();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = field(requests[0].headers, "Req-ID");
    const std::string retry = field(requests[1].headers, "Req-ID");
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{6,8}-000001"))) << first;
    // A retry keeps the request's id and appends the attempt number.
    EXPECT_EQ(retry, first + "-01");
}

// The child of a fork numbers its requests afresh under its own thread id: with the forking
// thread's carried over, its ids would go on from the parent's under the parent's thread.
TEST_F(RestDriverTest, AForkedChildsFirstRequestNamesTheChildsThread) {
#ifdef XIMORA_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtimes' allocators are not safe across a fork beside threads";
#endif
    constexpr unsigned CHILD_ALARM_SEC = 20;  // a child that hangs is ended, and the test fails
    auto options = tls_server();
    test_server::TestServer server(options);
    start(server);
    cmd_t parents = command(PARTITION);
    ASSERT_EQ(rest_send(parents), RC_OK);  // the forking thread has numbered a request
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(CHILD_ALARM_SEC);
        forget_process_state_after_fork();  // as the plug-in's fork handler does
        cmd_t childs = command(PARTITION);
        // _Exit ends the child without running exit handlers or static destructors, so the
        // parent's test state and server are not torn down a second time. The child exits with 0
        // only when initialisation and the send both succeed.
        std::_Exit(rest_initialize({PARTITION}) && rest_send(childs) == RC_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    char expected[32];
    // The child's only thread has the child's process id as its thread id on Linux, so the id is
    // the pid in hex, padded to six digits, followed by counter 1.
    std::snprintf(expected, sizeof expected, "%06x-000001", static_cast<unsigned>(pid));
    EXPECT_EQ(field(requests[1].headers, "Req-ID"), expected);
}

}  // namespace
