// The control interface: its JSON, in-process and over its own loopback port.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/control.h"
#include "service/server.h"
#include "tests/service/engine_fixture.h"

namespace service_test {
namespace {

// Parses a control reply body as JSON. Malformed text throws and fails the test.
nlohmann::json json_of(const bytes& body) {
    return nlohmann::json::parse(std::string(body.begin(), body.end()));
}

// Builds a control request with no headers and the given text as its body.
service::http_request_t control_request(std::string method, std::string target,
                                        std::string body = {}) {
    return {std::move(method), std::move(target), {}, bytes(body.begin(), body.end())};
}

TEST(FaultJson, ReadsEveryField) {
    // fault_from_json writes the parsed count into this variable.
    unsigned count = 1;
    auto fault = service::fault_from_json(
        R"({"count": 3, "command": 264, "http_status": 503, "retry_after": "2", "delay_ms": 40,
            "close_connection": true, "truncate_body": true, "oversize_body": true,
            "tamper_tag": true, "wrong_sequence": true, "tunnel_status": 2147489280,
            "hsm_result": 8519680, "target": "/oauth/token", "reset_connection": true,
            "close_after_reply": true, "garbage_body": true, "unsealed_body": true})",
        count);
    // The JSON count 3 replaces the starting 1. Status words arrive as decimal numbers, and the
    // checks below compare them with 0x80001600 and 0x820000.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fault.command, 264u);
    EXPECT_EQ(fault.http_status, 503u);
    EXPECT_EQ(fault.retry_after, "2");
    EXPECT_EQ(fault.delay, std::chrono::milliseconds(40));
    EXPECT_TRUE(fault.close_connection && fault.truncate_body && fault.oversize_body &&
                fault.tamper_tag && fault.wrong_sequence);
    EXPECT_TRUE(fault.reset_connection && fault.close_after_reply && fault.garbage_body &&
                fault.unsealed_body);
    EXPECT_EQ(fault.target, "/oauth/token");
    EXPECT_EQ(fault.tunnel_status, 0x80001600u);
    EXPECT_EQ(fault.hsm_result, 0x820000u);
}

// Each text must be refused with invalid_argument: a misspelt key, a string where a number
// belongs, a number where a flag belongs, a negative count, an array, text that is not JSON, and a
// fractional delay.
TEST(FaultJson, RefusesUnknownFieldsAndWrongTypes) {
    unsigned count = 1;
    for (const char* text :
         {R"({"http_stauts": 503})", R"({"http_status": "503"})", R"({"tamper_tag": 1})",
          R"({"count": -1})", R"([1])", "not json", R"({"delay_ms": 1.5})"}) {
        EXPECT_THROW(service::fault_from_json(text, count), std::invalid_argument) << text;
    }
}

// A fault the parser refuses, with a fragment that must appear in the error message.
struct unsound_fault_t {
    const char* name;
    const char* json;
    const char* reason;
};

class UnsoundFault : public ::testing::TestWithParam<unsound_fault_t> {};

// FAIL catches the case where parsing succeeds. The catch checks that the message says why the
// fault was refused.
TEST_P(UnsoundFault, IsRefusedWithItsReason) {
    unsigned count = 1;
    try {
        service::fault_from_json(GetParam().json, count);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos)
            << error.what();
    }
}

// Status must be 100 to 599 and fit in 32 bits. retry_after may hold no control characters, so CR
// LF cannot add a header and a tab is refused too. Count must be at least 1. A fault with only a
// command or a zero delay does nothing and is refused. The lambda names each case after its name
// field.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnsoundFault,
    ::testing::Values(
        unsound_fault_t{"StatusTooLow", R"({"http_status": 99})", "100 to 599"},
        unsound_fault_t{"StatusTooHigh", R"({"http_status": 600})", "100 to 599"},
        unsound_fault_t{"StatusBeyond32Bits", R"({"http_status": 4294967799})", "integer from 0"},
        unsound_fault_t{"HeaderInjection", R"({"retry_after": "1\r\nX-Evil: 1"})",
                        "control characters"},
        unsound_fault_t{"TabInRetryAfter", R"({"retry_after": "1\t"})", "control characters"},
        unsound_fault_t{"CountZero", R"({"count": 0, "http_status": 503})", "at least 1"},
        unsound_fault_t{"DoesNothing", R"({"command": 264})", "must do something"},
        unsound_fault_t{"ZeroDelayOnly", R"({"delay_ms": 0})", "must do something"}),
    [](const auto& info) { return std::string(info.param.name); });

