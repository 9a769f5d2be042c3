/*
 * Implements each benchmark phase on top of the measurement code. cheap_plugin loads the plug-in
 * and calls its mechanism-info slot at each thread count, then fetches the service's log of its
 * last such request so the reference phases can replay it. cheap_reference reads that request back
 * from a file and sends it either as a zero body, which the service answers with 400, or through
 * one lean tunnel shared by all workers. bulk_plugin and bulk_plain measure encryption throughput
 * through the plug-in and the matching raw traffic, and init_plugin times plugin_initialize alone.
 * read_captured throws until the plug-in phase has written its file.
 */
#include "bench/load/phases.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "bench/load/lean_tunnel.h"
#include "bench/load/wire_client.h"
#include "tools/host/keys.h"
#include "tools/host/mechanisms.h"
#include "tools/host/multipart.h"
#include "tools/host/plugin_host.h"

namespace bench {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t OK = 0;
constexpr std::uint32_t CKM_AES_CBC = 0x1082;  // the mechanism the cheap command asks about
constexpr std::uint32_t ORVA_GET_MECH_INFO = 0x4F;
constexpr unsigned HTTP_OK = 200;
constexpr unsigned HTTP_BAD_REQUEST = 400;
// The reply limit that the lean client passes to wrap for this command.
constexpr std::uint32_t MECH_INFO_REPLY_LIMIT = 88;
constexpr int PLUGIN_INTERFACE_VERSION = 1;
// Size of the function table handed to plugin_initialize; mechanism_info calls slot 20 of it.
constexpr std::size_t SLOT_COUNT = 137;
constexpr std::size_t GET_MECHANISM_INFO_SLOT = 20;
constexpr const char* USER_PIN = "userpin";
constexpr std::size_t BULK_ENVELOPE = 256;  // tunnel envelope and command words, both ways
constexpr std::uint32_t FIRST_CONTAINER = 1000000;

// The plug-in as a host holds it: loaded by the host tool's loader, its table filled by
// plugin_initialize, the cheap command called through its slot.
class plugin_table {
  public:
    // Holds the library by reference, so the library must outlive this table.
    explicit plugin_table(const host::Library& library) : library_(library) {}

    // plugin_initialize fills table_ with the plug-in's entry points. Every slot is null until
    // then, so mechanism_info needs a successful initialize first.
    std::uint32_t initialize() {
        using initialize_fn = std::uint32_t (*)(int, void (**)());
        auto init = reinterpret_cast<initialize_fn>(library_.symbol("plugin_initialize"));
        if (init == nullptr) {
            throw std::runtime_error("plugin_initialize is not exported");
        }
        return init(PLUGIN_INTERFACE_VERSION, table_.data());
    }

    std::uint32_t finalize() {
        using finalize_fn = std::uint32_t (*)();
        auto fin = reinterpret_cast<finalize_fn>(library_.symbol("plugin_finalize"));
        // A plug-in without plugin_finalize yields host::NO_SLOT instead of a call through a null
        // pointer.
        return fin == nullptr ? host::NO_SLOT : fin();
    }

    std::uint32_t mechanism_info(std::uint32_t type, std::array<std::uint32_t, 3>& words) const {
        using mechanism_info_fn =
            std::uint32_t (*)(void*, std::uint32_t, std::uint32_t*, std::uint32_t*, std::uint32_t*);
        // Calls the slot directly, with a null first argument, as the measured cheap command; the
        // three words receive the reply.
        auto slot = reinterpret_cast<mechanism_info_fn>(table_[GET_MECHANISM_INFO_SLOT]);
        return slot(nullptr, type, &words[0], &words[1], &words[2]);
    }

