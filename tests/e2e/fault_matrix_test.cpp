// Every fault the road can show, crossed with a representative command of every family: the
// code the host gets, how many attempts the service saw, that the call came back within the
// bound its settings allow, and that the next command works.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/fault_proxy.h"
#include "tools/host/plugin_host.h"

namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

constexpr std::uint32_t CKM_AES_CBC = 0x1082;
constexpr std::uint32_t CKM_SHA256 = 0x250;
constexpr unsigned STORM = 1000;
constexpr unsigned BUDGET = 3;           // ClientEofRetryCount of every cell
constexpr unsigned SEQUENCE_RUNS = 5;    // runs of a retried sequence
constexpr std::uint32_t NOT_LOGGED = 0;  // attempts are not counted (the request never arrives)
constexpr unsigned CONNECT_TRIES = 2;    // ClientConnectRetryCount, but for the stalling proxy
constexpr unsigned STALLED_CONNECT_TRIES = 1;
// Through a stalling proxy every renewal waits out five seconds: the smallest budget that
// still renews a client keeps those cells short.
constexpr unsigned STALLED_BUDGET = 2;
// Through a failing proxy every failed attempt but the last renews its client, and each renewal
// makes its connect tries; start-up makes only the pool's first connect.
constexpr unsigned REFUSED_CONNECTS = (BUDGET - 1) * CONNECT_TRIES;
constexpr unsigned STALLED_CONNECTS = (STALLED_BUDGET - 1) * STALLED_CONNECT_TRIES;

enum class family_t { sessionless, session, context_bound, multipart_step, search_step, startup };

const char* family_name(family_t family) {
    switch (family) {
        case family_t::sessionless:
            return "Sessionless";
        case family_t::session:
            return "Session";
        case family_t::context_bound:
            return "ContextBound";
        case family_t::multipart_step:
            return "MultipartStep";
        case family_t::search_step:
            return "SearchStep";
        case family_t::startup:
            return "Startup";
    }
    return "?";
}

/// The HSM command each family's faulted call carries, and whether it is a multipart request.
std::uint32_t faulted_command(family_t family) {
    switch (family) {
        case family_t::sessionless:
            return ORVA_GET_MECH_INFO;
        case family_t::session:
            return ORVA_GET_SESSION_INFO;
        case family_t::context_bound:
            return ORVA_OPEN_SESSION;
        case family_t::multipart_step:
            return ORVA_DIGEST_END;
        case family_t::search_step:
            return ORVA_FIND_OBJECTS_UPDATE;
        case family_t::startup:
            return ORVA_GEN_APPID;
    }
    return 0;
}

bool is_multipart(family_t family) {
    return family == family_t::context_bound || family == family_t::multipart_step ||
           family == family_t::search_step;
}

/// Where a fault strikes: the service's request path, the proxy, or the token service.
enum class where_t { service, keep_alive, proxy_refuses, proxy_stalls, token_service };

struct fault_row_t {
    const char* name;
    where_t where = where_t::service;
    service::fault_t fault{};  // command is filled in per family (token rows name a target)
    unsigned count = 1;
    std::optional<unsigned> client_timeout_sec{};
    std::optional<unsigned> command_deadline_ms{};  // REST ClientCommandDeadlineMs
};

service::fault_t status(unsigned code) {
    service::fault_t f;
    f.http_status = code;
    return f;
}
service::fault_t with(bool service::fault_t::*flag) {
    service::fault_t f;
    f.*flag = true;
    return f;
}
service::fault_t retry_after(const char* value) {
    service::fault_t f;
    f.retry_after = value;
    return f;
}
service::fault_t stalled() {
    service::fault_t f;
    f.delay = 2500ms;
    return f;
}
service::fault_t tunnel_status(std::uint32_t value) {
    service::fault_t f;
    f.tunnel_status = value;
    return f;
}
service::fault_t hsm_result(std::uint32_t value) {
    service::fault_t f;
    f.hsm_result = value;
    return f;
}
service::fault_t token_garbage() {
    service::fault_t f;
    f.garbage_body = true;
    f.target = service::OAUTH_CONFIG_TARGET;
    return f;
}
service::fault_t token_endpoint_down() {
    service::fault_t f;
    f.http_status = 503;
    f.target = service::OAUTH_TOKEN_TARGET;
    return f;
}

