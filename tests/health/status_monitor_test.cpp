#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/codes.h"
#include "health/StatusMonitor.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> g_now{1'700'000'000};
std::int64_t fake_clock() {
    return g_now.load();
}

class StatusMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StatusMonitor::set_clock_for_testing(fake_clock);
        record_probes();
        unsetenv("ClientTimeoutSec");
        unsetenv("MarlevonConfigurationPath");
    }
    void TearDown() override {
        StatusMonitor::set_clock_for_testing(nullptr);
        StatusMonitor::set_prober(nullptr);
        unsetenv("ClientTimeoutSec");
    }

    void record_probes() {
        StatusMonitor::set_prober([this](std::uint64_t serial) {
            probes_.push_back(serial);
            return probe_result_;
        });
    }

    // Starts the monitor with one partition whose last known status is `known`, now stale.
    static void start_stale(std::uint64_t serial, bool known) {
        StatusMonitor::start({serial});
        if (known) {
            StatusMonitor::setOnline(serial);
            g_now += StatusMonitor::expiry_seconds();
        }
    }

    std::vector<std::uint64_t> probes_;
    std::uint32_t probe_result_ = 0;
};

// A probe that holds its callers until the test lets it answer (or a generous while has passed,
// so that a failing test still ends), and then succeeds as the send path would: with a stamp.
class held_probe_t {
  public:
    std::uint32_t probe(std::uint64_t serial) {
        std::unique_lock lock(mutex_);
        ++sent_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return answering_; });
        StatusMonitor::setOnline(serial);
        return RC_OK;
    }
    // Waits until `count` probes were sent or `patience` has passed; the count then.
    int sent(int count = 0, std::chrono::milliseconds patience = 0ms) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] { return sent_ >= count; });
        return sent_;
    }
    void answer() {
        std::lock_guard lock(mutex_);
        answering_ = true;
        changed_.notify_all();
    }
    static std::shared_ptr<held_probe_t> install() {
        auto held = std::make_shared<held_probe_t>();
        StatusMonitor::set_prober([held](std::uint64_t serial) { return held->probe(serial); });
        return held;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int sent_ = 0;
    bool answering_ = false;
};

std::future<bool> query(std::uint64_t serial, std::chrono::milliseconds wait) {
    return std::async(std::launch::async, [serial, wait] {
        return StatusMonitor::isOnline(serial, std::chrono::steady_clock::now() + wait);
    });
}

TEST_F(StatusMonitorTest, ExpiryIsOneAndAHalfClientTimeoutsWithAFloorOfSixtySeconds) {
    const struct {
        const char* timeout;
        std::int64_t expiry;
    } cases[] = {{"30", 90},
                 {"60", 90},
                 {"61", 91},
                 {"600", 900},
                 {"-5", 90},
                 {"6000000000000000000", 9000000000000000000},
                 // One and a half of these do not fit 64 bits: the expiry saturates.
                 {"6148914691236517206", std::numeric_limits<std::int64_t>::max()},
                 {"99999999999999999999", std::numeric_limits<std::int64_t>::max()}};
    for (const auto& c : cases) {
        setenv("ClientTimeoutSec", c.timeout, 1);
        StatusMonitor::start({1});
        EXPECT_EQ(StatusMonitor::expiry_seconds(), c.expiry) << c.timeout;
    }
}

TEST_F(StatusMonitorTest, FreshStampAnswersWithoutProbing) {
    StatusMonitor::start({11, 12});
    EXPECT_TRUE(StatusMonitor::isOnline(11));  // never seen: probed, probe succeeds
    EXPECT_EQ(probes_, (std::vector<std::uint64_t>{11}));
    StatusMonitor::setOnline(11);
    g_now += 899;
    EXPECT_TRUE(StatusMonitor::isOnline(11));
    EXPECT_EQ(probes_.size(), 1u);
    g_now += 1;  // the stamp is now exactly the expiry old
    probe_result_ = 0xC0000100;
    EXPECT_FALSE(StatusMonitor::isOnline(11));
    EXPECT_EQ(probes_.size(), 2u);
}

