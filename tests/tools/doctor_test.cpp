// ximora-host doctor, run as its own process against the stand-in service: a good deployment
// passes every check, and each broken one is named by the check that finds it, with the fix,
// within seconds and with a non-zero exit status.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/server.h"
#include "tools/pki/pki.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Partition numbers the fixture mints certificates for. A and B are always minted and listed. The
// third is added only when a deployment sets unknown_partition, and its key is deleted before the
// service starts.
constexpr std::uint64_t PARTITION_A = 1001;
constexpr std::uint64_t PARTITION_B = 1002;
constexpr std::uint64_t PARTITION_UNKNOWN = 1003;
// Every broken deployment is diagnosed well within this; the plug-in's own retries would take
// minutes.
constexpr auto DIAGNOSIS_LIMIT = std::chrono::seconds(10);

// Reads the whole file as bytes. A missing or unreadable file gives an empty string rather than an
// error, so a doctor run that wrote nothing compares as empty output.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A port that refuses connections: bound once, then released.
std::uint16_t closed_port() {
    // The zeroed address has port 0, so the kernel picks a free loopback port, which getsockname
    // then reports. Closing without listen frees the port, so a connect to it is refused unless
    // another process takes it in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A proxy that refuses every CONNECT with 403.
class RefusingProxy {
  public:
    // Listens on a kernel-chosen loopback port and serves clients one at a time on its own thread,
    // so a doctor run meets a proxy that answers every CONNECT with 403.
    RefusingProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                // Blocks until a client arrives or the destructor's shutdown makes accept fail. A
                // client accepted after stopping_ is set is closed without an answer.
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0 || stopping_) {
                    if (client >= 0) {
                        ::close(client);
                    }
                    return;
                }
                // Reads once, at most 1024 bytes, without parsing it: whatever the request says,
                // the reply is the same refusal.
                char request[1024];
                (void)!::recv(client, request, sizeof request, 0);
                // Sending sizeof minus one leaves out the array's terminating NUL. MSG_NOSIGNAL
                // keeps a client that has already hung up from raising SIGPIPE in the test
                // process.
                const char reply[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
                (void)!::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    // stopping_ is set before the listening socket is shut down, so the accept that returns does
    // not serve another client. join keeps the thread from outliving the members it uses.
    ~RefusingProxy() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A peer that accepts and then sends a TLS record header promising 16 KiB, one byte every
// 100 ms: each read returns something, so only a deadline for the whole exchange ends it.
class DripServer {
  public:
    // Unlike RefusingProxy, the thread never blocks for long: it polls with a 100 ms timeout while
    // waiting for a client and sleeps 100 ms between bytes. It therefore sees stopping_ within
    // about 100 ms.
    DripServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            constexpr char HEADER[] = {0x16, 0x03, 0x03, 0x40, 0x00};
            // Only the first client is served. Once it is accepted the loop never calls accept
            // again, and keeps sending to that client until stopping.
            int client = -1;
            std::size_t sent = 0;
            while (!stopping_) {
                if (client < 0) {
                    pollfd waiting{fd_, POLLIN, 0};
                    if (::poll(&waiting, 1, 100) > 0) {
                        client = ::accept(fd_, nullptr, nullptr);
                    }
                    continue;
                }
                // After the five header bytes every further byte is zero, one per loop. After 4 s
                // a reader has received only about 40 bytes, far short of the record the header
                // announced.
                const char byte = sent < sizeof HEADER ? HEADER[sent] : 0;
                (void)!::send(client, &byte, 1, MSG_NOSIGNAL);
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (client >= 0) {
                ::close(client);
            }
        });
    }
    // join comes before close because the thread polls and accepts on fd_ until it sees stopping_.
    // Closing first could leave it polling a closed or reused descriptor.
    ~DripServer() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What a case changes in the deployment the fixture makes.
struct deployment_t {
    // Passed to mint_deployment. deploy overwrites its partitions list, so a case sets only other
    // options, such as validity windows or partition_code.
    ximora::pki::deployment_options_t pki;
    bool other_root = false;     // issue everything under a root the build does not trust
    bool oauth_service = false;  // the service wants bearer tokens
    bool unknown_partition = false;
    // Applied over write_configuration's defaults after deploy has added any proxy or drip port.
    // Values may carry $PORT or $PKI, which are replaced when the file is written.
    std::map<std::string, std::string> rest;  // REST keys; "" removes a key
    std::map<std::string, std::string> xtc;   // XTC keys; "" removes a key
    // Written after the sorted REST keys and before REST's closing brace, so it must end with its
    // own newline.
    std::string raw;                          // lines added inside REST, verbatim
    // Leaves the directory holding only the PKI, so the doctor finds no configuration file there.
    bool no_file = false;
    bool refusing_proxy = false;
    bool dripping_service = false;  // ServerPort names a peer that answers a byte at a time
};

// The result of one doctor process: exit status, both streams as read back from the files they
// were redirected to, and the wall-clock time of the whole shell command.
struct run_t {
    // Stays -1 when the process did not exit normally, for example when it was killed by a signal.
    int exit_code = -1;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
};

class DoctorTest : public ::testing::Test {
  protected:
    // Stops the service before deleting the directory it was started from. The proxy and drip
    // peers stop in their own destructors when the fixture is destroyed.
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dir_, ignored);
    }

    // Mints the PKI, starts the service and writes Marlevon.conf as `deployment` says.
    void deploy(deployment_t deployment) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid keeps concurrent runs of the suite apart, and the test name gives each test its
        // own directory. Parameterised names look like PassesAndShowsTheSetting/CommandDeadline,
        // hence the '/' replacement that keeps the directory one level deep.
        std::string name = "ximora-doctor-" + std::to_string(::getpid()) + "-" + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::temp_directory_path() / name;
        // Clears anything left by an earlier run with the same pid and name before creating the
        // directory afresh.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const fs::path pki = dir_ / "pki";
        // Always overwritten here, so partitions set by a case are ignored. The configuration
        // written later lists exactly these.
        deployment.pki.partitions = {PARTITION_A, PARTITION_B};
        if (deployment.unknown_partition) {
            deployment.pki.partitions.push_back(PARTITION_UNKNOWN);
        }
        // other_root mints under a freshly self-signed root instead of the build's development
        // root, so the certificates are ones the doctor must reject as issued under another root.
        const auto root = deployment.other_root ? ximora::pki::self_signed(ximora::pki::root_spec())
                                                : ximora::pki::load_root(XIMORA_DEV_ROOT_DIR);
        ximora::pki::mint_deployment(root, pki, deployment.pki);
        if (deployment.unknown_partition) {
            // The certificate for this partition stays and is listed in the configuration, but its
            // key is gone before the service is started from this directory.
            fs::remove(pki / ("partition-" + std::to_string(PARTITION_UNKNOWN) + ".key"));
        }
        service::server_options_t options;
        options.pki_dir = pki;
        // The configuration takes the real port from server_->port() after start has returned, so
        // start must come before write_configuration.
        options.port = 0;
        options.oauth = deployment.oauth_service;
        server_ = std::make_unique<service::server>(options);
        server_->start();
        if (deployment.refusing_proxy) {
            proxy_ = std::make_unique<RefusingProxy>();
            // Set on deployment.rest after the case's own keys were copied in, so this entry
            // overrides any ClientProxy the case gave.
            deployment.rest["ClientProxy"] = "http://127.0.0.1:" + std::to_string(proxy_->port());
        }
        if (deployment.dripping_service) {
            drip_ = std::make_unique<DripServer>();
            // Overrides the service's port, so the doctor talks to the drip peer while the real
            // service keeps running unused.
            deployment.rest["ServerPort"] = std::to_string(drip_->port());
        }
        if (!deployment.no_file) {
            write_configuration(deployment, pki);
        }
    }

    // Needs deploy to have set dir_. environment is pasted unquoted into the command, so it can
    // hold several VAR=value words that env sets for this run only.
    run_t doctor(const std::string& environment = "") {
        const auto out = dir_ / "doctor.out";
        const auto err = dir_ / "doctor.err";
        // env -u drops HTTPS_PROXY and ClientProxy inherited from the test's own environment, so
        // only the configuration decides whether a proxy is used.
        const std::string command =
            "env -u HTTPS_PROXY -u ClientProxy MarlevonConfigurationPath='" + dir_.string() + "' " +
            environment + " '" + XIMORA_HOST_PATH + "' doctor >'" + out.string() + "' 2>'" +
            err.string() + "'";
        run_t run;
        const auto start = std::chrono::steady_clock::now();
        // std::system waits for the shell to finish, so took covers the whole run including shell
        // start-up. The DIAGNOSIS_LIMIT check in the broken cases measures that.
        const int status = std::system(command.c_str());
        run.took = std::chrono::steady_clock::now() - start;
        // std::system returns a wait status. Only a normal exit yields a code; anything else is
        // recorded as -1.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(out);
        run.err = read_file(err);
        return run;
    }

  private:
    // Starts from a configuration that works with the fixture's service and PKI, applies the
    // case's changes, expands placeholders, and writes the REST block and then the XTC block.
    // std::map puts each block's keys in sorted order.
    void write_configuration(const deployment_t& deployment, const fs::path& pki) {
        std::map<std::string, std::string> rest = {
            {"ServerName", "127.0.0.1"},
            {"ServerPort", std::to_string(server_->port())},
            {"CABundleFile", (pki / "tls" / "ca-bundle.pem").string()},
            {"AppLogLevel", "error"}};
        std::map<std::string, std::string> xtc = {
            {"PartitionCAPath", (pki / "ca.pem").string()},
            {"PartitionCertPath00", (pki / "partition-1001.pem").string()},
            {"PartitionCertPath01", (pki / "partition-1002.pem").string()},
            {"TimeoutSec", "120"}};
        if (deployment.unknown_partition) {
            xtc["PartitionCertPath02"] = (pki / "partition-1003.pem").string();
        }
        // A change with an empty value deletes the key, so a case can drop a default such as
        // PartitionCertPath01. Any other value adds the key or replaces it.
        const auto apply = [](auto& keys, const auto& changes) {
            for (const auto& [key, value] : changes) {
                if (value.empty()) {
                    keys.erase(key);
                } else {
                    keys[key] = value;
                }
            }
        };
        apply(rest, deployment.rest);
        apply(xtc, deployment.xtc);
        // Placeholders are expanded only in REST values, and only the first occurrence of each per
        // value. With the PKI at /tmp/d/pki, "$PKI/ca.pem" becomes "/tmp/d/pki/ca.pem".
        for (auto& [key, value] : rest) {
            for (const auto& [mark, text] :
                 {std::pair<std::string, std::string>{"$PORT", std::to_string(server_->port())},
                  {"$PKI", pki.string()}}) {
                if (auto at = value.find(mark); at != std::string::npos) {
                    value.replace(at, mark.size(), text);
                }
            }
        }
        std::ofstream conf(dir_ / "Marlevon.conf");
        conf << "REST = {\n";
        for (const auto& [key, value] : rest) {
            // Each setting goes on its own line: three spaces, the key, " = ", the value and ";".
            conf << "   " << key << " = " << value << ";\n";
        }
        conf << deployment.raw << "}\nXTC = {\n";
        for (const auto& [key, value] : xtc) {
            conf << "   " << key << " = " << value << ";\n";
        }
        conf << "}\n";
    }

    fs::path dir_;
    std::unique_ptr<service::server> server_;
    std::unique_ptr<RefusingProxy> proxy_;
    std::unique_ptr<DripServer> drip_;
};

