#include "health/StatusMonitor.h"

#include "config/codes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/XmConfiguration.h"
#include "config/process_state.h"

namespace {

// One partition's health. The stamp and the last verdict are read without a lock; the probe
// bookkeeping below them is guarded by s_probe_mutex.
struct partition_status_t {
    // Monotonic seconds of the last success, so that a step of the wall clock neither ages nor
    // refreshes it; 0 means offline or never seen.
    std::atomic<std::int64_t> stamp{0};
    // The latest word on the partition, a command's or a probe's: what a query answers when it
    // gets no verdict of its own.
    std::atomic<bool> last_online{false};
    bool probing = false;       // a probe is in flight
    std::uint64_t answers = 0;  // probes answered so far; a waiter's has once this moves
    bool answer = false;        // the verdict of the latest answered probe
};

using status_map_t = std::unordered_map<std::uint64_t, partition_status_t>;

// The map's keys are fixed when it is built; a new start publishes a new map, so readers on
// other threads never see one change shape under them. Null until the monitor starts, as a map
// without partitions would read; in a forked child too, where the parent's is neither read nor
// freed, since a thread of the parent's may have held the atomic's own lock bit.
process_local<std::atomic<std::shared_ptr<status_map_t>>> s_status{"partition statuses"};
// Until start() reads the setting, statuses expire after 1.5 times the default client timeout.
constexpr std::int64_t DEFAULT_CLIENT_TIMEOUT_SEC = 600;
std::atomic<std::int64_t> s_expiry_sec{DEFAULT_CLIENT_TIMEOUT_SEC + DEFAULT_CLIENT_TIMEOUT_SEC / 2};
std::atomic<StatusMonitor::clock_t> s_clock{nullptr};

// The locks are made afresh in a forked child, since a thread of the parent's may have held
// them; the prober, the expiry and the clock are kept.
process_local<std::mutex> s_prober_mutex{"status prober lock"};  // guards s_prober
StatusMonitor::prober_t s_prober;

// Guards the probe bookkeeping of every partition.
process_local<std::mutex> s_probe_mutex{"status probe lock"};
// A probe has answered.
process_local<std::condition_variable> s_probe_answered{"status probe answered"};

constexpr std::int64_t MIN_CLIENT_TIMEOUT_SEC = 60;

std::int64_t now_seconds() {
    StatusMonitor::clock_t clock = s_clock.load();
    if (clock != nullptr) {
        return clock();
    }
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    // Never 0, which marks a partition offline, not even in the first second after boot.
    return std::chrono::duration_cast<std::chrono::seconds>(since_boot).count() + 1;
}

partition_status_t* find_status(status_map_t* status, std::uint64_t serial) {
    if (status == nullptr) {
        return nullptr;
    }
    auto entry = status->find(serial);
    return entry == status->end() ? nullptr : &entry->second;
}

void store_stamp(std::uint64_t serial, std::int64_t stamp) {
    auto status = s_status->load();
    if (partition_status_t* entry = find_status(status.get(), serial)) {
        entry->stamp.store(stamp, std::memory_order_seq_cst);
        entry->last_online.store(stamp != 0, std::memory_order_seq_cst);
    }
}

bool is_fresh(const partition_status_t& entry) {
    const std::int64_t stamp = entry.stamp.load();
    return stamp != 0 && now_seconds() - stamp < s_expiry_sec.load();
}

std::uint32_t send_status_probe(std::uint64_t serial) {
    StatusMonitor::prober_t prober;
    {
        std::lock_guard lock(*s_prober_mutex);
        prober = s_prober;
    }
    return prober ? prober(serial) : RC_GENERAL_ERROR;
}

// A probe that could not be sent (it threw: an allocation failed, say) says nothing about the
// partition, so the answer is what was known before.
bool probe_verdict(std::uint64_t serial, bool known) noexcept {
    try {
        return send_status_probe(serial) == RC_OK;
    } catch (...) {
        return known;
    }
}

// Another query's probe is in flight: its verdict, or the last known status once `wait_until`
// has passed, so that a probe held up by the transport's retries holds up no one else.
bool await_probe(std::unique_lock<std::mutex>& lock, partition_status_t& entry,
                 std::chrono::steady_clock::time_point wait_until) {
    const std::uint64_t answers = entry.answers;
    if (s_probe_answered->wait_until(lock, wait_until, [&] { return entry.answers != answers; })) {
        return entry.answer;
    }
    return entry.last_online.load();
}

// At most one probe per partition: each one holds a pooled client for as long as the transport
// retries, and queries polling a dead partition would otherwise starve every other command.
bool shared_probe(std::uint64_t serial, partition_status_t& entry,
                  std::chrono::steady_clock::time_point wait_until) {
    std::unique_lock lock(*s_probe_mutex);
    if (entry.probing) {
        return await_probe(lock, entry, wait_until);
    }
    entry.probing = true;
    lock.unlock();
    const bool verdict = probe_verdict(serial, entry.last_online.load());
    lock.lock();
    entry.probing = false;
    entry.answer = verdict;
    ++entry.answers;
    entry.last_online.store(verdict);
    lock.unlock();
    s_probe_answered->notify_all();
    return verdict;
}

}  // namespace

void StatusMonitor::start(const std::vector<std::uint64_t>& serials) {
    auto status = std::make_shared<status_map_t>();
    for (std::uint64_t serial : serials) {
        status->try_emplace(serial);
    }
    const std::int64_t c =
        std::max<std::int64_t>(XmConfiguration().GetRestClientTimeoutSec(), MIN_CLIENT_TIMEOUT_SEC);
    // One and a half timeouts; a huge ClientTimeoutSec saturates instead of overflowing.
    constexpr std::int64_t LONGEST = std::numeric_limits<std::int64_t>::max();
    const std::int64_t half = c / 2;
    s_expiry_sec.store(c > LONGEST - half ? LONGEST : c + half);
    s_status->store(std::move(status));
}

void StatusMonitor::stop() {}

void StatusMonitor::setOnline(std::uint64_t serial) {
    store_stamp(serial, now_seconds());
}

void StatusMonitor::setOffline(std::uint64_t serial) {
    store_stamp(serial, 0);
}

bool StatusMonitor::isOnline(std::uint64_t serial,
                             std::chrono::steady_clock::time_point wait_until) {
    auto status = s_status->load();
    partition_status_t* entry = find_status(status.get(), serial);
    if (entry == nullptr) {
        // A partition we never registered has no stamp and nothing known: ask it, as for a
        // stale one.
        return probe_verdict(serial, false);
    }
    return is_fresh(*entry) || shared_probe(serial, *entry, wait_until);
}

bool StatusMonitor::isOnline(std::uint64_t serial) {
    return isOnline(serial, std::chrono::steady_clock::now() + PROBE_WAIT);
}

void StatusMonitor::set_prober(prober_t prober) {
    std::lock_guard lock(*s_prober_mutex);
    s_prober = std::move(prober);
}

std::int64_t StatusMonitor::expiry_seconds() {
    return s_expiry_sec.load();
}

void StatusMonitor::set_clock_for_testing(clock_t clock) {
    s_clock.store(clock);
}
