// ximora-service: the stand-in cloud HSM service as a program of its own.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "service/server.h"
#include "tools/version/version.h"

namespace {

// Exit statuses: 2 for a usage error, 1 for any other exception while starting or running, 3 for
// counted violations under --fail-on-violations, and 0 otherwise.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_START = 1;
constexpr int EXIT_VIOLATIONS = 3;

// Printed for --help and after every usage error; it describes each flag parse_arguments accepts,
// so the two change together.
constexpr char USAGE[] =
    "usage: ximora-service --pki DIR --port N [options]\n"
    "       ximora-service --version\n"
    "  --pki DIR               directory written by 'ximora-pki mint' (partition keys,\n"
    "                          pec-chain/, tls/)\n"
    "  --port N                HTTPS port (0: any free port)\n"
    "  --address A             address to listen on (default 127.0.0.1)\n"
    "  --oauth                 serve the OAuth stand-in and require its bearer tokens:\n"
    "                          configuration at /.well-known/openid-configuration, tokens at\n"
    "                          /oauth/token for client id ximora-client, secret ximora-secret\n"
    "  --control-port M        plain-HTTP control interface on 127.0.0.1 (0: any free port):\n"
    "                          /violations, /faults, /requests, /stats, /reset, /oauth/revoke\n"
    "  --lenient               let through what only a strict service refuses: requests without\n"
    "                          the partition in the target, application ids never issued,\n"
    "                          open requests with fields set, headers that disagree with the\n"
    "                          command\n"
    "  --log                   a line on standard error for every request (refusals and\n"
    "                          violations always have one)\n"
    "  --fail-on-violations    exit with status 3 when any violation was counted\n"
    "  --user-pin SECRET       each partition's first user secret (default userpin)\n"
    "  --so-pin SECRET         each partition's first security officer secret (default sopin)\n"
    "  --empty-keepalive-reply answer keepalives with an empty HTTP body\n"
    "  --final-ends-operation  a final encrypt, decrypt, digest or sign step ends its\n"
    "                          operation even when its output did not fit the reply (by\n"
    "                          default it runs on, so the client can ask again with room)\n"
    "  --max-connections N     connections served at once (default 512)\n"
    "  --body-limit BYTES      largest request body (default 1114112)\n"
    "  --header-timeout S      seconds from a request's first byte to the end of its header\n"
    "                          (default 10)\n"
    "  --idle-timeout S        seconds a kept-alive connection may wait for its next request\n"
    "                          before the service closes it, as load balancers do; up to three\n"
    "                          decimals (default 300)\n"
    "  --max-requests-per-connection N\n"
    "                          close each connection after its Nth reply, which says\n"
    "                          'Connection: close' (default: no limit)\n"
    "  --tunnel-limit N        open tunnels kept; the least recently used goes (default 4096)\n"
    "  --log-budget BYTES      bytes the request log keeps (default 8388608)\n"
    "  --session-expiry S      seconds without a command of an application after which its\n"
    "                          sessions end (default 600; clients send keepalives every 180)\n"
    "  --app-session-limit N   open sessions of one application per partition (default 1024)\n"
    "Prints one line 'ready port=N [control-port=M]' once listening; stops on SIGTERM/SIGINT\n"
    "with a line counting the violations.\n";

// Thrown by the parsers; main prints its text above USAGE and exits with status 2.
struct usage_error {
    std::string text;
};

// What the command line sets: the server's options plus the one flag run itself acts on.
struct arguments_t {
    service::server_options_t options;
    bool fail_on_violations = false;
};

// Accepts only a whole decimal number within [lowest, highest]: empty text, trailing characters as
// in "12x", a value too large for T and a value outside the range all throw.
template <typename T>
T parse_number(std::string_view flag, std::string_view text, T lowest, T highest) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest || value > highest) {
        throw usage_error{std::string(flag) + " needs a number from " + std::to_string(lowest) +
                          " to " + std::to_string(highest) + ", not '" + std::string(text) + "'"};
    }
    return value;
}

