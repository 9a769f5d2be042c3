// ximora_stress: the plug-in loaded as a host loads it, driven by many host threads of random
// mixed calls against the stand-in service for a while, then judged: every result code must be
// the one the call gives in its thread's state, every answer's data right, the service must have
// counted no violation, the threads must leave no session or object behind, and (when a bound
// is given) resident memory must not grow after the warm-up.
//
//   ximora_stress [--threads N] [--seconds S] [--seed X] [--memory-bound-mib M]
//                 [--heap-bound-mib H] [--plugin PATH] [--log-level L]
//                 [--pki DIR --port P --control-port C]
//
// Without --pki the program mints a PKI and runs the service in this process; with it, it uses
// a service started from that PKI (partitions 1001 and 1002) with its control interface on C, so
// that the resident memory measured is the host's alone. A bound of 0 turns its check off;
// sanitizer builds report memory but do not judge it, since AddressSanitizer's quarantine grows
// by design.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/load/measure.h"
#include "bench/load/wire_client.h"
#include "service/hsm_state.h"
#include "service/server.h"
#include "tests/stress/stress_worker.h"
#include "tools/pki/pki.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

// Exit codes of main: FAILED when the verdict fails or the run throws, USAGE_ERROR when parse
// rejects the options.
constexpr int FAILED = 1;
constexpr int USAGE_ERROR = 2;
// The two partition serials, paired by index with the containers the plug-in lists, minted into an
// in-process deployment, and named in the configuration's certificate paths.
constexpr std::uint64_t SERIALS[] = {1001, 1002};
// Share of the run left out of the memory trend: with --seconds 60, only samples from second 15 on
// are fitted.
constexpr double WARMUP_SHARE = 0.25;
constexpr double KIB_PER_MIB = 1024.0;
// The sampler prints a progress line on each tenth sample.
constexpr int PROGRESS_EVERY_S = 10;
// How much resident memory and the heap in use may rise after the warm-up (see
// docs/development.md, "Stress"): resident memory also follows the allocator's per-thread
// arenas, which keep reaching new high-water marks for a while under 64 threads; the heap in use
// does not.
constexpr double DEFAULT_MEMORY_BOUND_MIB = 16;
constexpr double DEFAULT_HEAP_BOUND_MIB = 6;

// Defaults of the command line; parse overwrites seed with a clock-derived value before reading
// the flags.
struct options_t {
    unsigned threads = 64;
    unsigned seconds = 60;
    std::uint64_t seed = 0;
    double memory_bound_mib = DEFAULT_MEMORY_BOUND_MIB;
    double heap_bound_mib = DEFAULT_HEAP_BOUND_MIB;
    std::string plugin = XIMORA_DEFAULT_PLUGIN;
    std::string log_level = "error";
    fs::path pki;
    std::uint16_t port = 0;
    std::uint16_t control_port = 0;
};

