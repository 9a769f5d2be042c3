// The ximora-service program: its ready line, a clean stop on a signal with a count of the
// violations, its exit status under --fail-on-violations, its log lines, and clear failures for
// bad flags, missing files and a busy port.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/service_test_support.h"

namespace service_test {
namespace {

// Runs the built ximora-service binary as a child process and checks it from outside: the ready
// line on standard output, exit statuses after signals or bad arguments, and what it writes to
// standard error. program forks and execs the binary with both streams on pipes and can cap its
// file descriptors. read_line and ready_ports parse the ready line, wait_exit polls for the exit,
// and error_output drains standard error until it ends. One PKI directory is minted per suite;
// tests that need a broken one copy it and delete a file. Several tests also reach the service
// over TLS, through a tunnel client, or over plain HTTP on the control port.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

// A child process running the program with its standard output and error captured.
class program {
  public:
    /// `descriptors`: the most file descriptors the program may hold open (none: no limit).
    explicit program(std::vector<std::string> args, std::optional<rlim_t> descriptors = {}) {
        // Both pipes are made before the fork, so parent and child share them.
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, the pipes' write ends become standard output and error.
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]);
            close(err[0]);
            // Only the standard streams go along, so that the limit counts the program's own.
            close_range(STDERR_FILENO + 1, ~0u, 0);
            if (descriptors) {
                // Soft and hard limits are both set to the cap, so the program cannot raise its
                // own limit.
                const rlimit limit{*descriptors, *descriptors};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            // argv[0] is the binary's path, followed by the arguments and a terminating null
            // pointer.
            std::vector<char*> argv{const_cast<char*>(XIMORA_SERVICE_PATH)};
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(XIMORA_SERVICE_PATH, argv.data());
            // Reached only when execv fails. _exit leaves the forked copy without running the test
            // process's exit handlers.
            _exit(127);
        }
        // The parent closes its write ends, so its reads see the end of the stream once the
        // child's copies close.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~program() {
        // A child whose exit was not seen is killed and reaped, so no program outlives its test.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    /// The first line on standard output, or "" when the output ends first.
    std::string read_line() {
        std::string line;
        char c = 0;
        // Polls every 100 ms so the WAIT_LIMIT deadline is rechecked. Reading one byte at a time
        // leaves everything after the newline in the pipe; on timeout the partial line is
        // returned.
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            // End of stream or a read error also ends the line.
            if (read(out_, &c, 1) != 1 || c == '\n') {
                break;
            }
            line += c;
        }
        return line;
    }

