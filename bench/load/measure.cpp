/*
 * Runs a benchmark command on several threads and turns their work into figures per window.
 * run_windows starts a team whose workers each build their command through the factory. Once all
 * workers are ready and the warm-up has passed, it takes a snapshot, publishes a window index,
 * sleeps, advances the index and takes another snapshot. Workers count completions in per-thread
 * counters and file latencies under the published index, so the snapshot difference and that
 * window's latencies give rate, percentiles, CPU, context switches and service traffic. A worker
 * failure sets a shared stop flag, and the first error is rethrown after every thread joins.
 */
#include "bench/load/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/load/wire_client.h"

namespace bench {
namespace {

using clock_type = std::chrono::steady_clock;

// Service traffic is reported per 10,000 commands.
constexpr double PER_10K = 10000.0;
constexpr double P50 = 0.50;
constexpr double P99 = 0.99;
// Reserved for each thread and window, so that pushing latencies seldom reallocates while
// measuring.
constexpr std::size_t LATENCY_RESERVE = 1 << 16;
// The index during warm-up; since it is negative, nothing is recorded.
constexpr int WARMUP_WINDOW = -1;
constexpr std::size_t CACHE_LINE = 64;

struct traffic_t {
    double handshakes = 0;
    double tunnel_opens = 0;
};

// Port 0 means the service's counters are not read, so both figures come out 0. Otherwise the
// counters arrive as JSON, and at() throws if a key is missing.
traffic_t read_traffic(std::uint16_t control_port) {
    if (control_port == 0) {
        return {};
    }
    const auto reply = control_call(control_port, "GET", "/counters");
    const auto counters = nlohmann::json::parse(reply.body.begin(), reply.body.end());
    return {counters.at("handshakes").get<double>(), counters.at("tunnel_opens").get<double>()};
}

struct snapshot_t {
    clock_type::time_point at;
    std::uint64_t commands = 0;
    rusage usage{};
    traffic_t traffic;
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Takes the element at floor(fraction × (n − 1)) after a partial sort, which reorders values. With
// 200 latencies, p99 is index 197 and p50 index 99; an empty set gives 0.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

// Each thread's completed commands, on a cache line of its own so counting costs no sharing.
struct alignas(CACHE_LINE) counter_t {
    std::atomic<std::uint64_t> value{0};
};

// State shared by the workers and the measuring thread: ready_ counts workers past setup, stop_
// ends them, and window_ names the window that latencies are filed under.
class team {
  public:
    // One latency list per thread and window, so no two workers ever write the same vector.
    team(unsigned threads, unsigned windows)
        : counters_(threads), latencies_(threads, std::vector<std::vector<double>>(windows)) {}

    // Runs the command until told to stop; latencies go to the window they ended in.
    void work(unsigned index, const worker_factory& factory) {
        command_fn command;
        try {
            // Runs on the worker's own thread. A throwing factory records the error but still
            // counts as ready below, so run_windows does not wait forever.
            command = factory(index);
        } catch (const std::exception& e) {
            fail(e.what());
        }
        ready_.fetch_add(1);
        // An empty command ends this thread without an error, and the other threads keep running.
        if (!command) {
            return;
        }
        auto& mine = latencies_[index];
        for (auto& window : mine) {
            window.reserve(LATENCY_RESERVE);
        }
        // Relaxed loads are enough here: the flag only signals a stop, and one more command
        // changes nothing.
        while (!stop_.load(std::memory_order_relaxed)) {
            const auto start = clock_type::now();
            bool ok = false;
            try {
                ok = command();
            } catch (const std::exception& e) {
                fail(e.what());
                return;
            }
            if (!ok) {
                fail("a command failed");
                return;
            }
            // The end time is taken before the counter and window index are read, so a command
            // ending at a boundary can be counted in one snapshot but filed under the neighbouring
            // window.
            const auto end = clock_type::now();
            counters_[index].value.fetch_add(1, std::memory_order_relaxed);
            const int window = window_.load(std::memory_order_relaxed);
            // The index runs from -1 during warm-up to repetitions after the last window. Values
            // outside 0 to windows − 1 are dropped.
            if (window >= 0 && static_cast<std::size_t>(window) < mine.size()) {
                mine[static_cast<std::size_t>(window)].push_back(
                    std::chrono::duration<double, std::micro>(end - start).count());
            }
        }
    }

    // Keeps only the first error and stops every worker; it may be called from any thread.
    void fail(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (error_.empty()) {
            error_ = what;
        }
        stop_ = true;
    }

    std::uint64_t completed() const {
        std::uint64_t total = 0;
        for (const auto& counter : counters_) {
            total += counter.value.load(std::memory_order_relaxed);
        }
        return total;
    }

    // The service's counters are read first, over the network, so that the clock, command count
    // and rusage that follow are taken close together.
    snapshot_t snapshot(std::uint16_t control_port) const {
        snapshot_t s;
        s.traffic = read_traffic(control_port);
        s.at = clock_type::now();
        s.commands = completed();
        getrusage(RUSAGE_SELF, &s.usage);
        return s;
    }

    // Returns a copy, because percentile reorders what it is given.
    std::vector<double> window_latencies(std::size_t window) const {
        std::vector<double> all;
        for (const auto& thread : latencies_) {
            all.insert(all.end(), thread[window].begin(), thread[window].end());
        }
        return all;
    }