  private:
    const host::Library& library_;
    std::array<void (*)(), SLOT_COUNT> table_{};
};

void require_loaded(const host::Library& library) {
    if (!library.loaded()) {
        throw std::runtime_error("cannot load the plug-in: " + library.error());
    }
}

// With pki_dir /pki and serial 7, this gives /pki/partition-7.pem.
std::string certificate_path(const bench_options_t& options) {
    return options.pki_dir + "/partition-" + std::to_string(options.serial) + ".pem";
}

std::string ca_bundle_path(const bench_options_t& options) {
    return options.pki_dir + "/tls/ca-bundle.pem";
}

// The runs at each thread count, or one fixed-count run when options.count is set.
json run_thread_counts(const bench_options_t& options, const worker_factory& factory) {
    json runs = json::array();
    for (unsigned threads : options.threads) {
        // A count replaces the windows: the phase records only that the run happened, with no
        // figures.
        if (options.count > 0) {
            run_count(threads, factory, options.count);
            runs.push_back({{"threads", threads}, {"count", options.count}});
            continue;
        }
        const auto windows = run_windows(threads, factory, options.run);
        json each = json::array();
        for (const auto& w : windows) {
            each.push_back(to_json(w));
        }
        runs.push_back(
            {{"threads", threads}, {"windows", each}, {"median", to_json(median_of(windows))}});
        // Progress goes to stderr, so stdout stays the phase's JSON.
        std::fprintf(stderr, "  %2u threads: %.0f commands/s\n", threads, median_of(windows).rate);
    }
    return runs;
}

// The plug-in's last cheap command as the service logged it: the reference clients send the
// same fields and, for the lean client, the same command.
struct captured_t {
    std::string head;  // request line and fields, up to "Req-ID: "
    bytes command;     // from request offset 136
};

captured_t captured_from(const json& request);

// Walks the log from newest to oldest, so the latest matching request wins. Records with no
// command, another command or a non-200 status are skipped.
captured_t capture_plugin_request(std::uint16_t control_port) {
    const auto reply = control_call(control_port, "GET", "/requests");
    const auto records = json::parse(reply.body.begin(), reply.body.end());
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const auto& record = *it;
        if (record.at("command").is_null() || record.at("command") != ORVA_GET_MECH_INFO ||
            record.at("status") != HTTP_OK) {
            continue;
        }
        // Rebuilds the request line and fields, dropping Req-ID and Content-Length because
        // finish_head appends fresh ones for every request.
        std::string head = record.at("method").get<std::string>() + " " +
                           record.at("target").get<std::string>() + " HTTP/1.1\r\n";
        for (const auto& field : record.at("headers")) {
            const auto name = field.at(0).get<std::string>();
            if (name != "Req-ID" && name != "Content-Length") {
                head += name + ": " + field.at(1).get<std::string>() + "\r\n";
            }
        }
        head += "Req-ID: ";
        // Decodes through captured_from, the same path read_captured uses. The decoded size is
        // compared with command_size to catch a log that kept only part of the command.
        captured_t captured =
            captured_from({{"head", head}, {"command_hex", record.at("command_hex")}});
        if (captured.command.size() != record.at("command_size").get<std::size_t>()) {
            throw std::runtime_error("the logged command was cut short");
        }
        return captured;
    }
    throw std::runtime_error("no get_mechanism_info of the plug-in in the service's log");
}

// Lower-case hex, high nibble first: bytes 0x4F 0x0A become "4f0a".
json to_json(const captured_t& captured) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : captured.command) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0F];
    }
    return {{"head", captured.head}, {"command_hex", hex}};
}

captured_t captured_from(const json& request) {
    captured_t captured;
    captured.head = request.at("head").get<std::string>();
    const auto hex = request.at("command_hex").get<std::string>();
    // Reads two digits at a time; a trailing odd digit is ignored, and stoul throws on a pair that
    // is not hex.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        captured.command.push_back(
            static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return captured;
}

// The request the plug-in's phase wrote down.
captured_t read_captured(const bench_options_t& options) {
    // The plug-in phase's --out file, whose "request" member cheap_plugin writes.
    std::ifstream in(options.request_file);
    if (!in) {
        throw std::runtime_error("cannot read " + options.request_file +
                                 " (the plug-in's phase writes it)");
    }
    return captured_from(json::parse(in).at("request"));
}

