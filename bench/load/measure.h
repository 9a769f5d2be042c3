#pragma once
// Measured windows over a number of threads that each run one command after another: a
// warm-up, then back-to-back windows in which the commands completed, their latencies, the
// process's CPU time and context switches, and the service's counters are taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

/// One command; false when it failed (the run then stops with an error).
using command_fn = std::function<bool()>;
/// Builds thread `index`'s command, on that thread (connections are made there).
using worker_factory = std::function<command_fn(unsigned index)>;

struct run_options_t {
    std::chrono::milliseconds warmup{1000};
    std::chrono::milliseconds window{3000};
    unsigned repetitions = 3;
    std::uint16_t control_port = 0;  // 0: the service's counters are not read
};

/// Figures of one window.
struct window_t {
    double seconds = 0;
    std::uint64_t commands = 0;
    double rate = 0;    // commands per second
    double p50_us = 0;  // latency of one command
    double p99_us = 0;
    double cpu_us = 0;        // process CPU (user + system) per command
    double switches = 0;      // context switches (voluntary + involuntary) per command
    double handshakes = 0;    // TLS handshakes per 10,000 commands, as the service counted them
    double tunnel_opens = 0;  // tunnel opens per 10,000 commands
};

/// Runs `threads` workers through the warm-up and the windows. Throws when a command fails.
std::vector<window_t> run_windows(unsigned threads, const worker_factory& factory,
                                  const run_options_t& options);

/// Runs `threads` workers for `count` commands each, without windows (for system call counts).
void run_count(unsigned threads, const worker_factory& factory, std::uint64_t count);

/// The median of each figure over the windows.
window_t median_of(const std::vector<window_t>& windows);

nlohmann::json to_json(const window_t& window);

/// Resident and peak resident memory of this process, in KiB.
struct memory_t {
    std::uint64_t rss_kib = 0;
    std::uint64_t hwm_kib = 0;
};
memory_t process_memory();

}  // namespace bench