// Builds a deployment whose service wants bearer tokens and whose REST keys turn on token
// retrieval. The discovery URI points at the fixture's own service through $PORT, and the secret
// is the only part a case varies.
deployment_t with_oauth(const std::string& secret) {
    deployment_t deployment;
    deployment.oauth_service = true;
    deployment.rest = {
        {"AuthTokenRetrievalEnabled", "true"},
        {"AuthTokenConfigURI", "https://127.0.0.1:$PORT/.well-known/openid-configuration"},
        {"AuthTokenClientId", "ximora-client"},
        {"AuthTokenClientSecret", secret}};
    return deployment;
}

// Each fragment must appear somewhere in the output, in any order. Some, such as "partition 1002,
// valid for ", match only part of a line.
TEST_F(DoctorTest, AGoodDeploymentPassesEveryCheck) {
    deploy({});
    const auto run = doctor();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("FAIL"))) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("WARN"))) << run.out;
    for (const char* check :
         {"ok    configuration file: ", "ok    REST.ServerPort: ",
          "ok    XTC.TimeoutSec: 120 s (file)",
          "ok    certificate PartitionCertPath01: ", "partition 1002, valid for ",
          "ok    CA bundle: ", "ok    service TLS: 127.0.0.1:", "TLSv1.2", "host check passed",
          "ok    worst-case blocking: one request can wait up to about 23463 s (6.5 h) when the "
          "service answers slowly, up to about 888 s (14.8 min) when it is stopped",
          "-> shorten it with ClientCommandDeadlineMs", "ok    plug-in start: ",
          "ok    partition 1001 (container 1000000): tunnel open and first query ",
          "ok    partition 1002 (container 1000001): ", "0 failure(s), 0 warning(s)"}) {
        EXPECT_THAT(run.out, HasSubstr(check));
    }
}