    /// Waits for the exit; -1 when it does not come in time.
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG keeps the loop from blocking past the deadline; it rechecks every 20 ms.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A signal death maps to 128 plus the signal number, as in a shell: SIGKILL (9)
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string error_output() {
        std::string text;
        char buffer[512];
        ssize_t n = 0;
        // Reads until the stream ends, which needs every holder of the pipe's write end to have
        // closed it.
        while ((n = read(err_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    void signal(int number) { kill(pid_, number); }

    /// The ports of the ready line: the service's, then the control port (0 when none).
    std::pair<std::uint16_t, std::uint16_t> ready_ports() {
        const auto ready = read_line();
        // Any other first line gives {0, 0}, which callers catch with ASSERT_NE(port, 0).
        if (!ready.starts_with("ready port=")) {
            return {0, 0};
        }
        const auto at = ready.find(" control-port=");
        // "ready port=" is 11 characters and " control-port=" is 14. For "ready port=4433
        // control-port=8080", at is 15, substr(11, 4) is "4433" and substr(29) is "8080". With no
        // control port, at is npos, and the length wraps to take the rest of the line.
        const auto port = static_cast<std::uint16_t>(std::stoul(ready.substr(11, at - 11)));
        const auto control = at == std::string::npos
                                 ? 0
                                 : static_cast<std::uint16_t>(std::stoul(ready.substr(at + 14)));
        return {port, control};
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
};

class StartupTest : public ::testing::Test {
  protected:
    // This suite needs only partition 1001.
    static void SetUpTestSuite() { pki_ = new pki_dir({1001}); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    static inline pki_dir* pki_ = nullptr;
};

class StopSignal : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, StopsCleanlyAfterTheReadyLine) {
    program service({"--pki", pki_->path().string(), "--port", "0"});
    const auto ready = service.read_line();
    ASSERT_TRUE(ready.starts_with("ready port=")) << ready << service.error_output();
    // stoul stops at the first non-digit, so only the port number is taken.
    const auto port = static_cast<std::uint16_t>(std::stoul(ready.substr(11)));
    https_client connection(port, pki_->path() / "tls" / "ca-bundle.pem");
    xtc_client client(https_transport(connection), 1001, pki_->partition_public_key(1001),
                      service::system_seconds);
    EXPECT_TRUE(client.open().authentic);
    service.signal(GetParam());
    // Exit status 0 after either signal counts as a clean stop.
    EXPECT_EQ(service.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT));

struct failure_t {
    const char* name;
    std::vector<std::string> args;  // "PKI" is replaced by the minted directory
    int exit_code;
    const char* message;
};

class StartupFailure : public StartupTest, public ::testing::WithParamInterface<failure_t> {};

TEST_P(StartupFailure, ExitsWithAClearMessage) {
    auto args = GetParam().args;
    for (auto& arg : args) {
        // The "PKI" prefix is replaced while its suffix is kept: "PKI/absent" becomes the minted
        // directory followed by "/absent".
        if (arg.starts_with("PKI")) {
            arg = pki_->path().string() + arg.substr(3);
        }
    }
    program service(args);
    // The table expects 2 for argument errors and 1 for failures found while starting.
    EXPECT_EQ(service.wait_exit(), GetParam().exit_code);
    EXPECT_NE(service.error_output().find(GetParam().message), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        failure_t{"UnknownFlag",
                  {"--pki", "PKI", "--port", "0", "--verbose"},
                  2,
                  "unknown argument '--verbose'"},
        failure_t{"MissingValue", {"--pki", "PKI", "--port"}, 2, "--port needs a value"},
        failure_t{"BadPort", {"--pki", "PKI", "--port", "70000"}, 2, "port number"},
        failure_t{"BadControlPort",
                  {"--pki", "PKI", "--port", "0", "--control-port", "x"},
                  2,
                  "--control-port needs a port number"},
        failure_t{"NoPki", {"--port", "0"}, 2, "--pki and --port are required"},
        failure_t{
            "MissingPkiDir", {"--pki", "PKI/absent", "--port", "0"}, 1, "no such PKI directory"},
        failure_t{
            "NoPartitionKeys", {"--pki", "PKI/tls", "--port", "0"}, 1, "no partition-<serial>.key"},
        failure_t{"RepeatedFlag",
                  {"--pki", "PKI", "--port", "0", "--log", "--log"},
                  2,
                  "--log given more than once"},
        failure_t{"RepeatedValue",
                  {"--pki", "PKI", "--port", "0", "--port", "1"},
                  2,
                  "--port given more than once"},
        failure_t{
            "EmptyPin", {"--pki", "PKI", "--port", "0", "--user-pin", ""}, 2, "may not be empty"},
        failure_t{"NoConnections",
                  {"--pki", "PKI", "--port", "0", "--max-connections", "0"},
                  2,
                  "--max-connections needs a number from 1"},
        failure_t{"BadBodyLimit",
                  {"--pki", "PKI", "--port", "0", "--body-limit", "1MB"},
                  2,
                  "--body-limit needs a number"},
        failure_t{"BadExpiry",
                  {"--pki", "PKI", "--port", "0", "--session-expiry", "-1"},
                  2,
                  "--session-expiry needs a number"},
        failure_t{"IdleTimeoutTooFine",
                  {"--pki", "PKI", "--port", "0", "--idle-timeout", "0.0005"},
                  2,
                  "--idle-timeout needs seconds with at most three decimals"},
        failure_t{"NoIdleTimeout",
                  {"--pki", "PKI", "--port", "0", "--idle-timeout", "0.000"},
                  2,
                  "--idle-timeout needs from 0.001 to 86400 seconds"},
        failure_t{"NoRequestsPerConnection",
                  {"--pki", "PKI", "--port", "0", "--max-requests-per-connection", "0"},
                  2,
                  "--max-requests-per-connection needs a number from 1"},
        failure_t{"InvalidAddress",
                  {"--pki", "PKI", "--port", "0", "--address", "300.1.1.1"},
                  1,
                  "invalid address 300.1.1.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, ControlPortAndOAuthFlags) {
    program service(
        {"--pki", pki_->path().string(), "--port", "0", "--oauth", "--control-port", "0"});
    const auto ready = service.read_line();
    const auto at = ready.find(" control-port=");
    ASSERT_TRUE(ready.starts_with("ready port=") && at != std::string::npos) << ready;
    const auto port = static_cast<std::uint16_t>(std::stoul(ready.substr(11, at - 11)));
    const auto control = static_cast<std::uint16_t>(std::stoul(ready.substr(at + 14)));
    EXPECT_EQ(plain_http(control, "GET", "/violations").status, 200u);
    https_client connection(port, pki_->path() / "tls" / "ca-bundle.pem");
    // With --oauth, a tunnel post without credentials gets 401, while the control port still
    // answers 200.
    EXPECT_EQ(connection.post("/vHSM/1001", bytes(312, 0), {}).status, 401u);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(StartupTest, BusyPortIsReported) {
    program first({"--pki", pki_->path().string(), "--port", "0"});
    const auto ready = first.read_line();
    ASSERT_TRUE(ready.starts_with("ready port="));
    const auto port = ready.substr(11);
    program second({"--pki", pki_->path().string(), "--port", port});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.error_output().find("cannot listen on 127.0.0.1:" + port), std::string::npos);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(StartupTest, MissingChallengeChainIsAnErrorAtStart) {
    // A sibling copy with "-nochain" appended loses its pec-chain directory and is removed at the
    // end.
    const auto copy = pki_->path().parent_path() / (pki_->path().filename().string() + "-nochain");
    std::filesystem::copy(pki_->path(), copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(copy / "pec-chain");
    program service({"--pki", copy.string(), "--port", "0"});
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_NE(service.error_output().find("missing challenge chain"), std::string::npos);
    std::filesystem::remove_all(copy);
}

struct run_case_t {
    const char* name;
    bool fail_on_violations;
    bool offend;  // send a request to /vHSM without the partition's serial
    bool clear;   // DELETE /violations on the control port before the stop
    int exit_code;
    const char* summary;
};

class ViolationExit : public StartupTest, public ::testing::WithParamInterface<run_case_t> {};

TEST_P(ViolationExit, SummaryAndExitStatus) {
    const auto& run = GetParam();
    std::vector<std::string> args{"--pki", pki_->path().string(), "--port",
                                  "0",     "--control-port",      "0"};
    if (run.fail_on_violations) {
        args.push_back("--fail-on-violations");
    }
    program service(args);
    const auto [port, control] = service.ready_ports();
    ASSERT_NE(port, 0) << service.error_output();
    https_client connection(port, pki_->path() / "tls" / "ca-bundle.pem");
    xtc_client client(
        [&, offend = run.offend](const std::string& target, const bytes& body,
                                 const header_list_t& headers) {
            return connection.post(offend ? "/vHSM" : target, body, headers);
        },
        1001, pki_->partition_public_key(1001), service::system_seconds);
    // The open's result is not checked because in the offending runs it is never routed.
    client.open();
    if (run.clear) {
        ASSERT_EQ(plain_http(control, "DELETE", "/violations").status, 200u);
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), run.exit_code);
    const auto errors = service.error_output();
    EXPECT_NE(errors.find(run.summary), std::string::npos) << errors;
    // The per-violation line must appear exactly when a request was sent without the serial.
    EXPECT_EQ(errors.find("violation unrouted_requests") != std::string::npos, run.offend)
        << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ViolationExit,
    ::testing::Values(run_case_t{"Clean", true, false, false, 0, "stopped; violations: none"},
                      run_case_t{"CountedOnly", false, true, false, 0,
                                 "stopped; violations: 1 (unrouted_requests=1)"},
                      run_case_t{"FailsTheRun", true, true, false, 3,
                                 "stopped; violations: 1 (unrouted_requests=1)"},
                      // Counts cleared between a job's tests still fail the run.
                      run_case_t{"ClearedStillFails", true, true, true, 3,
                                 "stopped; violations: 1 (unrouted_requests=1)"}),
    [](const auto& info) { return std::string(info.param.name); });

class RequestLines : public StartupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RequestLines, OnlyWithTheLogFlag) {
    std::vector<std::string> args{"--pki", pki_->path().string(), "--port", "0"};
    if (GetParam()) {
        args.push_back("--log");
    }
    program service(args);
    const auto [port, control] = service.ready_ports();
    ASSERT_NE(port, 0);
    https_client connection(port, pki_->path() / "tls" / "ca-bundle.pem");
    xtc_client client(https_transport(connection), 1001, pki_->partition_public_key(1001),
                      service::system_seconds);
    EXPECT_TRUE(client.open().authentic);
    // The refused line is logged with or without --log; only the request line depends on the flag.
    EXPECT_EQ(connection.post("/nowhere", {}, {}).status, 404u);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    const auto errors = service.error_output();
    const auto request_line = errors.find(
        " ximora-service: request POST /vHSM/1001 command=ORVA_XTC_OPEN_REQ_V1 status=200");
    EXPECT_EQ(request_line != std::string::npos, GetParam()) << errors;
    EXPECT_NE(errors.find(" ximora-service: refused POST /nowhere status=404"), std::string::npos)
        << errors;
}

INSTANTIATE_TEST_SUITE_P(Flag, RequestLines, ::testing::Bool());

constexpr std::uint32_t OPEN_CONTEXT_SESSIONLESS = 0x10B;
constexpr std::uint32_t OPEN_SESSION = 0x24;
constexpr std::uint32_t DIGEST_INIT = 0x3C;
constexpr std::uint32_t DIGEST_END = 0x41;
constexpr std::uint32_t SHA256 = 0x250;
constexpr std::uint32_t OPERATION_NOT_INITIALIZED = 0x910000;
constexpr std::uint32_t REPLY_OVERHEAD = 76;  // a protected reply around an empty HSM body
constexpr std::size_t DIGEST_SIZE = 32;

// A digest on a fresh session whose final has room for the output's length alone; the result
// word of a second final with room.
std::optional<std::uint32_t> final_after_a_short_final(xtc_client& client, const app_id_t& app) {
    auto context = client.send(command(OPEN_CONTEXT_SESSIONLESS, app, 0));
    // The body is the context reply with the application id appended, zero-padded by 20 bytes: 16
    // for the id and 4 for the flags word written at offset 16.
    bytes open = context.body;
    open.insert(open.end(), app.begin(), app.end());
    open.resize(context.body.size() + 20, 0);
    put32(open, context.body.size() + 16, 0x5);  // session flags
    auto opened = client.send(command(OPEN_SESSION, app, 0, open));
    if (opened.result != 0u || opened.body.size() < 4) {
        return std::nullopt;
    }
    const auto session = u32_at(opened.body, 0);
    bytes init(8, 0);  // mechanism, no parameters
    put32(init, 0, SHA256);
    auto started = client.send(command(DIGEST_INIT, app, session, init), 96);
    if (started.result != 0u || started.body.size() != 16) {
        return std::nullopt;
    }
    bytes end = started.body;  // context id, then the sequence number
    // 16 bytes from the init reply plus 8 zero bytes. The first final sends 0 at offset 16, and
    // the second sends 1 there.
    end.resize(24, 0);
    // Room for the reply overhead plus 4 bytes fits only the output's length. The expected length
    // is DIGEST_SIZE, 32 bytes.
    auto cut = client.send(command(DIGEST_END, app, session, end), REPLY_OVERHEAD + 4);
    EXPECT_EQ(cut.result, 0u);
    EXPECT_EQ(cut.body.size() == 4 ? u32_at(cut.body, 0) : 0, DIGEST_SIZE);
    put64(end, 16, 1);
    // With --final-ends-operation the short final has already ended the digest, so this result is
    // OPERATION_NOT_INITIALIZED.
    return client.send(command(DIGEST_END, app, session, end)).result;
}

TEST_F(StartupTest, FlagsReachTheService) {
    program service({"--pki", pki_->path().string(), "--port", "0", "--control-port", "0",
                     "--tunnel-limit", "1", "--empty-keepalive-reply", "--lenient",
                     "--final-ends-operation"});
    const auto [port, control] = service.ready_ports();
    ASSERT_NE(port, 0);
    https_client connection(port, pki_->path() / "tls" / "ca-bundle.pem");
    // The requested target is ignored and every post goes to "/vHSM" without a serial, which
    // --lenient accepts.
    auto plain_target = [&](const std::string&, const bytes& body, const header_list_t& headers) {
        return connection.post("/vHSM", body, headers);
    };
    xtc_client first(plain_target, 1001, pki_->partition_public_key(1001), service::system_seconds);
    ASSERT_TRUE(first.open().authentic);  // lenient: no serial needed
    // With --tunnel-limit 1, opening this second tunnel evicts the first, giving one eviction and
    // one tunnel in /stats.
    xtc_client second(https_transport(connection), 1001, pki_->partition_public_key(1001),
                      service::system_seconds);
    ASSERT_TRUE(second.open().authentic);
    auto issued = second.send(command(0x108, {}, 0));
    ASSERT_EQ(issued.result, 0u);
    app_id_t app{};
    std::copy_n(issued.body.begin(), 16, app.begin());
    // With --empty-keepalive-reply, the keepalive gets 200 with an empty raw body.
    auto alive = second.send(command(0x109, app, 1000000, bytes(app.begin(), app.end())));
    EXPECT_EQ(alive.status, 200u);
    EXPECT_TRUE(alive.raw.empty());
    EXPECT_EQ(final_after_a_short_final(second, app), OPERATION_NOT_INITIALIZED);
    const auto stats = nlohmann::json::parse([&] {
        auto body = plain_http(control, "GET", "/stats").body;
        return std::string(body.begin(), body.end());
    }());
    EXPECT_EQ(stats.at("tunnel_evictions"), 1);
    EXPECT_EQ(stats.at("tunnels"), 1);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    // The lenient posts without a serial counted no violation.
    EXPECT_NE(service.error_output().find("violations: none"), std::string::npos);
}

// How many replies begin in `received`.
std::size_t reply_count(const std::string& received) {
    std::size_t count = 0;
    // Each search restarts one character past the last match, so every occurrence of "HTTP/1.1 "
    // is counted, including any inside a body.
    for (auto at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(StartupTest, KeepAliveFlagsReachTheService) {
    program service({"--pki", pki_->path().string(), "--port", "0", "--idle-timeout", "0.25",
                     "--max-requests-per-connection", "2"});
    const auto port = service.ready_ports().first;
    ASSERT_NE(port, 0);
    const auto bundle = pki_->path() / "tls" / "ca-bundle.pem";
    // Three pipelined requests in one write; with a limit of two, only two replies come back
    // before the close.
    const std::string request = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto limited = raw_tls_exchange(port, bundle, request + request + request, WAIT_LIMIT);
    EXPECT_EQ(reply_count(limited.received), 2u) << limited.received;
    EXPECT_TRUE(limited.closed);
    // A single request gets its reply and is then closed only after the 0.25 s idle timeout.
    const auto started = std::chrono::steady_clock::now();
    const auto idle = raw_tls_exchange(port, bundle, request, WAIT_LIMIT);
    EXPECT_EQ(reply_count(idle.received), 1u) << idle.received;
    EXPECT_TRUE(idle.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

// A raw TCP connection the service accepts and holds while it waits for a TLS handshake.
int hold_connection(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No TLS bytes are sent, so each socket holds one of the service's descriptors until it is
    // closed.
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

TEST_F(StartupTest, AcceptFailuresPauseAndAreLoggedOnceAMinute) {
#ifdef XIMORA_SANITIZER_RUNTIME
    // Their runtime opens descriptors of its own to check memory and fails without them.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    // Opening 2 × 40 = 80 connections against a cap of 40 descriptors makes the service's accepts
    // fail.
    constexpr rlim_t DESCRIPTORS = 40;
    program service({"--pki", pki_->path().string(), "--port", "0", "--control-port", "0"},
                    DESCRIPTORS);
    const auto [port, control] = service.ready_ports();
    ASSERT_NE(port, 0);
    // Runs the service out of descriptors for a second, then waits until it serves again;
    // the accept errors counted since the start, 0 when it did not come back.
    auto starve = [&, port = port, control = control]() -> std::uint64_t {
        std::vector<int> held;
        for (rlim_t i = 0; i < 2 * DESCRIPTORS; ++i) {
            held.push_back(hold_connection(port));
        }
        // The connections are held for one second, so the failures last that long before every
        // socket is closed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int fd : held) {
            close(fd);
        }
        // Polls /stats up to 50 times at 100 ms, about five seconds. Connection errors while the
        // service still lacks descriptors are swallowed and retried.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            try {
                const auto stats = plain_http(control, "GET", "/stats");
                if (stats.status == 200) {
                    return nlohmann::json::parse(std::string(stats.body.begin(), stats.body.end()))
                        .at("accept_errors")
                        .get<std::uint64_t>();
                }
            } catch (const std::exception&) {
                // still out of descriptors
            }
        }
        return 0;
    };
    // A second of failures retried every 100 ms, not at once.
    const auto first_run = starve();
    EXPECT_GE(first_run, 1u);
    EXPECT_LE(first_run, 100u);
    // Descriptors running out again soon after (as they do while many connections come and
    // go) add no lines: the log would otherwise get two for every short run.
    const auto both_runs = starve();
    // The error counter keeps growing in the second run, while the log checked below keeps a
    // single line of each kind.
    EXPECT_GT(both_runs, first_run);
    EXPECT_LE(both_runs, first_run + 100);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    const auto log = service.error_output();
    const auto failed = log.find("accept failed");
    ASSERT_NE(failed, std::string::npos) << log;
    // A search from one past the first match must find no second "accept failed" line.
    EXPECT_EQ(log.find("accept failed", failed + 1), std::string::npos) << log;
    const auto again = log.find("accepting connections again");
    ASSERT_NE(again, std::string::npos) << log;
    EXPECT_EQ(log.find("accepting connections again", again + 1), std::string::npos) << log;
}

TEST_F(StartupTest, MissingKeyFileIsNamed) {
    const auto copy = pki_->path().parent_path() / (pki_->path().filename().string() + "-copy");
    std::filesystem::copy(pki_->path(), copy, std::filesystem::copy_options::recursive);
    // Only the server key is deleted from the copy, and the error message must name that file.
    std::filesystem::remove(copy / "tls" / "server.key");
    program service({"--pki", copy.string(), "--port", "0"});
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_NE(service.error_output().find("server.key"), std::string::npos);
    std::filesystem::remove_all(copy);
}

}  // namespace
}  // namespace service_test