// Finishes a request head as the plug-in does: its request id, then the body's length.
void finish_head(std::string& head, std::size_t prefix, std::uint32_t& counter,
                 std::size_t body_size) {
    // The thread id is fetched once per thread and then cached.
    thread_local const auto tid = static_cast<unsigned>(::syscall(SYS_gettid));
    char tail[96];
    // Thread 0x1a2b, first call and a 200-byte body give "001a2b-000001\r\nContent-Length:
    // 200\r\n\r\n". The counter is pre-incremented, so ids start at 000001.
    const int n = std::snprintf(tail, sizeof tail, "%06x-%06u\r\nContent-Length: %zu\r\n\r\n", tid,
                                ++counter, body_size);
    // Truncating to prefix drops the previous tail, so one head string is reused for every
    // request.
    head.resize(prefix);
    head.append(tail, static_cast<std::size_t>(n));
}

worker_factory plain_worker(const bench_options_t& options, const captured_t& captured) {
    // options and captured are held by reference and must outlive the run. The factory runs on the
    // worker thread, so each thread makes its own TLS connection.
    return [&options, &captured](unsigned) -> command_fn {
        struct state_t {
            state_t(const bench_options_t& options, const captured_t& captured)
                : connection(options.port, ca_bundle_path(options)),
                  head(captured.head),
                  body(COMMAND_OFFSET + captured.command.size(), 0) {}
            tls_connection connection;
            std::string head;
            bytes body;
            http_reply_t reply;
            std::uint32_t counter = 0;
        };
        // Shared ownership, because command_fn is a std::function and needs a copyable callable.
        auto s = std::make_shared<state_t>(options, captured);
        return [s, prefix = captured.head.size()] {
            finish_head(s->head, prefix, s->counter, s->body.size());
            s->connection.exchange(s->head, s->body, s->reply);
            // Any other status, 200 included, counts as a failed command.
            return s->reply.status ==
                   HTTP_BAD_REQUEST;  // the service's answer to a non-tunnel body
        };
    };
}

worker_factory lean_worker(const bench_options_t& options, const captured_t& captured,
                           lean_tunnel_t& tunnel) {
    return [&options, &captured, &tunnel](unsigned) -> command_fn {
        struct state_t {
            state_t(const bench_options_t& options, const captured_t& captured)
                : connection(options.port, ca_bundle_path(options)),
                  head(captured.head),
                  request(COMMAND_OFFSET + captured.command.size(), 0) {}
            tls_connection connection;
            lean_protector protector;
            std::string head;
            bytes request;
            http_reply_t reply;
            std::uint32_t counter = 0;
        };
        auto s = std::make_shared<state_t>(options, captured);
        // All workers share the tunnel; its atomic sequence keeps their numbers distinct.
        return [s, &captured, &tunnel, prefix = captured.head.size()] {
            // Copied in again on every call, because wrap encrypts the buffer in place from offset
            // 120 and so overwrites the command.
            std::copy(captured.command.begin(), captured.command.end(),
                      s->request.begin() + COMMAND_OFFSET);
            const auto sequence = s->protector.wrap(tunnel, s->request, MECH_INFO_REPLY_LIMIT);
            finish_head(s->head, prefix, s->counter, s->request.size());
            s->connection.exchange(s->head, s->request, s->reply);
            // Starts nonzero, although it is only compared after unwrap has succeeded and set it.
            std::uint32_t result = 1;
            // A command succeeds only if the reply is 200, authenticates under the tunnel key,
            // echoes this request's sequence and carries result 0.
            return s->reply.status == HTTP_OK &&
                   s->protector.unwrap(tunnel, s->reply.body, sequence, result) && result == OK;
        };
    };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy, and averages the two middle values for an even count, so 2, 4, 9, 10 gives 6.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs `one` (which moves `size` bytes) once to warm up, then repetitions times; MB/s each.
template <typename One>
json bulk_runs(const bench_options_t& options, One&& one) {
    json out = json::array();
    for (std::size_t size : options.sizes) {
        // The first call for each size is untimed, so setup costs stay out of the rates.
        one(size);
        std::vector<double> rates;
        for (unsigned r = 0; r < options.run.repetitions; ++r) {
            const auto start = std::chrono::steady_clock::now();
            one(size);
            // MB here means 10^6 bytes, so 16777216 bytes in 0.5 s gives about 33.6 MB/s.
            rates.push_back(static_cast<double>(size) / seconds_since(start) / 1e6);
        }
        out.push_back({{"bytes", size}, {"mb_per_s", rates}, {"median_mb_per_s", median(rates)}});
        std::fprintf(stderr, "  %zu bytes: %.1f MB/s\n", size, median(rates));
    }
    return out;
}

}  // namespace

