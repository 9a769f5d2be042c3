// The optional bound of one host call (REST ClientCommandDeadlineMs): off by default, so a call
// waits as long as its retry settings allow; when set, no call blocks past it, whatever those
// settings, and the call answers XM_OPERATION_TIMED_OUT.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/fault_proxy.h"

namespace {

using std::chrono_literals::operator""ms;
using steady = std::chrono::steady_clock;

constexpr auto STALL = 3000ms;  // how long the service holds the faulted reply or pauses
// What a call may take past its bound on a loaded machine: the plug-in's own work after the last
// wait. Each wait the bound cuts would last seconds longer.
constexpr auto PAST_THE_BOUND = 1500ms;

struct bound_case_t {
    const char* name;
    std::optional<unsigned> deadline_ms;  // none: the key is not set
    service::fault_t fault;
    unsigned count;
    std::uint32_t expected;
    unsigned attempts;
    bool returns_before_the_stall_ends;
};

void PrintTo(const bound_case_t& c, std::ostream* out) {
    *out << c.name;
}

service::fault_t stall() {
    service::fault_t f;
    f.command = ORVA_OPEN_SESSION;
    f.delay = STALL;
    return f;
}
service::fault_t busy_with_long_pauses() {
    service::fault_t f;
    f.command = ORVA_OPEN_SESSION;
    f.retry_after = "3";  // three seconds between attempts
    return f;
}

class CommandDeadlineTest : public e2e::PluginFixture,
                            public ::testing::WithParamInterface<bound_case_t> {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.eof_retry_count = 15;
        if (GetParam().deadline_ms) {
            options.extra_rest = {
                {"ClientCommandDeadlineMs", std::to_string(*GetParam().deadline_ms)}};
        }
        return options;
    }
};

TEST_P(CommandDeadlineTest, BoundsTheHostCallOnlyWhenSet) {
    const auto& param = GetParam();
    ASSERT_RC(initialize(), RC_OK);
    std::uint32_t rc = RC_OK;
    const auto containers = container_list(rc);
    ASSERT_FALSE(containers.empty());
    engine().inject(param.fault, param.count);
    engine().clear_requests();
    std::uint32_t session = 0;
    const auto started = steady::now();
    EXPECT_RC(open_session(containers.front(), &session), param.expected);
    const auto took = steady::now() - started;
    // Not a speed check: whether the call came back before the service let go of it.
    EXPECT_EQ(took < STALL, param.returns_before_the_stall_ends)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (param.deadline_ms) {
        EXPECT_LT(took, std::chrono::milliseconds(*param.deadline_ms) + PAST_THE_BOUND)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    EXPECT_EQ(e2e::requests_for(engine(), ORVA_OPEN_SESSION).size(), param.attempts);
    // The bound belongs to one call: the next one has all of it.
    engine().clear_faults();
    EXPECT_RC(open_session(containers.front(), &session), RC_OK);
}

const bound_case_t BOUND_CASES[] = {
    {"OffAStalledReplyIsWaitedFor", std::nullopt, stall(), 1, RC_OK, 1, false},
    {"OnAStalledReplyIsAbandoned", 500, stall(), 1, XM_OPERATION_TIMED_OUT, 1, true},
    // A multipart request paused by Retry-After gives RC_RETRY, and the sequence reruns.
    {"OffLongRetryPausesAreSlept", std::nullopt, busy_with_long_pauses(), 1, RC_OK, 2, false},
    {"OnLongRetryPausesAreCut", 500, busy_with_long_pauses(), 1000, XM_OPERATION_TIMED_OUT, 1,
     true},
};

INSTANTIATE_TEST_SUITE_P(E2e, CommandDeadlineTest, ::testing::ValuesIn(BOUND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Start-up is a host call too: with the token endpoint down it would wait 10 + 120 seconds for
// a first token; the bound ends that wait.
class StartupDeadlineTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.oauth = true;
        options.extra_rest = {{"ClientCommandDeadlineMs", "1000"}};
        return options;
    }
};

TEST_F(StartupDeadlineTest, ATokenServiceThatIsDownCannotHoldStartUp) {
    service::fault_t down;
    down.target = service::OAUTH_TOKEN_TARGET;
    down.http_status = 503;
    engine().inject(down, 1000);
    const auto started = steady::now();
    EXPECT_RC(initialize(), XM_OPERATION_TIMED_OUT);
    EXPECT_LT(steady::now() - started, 1000ms + PAST_THE_BOUND)
        << "not a speed check: the first of the token waits alone is 10 s";
    EXPECT_TRUE(e2e::requests_for(engine(), ORVA_GEN_APPID).empty());
}

// A stopped service: each connect is refused at once, and the default retries would try for
// some fifteen minutes (fifteen attempts of sixty connects a second apart; here ten seconds
// apart, so that the pause between connects must end at the bound too). The bound ends it.
class StoppedServiceDeadlineTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.eof_retry_count = 15;
        options.extra_rest = {{"ClientCommandDeadlineMs", "1000"},
                              {"ClientConnectIntervalMs", "10000"}};
        return options;
    }
};

TEST_F(StoppedServiceDeadlineTest, ACallEndsAtTheBoundWhileEveryConnectIsRefused) {
    ASSERT_RC(initialize(), RC_OK);
    std::uint32_t rc = RC_OK;
    const auto containers = container_list(rc);
    ASSERT_FALSE(containers.empty());
    stop_server();
    std::uint32_t session = 0;
    const auto started = steady::now();
    EXPECT_RC(open_session(containers.front(), &session), XM_OPERATION_TIMED_OUT);
    EXPECT_LT(steady::now() - started, 1000ms + PAST_THE_BOUND)
        << "not a speed check: without the bound the call would wait some fifteen minutes";
}

// A proxy that takes the connection and never answers CONNECT: each renewal of a client would
// wait out the proxy reply's fixed five seconds. The bound ends that wait too.
class StalledProxyDeadlineTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.eof_retry_count = 15;
        options.extra_rest = {{"ClientCommandDeadlineMs", "1000"},
                              {"ClientProxy", "127.0.0.1:" + std::to_string(proxy_.port())}};
        return options;
    }
    mutable e2e::FaultProxy proxy_;
};

TEST_F(StalledProxyDeadlineTest, ACallEndsAtTheBoundWhileTheProxyHoldsItsConnect) {
    ASSERT_RC(initialize(), RC_OK);
    std::uint32_t rc = RC_OK;
    const auto containers = container_list(rc);
    ASSERT_FALSE(containers.empty());
    // The tunnels the pool keeps open are cut; new ones stall.
    proxy_.set_mode(e2e::FaultProxy::mode_t::refuse);
    proxy_.set_mode(e2e::FaultProxy::mode_t::stall);
    proxy_.reset_connects();
    std::uint32_t session = 0;
    const auto started = steady::now();
    EXPECT_RC(open_session(containers.front(), &session), XM_OPERATION_TIMED_OUT);
    EXPECT_LT(steady::now() - started, 1000ms + PAST_THE_BOUND);
    EXPECT_GE(proxy_.connects(), 1u) << "the call never reached the stalled proxy";
    proxy_.set_mode(e2e::FaultProxy::mode_t::forward);
    EXPECT_RC(open_session(containers.front(), &session), RC_OK);
}
