// Injected faults and the request log, driven through the engine.

#include <gtest/gtest.h>

#include "tests/service/engine_fixture.h"

namespace service_test {
namespace {

constexpr std::uint32_t ORVA_GET = 0x02;
constexpr std::uint32_t ORVA_GEN_APPID = 0x108;
constexpr std::uint32_t ORVA_XTC_OPEN_REQ_V1 = 0x106;
using delivery_t = service::http_reply_t::delivery_t;

// Hands the request straight to engine.handle, so a test sees the whole http_reply_t, including
// delivery and delay, and not just what the client reads from it.
service::http_reply_t raw_call(service::engine& engine, const xtc_client& client,
                               const bytes& request, const bytes& cmd) {
    return engine.handle({"POST", client.target(), client.headers_for(cmd), request});
}

TEST_F(EngineTest, StoppedRequestsLeaveTheSequenceUnused) {
    service::fault_t busy;
    busy.http_status = 503;
    busy.retry_after = "2";
    // The count of 2 means the busy fault is served to exactly the next two requests, after which
    // pending_faults falls to zero.
    engine_.inject(busy, 2);
    const auto sequence = client_.next_sequence();
    const auto cmd = command(ORVA_GEN_APPID, app_, 0);
    // The body is built once, so every attempt below sends identical bytes under the same
    // sequence.
    const auto request = client_.wrap(cmd, sequence, 4096);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto reply = raw_call(engine_, client_, request, cmd);
        EXPECT_EQ(reply.status, 503u);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(service::find_header(reply.headers, "Retry-After"), "2");
    }
    // The same body once the service is no longer busy: accepted, no replay counted.
    auto result = client_.read_reply(post(request, cmd), sequence);
    EXPECT_TRUE(result.authentic);
    EXPECT_EQ(result.result, 0u);
    EXPECT_FALSE(engine_.requests().back().replayed);  // it ran now, for the first time
    EXPECT_EQ(violations().total(), 0u);
    EXPECT_EQ(engine_.pending_faults(), 0u);
}

TEST_F(EngineTest, ClosedConnectionStopsTheRequest) {
    service::fault_t fault;
    fault.close_connection = true;
    engine_.inject(fault);
    const auto sequence = client_.next_sequence();
    const auto cmd = command(ORVA_GEN_APPID, app_, 0);
    const auto request = client_.wrap(cmd, sequence, 4096);
    // The connection closes without a reply, and the log records status 0 for this request.
    EXPECT_EQ(raw_call(engine_, client_, request, cmd).delivery, delivery_t::close_without_reply);
    EXPECT_EQ(engine_.requests().back().status, 0u);
    // Resending the identical body works and counts nothing, so the closed attempt never took the
    // sequence.
    EXPECT_TRUE(client_.read_reply(post(request, cmd), sequence).authentic);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(EngineTest, RetryAfterOnA200IsPossible) {
    service::fault_t fault;
    fault.http_status = 200;
    fault.retry_after = "0";
    engine_.inject(fault);
    auto reply = send(ORVA_GET, 13);
    EXPECT_EQ(reply.status, 200u);
    // The fault replaces the reply with an empty 200 that only carries Retry-After.
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_EQ(header_of(reply.headers, "Retry-After"), "0");
}

// set sets up the fault for a case; check judges both the raw engine reply and what the client
// made of it.
struct spoiler_t {
    const char* name;
    std::function<void(service::fault_t&)> set;
    std::function<void(const service::http_reply_t&, const result_t&)> check;
};

class Spoiler : public EngineTest, public ::testing::WithParamInterface<spoiler_t> {};

TEST_P(Spoiler, AffectsOneReplyOnly) {
    service::fault_t fault;
    GetParam().set(fault);
    engine_.inject(fault);
    const auto sequence = client_.next_sequence();
    const auto cmd = command(ORVA_GET, app_, 13);
    // A reply limit of 88 bytes; the Oversize case checks that the spoiled body goes past it.
    const auto request = client_.wrap(cmd, sequence, 88);
    auto raw = raw_call(engine_, client_, request, cmd);
    auto read = client_.read_reply({raw.status, raw.headers, raw.body}, sequence);
    GetParam().check(raw, read);
    // The command ran: its sequence number is spent.
    EXPECT_EQ(engine_.requests().back().result.has_value(), true);
    // The next sequence is answered normally and nothing is counted, so the fault spoiled only one
    // reply.
    auto next = client_.read_reply(post(client_.wrap(cmd, sequence + 1, 88), cmd), sequence + 1);
    EXPECT_TRUE(next.authentic);
    EXPECT_EQ(violations().total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Spoiler,
    ::testing::Values(
        spoiler_t{"Delay", [](auto& f) { f.delay = std::chrono::milliseconds(250); },
                  [](const auto& raw, const auto& read) {
                      EXPECT_EQ(raw.delay, std::chrono::milliseconds(250));
                      EXPECT_TRUE(read.authentic);
                  }},
        spoiler_t{
            "Truncate", [](auto& f) { f.truncate_body = true; },
            [](const auto& raw, const auto&) { EXPECT_EQ(raw.delivery, delivery_t::truncated); }},
        spoiler_t{"Reset", [](auto& f) { f.reset_connection = true; },
                  [](const auto& raw, const auto&) { EXPECT_EQ(raw.delivery, delivery_t::reset); }},
        spoiler_t{"CloseAfterReply", [](auto& f) { f.close_after_reply = true; },
                  [](const auto& raw, const auto& read) {
                      EXPECT_EQ(raw.delivery, delivery_t::close_after);
                      EXPECT_TRUE(read.authentic);  // the reply itself is whole
                  }},
        spoiler_t{"Garbage", [](auto& f) { f.garbage_body = true; },
                  [](const auto& raw, const auto& read) {
                      EXPECT_FALSE(raw.body.empty());
                      // A garbage body is not empty, but the client finds no HSM result in it.
                      EXPECT_FALSE(read.result.has_value());
                  }},
        spoiler_t{"Unsealed", [](auto& f) { f.unsealed_body = true; },
                  [](const auto&, const auto& read) {
                      // Authentic, but the item's bytes sit behind the sealed part.
                      EXPECT_TRUE(read.authentic);
                      EXPECT_EQ(read.result, 0u);
                      EXPECT_TRUE(read.body.empty());
                  }},
        spoiler_t{"Oversize", [](auto& f) { f.oversize_body = true; },
                  [](const auto& raw, const auto&) { EXPECT_GT(raw.body.size(), 88u); }},
        spoiler_t{"TamperTag", [](auto& f) { f.tamper_tag = true; },
                  [](const auto&, const auto& read) {
                      // With the tag broken, the tunnel status still reads as 0, yet the client
                      // gets no result.
                      EXPECT_EQ(read.tunnel_status, 0u);
                      EXPECT_FALSE(read.result.has_value());
                  }},
        spoiler_t{"WrongSequence", [](auto& f) { f.wrong_sequence = true; },
                  [](const auto&, const auto& read) {
                      EXPECT_TRUE(read.result.has_value());  // decrypts, yet answers another
                      EXPECT_FALSE(read.authentic);
                  }},
        spoiler_t{"TunnelStatus", [](auto& f) { f.tunnel_status = 0x80001600; },
                  [](const auto&, const auto& read) {
                      EXPECT_EQ(read.tunnel_status, 0x80001600u);
                      EXPECT_FALSE(read.authentic);
                  }},
        spoiler_t{"HsmResult", [](auto& f) { f.hsm_result = 0x820000; },
                  [](const auto&, const auto& read) {
                      EXPECT_TRUE(read.authentic);
                      EXPECT_EQ(read.result, 0x820000u);
                      EXPECT_TRUE(read.body.empty());
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault that names a command passes over other commands and stays pending: ORVA_GET gets
// through, the next two ORVA_GEN_APPID calls get the injected result, and the third is normal
// again.
TEST_F(EngineTest, CommandFaultWaitsForItsCommand) {
    service::fault_t fault;
    fault.command = ORVA_GEN_APPID;
    fault.hsm_result = 0x80001601;
    engine_.inject(fault, 2);
    EXPECT_EQ(send(ORVA_GET, 13).result, 0u);
    EXPECT_EQ(send(ORVA_GEN_APPID).result, 0x80001601u);
    EXPECT_EQ(send(ORVA_GEN_APPID).result, 0x80001601u);
    EXPECT_EQ(send(ORVA_GEN_APPID).result, 0u);
}

TEST_F(EngineTest, OnlyFaultsNamingATargetReachRequestsOutsideTheCommandPath) {
    // Requests outside /vHSM are routed by this extra route; a fault without a target must
    // wait for a command, one naming the target serves that target only.
    engine_.set_extra_route(
        [](const service::http_request_t& request) -> std::optional<service::http_reply_t> {
            if (request.target != "/oauth/token") {
                return std::nullopt;
            }
            service::http_reply_t reply;
            reply.body = bytes{'{', '}'};
            return reply;
        });
    service::fault_t for_commands;
    for_commands.hsm_result = 0x820000;
    engine_.inject(for_commands);
    service::fault_t down;
    down.target = "/oauth/token";
    down.http_status = 503;
    engine_.inject(down);
    service::fault_t noise;
    noise.target = "/oauth/token";
    noise.garbage_body = true;
    engine_.inject(noise);
    auto token = [&] { return engine_.handle({"POST", "/oauth/token", {}, {}}); };
    // The two faults that name the target are served in the order they were injected: first the
    // 503.
    EXPECT_EQ(token().status, 503u);
    const auto garbled = token();
    EXPECT_EQ(garbled.status, 200u);
    // Then the garbled body, which is as long as the normal {} but has different bytes.
    EXPECT_NE(garbled.body, (bytes{'{', '}'}));
    EXPECT_EQ(garbled.body.size(), 2u);
    // With both targeted faults used up, the route answers normally again.
    EXPECT_EQ(token().body, (bytes{'{', '}'}));
    EXPECT_EQ(send(ORVA_GET, 13).result, 0x820000u);  // still waiting for its command
}

// Each open tunnel has a 32-byte key in the list.
TEST_F(EngineTest, TunnelKeysAreThoseOfTheOpenTunnels) {
    const auto before = engine_.tunnel_keys();
    ASSERT_EQ(before.size(), 1u);  // the fixture's client
    EXPECT_EQ(before[0].size(), 32u);
    EXPECT_NE(before[0], bytes(32, 0));
    xtc_client second(engine_transport(engine_), SERIAL, key_, [this] { return now_; });
    ASSERT_TRUE(second.open().authentic);
    const auto after = engine_.tunnel_keys();
    ASSERT_EQ(after.size(), 2u);
    // The second tunnel on the same partition has its own key, different from the first one.
    EXPECT_NE(after[0], after[1]);
    EXPECT_EQ(after[1], before[0]);  // most recently used first
}

TEST_F(EngineTest, FaultsAreServedInOrder) {
    service::fault_t first;
    first.hsm_result = 1;
    service::fault_t second;
    second.hsm_result = 2;
    engine_.inject(first);
    // One copy of first plus two copies of second makes three pending faults. The two sends use up
    // first and one copy of second; clear_faults drops the copy that is left, so the third send is
    // normal.
    engine_.inject(second, 2);
    EXPECT_EQ(engine_.pending_faults(), 3u);
    EXPECT_EQ(send(ORVA_GET, 13).result, 1u);
    EXPECT_EQ(send(ORVA_GET, 13).result, 2u);
    engine_.clear_faults();
    EXPECT_EQ(send(ORVA_GET, 13).result, 0u);
}

TEST_F(EngineTest, OpenExchangeFaults) {
    service::fault_t busy;
    // A fault naming the open-request type waits for the next open exchange, so the protected
    // ORVA_GET below gets through untouched.
    busy.command = ORVA_XTC_OPEN_REQ_V1;
    busy.http_status = 503;
    engine_.inject(busy);
    EXPECT_EQ(send(ORVA_GET, 13).result, 0u);  // protected requests pass
    xtc_client fresh(engine_transport(engine_), SERIAL, key_, [this] { return now_; });
    EXPECT_EQ(fresh.open().status, 503u);

    service::fault_t refused;
    refused.tunnel_status = 0x80000404;
    // This fault names no command, so the very next request takes it, and here that request is the
    // open.
    engine_.inject(refused);
    EXPECT_EQ(fresh.open().tunnel_status, 0x80000404u);

    service::fault_t tampered;
    tampered.tamper_tag = true;
    engine_.inject(tampered);
    EXPECT_FALSE(fresh.open().authentic);
    // The tampered tag spoils only one open; the next open on the same client works.
    EXPECT_TRUE(fresh.open().authentic);
}

TEST_F(EngineTest, RequestLogKeepsHeadersInOrderAndTheDecryptedCommand) {
    // The log is emptied so the request below is the only entry and can be read at index 0.
    engine_.clear_requests();
    // Custom headers in a set order; the log must keep them verbatim and in this order.
    const header_list_t headers = {{"Content-Type", "application/octet-stream"},
                                   {"User-Agent", "curl/7.35.0"},
                                   {"COMMAND", "ORVA_GET:ORVA_GT_FWV"},
                                   {"Domain-ID", TEST_DOMAIN},
                                   {"Req-ID", "001a2b-000001"}};
    const auto sent = command(ORVA_GET, app_, 13);
    const auto sequence = client_.next_sequence();
    auto reply =
        client_.read_reply(client_.post(client_.wrap(sent, sequence, 4096), headers), sequence);
    ASSERT_EQ(reply.result, 0u);
    const auto log = engine_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].target, "/vHSM/1001");
    EXPECT_EQ(log[0].headers, headers);
    EXPECT_EQ(log[0].command, ORVA_GET);
    EXPECT_EQ(log[0].command_bytes, sent);
    EXPECT_EQ(log[0].partition, SERIAL);
    EXPECT_EQ(log[0].sequence, sequence);
    EXPECT_EQ(log[0].status, 200u);
    EXPECT_EQ(log[0].result, 0u);
}

TEST_F(EngineTest, RequestLogKeepsTheHeadOfALargeCommand) {
    // The command body is twice COMMAND_BYTES_KEPT long, so the log has to cut it.
    const auto big = command(ORVA_GET, app_, 13, bytes(service::COMMAND_BYTES_KEPT * 2, 0x42));
    client_.send(big);
    const auto last = engine_.requests().back();
    EXPECT_EQ(last.command_size, big.size());
    // The log keeps the full size but only the first COMMAND_BYTES_KEPT bytes.
    EXPECT_EQ(last.command_bytes, bytes(big.begin(), big.begin() + service::COMMAND_BYTES_KEPT));
}

TEST(RequestLogCapacity, DropsTheOldest) {
    // A log with capacity 3 receives five records with statuses 0 to 4; the two oldest are
    // dropped, leaving 2, 3 and 4 in order of arrival.
    service::request_log log(3);
    for (unsigned i = 0; i < 5; ++i) {
        service::request_record_t record;
        record.status = i;
        log.append(record);
    }
    auto records = log.snapshot();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.front().status, 2u);
    EXPECT_EQ(records.back().status, 4u);
}

}  // namespace
}  // namespace service_test