std::size_t requests_to(const service::engine& engine, const std::string& target) {
    const auto records = engine.requests();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const auto& r) { return r.target == target; }));
}

struct cell_t {
    fault_row_t row;
    family_t family;
    std::uint32_t expected;
    unsigned attempts;      // requests carrying the faulted command (token rows: to the faulted
                            // target) that reached the service
    unsigned connects = 0;  // connections the proxy saw during the call (proxy rows)
};

void PrintTo(const cell_t& cell, std::ostream* out) {
    *out << cell.row.name << "/" << family_name(cell.family);
}

class FaultMatrixTest : public e2e::PluginFixture, public ::testing::WithParamInterface<cell_t> {
  protected:
    e2e::options_t options() const override {
        const auto& row = GetParam().row;
        e2e::options_t options;
        options.eof_retry_count = BUDGET;
        options.client_timeout_sec = row.client_timeout_sec;
        options.oauth = row.where == where_t::token_service;
        options.extra_rest = {{"ClientConnectRetryCount", std::to_string(CONNECT_TRIES)},
                              {"ClientConnectIntervalMs", "10"}};
        if (row.command_deadline_ms) {
            options.extra_rest.emplace_back("ClientCommandDeadlineMs",
                                            std::to_string(*row.command_deadline_ms));
        }
        if (row.where == where_t::proxy_refuses || row.where == where_t::proxy_stalls) {
            proxy_ = std::make_unique<e2e::FaultProxy>();
            options.extra_rest.emplace_back("ClientProxy",
                                            "127.0.0.1:" + std::to_string(proxy_->port()));
            if (row.where == where_t::proxy_stalls) {
                // One connect attempt: each waits out the proxy's fixed five-second deadline.
                options.extra_rest[0].second = std::to_string(STALLED_CONNECT_TRIES);
                options.eof_retry_count = STALLED_BUDGET;
            }
        }
        return options;
    }

    void SetUp() override {
        PluginFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        library_ = std::make_unique<host::Library>(XIMORA_PLUGIN_PATH);
        ASSERT_TRUE(library_->loaded()) << library_->error();
        plugin_ = std::make_unique<host::Plugin>(*library_);
    }

    void TearDown() override {
        plugin_.reset();  // finalises
        library_.reset();
        PluginFixture::TearDown();
        proxy_.reset();
    }

    /// Opens what the family's call needs; the first failing slot's code.
    std::uint32_t prepare(family_t family) {
        if (family == family_t::startup || family == family_t::sessionless ||
            family == family_t::context_bound) {
            return RC_OK;
        }
        if (std::uint32_t rc = plugin_->open_session(container_, session_); rc != RC_OK) {
            return rc;
        }
        if (family == family_t::multipart_step) {
            if (std::uint32_t rc =
                    plugin_->init(host::operation_t::digest, session_, {CKM_SHA256, {}}, 0);
                rc != RC_OK) {
                return rc;
            }
            const std::vector<std::uint8_t> data(100, 0x5A);
            return plugin_->update(host::operation_t::digest, session_, data);
        }
        return RC_OK;
    }

    /// The family's call.
    std::uint32_t call(family_t family) {
        switch (family) {
            case family_t::sessionless: {
                host::mechanism_info_t info;
                return plugin_->mechanism_info(CKM_AES_CBC, info);
            }
            case family_t::session: {
                host::session_info_t info;
                return plugin_->session_info(session_, info);
            }
            case family_t::context_bound: {
                std::uint32_t session = 0;
                return plugin_->open_session(container_, session);
            }
            case family_t::multipart_step: {
                std::vector<std::uint8_t> digest;
                return plugin_->finish(host::operation_t::digest, session_, digest);
            }
            case family_t::search_step: {
                std::vector<std::uint32_t> handles;
                return plugin_->find_objects(session_, {}, handles);
            }
            case family_t::startup:
                return plugin_->initialize();
        }
        return RC_GENERAL_ERROR;
    }

    std::uint32_t start() {
        if (std::uint32_t rc = plugin_->initialize(); rc != RC_OK) {
            return rc;
        }
        std::uint32_t rc = RC_OK;
        auto containers = plugin_->containers(rc);
        container_ = containers.empty() ? 0 : containers.front();
        return rc;
    }

