#pragma once
// Whether a partition is operational: a time stamp per partition, refreshed by every successful
// command and cleared by every transport failure; a stale stamp leads to a probe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

class StatusMonitor {
  public:
    /// Sends one status probe to a partition and returns the send path's result code.
    using prober_t = std::function<std::uint32_t(std::uint64_t serial)>;
    /// Seconds on a clock that never steps back.
    using clock_t = std::int64_t (*)();

    /// How long a query waits for the answer of another query's probe of the same partition
    /// before it answers from the last known status. A healthy partition answers a probe well
    /// within it even on a fresh connection and tunnel; a probe that takes longer is held up by
    /// the transport's retries, which can run for many minutes.
    static constexpr std::chrono::seconds PROBE_WAIT{5};

    /// Registers the partitions, all offline, and reads the expiry from ClientTimeoutSec.
    static void start(const std::vector<std::uint64_t>& serials);
    static void stop();

    static void setOnline(std::uint64_t serial);
    static void setOffline(std::uint64_t serial);
    /// Fresh stamp, or else the verdict of a probe. One probe per partition is in flight at a
    /// time: a query that finds one waits for its verdict until `wait_until`, then answers from
    /// the last known status, as it does when the probe cannot be sent at all.
    static bool isOnline(std::uint64_t serial, std::chrono::steady_clock::time_point wait_until);
    /// The same, waiting at most PROBE_WAIT for another query's probe.
    static bool isOnline(std::uint64_t serial);

    /// Installed once by the plug-in: how a probe reaches a partition.
    static void set_prober(prober_t prober);
    static std::int64_t expiry_seconds();
    /// For tests: a clock of our choosing; null restores the monotonic clock.
    static void set_clock_for_testing(clock_t clock);
};