    std::atomic<unsigned> ready_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> window_{WARMUP_WINDOW};
    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    std::vector<counter_t> counters_;
    std::vector<std::vector<std::vector<double>>> latencies_;  // [thread][window]
    mutable std::mutex mutex_;                                 // guards error_
    std::string error_;
};

// Throws when the window saw no command or no elapsed time, which would otherwise divide by zero.
// Per-command figures divide by n: 3 s of CPU over 300,000 commands gives 10 µs, and 5 handshakes
// over 100,000 commands give 0.5 per 10,000.
window_t figures(const snapshot_t& from, const snapshot_t& to, std::vector<double> latencies) {
    window_t w;
    w.seconds = std::chrono::duration<double>(to.at - from.at).count();
    w.commands = to.commands - from.commands;
    if (w.commands == 0 || w.seconds <= 0) {
        throw std::runtime_error("no command completed in a window");
    }
    const double n = static_cast<double>(w.commands);
    w.rate = n / w.seconds;
    w.p50_us = percentile(latencies, P50);
    w.p99_us = percentile(latencies, P99);
    // rusage covers the whole process, so this CPU time also includes the measuring thread.
    const double cpu = seconds_of(to.usage.ru_utime) - seconds_of(from.usage.ru_utime) +
                       seconds_of(to.usage.ru_stime) - seconds_of(from.usage.ru_stime);
    w.cpu_us = cpu * 1e6 / n;
    w.switches = static_cast<double>((to.usage.ru_nvcsw - from.usage.ru_nvcsw) +
                                     (to.usage.ru_nivcsw - from.usage.ru_nivcsw)) /
                 n;
    w.handshakes = (to.traffic.handshakes - from.traffic.handshakes) * PER_10K / n;
    w.tunnel_opens = (to.traffic.tunnel_opens - from.traffic.tunnel_opens) * PER_10K / n;
    return w;
}

void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace

// Returns exactly options.repetitions windows or throws. A failure is the only thing that ends the
// loop early, and it always leaves an error to throw.
std::vector<window_t> run_windows(unsigned threads, const worker_factory& factory,
                                  const run_options_t& options) {
    team crew(threads, options.repetitions);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&crew, &factory, i] { crew.work(i, factory); });
    }
    // Waits until every worker has built its command, so connection setup stays out of the warm-up
    // and the windows.
    while (crew.ready_.load() < threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(options.warmup);
    std::vector<window_t> windows;
    for (unsigned r = 0; r < options.repetitions && !crew.stop_.load(); ++r) {
        const snapshot_t from = crew.snapshot(options.control_port);
        // Publishing r after the first snapshot makes workers start filing latencies under this
        // window.
        crew.window_.store(static_cast<int>(r));
        std::this_thread::sleep_for(options.window);
        crew.window_.store(static_cast<int>(r) + 1);
        const snapshot_t to = crew.snapshot(options.control_port);
        // A window in which a command failed is discarded; the error is thrown after the join.
        if (crew.stop_.load()) {
            break;
        }
        windows.push_back(figures(from, to, crew.window_latencies(r)));
    }
    // Stops the workers on normal completion too; each one finishes its current command before
    // join returns.
    crew.stop_ = true;
    join_all(workers);
    if (const std::string error = crew.error(); !error.empty()) {
        throw std::runtime_error(error);
    }
    return windows;
}

// Each of the threads runs count commands. The first failure or exception sets a shared flag that
// stops the others before their next command, and only a generic message is thrown, since
// exception texts are dropped.
void run_count(unsigned threads, const worker_factory& factory, std::uint64_t count) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            try {
                const command_fn command = factory(i);
                for (std::uint64_t n = 0; n < count && !failed; ++n) {
                    if (!command()) {
                        failed = true;
                    }
                }
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    join_all(workers);
    if (failed) {
        throw std::runtime_error("a command failed");
    }
}

// Takes each figure's median on its own, so the result can mix figures from different windows. For
// an even count the two middle values are averaged, so rates 10, 20, 30, 40 give 25.
window_t median_of(const std::vector<window_t>& windows) {
    if (windows.empty()) {
        throw std::runtime_error("no window measured");
    }
    auto median = [&](auto field) {
        std::vector<double> values;
        for (const auto& w : windows) {
            values.push_back(static_cast<double>(w.*field));
        }
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    window_t m;
    m.seconds = median(&window_t::seconds);
    // The median of the command counts is truncated back to an integer.
    m.commands = static_cast<std::uint64_t>(median(&window_t::commands));
    m.rate = median(&window_t::rate);
    m.p50_us = median(&window_t::p50_us);
    m.p99_us = median(&window_t::p99_us);
    m.cpu_us = median(&window_t::cpu_us);
    m.switches = median(&window_t::switches);
    m.handshakes = median(&window_t::handshakes);
    m.tunnel_opens = median(&window_t::tunnel_opens);
    return m;
}

nlohmann::json to_json(const window_t& w) {
    return {
        {"seconds", w.seconds},   {"commands", w.commands},     {"rate", w.rate},
        {"p50_us", w.p50_us},     {"p99_us", w.p99_us},         {"cpu_us", w.cpu_us},
        {"switches", w.switches}, {"handshakes", w.handshakes}, {"tunnel_opens", w.tunnel_opens}};
}

// Reads the VmRSS and VmHWM lines of /proc/self/status, whose values are in kB. If the file cannot
// be read, both stay 0.
memory_t process_memory() {
    std::ifstream status("/proc/self/status");
    memory_t memory;
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> memory.rss_kib;
        } else if (key == "VmHWM:") {
            status >> memory.hwm_kib;
        }
    }
    return memory;
}

}  // namespace bench