TEST_F(DoctorTest, AGoodDeploymentWithOAuthGetsATokenAndNeverShowsTheSecret) {
    deploy(with_oauth("ximora-secret"));
    const auto run = doctor();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("ok    OAuth token: obtained ("));
    // The secret given above is 13 characters long. The doctor must print that count while hiding
    // the value, and the next check searches both streams for the value itself.
    EXPECT_THAT(run.out, HasSubstr("REST.AuthTokenClientSecret: set (13 characters, not shown)"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("ximora-secret")));
    EXPECT_THAT(run.out, HasSubstr("ok    partition 1002 "));
}

// A negative connect count is a documented setting: the connect loop then never gives up, so
// only a bound on host calls limits how long one may block.
TEST_F(DoctorTest, ANegativeConnectRetryCountIsReportedAsWaitingWithoutEnd) {
    deployment_t deployment;
    deployment.rest = {{"ClientConnectRetryCount", "-1"}};
    deploy(deployment);
    // Both runs share one deployment. The second passes ClientCommandDeadlineMs through the
    // environment rather than the file, and the expected line turns from a warning into ok because
    // that deadline bounds each host call.
    const struct {
        const char* environment;
        const char* line;
    } cases[] = {
        {"",
         "WARN  worst-case blocking: one request can wait without end while the service "
         "cannot be reached"},
        {"ClientCommandDeadlineMs=30000",
         "ok    worst-case blocking: a host call can wait up to about 30.0 s "
         "(ClientCommandDeadlineMs); without it one request can wait without end"},
    };
    for (const auto& c : cases) {
        const auto run = doctor(c.environment);
        EXPECT_THAT(run.out, HasSubstr(c.line)) << run.out;
        // Neither run may fail a check: waiting without end is at most a warning.
        EXPECT_THAT(run.out, Not(HasSubstr("FAIL"))) << run.out;
    }
}

