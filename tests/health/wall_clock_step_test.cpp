// The wall clock may be set back at any time, by hand or by time synchronisation. The health
// workers must not notice: a keepalive pass is not held back until the clock catches up, and an
// old status stamp does not pass for a fresh one.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/codes.h"
#include "health/Keepalive.h"
#include "health/StatusMonitor.h"

namespace {

using namespace std::chrono_literals;

// How far this program's clocks stand from the system's, in seconds.
std::atomic<std::int64_t> g_wall_shift{0};
std::atomic<std::int64_t> g_monotonic_shift{0};

constexpr std::int64_t AN_HOUR = 3600;

}  // namespace

// Stand in for the C library's clocks in this program, so that a test can set the wall clock
// back and let monotonic time pass at will. The system call reads the real clocks.
extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    const long rc = ::syscall(SYS_clock_gettime, clock, now);
    if (rc == 0 && clock == CLOCK_REALTIME) {
        now->tv_sec += g_wall_shift.load();
    } else if (rc == 0 && clock == CLOCK_MONOTONIC) {
        now->tv_sec += g_monotonic_shift.load();
    }
    return static_cast<int>(rc);
}

extern "C" time_t time(time_t* out) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}

namespace {

class WallClockStepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("ClientTimeoutSec");
        unsetenv("MarlevonConfigurationPath");
    }
    void TearDown() override {
        Keepalive::stop();
        Keepalive::set_sender(nullptr);
        Keepalive::set_timing_for_testing(Keepalive::PERIOD, Keepalive::POLL);
        Keepalive::clear_for_testing();
        StatusMonitor::set_prober(nullptr);
        g_wall_shift = 0;
        g_monotonic_shift = 0;
    }
};

TEST_F(WallClockStepTest, KeepalivePassesKeepTheirPeriodWhenTheWallClockIsSetBack) {
    struct sends_t {
        std::mutex mutex;
        std::condition_variable sent;
        int count = 0;
    };
    auto sends = std::make_shared<sends_t>();
    Keepalive::set_sender([sends](std::uint64_t) -> std::uint32_t {
        std::lock_guard lock(sends->mutex);
        ++sends->count;
        sends->sent.notify_all();
        return RC_OK;
    });
    auto sent_at_least = [&sends](int count) {
        std::unique_lock lock(sends->mutex);
        return sends->sent.wait_for(lock, 10s, [&] { return sends->count >= count; });
    };
    Keepalive::insert(1);
    Keepalive::set_timing_for_testing(20ms, 5ms);
    Keepalive::start();
    ASSERT_TRUE(sent_at_least(1));
    g_wall_shift -= AN_HOUR;
    EXPECT_TRUE(sent_at_least(3)) << "the passes wait for the wall clock to catch up";
}

TEST_F(WallClockStepTest, AStaleStatusStampStaysStaleWhenTheWallClockIsSetBack) {
    int probes = 0;
    StatusMonitor::set_prober([&probes](std::uint64_t) -> std::uint32_t {
        ++probes;
        return RC_OK;
    });
    StatusMonitor::start({81});
    StatusMonitor::setOnline(81);
    g_monotonic_shift += StatusMonitor::expiry_seconds();
    g_wall_shift -= AN_HOUR;
    EXPECT_TRUE(StatusMonitor::isOnline(81));
    EXPECT_EQ(probes, 1) << "the stale stamp passed for a fresh one";
}

}  // namespace