// engine_.inject refuses a fault that only names a command, and refuses a second argument of 0.
// Neither call leaves a fault pending.
TEST_F(EngineTest, InjectRefusesWhatTheControlInterfaceRefuses) {
    service::fault_t nothing;
    nothing.command = 2;
    EXPECT_THROW(engine_.inject(nothing), std::invalid_argument);
    service::fault_t busy;
    busy.http_status = 503;
    EXPECT_THROW(engine_.inject(busy, 0), std::invalid_argument);
    EXPECT_EQ(engine_.pending_faults(), 0u);
}

// Two jobs share the service, one partition each: what one injects, counts and logs stays its own.
TEST_F(EngineTest, FaultsViolationsAndRecordsPerPartition) {
    // Opens a second tunnel to OTHER_SERIAL, so two partitions share the one engine.
    xtc_client other(engine_transport(engine_), OTHER_SERIAL, other_key_, [this] { return now_; });
    ASSERT_TRUE(other.open(app_).authentic);
    const std::string mine = "?partition=" + std::to_string(SERIAL);
    const std::string theirs = "?partition=" + std::to_string(OTHER_SERIAL);
    // This fault names its partition in the JSON body rather than in the query.
    auto reply =
        service::handle_control(engine_, nullptr,
                                control_request("POST", "/faults",
                                                R"({"partition": )" + std::to_string(OTHER_SERIAL) +
                                                    R"(, "hsm_result": 5})"));
    ASSERT_EQ(reply.status, 200u);
    // SERIAL shows no pending faults, because the one just added belongs to OTHER_SERIAL.
    EXPECT_EQ(
        json_of(service::handle_control(engine_, nullptr, control_request("GET", "/faults" + mine))
                    .body)
            .at("pending"),
        0);
    EXPECT_EQ(send(0x02, 13).result, 0u);  // not this partition's fault
    // On the other partition, the fault's hsm_result of 5 replaces the real result.
    EXPECT_EQ(other.send(command(0x02, app_, 13)).result, 5u);

    // A violation on the other partition.
    other.send(command(0x02, app_, 13), 4096, {{"COMMAND", "ORVA_GEN_APPID"}});
    // Reads the violation total for a query. An empty query covers every partition.
    auto counts = [&](const std::string& query) {
        return json_of(service::handle_control(engine_, nullptr,
                                               control_request("GET", "/violations" + query))
                           .body)
            .at("total");
    };
    EXPECT_EQ(counts(mine), 0);
    EXPECT_EQ(counts(theirs), 1);
    EXPECT_EQ(counts(""), 1);
    // Deleting with a partition clears only that partition's violations. The engine-wide total
    // drops to 0 because SERIAL had none.
    service::handle_control(engine_, nullptr, control_request("DELETE", "/violations" + theirs));
    EXPECT_EQ(counts(""), 0);

    auto records = json_of(
        service::handle_control(engine_, nullptr, control_request("GET", "/requests" + theirs))
            .body);
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        EXPECT_EQ(record.at("partition"), OTHER_SERIAL);
    }
    // Deleting OTHER_SERIAL's records leaves SERIAL's own, which the next check expects to be
    // non-empty.
    service::handle_control(engine_, nullptr, control_request("DELETE", "/requests" + theirs));
    EXPECT_TRUE(json_of(service::handle_control(engine_, nullptr,
                                                control_request("GET", "/requests" + theirs))
                            .body)
                    .empty());
    EXPECT_FALSE(json_of(service::handle_control(engine_, nullptr,
                                                 control_request("GET", "/requests" + mine))
                             .body)
                     .empty());
    // An unknown partition in the fault body is refused with 400.
    EXPECT_EQ(service::handle_control(
                  engine_, nullptr,
                  control_request("POST", "/faults", R"({"partition": 4242, "hsm_result": 5})"))
                  .status,
              400u);
}

