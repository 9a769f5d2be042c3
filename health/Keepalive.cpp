#include "health/Keepalive.h"

#include "config/codes.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/process_state.h"

namespace {

// One keepalive service per process. In a forked child the worker is the parent's and does not
// run: the child starts stopped, with fresh locks and no partitions, since the parent's
// registrations are not the child's. The sender and the timing are kept.
process_local<std::atomic<bool>> s_run{"keepalive run flag"};
process_local<std::condition_variable> s_cond_var{"keepalive wake-up"};
// Guards s_partitions, s_sender and the timing below.
process_local<std::mutex> s_mutex{"keepalive lock"};
// Partitions to keep alive, ascending.
process_local<std::set<std::uint64_t>> s_partitions{"keepalive partitions"};
Keepalive::sender_t s_sender;
std::chrono::nanoseconds s_period = Keepalive::PERIOD;
std::chrono::nanoseconds s_poll = Keepalive::POLL;

// Serialises start and stop, which the host calls from its initialise and finalise.
process_local<std::mutex> s_lifecycle_mutex{"keepalive start and stop"};

void stop_and_join(std::thread* worker) {
    {
        std::lock_guard lock(*s_mutex);
        s_run->store(false, std::memory_order_seq_cst);
    }
    s_cond_var->notify_all();
    if (worker->joinable()) {
        worker->join();
    }
    delete worker;
}

// The deleter stops the thread, so dropping the handle (also at library unload) never leaves a
// joinable thread behind. A forked child leaves the parent's handle as it is, never dropped:
// a join there would wait for ever.
process_local<std::shared_ptr<std::thread>> s_worker{"keepalive worker"};

// Passes are timed on a clock that never steps back: a wall clock set back would hold them
// back as long, and the service would drop our sessions meanwhile.
using pass_clock = std::chrono::steady_clock;

// Waits until `period` has passed since `since`; false when asked to stop meanwhile.
bool wait_for_next_pass(pass_clock::time_point since) {
    std::unique_lock lock(*s_mutex);
    while (pass_clock::now() - since < s_period) {
        s_cond_var->wait_until(lock, pass_clock::now() + s_poll);
        if (!s_run->load()) {
            return false;
        }
    }
    return s_run->load();
}

bool removes_partition(std::uint32_t result) {
    // After these the service no longer knows our sessions on that partition.
    return result == RC_ARGUMENTS_BAD || result == ORVA_RET_SM_BAD_ACCESS_HANDLE;
}

void send_pass() {
    std::vector<std::uint64_t> serials;
    Keepalive::sender_t sender;
    {
        std::lock_guard lock(*s_mutex);
        serials.assign(s_partitions->begin(), s_partitions->end());
        sender = s_sender;
    }
    for (std::uint64_t serial : serials) {
        if (!s_run->load()) {
            return;
        }
        if (!sender) {
            continue;
        }
        std::uint32_t result = RC_GENERAL_ERROR;
        try {
            result = sender(serial);
        } catch (...) {
            // A failed keepalive is retried in the next pass like any other failure.
        }
        if (removes_partition(result)) {
            std::lock_guard lock(*s_mutex);
            s_partitions->erase(serial);
        }
    }
}

void work() {
    auto pass_started = pass_clock::now();
    while (s_run->load()) {
        if (!wait_for_next_pass(pass_started)) {
            return;
        }
        // The next pass is due a whole period after this one started, however long it takes.
        pass_started = pass_clock::now();
        send_pass();
    }
}

}  // namespace

void Keepalive::start() {
    std::lock_guard lifecycle(*s_lifecycle_mutex);
    if (s_run->exchange(true)) {
        return;
    }
    try {
        // Should the handle's own allocation fail, shared_ptr runs the deleter, which stops
        // and joins the thread before the exception goes on.
        *s_worker = std::shared_ptr<std::thread>(new std::thread(work), stop_and_join);
    } catch (...) {
        s_run->store(false);
        throw;
    }
}

void Keepalive::stop() {
    // Held until the worker has ended, so that a start in the meantime waits instead of
    // finding it still marked as running or telling it to run on. The worker never takes it.
    std::lock_guard lifecycle(*s_lifecycle_mutex);
    s_worker->reset();
}

void Keepalive::insert(std::uint64_t serial) {
    std::lock_guard lock(*s_mutex);
    s_partitions->insert(serial);
}

void Keepalive::set_sender(sender_t sender) {
    std::lock_guard lock(*s_mutex);
    s_sender = std::move(sender);
}

void Keepalive::set_timing_for_testing(std::chrono::nanoseconds period,
                                       std::chrono::nanoseconds poll) {
    std::lock_guard lock(*s_mutex);
    s_period = period;
    s_poll = poll;
}

std::set<std::uint64_t> Keepalive::partitions() {
    std::lock_guard lock(*s_mutex);
    return *s_partitions;
}

void Keepalive::clear_for_testing() {
    std::lock_guard lock(*s_mutex);
    s_partitions->clear();
}

bool Keepalive::running() {
    return s_run->load();
}
