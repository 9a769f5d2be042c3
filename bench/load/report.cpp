/*
 * Reads one benchmark run's output directory and turns it into a table, a plot data file and a
 * results document. write_report is the only entry point. It pools each client's turns into
 * per-thread-count medians with merged_turns, then writes the table sections in order: cheap
 * command, system calls, service counts, bulk, start-up and memory, goals, load. The goals are
 * computed from the medians already stored in results["cheap"] and results["steady_state"], so
 * those sections must be filled first. It writes results.txt, results.json and plot.dat into the
 * same directory and prints the table.
 */
#include "bench/load/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

using json = nlohmann::json;

// CLIENTS and SHOWN_NAME are parallel arrays: index c gives a client's file-name key and its label
// in the table, so their order must match.
constexpr const char* CLIENTS[] = {"plugin", "plain", "lean"};
constexpr const char* SHOWN_NAME[] = {"plug-in", "plain TLS", "lean protected"};
// Each window's handshakes and tunnel_opens are read as figures per 10,000 commands; this converts
// them to counts and back.
constexpr double PER_10K = 10000.0;
// For example, a call made once every 40 commands (0.025 per command) is left out of the by_call
// list, though it still counts in the total.
constexpr double SHOWN_SYSCALL_SHARE = 0.05;  // calls per command below this are left out

// Goals of the hot path, as ratios or bounds.
constexpr double CPU_GOAL = 1.3;
constexpr double ADDED_P50_GOAL_US = 10.0;
constexpr double THROUGHPUT_GOAL = 0.9;
constexpr double P99_GOAL = 1.5;
constexpr double BULK_GOAL = 0.7;
// A drop from one thread count to the next smaller than this is counted as level: windows of
// one client at one thread count vary by more than this on a shared machine.
constexpr double STEP_NOISE = 0.03;

// Throws runtime_error naming the path if the file cannot be opened; a parse error propagates as
// nlohmann's own exception.
json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("missing " + path);
    }
    return json::parse(in);
}

// One JSON document per line; blank lines are skipped, but any other unparsable line throws.
std::vector<json> read_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("missing " + path);
    }
    std::vector<json> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            lines.push_back(json::parse(line));
        }
    }
    return lines;
}

// Takes a copy so sorting leaves the caller's order alone; empty input gives 0. Example: {5, 1, 3,
// 2} sorts to {1, 2, 3, 5}, and n = 4 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// System calls of one strace -c -f run ("-U calls,errors,name" columns), by name.
std::map<std::string, double> read_strace(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("missing " + path);
    }
    std::map<std::string, double> calls;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double count = 0;
        std::string second;
        std::string name;
        // Any line whose first field is not a number is skipped.
        if (!(fields >> count)) {
            continue;  // the heading and the rules
        }
        // The second token is the errors count when that column is filled, otherwise the call
        // name.
        fields >> second;
        if (!(fields >> name)) {
            name = second;  // no errors column
        }
        // Adding rather than assigning merges repeated names; the summary row lands under the key
        // "total", which syscalls_per_command relies on.
        calls[name] += count;
    }
    return calls;
}

// Calls per command: the difference between a long and a short run, so start-up cancels out.
json syscalls_per_command(const std::string& dir, const std::string& client, const json& counts) {
    // counts holds meta's strace_counts as [short, long]. Example: 1000 and 11000 commands with
    // 2000 and 52000 futex calls give (52000 - 2000) / 10000 = 5 per command.
    const double shorter = counts.at(0).get<double>();
    const double longer = counts.at(1).get<double>();
    const auto a = read_strace(dir + "/strace-" + client + "-short.txt");
    const auto b = read_strace(dir + "/strace-" + client + "-long.txt");
    json per = json::object();
    for (const auto& [name, count] : b) {
        if (name == "total") {
            continue;
        }
        // A call absent from the short run counts as zero there; calls seen only in the short run
        // are never reported, since the loop walks the long run.
        const double before = a.count(name) != 0 ? a.at(name) : 0;
        const double value = (count - before) / (longer - shorter);
        if (value >= SHOWN_SYSCALL_SHARE) {
            per[name] = value;
        }
    }
    // The total comes from strace's own total rows, not from the kept calls, so it includes calls
    // below SHOWN_SYSCALL_SHARE.
    const double total =
        (b.count("total") != 0 ? b.at("total") : 0) - (a.count("total") != 0 ? a.at("total") : 0);
    return {{"total", total / (longer - shorter)}, {"by_call", per}};
}