// Settings a deployment may choose that the doctor accepts: every check passes and the lines
// that show the setting read as meant.
struct good_case_t {
    // Also the suffix gtest appends to the test name, so it must be unique among the cases and
    // valid in a test name.
    const char* name;
    std::map<std::string, std::string> rest;  // REST keys on top of the good deployment
    std::vector<const char*> lines;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const good_case_t& c, std::ostream* out) {
    *out << c.name;
}

class DoctorGoodTest : public DoctorTest, public ::testing::WithParamInterface<good_case_t> {};

// Requires exit status 0 and no FAIL. WARN lines are allowed here, unlike in
// AGoodDeploymentPassesEveryCheck.
TEST_P(DoctorGoodTest, PassesAndShowsTheSetting) {
    const auto& c = GetParam();
    deployment_t deployment;
    deployment.rest = c.rest;
    deploy(deployment);
    const auto run = doctor();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("FAIL"))) << run.out;
    for (const char* line : c.lines) {
        EXPECT_THAT(run.out, HasSubstr(line)) << run.out;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorGoodTest,
    ::testing::Values(
        good_case_t{"CommandDeadline", {{"ClientCommandDeadlineMs", "30000"}},
                    {"ok    REST.ClientCommandDeadlineMs: 30000 ms (file)",
                     "ok    worst-case blocking: a host call can wait up to about 30.0 s (ClientCommandDeadlineMs); without it one request can wait up to about 23463 s",
                     "-> shorten it with ClientCommandDeadlineMs"}},
        // The plug-in saturates each setting at 32 bits; the product still fits.
        good_case_t{"HugeRetryCount", {{"ClientEofRetryCount", "9223372036854775807"}},
                    {"ok    REST.ClientEofRetryCount: 9223372036854775807 retries (file)",
                     "one request can wait up to about 3359093920637 s (38878402 days) when the service answers slowly"}},
        good_case_t{"HugeRetrySettings", {{"ClientEofRetryCount", "9223372036854775807"},
                                          {"ClientConnectRetryCount", "9223372036854775807"},
                                          {"ClientConnectIntervalMs", "9223372036854775807"}},
                    {"one request can wait practically forever when the service answers slowly, practically forever when it is stopped"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Certificates the plug-in accepts but that need renewing: a warning, the partitions still
// reached through them, and a zero exit status since no check failed.
struct warning_case_t {
    const char* name;
    // Applied, through the deployment's PKI options, to the partition certificates and to the CA
    // of their chain respectively.
    ximora::pki::window_t partition_validity;
    ximora::pki::window_t ca_validity;
    const char* line;  // the warning's line
    const char* fix;
};

void PrintTo(const warning_case_t& c, std::ostream* out) {
    *out << c.name;
}

class DoctorWarningTest : public DoctorTest,
                          public ::testing::WithParamInterface<warning_case_t> {};

// Requires exit status 0 with exactly two warnings counted. The partition 1001 tunnel must still
// open, showing the warned certificate did not stop the plug-in.
TEST_P(DoctorWarningTest, WarnsAndStillReachesThePartitions) {
    const auto& c = GetParam();
    deployment_t deployment;
    deployment.pki.partition_validity = c.partition_validity;
    deployment.pki.ca_validity = c.ca_validity;
    deploy(deployment);
    const auto run = doctor();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.line)) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.fix)) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("FAIL"))) << run.out;
    EXPECT_THAT(run.out, HasSubstr("ok    partition 1001 (container 1000000): tunnel open"));
    EXPECT_THAT(run.out, HasSubstr("0 failure(s), 2 warning(s)"));
}

