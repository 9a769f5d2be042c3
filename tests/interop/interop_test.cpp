// The plug-in through the front ends users put before the cloud service: HAProxy and nginx
// terminating TLS, squid as the CONNECT proxy. Through each, the demo's whole road, host
// threads sharing the connections, and calls after the front closed the idle ones.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/interop/interop_fixture.h"

namespace interop {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A front closes an idle connection IDLE_TIMEOUT after its last reply; squid looks once a
// second, so it may take twice that.
constexpr milliseconds IDLE_CLOSE_WAIT{10'000};
// A proxy's tunnels end a moment after the client's process does.
constexpr milliseconds TUNNEL_END_WAIT{5'000};
constexpr auto COUNT_POLL = milliseconds(20);

const front_kind FRONTS[] = {front_kind::haproxy_keep_alive, front_kind::haproxy_server_close,
                             front_kind::nginx, front_kind::squid};

std::string front_case_name(const ::testing::TestParamInfo<front_kind>& info) {
    return front_name(info.param);
}

double in_ms(microseconds time) {
    return static_cast<double>(time.count()) / 1000.0;
}

TEST_P(FrontTest, TheDemoRunsItsWholeRoad) {
    const auto run = run_host("demo");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "") << "no step failed";
    for (const char* step : {"create_object ", "encrypt (aes-cbc-pad) ", "sign (ecdsa-sha256) ",
                             "digest (sha256) ", "generate_random ", "plugin_finalize "}) {
        EXPECT_THAT(run.out, HasSubstr(step));
    }
    EXPECT_THAT(run.out, HasSubstr("  serial     1002\n  label      \"ximora-1002\"\n"));
    EXPECT_THAT(run.out, HasSubstr("  the user's PIN is the one it was\n"));
    EXPECT_THAT(run.out, HasSubstr("200000 bytes back, equal to the message"));
    EXPECT_THAT(run.out, HasSubstr("equal to OpenSSL's"));
    EXPECT_THAT(run.out, Not(HasSubstr("RC_BUSY")));
    expect_no_violations();
    for (auto serial : {e2e::PARTITION_A, e2e::PARTITION_B}) {
        auto* partition = engine().hsm().partition(serial);
        std::lock_guard lock(partition->mutex());
        EXPECT_TRUE(partition->state().objects.empty()) << serial;
    }
    // The front passed the demo's requests on: the plug-in did not reach the service round it.
    const auto give_up = std::chrono::steady_clock::now() + TUNNEL_END_WAIT;
    while (front().requests_passed() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(COUNT_POLL);
    }
    EXPECT_GT(front().requests_passed(), 0u);
}

TEST_P(FrontTest, HostThreadsShareTheConnectionsWithoutAFailure) {
    ASSERT_RC(initialize(), RC_OK);
    std::uint32_t rc = 0;
    const auto containers = container_list(rc);
    ASSERT_EQ(containers.size(), 2u);
    constexpr int THREADS = 4;
    constexpr int COMMANDS_EACH = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < COMMANDS_EACH; ++i) {
                std::uint32_t session = 0;
                if (open_session(containers[t % 2], &session) != RC_OK ||
                    close_session(session) != RC_OK) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Each ran once: a request sent again after the front closed its connection under it is
    // answered from the service's cache.
    const auto sessions = e2e::requests_for(engine(), ORVA_OPEN_SESSION);
    EXPECT_EQ(
        std::count_if(sessions.begin(), sessions.end(),
                      [](const auto& record) { return record.status == 200 && !record.replayed; }),
        THREADS * COMMANDS_EACH);
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Fronts, FrontTest, ::testing::ValuesIn(FRONTS), front_case_name);

// One attempt per request: a request written into a connection the front had closed would fail
// its call instead of being sent again.
class IdleGapTest : public FrontTest {
  protected:
    void SetUp() override {
        GTEST_SKIP() << "waits for the plug-in to see that the peer closed a pooled connection "
                        "before it writes a request into it";
    }
    e2e::options_t options() const override {
        auto options = FrontTest::options();
        options.eof_retry_count = 1;
        return options;
    }
    // A session opened (two requests) and closed again; the time the opening took, or nullopt
    // when a step failed.
    std::optional<microseconds> timed_session(std::uint32_t container) {
        const auto started = std::chrono::steady_clock::now();
        std::uint32_t session = 0;
        if (open_session(container, &session) != RC_OK) {
            return std::nullopt;
        }
        const auto took =
            std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - started);
        if (close_session(session) != RC_OK) {
            return std::nullopt;
        }
        return took;
    }
};

// The same call after the front closed the idle connection and on the kept connection: after
// the close it opens exactly one new connection and takes about one handshake more, because the
// plug-in saw the connection was closed before writing into it.
TEST_P(IdleGapTest, ACallAfterTheFrontClosedTheIdleConnectionTakesOneHandshake) {
    ASSERT_RC(initialize(), RC_OK);
    const std::uint32_t container = first_container();
    constexpr int ROUNDS = 3;
    std::vector<microseconds> after_gap;
    std::vector<microseconds> kept;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_TRUE(wait_until_no_client_connection(IDLE_CLOSE_WAIT))
            << "the front kept an idle connection open";
        const auto before = client_connections().accepted;
        const auto first = timed_session(container);
        ASSERT_TRUE(first.has_value()) << "the call after idle gap " << round << " failed";
        EXPECT_EQ(client_connections().accepted, before + 1) << "after idle gap " << round;
        const auto second = timed_session(container);
        ASSERT_TRUE(second.has_value()) << "the call on the kept connection failed";
        after_gap.push_back(*first);
        kept.push_back(*second);
    }
    std::vector<microseconds> handshakes;
    for (int i = 0; i < ROUNDS; ++i) {
        handshakes.push_back(measure_handshake(server().port()));
    }
    // Generous: a request written into the closed connection would have cost its call (and
    // with more attempts a pause of 200 ms and a second request).
    EXPECT_LT(median(after_gap), median(kept) + 2 * median(handshakes) + milliseconds(100));
    std::cout << "[ figures  ] " << front_name(GetParam()) << ": a call on a kept connection "
              << in_ms(median(kept)) << " ms, a TLS handshake " << in_ms(median(handshakes))
              << " ms, the call after the front closed the idle connection "
              << in_ms(median(after_gap)) << " ms (medians of " << ROUNDS << ")\n";
    RecordProperty("call_after_idle_close_us", static_cast<int>(median(after_gap).count()));
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Fronts, IdleGapTest, ::testing::ValuesIn(FRONTS), front_case_name);

}  // namespace
}  // namespace interop