// The run at `threads` of a cheap phase.
const json& run_at(const json& phase, unsigned threads) {
    // Returns the first run whose thread count matches and throws otherwise, so every client needs
    // a run at each thread count the plug-in has.
    for (const auto& run : phase.at("runs")) {
        if (run.at("threads") == threads) {
            return run;
        }
    }
    throw std::runtime_error("no run at " + std::to_string(threads) + " threads");
}

// Every window must carry the field; json::at throws if one lacks it.
double median_field(const json& windows, const char* field) {
    std::vector<double> values;
    for (const auto& w : windows) {
        values.push_back(w.at(field).get<double>());
    }
    return median(values);
}

// One client's turns in one document: every turn's windows at each thread count, with their
// medians; the memory figures of the first turn.
json merged_turns(const std::string& dir, const std::string& client, unsigned turns) {
    // merged starts as turn 1's document, so every key other than runs, including memory, comes
    // from the first turn.
    json merged;
    // Keyed by thread count in a std::map, so the merged runs come out in ascending thread order
    // whatever the files' order.
    std::map<unsigned, json> windows;
    for (unsigned turn = 1; turn <= turns; ++turn) {
        const json part =
            read_json(dir + "/cheap-" + client + "-" + std::to_string(turn) + ".json");
        if (turn == 1) {
            merged = part;
        }
        for (const auto& run : part.at("runs")) {
            for (const auto& w : run.at("windows")) {
                windows[run.at("threads").get<unsigned>()].push_back(w);
            }
        }
    }
    merged["runs"] = json::array();
    // The windows of all turns are pooled; with three turns of one window each, each figure is the
    // median of three values.
    for (const auto& [threads, each] : windows) {
        json median_window = json::object();
        for (const char* field : {"seconds", "commands", "rate", "p50_us", "p99_us", "cpu_us",
                                  "switches", "handshakes", "tunnel_opens"}) {
            median_window[field] = median_field(each, field);
        }
        merged["runs"].push_back(
            {{"threads", threads}, {"windows", each}, {"median", median_window}});
    }
    return merged;
}

// snprintf truncates text longer than 63 characters.
std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// A zero or negative denominator shows "-" instead of dividing; 1500 over 1000 shows "1.50x".
std::string ratio(double a, double b) {
    return b > 0 ? fixed(a / b, 2) + "x" : "-";
}

}  // namespace

