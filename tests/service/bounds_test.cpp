// Nothing a client does grows the service without bound: tunnels, the request log, sessions
// of applications that went quiet or took too many, all with small limits set by options.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/control.h"
#include "tests/service/hsm_fixture.h"

namespace service_test {
namespace {

// The command codes, items and result words that these tests send or expect. Each test compares
// replies against these exact values.
constexpr std::uint32_t ORVA_GET = 0x02;
constexpr std::uint32_t FIRMWARE_VERSION = 13;
constexpr std::uint32_t KEEPALIVE = 0x109;
constexpr std::uint32_t CONTAINER = 1000000;
constexpr std::uint32_t CREATE_OBJECT = 0x0F;
constexpr std::uint32_t LABEL = 0x03;
constexpr std::uint32_t SESSION_HANDLE_INVALID = 0xB30000;
constexpr std::uint32_t OBJECT_HANDLE_INVALID = 0x820000;
constexpr std::uint32_t MAX_SESSION_COUNT = 0x820003;
constexpr std::uint32_t XTC_ERROR = 0x80001600;
constexpr std::uint32_t GET_ATTRIBUTE_VALUE = 0x13;

// Parses a control reply body as JSON. Malformed text throws, so the calling test fails with an
// exception rather than a failed assertion.
nlohmann::json json_of(const bytes& body) {
    return nlohmann::json::parse(std::string(body.begin(), body.end()));
}

// Sends one control request straight to the engine with no socket. It passes nullptr as the second
// argument and an empty header list and body, so the test reads the engine's own answer.
service::http_reply_t control(service::engine& engine, const std::string& method,
                              const std::string& target) {
    return service::handle_control(engine, nullptr, {method, target, {}, {}});
}

class TunnelLimitTest : public EngineTest {
  protected:
    // Options with room for only two tunnels, so opening a third must evict one. The function is
    // static because it runs before the base constructor.
    static service::engine_options_t two_tunnels() {
        service::engine_options_t options;
        options.tunnel_capacity = 2;
        return options;
    }
    TunnelLimitTest() : EngineTest(two_tunnels()) {}