// Replaces the range message with one that names ports; 0 is allowed and means any free port.
std::uint16_t parse_port(std::string_view flag, std::string_view text) {
    try {
        return parse_number<std::uint16_t>(flag, text, 0, 65535);
    } catch (const usage_error&) {
        throw usage_error{std::string(flag) + " needs a port number from 0 to 65535, not '" +
                          std::string(text) + "'"};
    }
}

// Counts run from 1 to 4294967295 even where size_t is wider, so 0 is refused for every count
// flag.
std::size_t parse_count(std::string_view flag, std::string_view text) {
    return parse_number<std::size_t>(flag, text, 1, std::numeric_limits<std::uint32_t>::max());
}

// Whole seconds from 1 to 86400, one day.
std::chrono::seconds parse_seconds(std::string_view flag, std::string_view text) {
    return std::chrono::seconds(parse_number<long>(flag, text, 1, 24L * 3600));
}

// Seconds with up to three decimals ("0.25"): a test reproduces a front end that closes idle
// connections within a fraction of a second.
std::chrono::milliseconds parse_decimal_seconds(std::string_view flag, std::string_view text) {
    constexpr std::size_t DECIMALS = 3;
    constexpr long MS_PER_SECOND = 1000;
    constexpr long MOST_SECONDS = 24L * 3600;
    // Splits at the first dot; without one the fraction is "0". Both parts must be non-empty
    // digits, so "1.", ".5" and "1.2.3" are refused, and more than three decimals too.
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view decimals =
        point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
    const auto digits_only = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits_only(whole) || !digits_only(decimals) || decimals.size() > DECIMALS) {
        throw usage_error{std::string(flag) + " needs seconds with at most three decimals, not '" +
                          std::string(text) + "'"};
    }
    // The fraction is padded to milliseconds: "0.25" becomes 0 * 1000 + 250 = 250 ms.
    std::string fraction(decimals);
    fraction.resize(DECIMALS, '0');
    const long ms = parse_number<long>(flag, whole, 0, MOST_SECONDS) * MS_PER_SECOND +
                    parse_number<long>(flag, fraction, 0, MS_PER_SECOND - 1);
    // Zero such as "0.000" is refused, as is anything past a day such as "86400.5".
    if (ms < 1 || ms > MOST_SECONDS * MS_PER_SECOND) {
        throw usage_error{std::string(flag) + " needs from 0.001 to " +
                          std::to_string(MOST_SECONDS) + " seconds, not '" + std::string(text) +
                          "'"};
    }
    return std::chrono::milliseconds(ms);
}

// Flags are handled in order, and one that takes a value consumes the next argument whatever it
// is, so "--pki --port" sets the directory to "--port" and then fails for lack of --port.
arguments_t parse_arguments(int argc, char** argv) {
    arguments_t args;
    auto& options = args.options;
    std::set<std::string_view> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                throw usage_error{std::string(flag) + " needs a value"};
            }
            return argv[++i];
        };
        // Values never reach this check, being consumed by value(); a bare word without "--" skips
        // it and is refused as unknown below.
        if (flag.starts_with("--") && !seen.insert(flag).second) {
            throw usage_error{std::string(flag) + " given more than once"};
        }
        if (flag == "--pki") {
            options.pki_dir = value();
        } else if (flag == "--port") {
            options.port = parse_port(flag, value());
        } else if (flag == "--address") {
            options.address = value();
        } else if (flag == "--oauth") {
            options.oauth = true;
        } else if (flag == "--control-port") {
            options.control_port = parse_port(flag, value());
        } else if (flag == "--lenient") {
            options.engine.strict = false;
        } else if (flag == "--log") {
            options.engine.log.every_request = true;
        } else if (flag == "--fail-on-violations") {
            args.fail_on_violations = true;
        } else if (flag == "--user-pin") {
            options.engine.hsm.user_pin = value();
        } else if (flag == "--so-pin") {
            options.engine.hsm.so_pin = value();
        } else if (flag == "--empty-keepalive-reply") {
            options.engine.hsm.empty_keepalive_reply = true;
        } else if (flag == "--final-ends-operation") {
            options.engine.hsm.final_ends_operation = true;
        } else if (flag == "--max-connections") {
            options.max_connections = parse_count(flag, value());
        } else if (flag == "--body-limit") {
            options.body_limit = parse_count(flag, value());
        } else if (flag == "--header-timeout") {
            options.header_timeout = parse_seconds(flag, value());
        } else if (flag == "--idle-timeout") {
            options.idle_timeout = parse_decimal_seconds(flag, value());
        } else if (flag == "--max-requests-per-connection") {
            options.max_requests_per_connection = parse_count(flag, value());
        } else if (flag == "--tunnel-limit") {
            options.engine.tunnel_capacity = parse_count(flag, value());
        } else if (flag == "--log-budget") {
            options.engine.log_budget = parse_count(flag, value());
        } else if (flag == "--session-expiry") {
            options.engine.hsm.session_expiry_seconds = parse_seconds(flag, value()).count();
        } else if (flag == "--app-session-limit") {
            options.engine.hsm.app_session_capacity = parse_count(flag, value());
        } else {
            throw usage_error{"unknown argument '" + std::string(flag) + "'"};
        }
    }
    // Checked through seen rather than the option values, so "--port 0" still counts as given.
    if (!seen.contains("--pki") || !seen.contains("--port")) {
        throw usage_error{"--pki and --port are required"};
    }
    // The pins have defaults, so this only catches an explicitly empty value.
    if (options.engine.hsm.user_pin.empty() || options.engine.hsm.so_pin.empty()) {
        throw usage_error{"--user-pin and --so-pin may not be empty"};
    }
    return args;
}