    /// The longest a call may take with these settings: every attempt waiting out its reply
    /// deadline or its pauses, with room for a loaded machine. Past it the call hangs.
    std::chrono::seconds bound() const {
        const auto& row = GetParam().row;
        constexpr auto PROXY_DEADLINE = 5s;  // the proxy's reply deadline, fixed
        constexpr auto SLACK = 20s;
        if (row.where == where_t::proxy_stalls) {
            return PROXY_DEADLINE * STALLED_BUDGET + SLACK;
        }
        return std::chrono::seconds(row.client_timeout_sec.value_or(0)) * BUDGET + SLACK;
    }

    std::unique_ptr<host::Library> library_;
    std::unique_ptr<host::Plugin> plugin_;
    mutable std::unique_ptr<e2e::FaultProxy> proxy_;
    std::uint32_t container_ = 0;
    std::uint32_t session_ = 0;
};

TEST_P(FaultMatrixTest, GivesItsCodeAndAttemptsAndTheNextCommandWorks) {
    const auto& cell = GetParam();
    const family_t family = cell.family;
    const std::uint32_t command = faulted_command(family);
    if (family != family_t::startup) {
        ASSERT_RC(start(), RC_OK);
        ASSERT_RC(prepare(family), RC_OK);
    }
    service::fault_t fault = cell.row.fault;
    switch (cell.row.where) {
        case where_t::service:
            fault.command = command;
            engine().inject(fault, cell.row.count);
            break;
        case where_t::keep_alive:
            // The reply before the faulted call closes the connection the pool keeps.
            fault.close_after_reply = true;
            if (family == family_t::startup) {
                fault.command = ORVA_XTC_OPEN_REQ_V1;
                engine().inject(fault);
            } else {
                engine().inject(fault);
                host::mechanism_info_t info;
                ASSERT_RC(plugin_->mechanism_info(CKM_AES_CBC, info), RC_OK);
            }
            break;
        case where_t::proxy_refuses:
            proxy_->set_mode(e2e::FaultProxy::mode_t::refuse);
            break;
        case where_t::proxy_stalls:
            // The tunnels the pool keeps open are cut; new ones stall.
            proxy_->set_mode(e2e::FaultProxy::mode_t::refuse);
            proxy_->set_mode(e2e::FaultProxy::mode_t::stall);
            break;
        case where_t::token_service:
            engine().inject(fault, cell.row.count);
            break;
    }
    engine().clear_requests();
    const auto handshakes = engine().traffic().handshakes;
    if (proxy_) {
        proxy_->reset_connects();
    }

    auto running = std::async(std::launch::async, [&] { return call(family); });
    if (running.wait_for(bound()) != std::future_status::ready) {
        // The future's destructor would wait for the call, holding the program until the test
        // runner kills it and loses every other cell's result: a hang ends the program here.
        std::fprintf(stderr, "%s: the call did not come back within %lld s\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(bound().count()));
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    const std::uint32_t rc = running.get();
    EXPECT_RC(rc, cell.expected);

    const auto seen = e2e::requests_for(engine(), command);
    if (cell.row.where == where_t::token_service) {
        EXPECT_EQ(requests_to(engine(), *cell.row.fault.target), cell.attempts);
        EXPECT_TRUE(seen.empty());
    } else {
        EXPECT_EQ(seen.size(), cell.attempts);
    }
    for (const auto& record : seen) {
        // The multipart rule and its headers are the family's, whatever the fault did.
        EXPECT_EQ(e2e::header(record, "Multipart-Request").has_value(), is_multipart(family));
    }
    if (proxy_) {
        EXPECT_EQ(proxy_->connects(), cell.connects);
    }
    if (cell.row.where == where_t::keep_alive) {
        // One new connection: the reconnect after the closed one, or start-up's first.
        EXPECT_EQ(engine().traffic().handshakes - handshakes, 1u);
    }

    // The fault is gone: the next command of the family works.
    engine().clear_faults();
    if (proxy_) {
        proxy_->set_mode(e2e::FaultProxy::mode_t::forward);
    }
    if (family == family_t::startup) {
        EXPECT_RC(plugin_->finalize(), RC_OK);
        EXPECT_RC(start(), RC_OK);
    } else {
        ASSERT_RC(prepare(family), RC_OK);
        EXPECT_RC(call(family), RC_OK);
    }
    EXPECT_EQ(engine().violations().total(), 0u);
}

// ---- the table ------------------------------------------------------------------------------

const fault_row_t UNAVAILABLE{"UnavailableStorm", where_t::service, status(503), STORM};
const fault_row_t RETRY_AFTER{"RetryAfterOnce", where_t::service, retry_after("0")};
const fault_row_t UNAUTHORIZED{"Unauthorized", where_t::service, status(401)};
const fault_row_t NOT_FOUND{"NotFound", where_t::service, status(404)};
const fault_row_t TIMEOUT_STATUS{"RequestTimeoutStatus", where_t::service, status(408)};
const fault_row_t TOO_MANY{"TooManyRequests", where_t::service, status(429)};
const fault_row_t SERVER_ERROR{"ServerError", where_t::service, status(500)};
const fault_row_t STALL{"StallPastTheReadDeadline", where_t::service, stalled(), 1, 1};
const fault_row_t RESET{"ResetMidReply", where_t::service,
                        with(&service::fault_t::reset_connection)};
const fault_row_t KEEP_ALIVE{"KeptAliveConnectionClosed", where_t::keep_alive};
const fault_row_t TRUNCATED{"TruncatedBody", where_t::service,
                            with(&service::fault_t::truncate_body)};
const fault_row_t OVERSIZED{"OversizedBody", where_t::service,
                            with(&service::fault_t::oversize_body)};
const fault_row_t GARBAGE{"GarbageBody", where_t::service, with(&service::fault_t::garbage_body)};
const fault_row_t TAMPERED{"TamperedTag", where_t::service, with(&service::fault_t::tamper_tag)};
const fault_row_t SEQUENCE{"WrongEchoedSequence", where_t::service,
                           with(&service::fault_t::wrong_sequence)};
const fault_row_t TUNNEL_STATUS{"TunnelStatus", where_t::service,
                                tunnel_status(ORVA_RET_XTC_ERROR)};
const fault_row_t UNSEALED{"BodyOutsideTheSealedPart", where_t::service,
                           with(&service::fault_t::unsealed_body)};
const fault_row_t RETRY_STORM{"RetryStorm", where_t::service, hsm_result(RC_RETRY), STORM};
const fault_row_t CONTEXT_STORM{"ContextInvalidStorm", where_t::service,
                                hsm_result(ORVA_RET_CONTEXT_INVALID), STORM};
const fault_row_t PROXY_REFUSES{"ProxyRefuses", where_t::proxy_refuses};
const fault_row_t PROXY_STALLS{"ProxyStalls", where_t::proxy_stalls};
const fault_row_t TOKEN_GARBAGE{"TokenServiceAnswersGarbage", where_t::token_service,
                                token_garbage()};
// Down, start-up would wait 10 + 120 s for a first token: the bound ends it.
const fault_row_t TOKEN_DOWN{
    "TokenServiceDown", where_t::token_service, token_endpoint_down(), STORM, std::nullopt, 3000};

using F = family_t;
constexpr F SL = F::sessionless;
constexpr F SE = F::session;
constexpr F CB = F::context_bound;
constexpr F MP = F::multipart_step;
constexpr F SS = F::search_step;
constexpr F SU = F::startup;

// A row per fault; per family the code and the attempts. The reasons, briefly:
// - a plain request gets the whole budget on 503 and network errors; start-up gets one attempt;
// - a multipart request is never repeated by the transport on 503 or Retry-After (RC_RETRY),
//   and a context-bound sequence reruns whole on RC_RETRY and CONTEXT_INVALID, five times;
// - a reply cut off after the command ran is sent again, and the service answers it from its
//   reply cache without running it twice;
// - a closed kept-alive connection costs an attempt that never reaches the service;
// - a failing proxy lets nothing through: the cell counts the connections it saw instead.
const cell_t CELLS[] = {
    {UNAVAILABLE, SL, RC_BUSY, BUDGET},
    {UNAVAILABLE, SE, RC_BUSY, BUDGET},
    {UNAVAILABLE, CB, RC_BUSY, SEQUENCE_RUNS},
    {UNAVAILABLE, MP, RC_RETRY, 1},
    {UNAVAILABLE, SS, RC_RETRY, 1},
    {UNAVAILABLE, SU, RC_BUSY, 1},
    {RETRY_AFTER, SL, RC_OK, 2},
    {RETRY_AFTER, SE, RC_OK, 2},
    {RETRY_AFTER, CB, RC_OK, 2},
    {RETRY_AFTER, MP, RC_RETRY, 1},
    {RETRY_AFTER, SS, RC_RETRY, 1},
    {RETRY_AFTER, SU, RC_BUSY, 1},
    {UNAUTHORIZED, SL, RC_PIN_INVALID, 1},
    {UNAUTHORIZED, SE, RC_PIN_INVALID, 1},
    {UNAUTHORIZED, CB, RC_PIN_INVALID, 1},
    {UNAUTHORIZED, MP, RC_PIN_INVALID, 1},
    {UNAUTHORIZED, SS, RC_PIN_INVALID, 1},
    {UNAUTHORIZED, SU, RC_PIN_INVALID, 1},
    {NOT_FOUND, SL, RC_ARGUMENTS_BAD, 1},
    {NOT_FOUND, SE, RC_ARGUMENTS_BAD, 1},
    {NOT_FOUND, CB, RC_ARGUMENTS_BAD, 1},
    {NOT_FOUND, MP, RC_ARGUMENTS_BAD, 1},
    {NOT_FOUND, SS, RC_ARGUMENTS_BAD, 1},
    {NOT_FOUND, SU, RC_ARGUMENTS_BAD, 1},
    {TIMEOUT_STATUS, SL, XM_OPERATION_TIMED_OUT, 1},
    {TIMEOUT_STATUS, SE, XM_OPERATION_TIMED_OUT, 1},
    {TIMEOUT_STATUS, CB, XM_OPERATION_TIMED_OUT, 1},
    {TIMEOUT_STATUS, MP, XM_OPERATION_TIMED_OUT, 1},
    {TIMEOUT_STATUS, SS, XM_OPERATION_TIMED_OUT, 1},
    {TIMEOUT_STATUS, SU, XM_OPERATION_TIMED_OUT, 1},
    {TOO_MANY, SL, RC_BUSY, 1},
    {TOO_MANY, SE, RC_BUSY, 1},
    {TOO_MANY, CB, RC_BUSY, 1},
    {TOO_MANY, MP, RC_BUSY, 1},
    {TOO_MANY, SS, RC_BUSY, 1},
    {TOO_MANY, SU, RC_BUSY, 1},
    {SERVER_ERROR, SL, RC_GENERAL_ERROR, 1},
    {SERVER_ERROR, SE, RC_GENERAL_ERROR, 1},
    {SERVER_ERROR, CB, RC_GENERAL_ERROR, 1},
    {SERVER_ERROR, MP, RC_GENERAL_ERROR, 1},
    {SERVER_ERROR, SS, RC_GENERAL_ERROR, 1},
    {SERVER_ERROR, SU, RC_GENERAL_ERROR, 1},
    {STALL, SL, XM_OPERATION_TIMED_OUT, 1},
    {STALL, SE, XM_OPERATION_TIMED_OUT, 1},
    {STALL, CB, XM_OPERATION_TIMED_OUT, 1},
    {STALL, MP, XM_OPERATION_TIMED_OUT, 1},
    {STALL, SS, XM_OPERATION_TIMED_OUT, 1},
    {STALL, SU, RC_BUSY, 1},
    {RESET, SL, RC_OK, 2},
    {RESET, SE, RC_OK, 2},
    {RESET, CB, RC_OK, 2},
    {RESET, MP, RC_OK, 2},
    {RESET, SS, RC_OK, 2},
    {RESET, SU, RC_BUSY, 1},
    {KEEP_ALIVE, SL, RC_OK, 1},
    {KEEP_ALIVE, SE, RC_OK, 1},
    {KEEP_ALIVE, CB, RC_OK, 1},
    {KEEP_ALIVE, MP, RC_OK, 1},
    {KEEP_ALIVE, SS, RC_OK, 1},
    {KEEP_ALIVE, SU, RC_BUSY, NOT_LOGGED},
    {TRUNCATED, SL, RC_OK, 2},
    {TRUNCATED, SE, RC_OK, 2},
    {TRUNCATED, CB, RC_OK, 2},
    {TRUNCATED, MP, RC_OK, 2},
    {TRUNCATED, SS, RC_OK, 2},
    {TRUNCATED, SU, RC_BUSY, 1},
    {OVERSIZED, SL, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {OVERSIZED, SE, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {OVERSIZED, CB, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {OVERSIZED, MP, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {OVERSIZED, SS, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {OVERSIZED, SU, ORVA_RET_BUFFER_TOO_SMALL, 1},
    {GARBAGE, SL, ORVA_RET_XTC_ERROR, 1},
    {GARBAGE, SE, ORVA_RET_XTC_ERROR, 1},
    {GARBAGE, CB, ORVA_RET_XTC_ERROR, 1},
    {GARBAGE, MP, ORVA_RET_XTC_ERROR, 1},
    {GARBAGE, SS, ORVA_RET_XTC_ERROR, 1},
    {GARBAGE, SU, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, SL, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, SE, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, CB, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, MP, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, SS, ORVA_RET_XTC_ERROR, 1},
    {TAMPERED, SU, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, SL, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, SE, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, CB, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, MP, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, SS, ORVA_RET_XTC_ERROR, 1},
    {SEQUENCE, SU, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, SL, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, SE, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, CB, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, MP, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, SS, ORVA_RET_XTC_ERROR, 1},
    {TUNNEL_STATUS, SU, ORVA_RET_XTC_ERROR, 1},
    {UNSEALED, SL, RC_UNEXPECTED, 1},
    {UNSEALED, SE, RC_UNEXPECTED, 1},
    {UNSEALED, CB, RC_UNEXPECTED, 1},
    {UNSEALED, MP, RC_UNEXPECTED, 1},
    {UNSEALED, SS, RC_UNEXPECTED, 1},
    {UNSEALED, SU, RC_UNEXPECTED, 1},
    {RETRY_STORM, SL, RC_RETRY, 1},
    {RETRY_STORM, SE, RC_RETRY, 1},
    {RETRY_STORM, CB, RC_BUSY, SEQUENCE_RUNS},
    {RETRY_STORM, MP, RC_RETRY, 1},
    {RETRY_STORM, SS, RC_RETRY, 1},
    {RETRY_STORM, SU, RC_BUSY, SEQUENCE_RUNS},
    {CONTEXT_STORM, SL, ORVA_RET_CONTEXT_INVALID, 1},
    {CONTEXT_STORM, SE, ORVA_RET_CONTEXT_INVALID, 1},
    {CONTEXT_STORM, CB, ORVA_RET_CONTEXT_INVALID, SEQUENCE_RUNS},
    {CONTEXT_STORM, MP, ORVA_RET_CONTEXT_INVALID, 1},
    {CONTEXT_STORM, SS, ORVA_RET_CONTEXT_INVALID, 1},
    {CONTEXT_STORM, SU, ORVA_RET_CONTEXT_INVALID, SEQUENCE_RUNS},
    {PROXY_REFUSES, SL, RC_BUSY, NOT_LOGGED, REFUSED_CONNECTS},
    {PROXY_REFUSES, SE, RC_BUSY, NOT_LOGGED, REFUSED_CONNECTS},
    {PROXY_REFUSES, CB, RC_BUSY, NOT_LOGGED, REFUSED_CONNECTS},
    {PROXY_REFUSES, MP, RC_BUSY, NOT_LOGGED, REFUSED_CONNECTS},
    {PROXY_REFUSES, SS, RC_BUSY, NOT_LOGGED, REFUSED_CONNECTS},
    {PROXY_REFUSES, SU, ORVA_RET_GENERAL_ERROR, NOT_LOGGED, CONNECT_TRIES},
    {PROXY_STALLS, SL, RC_BUSY, NOT_LOGGED, STALLED_CONNECTS},
    {PROXY_STALLS, SE, RC_BUSY, NOT_LOGGED, STALLED_CONNECTS},
    {PROXY_STALLS, CB, RC_BUSY, NOT_LOGGED, STALLED_CONNECTS},
    {PROXY_STALLS, MP, RC_BUSY, NOT_LOGGED, STALLED_CONNECTS},
    {PROXY_STALLS, SS, RC_BUSY, NOT_LOGGED, STALLED_CONNECTS},
    {PROXY_STALLS, SU, ORVA_RET_GENERAL_ERROR, NOT_LOGGED, STALLED_CONNECT_TRIES},
    // The token service is asked at start-up; a running host's next renewal is hours away, so
    // its faults reach no running command.
    {TOKEN_GARBAGE, SU, ORVA_RET_GENERAL_ERROR, 1},
    {TOKEN_DOWN, SU, XM_OPERATION_TIMED_OUT, 1},
};

INSTANTIATE_TEST_SUITE_P(E2e, FaultMatrixTest, ::testing::ValuesIn(CELLS), [](const auto& info) {
    return std::string(info.param.row.name) + "_" + family_name(info.param.family);
});

}  // namespace