    // Opens one more tunnel to the same partition with the fixture's key and clock. The fixture's
    // client_ holds the first tunnel, so one call fills the two-slot engine.
    xtc_client fresh_client() {
        xtc_client client(engine_transport(engine_), SERIAL, key_, [this] { return now_; });
        // Uses EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(client.open(app_).authentic);
        return client;
    }
    // Sends a firmware-version get only to use a tunnel and see whether it still answers
    // authentically.
    result_t probe(xtc_client& client) {
        return client.send(command(ORVA_GET, app_, FIRMWARE_VERSION));
    }
};

// Order matters here. Probing client_ after second opens makes second the least recently used, so
// the third open evicts second. Without that probe, client_ would be the one evicted.
TEST_F(TunnelLimitTest, EvictsTheLeastRecentlyUsedTunnel) {
    auto second = fresh_client();
    EXPECT_TRUE(probe(client_).authentic);  // the first tunnel is now the most recently used
    auto third = fresh_client();            // pushes the second out, not the first
    EXPECT_TRUE(probe(client_).authentic);
    EXPECT_TRUE(probe(third).authentic);
    // The evicted client sees XTC_ERROR in its tunnel status, not an HSM result.
    EXPECT_EQ(probe(second).tunnel_status, XTC_ERROR);
    // The eviction was the service's doing, not a client's error.
    EXPECT_EQ(violations().total(), 0u);
    // The engine's stats and the /stats JSON agree on one eviction, and the tunnel count stays at
    // the capacity of 2.
    EXPECT_EQ(engine_.stats().tunnels, 2u);
    EXPECT_EQ(engine_.stats().tunnel_evictions, 1u);
    EXPECT_EQ(json_of(control(engine_, "GET", "/stats").body).at("tunnel_evictions"), 1);
}

TEST(RequestLogBudget, DropsTheOldestRecordsBeyondItsBytes) {
    service::request_record_t big;
    big.command_bytes.assign(1000, 0x42);
    // The budget is given in footprints of the record itself, so the test does not depend on how
    // footprint weighs each field.
    const auto size = service::request_log::footprint(big);
    // The byte budget holds exactly three such records.
    service::request_log log(100, 3 * size);
    for (int i = 0; i < 5; ++i) {
        log.append(big);
    }
    const auto records = log.snapshot();
    ASSERT_EQ(records.size(), 3u);
    // Ids are assigned 1 to 5 in append order. With room for three, the two oldest (1 and 2) are
    // dropped, leaving 3, 4 and 5.
    EXPECT_EQ(records.front().id, 3u);
    EXPECT_EQ(records.back().id, 5u);
    EXPECT_LE(log.bytes_held(), 3 * size);
    log.clear();
    EXPECT_EQ(log.bytes_held(), 0u);
}

TEST(RequestLogFilter, SinceLimitAndPartition) {
    service::request_log log;
    // Records get ids 1 to 5 in order, with partitions 1, 2, 1, 2, 1.
    for (std::uint64_t partition : {1, 2, 1, 2, 1}) {
        service::request_record_t record;
        record.partition = partition;
        log.append(record);
    }
    auto ids = [&](service::record_filter_t filter) {
        std::vector<std::uint64_t> out;
        for (const auto& record : log.snapshot(filter)) {
            out.push_back(record.id);
        }
        return out;
    };
    // The filter fields are since, partition and limit, and since is exclusive. Since 2 keeps 3, 4
    // and 5. Partition 1 keeps 1, 3 and 5. Since 1 with partition 1 leaves 3 and 5, and limit 1
    // keeps the earlier one, 3.
    EXPECT_EQ(ids({2, std::nullopt, std::nullopt}), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(ids({0, 1, std::nullopt}), (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(ids({1, 1, 1}), (std::vector<std::uint64_t>{3}));
    // Clearing with a partition removes only that partition's records, here ids 2 and 4. An empty
    // filter then returns the rest.
    log.clear(2);
    EXPECT_EQ(ids({}), (std::vector<std::uint64_t>{1, 3, 5}));
}

TEST_F(EngineTest, RequestLogIsReadInPagesOverTheControlInterface) {
    for (int i = 0; i < 4; ++i) {
        // Earlier fixture traffic plus these four gets must leave at least five records, so a page
        // starting after the second record can still hold two.
        send(ORVA_GET, FIRMWARE_VERSION);
    }
    auto all = json_of(control(engine_, "GET", "/requests").body);
    ASSERT_GE(all.size(), 5u);
    // Since is exclusive, so the page starts at the next id, and limit=2 stops after two. The
    // checks assume consecutive ids.
    const auto since = all[1].at("id").get<std::uint64_t>();
    auto page = json_of(
        control(engine_, "GET", "/requests?since=" + std::to_string(since) + "&limit=2").body);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].at("id"), since + 1);
    EXPECT_EQ(page[1].at("id"), since + 2);
    // Each of these must get 400: a non-numeric limit, an empty since, an unknown key, a repeated
    // key, and a partition number the engine does not serve.
    for (const char* bad : {"/requests?limit=x", "/requests?since=", "/requests?color=red",
                            "/requests?limit=1&limit=2", "/requests?partition=4242"}) {
        EXPECT_EQ(control(engine_, "GET", bad).status, 400u) << bad;
    }
}

TEST_F(EngineTest, HeaderBytesThatAreNotUtf8AreShownNotRefused) {
    const auto cmd = command(ORVA_GET, app_, FIRMWARE_VERSION);
    // Adds one header whose value ends in two bytes that are not valid UTF-8.
    const auto headers = with_headers(client_.headers_for(cmd), {{"X-Odd", "caf\xE9\xFF"}});
    client_.send(cmd, 4096, headers);
    auto reply = control(engine_, "GET", "/requests");
    ASSERT_EQ(reply.status, 200u);
    const auto text = std::string(reply.body.begin(), reply.body.end());
    // The request is still logged and /requests still answers 200, with each bad byte replaced
    // instead of the reply failing.
    EXPECT_NE(text.find("caf\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);  // U+FFFD twice
}

class SessionLimitTest : public HsmTest {
  protected:
    // Allows two sessions per application, so a third open by the same application is refused.
    static service::engine_options_t limits() {
        service::engine_options_t options;
        options.hsm.app_session_capacity = 2;
        return options;
    }
    SessionLimitTest() : HsmTest(limits()) {}

    // Opens a session with the application's id in the body, zero-padded to 20 bytes. A reply with
    // no result word becomes ~0u, so it can match neither 0 nor an error code.
    std::uint32_t open_result(const app_id_t& app) {
        bytes rest(app.begin(), app.end());
        rest.resize(20, 0);
        return bound(OPEN_SESSION, 0, rest, nullptr, &app).result.value_or(~0u);
    }
    std::uint32_t info(std::uint32_t session) {
        return send(GET_SESSION_INFO, session).result.value_or(~0u);
    }
};

// The cap is per application. Once app_ holds two sessions its third open gets MAX_SESSION_COUNT,
// yet a newly issued application still opens one.
TEST_F(SessionLimitTest, OneApplicationCannotTakeEverySession) {
    EXPECT_EQ(open_result(app_), 0u);
    EXPECT_EQ(open_result(app_), 0u);
    EXPECT_EQ(open_result(app_), MAX_SESSION_COUNT);
    EXPECT_EQ(open_result(issue_app()), 0u);  // another application still gets one
}

TEST_F(SessionLimitTest, SessionsEndWhenTheirApplicationFallsSilent) {
    const auto session = open_session();
    // A keepalive names the application by its id bytes, and a result of 0 means it was accepted.
    const auto keepalive = [&] {
        const bytes app(app_.begin(), app_.end());
        EXPECT_EQ(send(KEEPALIVE, CONTAINER, app).result, 0u);
    };
    // Trace: 599 s pass, then a keepalive. 599 s after it the session still answers. A further 600
    // s with no keepalive ends it, which counts in sessions_expired but not as a violation.
    now_ += 599;
    keepalive();  // in time: the period starts again
    now_ += 599;
    EXPECT_EQ(info(session), 0u);
    now_ += 600;
    EXPECT_EQ(info(session), SESSION_HANDLE_INVALID);
    EXPECT_EQ(engine_.stats().sessions_expired, 1u);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(SessionLimitTest, AnotherApplicationsCommandEndsTheSilentOnesSessions) {
    const auto silent = open_session();
    const auto other = issue_app();
    const auto busy = open_session(&other);
    // Two steps of 300 s, each followed by a command from other. app_ sends nothing for 600 s
    // while other keeps its own session in use.
    now_ += 300;
    EXPECT_EQ(client_.send(command(GET_SESSION_INFO, other, busy)).result, 0u);
    now_ += 300;
    EXPECT_EQ(client_.send(command(GET_SESSION_INFO, other, busy)).result, 0u);
    auto* partition = engine_.hsm().partition(SERIAL);
    // Reads the session table directly, under the partition's mutex, to show the silent session
    // removed and the busy one kept.
    std::lock_guard lock(partition->mutex());
    EXPECT_FALSE(partition->state().sessions.contains(silent));
    EXPECT_TRUE(partition->state().sessions.contains(busy));
}

TEST_F(SessionLimitTest, ResetReturnsOnePartitionToItsFirstState) {
    const auto session = open_session();
    ASSERT_EQ(login(session), 0u);
    // A label template plus a trailing zero word, zero-padded to 28 bytes as the create request's
    // area.
    auto area = concat(make_template({{LABEL, text("kept?")}}), word(0));
    area.resize(28, 0);
    auto made = bound(CREATE_OBJECT, session, area);
    ASSERT_EQ(made.result, 0u);
    // The new object's handle is the first word of the reply.
    const auto object = u32_at(made.body, 0);
    // Opens a second partition with its own session, to show that resetting one partition leaves
    // the others alone.
    xtc_client other(engine_transport(engine_), OTHER_SERIAL, other_key_, [this] { return now_; });
    ASSERT_TRUE(other.open(app_).authentic);
    const auto elsewhere = open_session(nullptr, &other);

    // Resetting SERIAL ends its sessions, restores its first login secret and drops the object
    // created above. OTHER_SERIAL's session still answers afterwards.
    EXPECT_EQ(control(engine_, "POST", "/reset?partition=" + std::to_string(SERIAL)).status, 200u);
    EXPECT_EQ(info(session), SESSION_HANDLE_INVALID);
    const auto fresh = open_session();
    ASSERT_EQ(login(fresh), 0u);  // the first secret again
    EXPECT_EQ(send(GET_ATTRIBUTE_VALUE, fresh, concat(word(object), word(LABEL))).result,
              OBJECT_HANDLE_INVALID);
    EXPECT_EQ(other.send(command(GET_SESSION_INFO, app_, elsewhere)).result, 0u);

    // With no partition given, the reset reaches every partition, so the other session ends too.
    // An unknown partition is refused with 400.
    EXPECT_EQ(control(engine_, "POST", "/reset").status, 200u);
    EXPECT_EQ(other.send(command(GET_SESSION_INFO, app_, elsewhere)).result,
              SESSION_HANDLE_INVALID);
    EXPECT_EQ(control(engine_, "POST", "/reset?partition=4242").status, 400u);
}

}  // namespace
}  // namespace service_test