TEST_F(StatusMonitorTest, TransportFailureClearsAFreshStamp) {
    StatusMonitor::start({21});
    StatusMonitor::setOnline(21);
    StatusMonitor::setOffline(21);
    probe_result_ = 0x820000;
    EXPECT_FALSE(StatusMonitor::isOnline(21));
    EXPECT_EQ(probes_, (std::vector<std::uint64_t>{21}));
}

TEST_F(StatusMonitorTest, StartResetsEveryPartitionToOffline) {
    StatusMonitor::start({31});
    StatusMonitor::setOnline(31);
    StatusMonitor::start({31});
    EXPECT_TRUE(StatusMonitor::isOnline(31));
    EXPECT_EQ(probes_.size(), 1u);
}

TEST_F(StatusMonitorTest, UnregisteredPartitionsAreProbedAndNeverStamped) {
    StatusMonitor::start({41});
    StatusMonitor::setOnline(99);
    EXPECT_TRUE(StatusMonitor::isOnline(99));
    EXPECT_EQ(probes_, (std::vector<std::uint64_t>{99}));
}

// Each probe of a dead partition holds a pooled client for the transport's whole retry budget:
// queries that pile up behind one must not send their own.
TEST_F(StatusMonitorTest, QueriesOfAStalePartitionShareOneProbe) {
    constexpr int QUERIES = 4;
    StatusMonitor::start({51});
    auto held = held_probe_t::install();
    std::vector<std::future<bool>> answers;
    answers.push_back(query(51, 30s));
    ASSERT_EQ(held->sent(1, 10s), 1);
    for (int i = 1; i < QUERIES; ++i) {
        answers.push_back(query(51, 30s));
    }
    // Room for the others to reach the probe too, were it not shared.
    EXPECT_EQ(held->sent(QUERIES, 200ms), 1);
    held->answer();
    for (auto& answer : answers) {
        EXPECT_TRUE(answer.get());
    }
    EXPECT_EQ(held->sent(), 1);
}

TEST_F(StatusMonitorTest, AQueryBehindAProbeAnswersTheLastKnownStatusOnceItsWaitEnds) {
    for (bool known : {true, false}) {
        start_stale(61, known);
        auto held = held_probe_t::install();
        auto probing = query(61, 30s);
        ASSERT_EQ(held->sent(1, 10s), 1);
        auto waiting = query(61, 50ms);
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready)
            << "the query waited for the probe past its own wait";
        EXPECT_EQ(waiting.get(), known);
        EXPECT_EQ(held->sent(), 1);
        held->answer();
        EXPECT_TRUE(probing.get());
    }
}

// An allocation failing on the way to the partition tells nothing about it; nor may it leave a
// probe marked as in flight, which would keep every later query from probing.
TEST_F(StatusMonitorTest, AProbeThatThrowsAnswersTheLastKnownStatusAndTheNextQueryProbes) {
    const struct {
        const char* what;
        bool registered;
        bool known;
    } cases[] = {{"was online", true, true},
                 {"was offline", true, false},
                 {"never registered", false, false}};
    for (const auto& c : cases) {
        start_stale(c.registered ? 71 : 72, c.known);
        StatusMonitor::set_prober([](std::uint64_t) -> std::uint32_t { throw std::bad_alloc(); });
        bool online = !c.known;
        EXPECT_NO_THROW(online = StatusMonitor::isOnline(71)) << c.what;
        EXPECT_EQ(online, c.known) << c.what;

        record_probes();
        probes_.clear();
        probe_result_ = RC_OK;
        EXPECT_TRUE(StatusMonitor::isOnline(71, std::chrono::steady_clock::now())) << c.what;
        EXPECT_EQ(probes_, (std::vector<std::uint64_t>{71})) << c.what;
    }
}

}  // namespace