// Flags come in pairs, so i steps by two and a trailing flag without a value throws. std::stoul
// and std::stod throw on non-numeric text, which main reports as a usage error. The casts
// truncate: --port 70000 becomes 4464.
options_t parse(int argc, char** argv) {
    options_t o;
    // A short default seed taken from the steady clock; it is printed at the start so a run can be
    // given it again with --seed.
    o.seed = static_cast<std::uint64_t>(clock_type::now().time_since_epoch().count()) % 1000000;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            throw std::invalid_argument("option without a value: " + flag);
        }
        const std::string value = argv[i + 1];
        if (flag == "--threads") {
            o.threads = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--seconds") {
            o.seconds = static_cast<unsigned>(std::stoul(value));
        } else if (flag == "--seed") {
            o.seed = std::stoull(value);
        } else if (flag == "--memory-bound-mib") {
            o.memory_bound_mib = std::stod(value);
        } else if (flag == "--heap-bound-mib") {
            o.heap_bound_mib = std::stod(value);
        } else if (flag == "--plugin") {
            o.plugin = value;
        } else if (flag == "--log-level") {
            o.log_level = value;
        } else if (flag == "--pki") {
            o.pki = value;
        } else if (flag == "--port") {
            o.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (flag == "--control-port") {
            o.control_port = static_cast<std::uint16_t>(std::stoul(value));
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    if (o.threads == 0 || o.seconds == 0) {
        throw std::invalid_argument("--threads and --seconds must be at least 1");
    }
    // An external service is not started here, so nothing could report its ports; both must be
    // given.
    if (!o.pki.empty() && (o.port == 0 || o.control_port == 0)) {
        throw std::invalid_argument("--pki needs --port and --control-port");
    }
    return o;
}

// Decided at compile time; it turns off the memory judgement and the heap report.
bool sanitized() {
#ifdef XIMORA_SANITIZER_RUNTIME
    return true;
#else
    return false;
#endif
}

double mib(std::uint64_t kib) {
    return static_cast<double>(kib) / KIB_PER_MIB;
}

// Any failure to parse the reply body throws and ends the run through main as FAILED.
json control_json(std::uint16_t port, const std::string& target) {
    const auto reply = bench::control_call(port, "GET", target);
    return json::parse(reply.body.begin(), reply.body.end());
}

// The service of the run: the one named by the options, or one in this process.
struct service_t {
    // Directory holding the TLS bundle, the CA and the partition certificates that
    // write_configuration points at.
    fs::path pki;
    std::uint16_t port = 0;
    std::uint16_t control_port = 0;
    // Set only when the service runs in this process; destroying it stops that server.
    std::unique_ptr<service::server> in_process;
};

// With --pki it only copies the given directory and ports. Otherwise it mints a deployment for
// both serials under the work directory, starts a server on it, and reads back the ports it bound;
// control_port 0 lets the server choose, and value() throws if it has none.
service_t start_service(const options_t& options, const fs::path& work) {
    service_t s;
    if (!options.pki.empty()) {
        s.pki = options.pki;
        s.port = options.port;
        s.control_port = options.control_port;
        return s;
    }
#ifdef XIMORA_DEV_ROOT_DIR
    s.pki = work / "pki";
    ximora::pki::deployment_options_t deployment;
    deployment.partitions = {SERIALS[0], SERIALS[1]};
    deployment.domain = "stress-domain";
    ximora::pki::mint_deployment(ximora::pki::load_root(XIMORA_DEV_ROOT_DIR), s.pki, deployment);
    service::server_options_t server;
    server.pki_dir = s.pki;
    server.control_port = 0;
    s.in_process = std::make_unique<service::server>(server);
    s.in_process->start();
    s.port = s.in_process->port();
    s.control_port = s.in_process->control_port().value();
    return s;
#else
    (void)work;
    // Builds without a deployment root can only run against an external service.
    throw std::runtime_error("built with a deployment root: give --pki, --port, --control-port");
#endif
}

// Writes the configuration file into dir, which run names in the environment before loading the
// plug-in. One certificate path is written per serial, so with two serials the keys end in 00 and
// 01.
void write_configuration(const service_t& s, const options_t& options, const fs::path& dir) {
    std::ofstream conf(dir / "Marlevon.conf");
    conf << "REST = {\n"
         << "   ServerName = 127.0.0.1;\n"
         << "   ServerPort = " << s.port << ";\n"
         << "   CABundleFile = " << (s.pki / "tls" / "ca-bundle.pem").string() << ";\n"
         << "   AppLogLevel = " << options.log_level << ";\n"
         << "}\nXTC = {\n"
         << "   PartitionCAPath = " << (s.pki / "ca.pem").string() << ";\n";
    for (std::size_t i = 0; i < std::size(SERIALS); ++i) {
        conf << "   PartitionCertPath0" << i << " = "
             << (s.pki / ("partition-" + std::to_string(SERIALS[i]) + ".pem")).string() << ";\n";
    }
    conf << "   TimeoutSec = 120;\n}\n";
}

// Samples resident memory once a second while the threads run, printing progress now and then.
class sampler {
  public:
    sampler(const stress::shared_t& shared, clock_type::time_point start)
        : shared_(shared), start_(start), thread_([this] { loop(); }) {}
    // stop is safe to call twice: the second call finds the thread no longer joinable.
    ~sampler() { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Read only after stop, since the sampling thread appends without any lock the reader takes.
    const std::vector<stress::memory_sample_t>& samples() const { return samples_; }

  private:
    // Waits for absolute deadlines start + 1 s, + 2 s and so on, so late wake-ups do not add up;
    // the lock is released only while waiting. The recorded seconds are this counter, not the
    // measured time.
    void loop() {
        std::unique_lock lock(mutex_);
        for (int second = 1;; ++second) {
            if (wake_.wait_until(lock, start_ + std::chrono::seconds(second),
                                 [this] { return stopping_; })) {
                return;
            }
            const auto rss = bench::process_memory().rss_kib;
            samples_.push_back({static_cast<double>(second), rss, stress::heap_in_use_kib()});
            if (second % PROGRESS_EVERY_S == 0) {
                const auto calls = shared_.calls.load();
                std::printf("  %3d s: %llu calls, %.0f/s, resident %.1f MiB\n", second,
                            static_cast<unsigned long long>(calls),
                            static_cast<double>(calls) / second, mib(rss));
                std::fflush(stdout);
            }
        }
    }

    const stress::shared_t& shared_;
    clock_type::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<stress::memory_sample_t> samples_;
    std::thread thread_;
};

// Each operation's call count is the sum of its seen counts; unexpected codes and wrong answers
// are listed on their own lines beneath it.
void print_operations(const stress::tally_t& tally) {
    std::printf("calls by operation and result:\n");
    for (std::size_t i = 0; i < stress::OP_COUNT; ++i) {
        const auto op = static_cast<stress::op_t>(i);
        const auto& counts = tally.of(op);
        std::string codes;
        std::uint64_t calls = 0;
        for (const auto& [rc, n] : counts.seen) {
            calls += n;
            // get_operation_status answers a status, not a result code.
            const auto text = op == stress::op_t::operation_status ? "status " + std::to_string(rc)
                                                                   : stress::code_text(rc);
            codes += (codes.empty() ? "" : ", ") + text + " x" + std::to_string(n);
        }
        std::printf("  %-18s %8llu  %s\n", stress::op_name(op),
                    static_cast<unsigned long long>(calls), codes.c_str());
        for (const auto& [rc, n] : counts.unexpected) {
            std::printf("  %-18s %8s  UNEXPECTED %s x%llu\n", "", "", stress::code_text(rc).c_str(),
                        static_cast<unsigned long long>(n));
        }
        if (counts.wrong > 0) {
            std::printf("  %-18s %8s  WRONG DATA x%llu\n", "", "",
                        static_cast<unsigned long long>(counts.wrong));
        }
    }
}

// Collects one message per failed check; the run passes only when none were added.
struct verdict_t {
    std::vector<std::string> failures;
    void fail_unless(bool ok, const std::string& what) {
        if (!ok) {
            failures.push_back(what);
        }
    }
};

// Order matters here: the configuration file and the environment variable naming it are in place
// before the plug-in is loaded, and the service is up before the plug-in is initialised.
int run(const options_t& options) {
    // Named by process id so that concurrent runs do not share a directory.
    const fs::path work =
        fs::temp_directory_path() / ("ximora-stress-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // Removes the work directory on every exit from run, exceptions included; the error_code
    // overload keeps the destructor from throwing. It is declared before service, so the
    // in-process server is destroyed before its PKI directory is removed.
    struct cleanup_t {
        fs::path dir;
        ~cleanup_t() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{work};

    auto service = start_service(options, work);
    write_configuration(service, options, work);
    ::setenv("MarlevonConfigurationPath", work.c_str(), 1);

    verdict_t verdict;
    // Measured before loading so the report shows what loading and initialising cost apart from
    // the run.
    const auto rss_before = bench::process_memory().rss_kib;
    host::Library library(options.plugin);
    if (!library.loaded()) {
        throw std::runtime_error("cannot load the plug-in: " + library.error());
    }
    host::Plugin plugin(library);
    if (const auto rc = plugin.initialize(); rc != 0) {
        throw std::runtime_error("plugin_initialize gave " + stress::code_text(rc));
    }
    stress::shared_t shared;
    shared.plugin = &plugin;
    shared.pin = service::DEFAULT_USER_PIN;
    std::uint32_t rc = 0;
    // The plug-in must list exactly the two partitions; they are matched to SERIALS by position.
    const auto containers = plugin.containers(rc);
    if (rc != 0 || containers.size() != stress::PARTITIONS) {
        throw std::runtime_error("the plug-in does not list the two partitions");
    }
    for (std::size_t i = 0; i < stress::PARTITIONS; ++i) {
        shared.containers[i] = containers[i];
        shared.serials[i] = SERIALS[i];
    }
    const auto rss_initialised = bench::process_memory().rss_kib;
    // Taken before the threads start so the reported requests, handshakes and tunnel opens are
    // deltas of the run alone.
    const auto counters_before = control_json(service.control_port, "/counters");

    std::printf("ximora_stress: %u threads for %u s, seed %llu\n", options.threads, options.seconds,
                static_cast<unsigned long long>(options.seed));
    std::fflush(stdout);
    // The same start time anchors both the workers' deadline and the sampler's seconds.
    const auto start = clock_type::now();
    shared.deadline = start + std::chrono::seconds(options.seconds);
    // Workers are held outside the thread block so their tallies and failure flags outlive the
    // threads.
    std::vector<std::unique_ptr<stress::worker>> workers;
    for (unsigned i = 0; i < options.threads; ++i) {
        workers.push_back(std::make_unique<stress::worker>(shared, i, options.seed));
    }
    sampler memory(shared, start);
    {
        // Leaving this block joins every std::jthread, so elapsed and the checks below see all
        // workers finished.
        std::vector<std::jthread> threads;
        for (auto& w : workers) {
            threads.emplace_back([&w] { w->run(); });
        }
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    memory.stop();

    stress::tally_t tally;
    for (const auto& w : workers) {
        tally.merge(w->tally());
        verdict.fail_unless(!w->failed(), "a thread stopped on an exception");
    }
    // Every thread destroyed what it made and closed what it opened.
    for (std::size_t i = 0; i < stress::PARTITIONS; ++i) {
        host::partition_status_t status;
        const auto status_rc = plugin.partition_status(shared.containers[i], status);
        std::printf("partition %llu at the end: %u sessions, %u objects\n",
                    static_cast<unsigned long long>(SERIALS[i]), status.sessions, status.objects);
        verdict.fail_unless(status_rc == 0 && status.sessions == 0 && status.objects == 0,
                            "sessions or objects left behind");
    }
    const auto counters = control_json(service.control_port, "/counters");
    const auto violations = control_json(service.control_port, "/violations");
    // Counters and violations are read first, while the plug-in is still initialised.
    verdict.fail_unless(plugin.finalize() == 0, "plugin_finalize failed");

    print_operations(tally);
    const auto calls = tally.calls();
    // Counter values are read as doubles, so the difference stays a double for the per-second
    // rates.
    const auto requests =
        counters.at("requests").get<double>() - counters_before.at("requests").get<double>();
    std::printf(
        "host calls: %llu in %.1f s, %.0f/s; service requests %.0f/s, TLS handshakes %.0f, "
        "tunnel opens %.0f\n",
        static_cast<unsigned long long>(calls), elapsed, calls / elapsed, requests / elapsed,
        counters.at("handshakes").get<double>() - counters_before.at("handshakes").get<double>(),
        counters.at("tunnel_opens").get<double>() -
            counters_before.at("tunnel_opens").get<double>());
    std::printf("service violations: %s\n", violations.dump().c_str());
    verdict.fail_unless(violations.at("total").get<std::uint64_t>() == 0,
                        "the service counted violations");
    verdict.fail_unless(tally.unexpected() == 0, "unexpected result codes");
    verdict.fail_unless(tally.wrong_results() == 0, "wrong data in answers");
    verdict.fail_unless(calls > 0, "no calls made");

    // Samples before a quarter of the requested seconds are left out of the fitted growth.
    const auto trend =
        stress::memory_trend(memory.samples(), WARMUP_SHARE * static_cast<double>(options.seconds));
    std::printf(
        "resident memory: %.1f MiB before loading, %.1f after initialising, %.1f after the "
        "warm-up, %.1f at the end; trend after the warm-up %+.2f MiB over %zu samples\n",
        mib(rss_before), mib(rss_initialised), mib(trend.warm_kib), mib(trend.end_kib),
        trend.growth_kib / KIB_PER_MIB, trend.samples);
    // AddressSanitizer's allocator answers the C allocator's statistics with zeros.
    if (sanitized()) {
        std::printf("heap in use: not measured (sanitizer build)\n");
    } else {
        std::printf("heap in use: trend after the warm-up %+.2f MiB\n",
                    trend.heap_growth_kib / KIB_PER_MIB);
    }
    std::printf("resident MiB by second:");
    for (const auto& sample : memory.samples()) {
        std::printf(" %.1f", mib(sample.rss_kib));
    }
    std::printf("\nheap in use MiB by second:");
    for (const auto& sample : memory.samples()) {
        std::printf(" %.1f", mib(sample.heap_kib));
    }
    std::printf("\n");
    // One row per judged quantity, each with its own bound and fitted growth.
    const struct {
        const char* what;
        double bound_mib;
        double growth_kib;
    } bounds[] = {{"resident memory", options.memory_bound_mib, trend.growth_kib},
                  {"heap in use", options.heap_bound_mib, trend.heap_growth_kib}};
    for (const auto& b : bounds) {
        // A bound of 0 or less, or any sanitizer build, skips the judgement entirely.
        if (sanitized() || b.bound_mib <= 0) {
            std::printf("%s bound: not judged (%s)\n", b.what,
                        sanitized() ? "sanitizer build" : "turned off");
            continue;
        }
        // A judged bound fails when fewer than two samples lie after the warm-up. Growth is in
        // KiB: 20480 KiB is 20 MiB, which exceeds the default resident bound of 16.
        const bool flat = trend.samples >= 2 && b.growth_kib / KIB_PER_MIB <= b.bound_mib;
        std::printf("%s bound: %.1f MiB after the warm-up: %s\n", b.what, b.bound_mib,
                    flat ? "held" : "EXCEEDED");
        verdict.fail_unless(flat, std::string(b.what) + " grew after the warm-up");
    }

    for (const auto& failure : verdict.failures) {
        std::printf("FAILED: %s\n", failure.c_str());
    }
    std::printf("%s\n", verdict.failures.empty() ? "PASSED" : "FAILED");
    return verdict.failures.empty() ? 0 : FAILED;
}

}  // namespace

// Errors from parsing give USAGE_ERROR; any exception escaping run gives FAILED, both after one
// line on stderr.
int main(int argc, char** argv) {
    options_t options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ximora_stress: %s\n", e.what());
        return USAGE_ERROR;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ximora_stress: %s\n", e.what());
        return FAILED;
    }
}