json cheap_plugin(const bench_options_t& options) {
    // Memory is read before loading, after initialization and after the runs, to separate the
    // plug-in's own cost from that of the runs.
    const memory_t before = process_memory();
    host::Library library(options.plugin_path);
    require_loaded(library);
    plugin_table plugin(library);
    // From here on, plugin_finalize runs on every exit: after a failed initialize, after an
    // exception from the runs, and on success.
    if (const auto rc = plugin.initialize(); rc != OK) {
        plugin.finalize();
        throw std::runtime_error("plugin_initialize failed: " + std::to_string(rc));
    }
    const memory_t initialised = process_memory();
    json runs;
    try {
        runs = run_thread_counts(options, [&plugin](unsigned) -> command_fn {
            return [&plugin] {
                std::array<std::uint32_t, 3> words{};
                return plugin.mechanism_info(CKM_AES_CBC, words) == OK;
            };
        });
    } catch (...) {
        plugin.finalize();
        throw;
    }
    const memory_t after = process_memory();
    plugin.finalize();
    // The request is taken from the service's log only after the runs, so it is the plug-in's
    // latest get_mechanism_info.
    return {{"client", "plugin"},
            {"command", "get_mechanism_info"},
            {"request", to_json(capture_plugin_request(options.run.control_port))},
            {"runs", runs},
            {"memory",
             {{"before_load_kib", before.rss_kib},
              {"after_initialize_kib", initialised.rss_kib},
              {"after_runs_kib", after.rss_kib},
              {"peak_kib", after.hwm_kib}}}};
}

json cheap_reference(const bench_options_t& options, const std::string& kind) {
    // Both reference clients replay the plug-in's recorded head, so the service sees the same
    // fields.
    const captured_t captured = read_captured(options);
    if (kind == "plain") {
        return {{"client", "plain"},
                {"runs", run_thread_counts(options, plain_worker(options, captured))}};
    }
    lean_tunnel_t tunnel;
    tunnel.serial = options.serial;
    {
        // The opening connection is closed at the end of this block, before the workers make their
        // own.
        tls_connection opener(options.port, ca_bundle_path(options));
        // The fields a strict service checks on an open request, as the plug-in sends them.
        const std::string domain(field_of(captured.head, "Domain-ID"));
        // The head ends with "Content-Length: ", which open_lean_tunnel completes with the length
        // of its 312-byte body.
        open_lean_tunnel(tunnel, opener,
                         "POST /vHSM/" + std::to_string(options.serial) +
                             " HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                             "COMMAND: ORVA_XTC_OPEN_REQ_V1\r\nDomain-ID: " +
                             domain + "\r\nContent-Length: ",
                         certificate_path(options));
    }
    return {{"client", "lean"},
            {"runs", run_thread_counts(options, lean_worker(options, captured, tunnel))}};
}