// Expects meta.json, cheap-<client>-<turn>.json for each turn, strace-<client>-short.txt and
// strace-<client>-long.txt, bulk-plugin.json, bulk-plain.json and init-1.jsonl and init-8.jsonl in
// dir.
void write_report(const std::string& dir) {
    const json meta = read_json(dir + "/meta.json");
    std::map<std::string, json> cheap;
    for (const char* client : CLIENTS) {
        cheap[client] = merged_turns(dir, client, meta.at("repetitions").get<unsigned>());
    }
    // Thread counts come from the plug-in's merged runs and are ascending, so front() is the
    // smallest and back() the largest.
    std::vector<unsigned> threads;
    for (const auto& run : cheap["plugin"].at("runs")) {
        threads.push_back(run.at("threads").get<unsigned>());
    }

    std::ostringstream table;
    json results = {{"meta", meta}, {"cheap", json::object()}};
    table << "Cheap command: get_mechanism_info, medians of " << meta.at("repetitions")
          << " windows of " << meta.at("window_s") << " s, each after " << meta.at("warmup_s")
          << " s of warm-up, the three clients taking turns; each client thread has its own "
             "connection (the plug-in: its pool of 32).\n\n";
    table << "| threads | client | commands/s | p50 µs | p99 µs | CPU µs/command | context "
             "switches/command |\n|---:|---|---:|---:|---:|---:|---:|\n";
    // One line per thread count: the thread count, then the three rates, then the three CPU
    // figures, each in CLIENTS order.
    std::ofstream plot(dir + "/plot.dat");
    plot << "# threads, commands/s (plug-in plain lean), CPU us/command (plug-in plain lean)\n";
    for (unsigned t : threads) {
        std::map<std::string, json> m;
        for (std::size_t c = 0; c < std::size(CLIENTS); ++c) {
            m[CLIENTS[c]] = run_at(cheap[CLIENTS[c]], t).at("median");
            const auto& f = m[CLIENTS[c]];
            table << "| " << t << " | " << SHOWN_NAME[c] << " | " << fixed(f.at("rate"), 0) << " | "
                  << fixed(f.at("p50_us"), 0) << " | " << fixed(f.at("p99_us"), 0) << " | "
                  << fixed(f.at("cpu_us"), 1) << " | " << fixed(f.at("switches"), 2) << " |\n";
        }
        // Each thread count's three client rows are followed by two ratio rows, plug-in over each
        // reference.
        for (const char* reference : {"plain", "lean"}) {
            const auto& p = m["plugin"];
            const auto& r = m[reference];
            table << "| " << t << " | plug-in ÷ " << reference << " | "
                  << ratio(p.at("rate"), r.at("rate")) << " | "
                  << ratio(p.at("p50_us"), r.at("p50_us")) << " | "
                  << ratio(p.at("p99_us"), r.at("p99_us")) << " | "
                  << ratio(p.at("cpu_us"), r.at("cpu_us")) << " | "
                  << ratio(p.at("switches"), r.at("switches")) << " |\n";
        }
        plot << t;
        for (const char* field : {"rate", "cpu_us"}) {
            for (const char* client : CLIENTS) {
                plot << " " << m[client].at(field).get<double>();
            }
        }
        plot << "\n";
        // Stored by client name under the thread count as a string; the goals section reads these
        // back.
        results["cheap"][std::to_string(t)] = m;
    }

    table << "\nSystem calls per command at 1 thread (strace -c -f; the difference between runs "
             "of "
          << meta.at("strace_counts").at(0) << " and " << meta.at("strace_counts").at(1)
          << " commands):\n\n| client | calls/command | of which |\n|---|---:|---|\n";
    results["syscalls"] = json::object();
    for (std::size_t c = 0; c < std::size(CLIENTS); ++c) {
        const json s = syscalls_per_command(dir, CLIENTS[c], meta.at("strace_counts"));
        results["syscalls"][CLIENTS[c]] = s;
        std::string parts;
        for (const auto& [name, value] : s.at("by_call").items()) {
            parts += (parts.empty() ? "" : ", ") + name + " " + fixed(value.get<double>(), 2);
        }
        table << "| " << SHOWN_NAME[c] << " | " << fixed(s.at("total"), 2) << " | " << parts
              << " |\n";
    }

    table << "\nService counts after warm-up, per 10,000 commands (all thread counts):\n\n"
             "| client | TLS handshakes | tunnel opens |\n|---|---:|---:|\n";
    results["steady_state"] = json::object();
    // Weighted by commands: a window of 20000 commands showing 0.5 handshakes per 10k adds 1
    // handshake, and h divides the summed handshakes by all commands again.
    for (std::size_t c = 0; c < std::size(CLIENTS); ++c) {
        double handshakes = 0;
        double opens = 0;
        double commands = 0;
        for (const auto& run : cheap[CLIENTS[c]].at("runs")) {
            for (const auto& w : run.at("windows")) {
                const double n = w.at("commands").get<double>();
                handshakes += w.at("handshakes").get<double>() * n / PER_10K;
                opens += w.at("tunnel_opens").get<double>() * n / PER_10K;
                commands += n;
            }
        }
        const double h = handshakes * PER_10K / commands;
        const double o = opens * PER_10K / commands;
        results["steady_state"][CLIENTS[c]] = {{"handshakes_per_10k", h},
                                               {"tunnel_opens_per_10k", o}};
        table << "| " << SHOWN_NAME[c] << " | " << fixed(h, 2) << " | " << fixed(o, 2) << " |\n";
    }

    const json bulk_plugin = read_json(dir + "/bulk-plugin.json");
    const json bulk_plain = read_json(dir + "/bulk-plain.json");
    // Integer division: 65536 update bytes show as 64 KiB.
    table
        << "\nBulk encryption, AES-CBC-PAD in " << bulk_plugin.at("update_bytes").get<int>() / 1024
        << " KiB encrypt_update steps (MB = 10^6 bytes; the plain client posts, per update, "
        << bulk_plain.at("request_bytes") << " bytes: the update both ways):\n\n"
        << "| message | plug-in MB/s | plain TLS MB/s | plug-in ÷ plain |\n|---:|---:|---:|---:|\n";
    results["bulk"] = json::array();
    // Starts high so the first ratio replaces it; with no sizes it stays at 1e9 and the goal shows
    // as met.
    double worst_bulk = 1e9;
    // Sizes are paired by index, so both bulk documents must list the same sizes in the same
    // order; at() throws if the plain list is shorter.
    for (std::size_t i = 0; i < bulk_plugin.at("sizes").size(); ++i) {
        const auto& p = bulk_plugin.at("sizes").at(i);
        const auto& r = bulk_plain.at("sizes").at(i);
        const double pv = p.at("median_mb_per_s");
        const double rv = r.at("median_mb_per_s");
        worst_bulk = std::min(worst_bulk, pv / rv);
        // Integer division by 1 MiB: 1 << 24 bytes shows as 16 MiB, and anything under 1 MiB as 0.
        table << "| " << p.at("bytes").get<std::size_t>() / (1024 * 1024) << " MiB | "
              << fixed(pv, 1) << " | " << fixed(rv, 1) << " | " << ratio(pv, rv) << " |\n";
        results["bulk"].push_back(
            {{"bytes", p.at("bytes")}, {"plugin_mb_per_s", pv}, {"plain_mb_per_s", rv}});
    }

    std::map<int, double> init_ms;
    // Each partition count has its own file of fresh-process lines; the median of their
    // initialize_ms is reported.
    for (int partitions : {1, 8}) {
        std::vector<double> values;
        for (const auto& line :
             read_lines(dir + "/init-" + std::to_string(partitions) + ".jsonl")) {
            values.push_back(line.at("initialize_ms"));
        }
        init_ms[partitions] = median(values);
    }
    // From turn 1 of the plug-in's cheap runs, because merged_turns keeps only the first turn's
    // other keys.
    const auto& memory = cheap["plugin"].at("memory");
    // Later figures are shown as growth over this baseline in MiB: 30720 KiB above it shows as
    // 30.0.
    const double load_kib = memory.at("before_load_kib");
    table << "\nStart-up and memory: plugin_initialize " << fixed(init_ms[1], 1)
          << " ms with 1 partition, " << fixed(init_ms[8], 1)
          << " ms with 8 (median of fresh processes); resident memory "
          << fixed((memory.at("after_initialize_kib").get<double>() - load_kib) / 1024, 1)
          << " MiB after initialisation and "
          << fixed((memory.at("after_runs_kib").get<double>() - load_kib) / 1024, 1)
          << " MiB with all 32 pooled connections in use (above the host's "
          << fixed(load_kib / 1024, 1) << " MiB before loading the plug-in).\n";
    results["initialize_ms"] = {{"1", init_ms[1]}, {"8", init_ms[8]}};
    results["memory_kib"] = memory;

    // Goals.
    const auto& c = results["cheap"];
    // CPU is the highest plug-in-to-plain ratio across thread counts; throughput is the lowest
    // plug-in-to-lean ratio.
    double worst_cpu = 0;
    double worst_throughput = 1e9;
    double worst_step = 1e9;  // the lowest ratio of one thread count's rate to the one before
    double previous_rate = 0;
    for (unsigned t : threads) {
        const auto& at = c[std::to_string(t)];
        worst_cpu = std::max(
            worst_cpu, at["plugin"]["cpu_us"].get<double>() / at["plain"]["cpu_us"].get<double>());
        worst_throughput = std::min(worst_throughput, at["plugin"]["rate"].get<double>() /
                                                          at["lean"]["rate"].get<double>());
        const double rate = at["plugin"]["rate"];
        // previous_rate of 0 skips the first thread count; with a single thread count worst_step
        // stays at 1e9 and counts as rising.
        if (previous_rate > 0) {
            worst_step = std::min(worst_step, rate / previous_rate);
        }
        previous_rate = rate;
    }
    // The smallest and largest thread counts; the added p50 goal is labelled 1 thread but uses
    // whichever count is smallest.
    const auto& one = c[std::to_string(threads.front())];
    const auto& top = c[std::to_string(threads.back())];
    const double added_p50 =
        one["plugin"]["p50_us"].get<double>() - one["lean"]["p50_us"].get<double>();
    // Example: rates of 100000 then 98000 give a step of 0.98, at least 0.97, so level; 96000
    // gives 0.96 and misses.
    const bool rising = worst_step >= 1 - STEP_NOISE;
    const double p99_ratio =
        top["plugin"]["p99_us"].get<double>() / top["lean"]["p99_us"].get<double>();
    const auto& steady = results["steady_state"]["plugin"];
    // Exact comparison with zero: a single handshake or tunnel open in any window misses the goal.
    const bool no_setup = steady["handshakes_per_10k"].get<double>() == 0 &&
                          steady["tunnel_opens_per_10k"].get<double>() == 0;
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    table << "\nGoals:\n\n| goal | measured | |\n|---|---:|---|\n"
          << "| client CPU per command ≤ " << CPU_GOAL << " × plain TLS (worst thread count) | "
          << fixed(worst_cpu, 2) << "x | " << verdict(worst_cpu <= CPU_GOAL) << " |\n"
          << "| added p50 over lean protected at 1 thread ≤ " << ADDED_P50_GOAL_US << " µs | "
          << fixed(added_p50, 1) << " µs | " << verdict(added_p50 <= ADDED_P50_GOAL_US) << " |\n"
          << "| throughput ≥ " << THROUGHPUT_GOAL << " × lean protected (worst thread count) | "
          << fixed(worst_throughput, 2) << "x | " << verdict(worst_throughput >= THROUGHPUT_GOAL)
          << " |\n"
          << "| throughput never falls as threads rise (a drop under " << fixed(STEP_NOISE * 100, 0)
          << " % counts as level) | " << fixed((worst_step - 1) * 100, 1)
          << " % at the worst step | " << verdict(rising) << " |\n"
          << "| p99 at " << threads.back() << " threads ≤ " << P99_GOAL << " × lean protected | "
          << fixed(p99_ratio, 2) << "x | " << verdict(p99_ratio <= P99_GOAL) << " |\n"
          << "| 0 handshakes and 0 tunnel opens per 10,000 commands | "
          << fixed(steady["handshakes_per_10k"], 2) << " / "
          << fixed(steady["tunnel_opens_per_10k"], 2) << " | " << verdict(no_setup) << " |\n"
          << "| bulk encrypt ≥ " << BULK_GOAL << " × plain TLS bandwidth (worst size) | "
          << fixed(worst_bulk, 2) << "x | " << verdict(worst_bulk >= BULK_GOAL) << " |\n";
    // Holds the measured figures only; the verdicts appear only in the table.
    results["goals"] = {{"cpu_ratio_worst", worst_cpu},
                        {"added_p50_us", added_p50},
                        {"throughput_ratio_worst", worst_throughput},
                        {"throughput_worst_step", worst_step},
                        {"p99_ratio_top", p99_ratio},
                        {"bulk_ratio_worst", worst_bulk}};

    table << "\nLoad average " << meta.at("load_before") << " before the run and "
          << meta.at("load_after") << " after it; " << meta.at("cpus") << " CPUs.\n";
    // The same text goes to results.txt and stdout; results.json is indented by two spaces.
    std::ofstream(dir + "/results.txt") << table.str();
    std::ofstream(dir + "/results.json") << results.dump(2) << "\n";
    std::cout << table.str();
}

}  // namespace bench