using ximora::pki::DAY;
using ximora::pki::EXPIRED;
using ximora::pki::VALID;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorWarningTest,
    ::testing::Values(
        warning_case_t{"ExpiredCertificate", EXPIRED, VALID,
                       "partition 1001, expired 1 day(s) ago", "renew it: the plug-in still accepts it, the service need not"},
        // Less than a day past its end: expired, and no CA of its chain is blamed.
        warning_case_t{"ExpiredWithinTheLastDay", {-DAY, -DAY / 2}, VALID,
                       "partition 1001, expired less than a day ago (file)", "renew it: the plug-in still accepts it"},
        warning_case_t{"ExpiringWithinThirtyDays", {-DAY, 10 * DAY + DAY / 2}, VALID,
                       "partition 1002, valid for 10 day(s)", "renew it before it expires"},
        warning_case_t{"ExpiredCaCertificate", VALID, EXPIRED,
                       "partition 1001, valid for ", "but a CA certificate of its chain has expired"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct broken_case_t {
    const char* name;
    // A function rather than a value, so each case builds its deployment only when its test runs.
    // This lets UnreachablePort pick its closed port at that moment.
    std::function<deployment_t()> make;
    const char* line;  // the failing check's line
    const char* fix;
};

void PrintTo(const broken_case_t& c, std::ostream* out) {
    *out << c.name;
}

class DoctorBrokenTest : public DoctorTest, public ::testing::WithParamInterface<broken_case_t> {};

// The exit status must be exactly 1, and the whole run, shell included, must end within
// DIAGNOSIS_LIMIT. Every case also checks that "wrong-secret", the value the secret cases plant,
// appears in neither stream.
TEST_P(DoctorBrokenTest, NamesTheCheckAndTheFixWithinSecondsAndExitsNonZero) {
    const auto& c = GetParam();
    deploy(c.make());
    const auto run = doctor();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.line)) << run.out;
    EXPECT_THAT(run.out, HasSubstr(c.fix)) << run.out;
    EXPECT_LT(run.took, DIAGNOSIS_LIMIT);
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("wrong-secret")));
}