json bulk_plugin(const bench_options_t& options) {
    host::Library library(options.plugin_path);
    require_loaded(library);
    host::Plugin plugin(library);
    auto check = [](const char* step, std::uint32_t rc) {
        if (rc != OK) {
            throw std::runtime_error(std::string(step) + " failed: " + std::to_string(rc));
        }
    };
    // Each step must return 0, or the phase throws with the step's name and code.
    check("plugin_initialize", plugin.initialize());
    std::uint32_t session = 0;
    check("open_session", plugin.open_session(FIRST_CONTAINER, session));
    check("login", plugin.login(session, FIRST_CONTAINER, USER_PIN));
    // An AES key generated in the session; the data is then encrypted with aes-cbc-pad under a
    // fixed IV of 0x5A bytes.
    const auto aes = host::key_generation(host::parse_key_spec("aes", "ximora bench", ""));
    std::uint32_t key = 0;
    check("generate_key",
          plugin.generate_key(session, aes.mechanism, host::serialise_template(aes.first),
                              static_cast<std::uint32_t>(aes.first.size()), key));
    const auto cbc = host::resolve_mechanism("aes-cbc-pad", host::mechanism_use_t::cipher);
    const host::mechanism_t mechanism{cbc.type, bytes(host::IV_SIZE, 0x5A)};
    if (options.sizes.empty()) {
        throw std::invalid_argument("no message sizes");
    }
    // Filled before the clock starts: the host's data is there when it asks for encryption.
    const bytes message(*std::max_element(options.sizes.begin(), options.sizes.end()), 0xA5);
    // Each run encrypts the first size bytes of the same message. The output is only counted,
    // never stored.
    auto runs = bulk_runs(options, [&](std::size_t size) {
        std::size_t produced = 0;
        const auto outcome = host::run_cipher(
            plugin, session, host::operation_t::encrypt, mechanism, cbc.mode, key,
            host::read_span(std::span(message).first(size)),
            [&produced](std::span<const std::uint8_t> piece) { produced += piece.size(); });
        check(outcome.step.c_str(), outcome.rc);
        // CBC with padding never yields fewer bytes than its input, so a shorter output means data
        // went missing.
        if (produced < size) {
            throw std::runtime_error("the ciphertext is shorter than the message");
        }
    });
    plugin.close_session(session);
    plugin.finalize();
    return {{"client", "plugin"}, {"update_bytes", host::UPDATE_SIZE}, {"sizes", runs}};
}

json bulk_plain(const bench_options_t& options) {
    const captured_t captured = read_captured(options);
    // One connection on one thread, sending as many requests as the plug-in makes updates.
    tls_connection connection(options.port, ca_bundle_path(options));
    std::string head = captured.head;
    std::uint32_t counter = 0;
    http_reply_t reply;
    // Each update's bytes go up and come back through the plug-in; the service does not echo,
    // so the plain client carries both ways' bytes up in one request per update.
    bytes body(2 * host::UPDATE_SIZE + BULK_ENVELOPE, 0);
    auto runs = bulk_runs(options, [&](std::size_t size) {
        // One request per update, so a size that is not a multiple of UPDATE_SIZE still sends a
        // full request for its last part.
        for (std::size_t done = 0; done < size; done += host::UPDATE_SIZE) {
            finish_head(head, captured.head.size(), counter, body.size());
            connection.exchange(head, body, reply);
            // As in plain_worker, 400 is the expected answer to a body that is no tunnel message.
            if (reply.status != HTTP_BAD_REQUEST) {
                throw std::runtime_error("unexpected status " + std::to_string(reply.status));
            }
        }
    });
    return {{"client", "plain"}, {"request_bytes", body.size()}, {"sizes", runs}};
}

json init_plugin(const bench_options_t& options) {
    host::Library library(options.plugin_path);
    require_loaded(library);
    plugin_table plugin(library);
    // Only plugin_initialize is timed; the library is loaded before the clock starts.
    const auto start = std::chrono::steady_clock::now();
    const auto rc = plugin.initialize();
    const double ms = seconds_since(start) * 1e3;
    // Finalizes before checking the result, so finalize runs whether or not initialize succeeded.
    plugin.finalize();
    if (rc != OK) {
        throw std::runtime_error("plugin_initialize failed: " + std::to_string(rc));
    }
    return {{"initialize_ms", ms}};
}

}  // namespace bench