// Blocks the stop signals in every thread, so that only sigwait below sees them.
sigset_t block_stop_signals() {
    // The mask is per thread and new threads inherit it, so this has to run before the server
    // starts any.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// "violations: none", or the total and each kind counted.
std::string violation_summary(const service::violation_counts_t& counts) {
    if (counts.total() == 0) {
        return "violations: none";
    }
    // Only kinds with a non-zero count are listed, in the order violation_kinds gives, each as
    // name=count after the total.
    std::string text = "violations: " + std::to_string(counts.total()) + " (";
    bool first = true;
    for (const auto& kind : service::violation_kinds()) {
        if (counts[kind.kind] == 0) {
            continue;
        }
        text +=
            (first ? "" : ", ") + std::string(kind.name) + "=" + std::to_string(counts[kind.kind]);
        first = false;
    }
    return text + ")";
}

int run(arguments_t args) {
    // Blocking before the server starts means no thread takes SIGINT or SIGTERM with its default
    // action, which would end the process without the summary line.
    const sigset_t signals = block_stop_signals();
    auto sink = service::standard_error_sink();
    args.options.engine.log.sink = sink;
    service::server server(std::move(args.options));
    server.start();
    // Printed only after start returns, so a waiting process may connect once it reads the line;
    // endl flushes it at once.
    std::cout << "ready port=" << server.port();
    if (auto control = server.control_port()) {
        std::cout << " control-port=" << *control;
    }
    std::cout << std::endl;
    int received = 0;
    // sigwait takes the pending signal itself, so its default action never runs and the server can
    // stop in order.
    sigwait(&signals, &received);
    server.stop();
    // The whole run's counts: a job that cleared them between its tests must still fail.
    const auto counts = server.engine().violations_since_start();
    // Written through the same sink the engine logs to.
    sink("stopped; " + violation_summary(counts));
    // Status 3 only with the flag and at least one violation; otherwise 0 even when violations
    // were counted.
    return args.fail_on_violations && counts.total() > 0 ? EXIT_VIOLATIONS : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --help, -h and --version count only as the sole argument; next to other arguments they are
    // refused as unknown.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << USAGE;
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << version::version_text(
            "ximora-service",
            std::string(version::plugin_version()) + " (built with this service, not used by it)",
            version::root_text(version::built_in_root()));
        return 0;
    }
    try {
        return run(parse_arguments(argc, argv));
    } catch (const usage_error& error) {
        std::cerr << "ximora-service: " << error.text << "\n" << USAGE;
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        std::cerr << "ximora-service: " << error.what() << "\n";
        return EXIT_START;
    }
}