// Shorthand for a case that only changes REST or XTC keys. An empty value removes the key, as
// write_configuration applies it.
deployment_t change(std::map<std::string, std::string> rest,
                    std::map<std::string, std::string> xtc = {}) {
    deployment_t deployment;
    deployment.rest = std::move(rest);
    deployment.xtc = std::move(xtc);
    return deployment;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorBrokenTest,
    ::testing::Values(
        broken_case_t{"MissingFile", [] { deployment_t d; d.no_file = true; return d; },
                      "FAIL  configuration file: ", "create it, or set MarlevonConfigurationPath"},
        broken_case_t{"UnknownKey", [] { return change({{"ServerPrt", "9001"}}); },
                      "FAIL  unknown key: REST.ServerPrt", "did you mean ServerPort?"},
        broken_case_t{"NumberingGap", [] { return change({}, {{"PartitionCertPath01", ""}, {"PartitionCertPath02", "/x.pem"}}); },
                      "FAIL  certificate numbering: PartitionCertPath02 is never read", "without gaps"},
        broken_case_t{"CommentedLine", [] { deployment_t d; d.raw = "   # ClientPoolSize = 2;\n"; return d; },
                      "FAIL  line that looks like a comment: ClientPoolSize = 2", "the file has no comments"},
        broken_case_t{"TabIndentedKey", [] { deployment_t d; d.raw = "\tClientPoolSize = 2;\n"; return d; },
                      "FAIL  setting not read: REST.ClientPoolSize", "at the start of a line, after a space or '{': indent with spaces, not tabs"},
        broken_case_t{"CommentedSecret", [] { deployment_t d; d.raw = "   # AuthTokenClientSecret = wrong-secret;\n"; return d; },
                      "FAIL  line that looks like a comment: AuthTokenClientSecret = (value not shown)", "the file has no comments"},
        broken_case_t{"QuotedSecret", [] { return change({{"AuthTokenClientSecret", "\"wrong-secret\""}}); },
                      "FAIL  quoted value: AuthTokenClientSecret = (value not shown)", "remove them"},
        broken_case_t{"WrongCaBundle", [] { deployment_t d; d.rest["CABundleFile"] = "$PKI/ca.pem"; return d; },
                      "FAIL  service TLS handshake: 127.0.0.1:", "CABundleFile must hold the CA"},
        broken_case_t{"CertificateFromAnotherRoot", [] { deployment_t d; d.other_root = true; return d; },
                      "FAIL  certificate PartitionCertPath00: ", "under this build's trust root"},
        broken_case_t{"WrongFunctionCode", [] { deployment_t d; d.pki.partition_code = 99; return d; },
                      "wrong function code at chain depth 0: function code 99", "under this build's trust root"},
        broken_case_t{"UnreachablePort", [] { return change({{"ServerPort", std::to_string(closed_port())}}); },
                      "FAIL  service connection: 127.0.0.1:", "check ServerName and ServerPort"},
        broken_case_t{"SlowDripService", [] { deployment_t d; d.dripping_service = true; return d; },
                      "TLS no answer within 4 s", "does not complete a TLS handshake in time"},
        broken_case_t{"UnresolvableName", [] { return change({{"ServerName", "ximora-doctor.invalid"}}); },
                      "FAIL  service connection: ximora-doctor.invalid:", "cannot resolve ximora-doctor.invalid"},
        broken_case_t{"ProxyRefusing", [] { deployment_t d; d.refusing_proxy = true; return d; },
                      "refused: 'HTTP/1.1 403 Forbidden'", "the proxy must accept CONNECT"},
        broken_case_t{"OAuthWrongCredentials", [] { return with_oauth("wrong-secret"); },
                      "FAIL  OAuth token: refused: HTTP 401", "check AuthTokenClientId and AuthTokenClientSecret"},
        broken_case_t{"OAuthRequiredButNotConfigured", [] { deployment_t d; d.oauth_service = true; return d; },
                      "FAIL  OAuth: the service answers 401", "set AuthTokenRetrievalEnabled = true, AuthTokenConfigURI"},
        broken_case_t{"PartitionUnknownToTheService", [] { deployment_t d; d.unknown_partition = true; return d; },
                      "FAIL  partition ", "the service must know this partition"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