TEST_F(EngineTest, ControlRequestsDriveTheEngine) {
    auto reply = service::handle_control(
        engine_, nullptr, control_request("POST", "/faults", R"({"count": 2, "hsm_result": 5})"));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(json_of(reply.body).at("pending"), 2);
    EXPECT_EQ(send(0x02, 13).result, 5u);
    reply = service::handle_control(engine_, nullptr, control_request("DELETE", "/faults"));
    EXPECT_EQ(json_of(reply.body).at("pending"), 0);
    EXPECT_EQ(send(0x02, 13).result, 0u);

    reply = service::handle_control(engine_, nullptr, control_request("GET", "/requests"));
    const auto records = json_of(reply.body);
    ASSERT_TRUE(records.is_array());
    // The newest record is last in the array and describes the get sent after the DELETE.
    const auto& last = records.back();
    EXPECT_EQ(last.at("command"), 2);
    EXPECT_EQ(last.at("status"), 200);
    EXPECT_EQ(last.at("result"), 0);
    EXPECT_EQ(last.at("target"), "/vHSM/1001");
    EXPECT_TRUE(last.at("command_hex").get<std::string>().starts_with("0200000017000000"));

    reply = service::handle_control(engine_, nullptr, control_request("GET", "/violations"));
    EXPECT_EQ(json_of(reply.body).at("total"), 0);
    // An unknown path gets 404, and broken JSON gets 400.
    EXPECT_EQ(service::handle_control(engine_, nullptr, control_request("GET", "/nothing")).status,
              404u);
    EXPECT_EQ(service::handle_control(engine_, nullptr, control_request("POST", "/faults", "{oops"))
                  .status,
              400u);
    EXPECT_EQ(
        service::handle_control(engine_, nullptr, control_request("POST", "/oauth/revoke")).status,
        404u);  // not without the OAuth stand-in
    // Every violation kind must appear in the counts, even when its count is zero.
    const auto counts = json_of(
        service::handle_control(engine_, nullptr, control_request("GET", "/violations")).body);
    for (const auto& kind : service::violation_kinds()) {
        EXPECT_TRUE(counts.contains(kind.name)) << kind.name;
    }
}

// A full server whose control port is set to 0 and read back from control_port(). Control calls
// use plain HTTP, while the client uses TLS on the main port.
TEST(ControlServer, FaultsInjectedOverTheControlPort) {
    pki_dir pki({SERIAL});
    service::server_options_t options;
    options.pki_dir = pki.path();
    options.control_port = 0;
    service::server server(options);
    server.start();
    ASSERT_TRUE(server.control_port());
    const auto control = *server.control_port();
    // A fault with no count fires once: the first open gets 429 and the second succeeds. The log
    // holds both, the second being command 0x106.
    EXPECT_EQ(plain_http(control, "POST", "/faults", R"({"http_status": 429})").status, 200u);

    https_client connection(server.port(), pki.path() / "tls" / "ca-bundle.pem");
    xtc_client client(https_transport(connection), SERIAL, pki.partition_public_key(SERIAL),
                      service::system_seconds);
    EXPECT_EQ(client.open().status, 429u);
    EXPECT_TRUE(client.open().authentic);
    auto log = json_of(plain_http(control, "GET", "/requests").body);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at("status"), 429);
    EXPECT_EQ(log[1].at("command"), 0x106);
    // A client that received an injected status has committed no violation.
    EXPECT_EQ(json_of(plain_http(control, "GET", "/violations").body).at("total"), 0);
}

}  // namespace
}  // namespace service_test
