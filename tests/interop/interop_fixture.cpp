#include "tests/interop/interop_fixture.h"

#include <sys/wait.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "config/XmConfiguration.h"
#include "config/tls_policy.h"

namespace interop {
namespace fs = std::filesystem;

namespace {

// With IDLE_CLOSE_WAIT of 10 s this is up to about 500 counts before
// wait_until_no_client_connection gives up.
constexpr auto COUNT_POLL = std::chrono::milliseconds(20);

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file byte for byte; a file that cannot be opened gives an empty string
    // rather than an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture's configuration with the plug-in sent to the front: the front's port in the
// service's place, or the proxy beside the service's address.
std::string routed_configuration(std::string conf, const front_end& front,
                                 std::uint16_t service_port) {
    if (is_proxy(front.kind())) {
        const std::string section = "REST = {\n";
        const auto at = conf.find(section);
        if (at == std::string::npos) {
            throw std::runtime_error("no REST section in the configuration");
        }
        conf.insert(at + section.size(),
                    "   ClientProxy = http://127.0.0.1:" + std::to_string(front.port()) + ";\n");
        return conf;
    }
    // The match is exact text with single spaces and a semicolon, and only the first occurrence is
    // replaced. For example, service 8443 and front 40001 turn "ServerPort = 8443;" into
    // "ServerPort = 40001;".
    const std::string line = "ServerPort = " + std::to_string(service_port) + ";";
    const auto at = conf.find(line);
    if (at == std::string::npos) {
        throw std::runtime_error("no '" + line + "' in the configuration");
    }
    conf.replace(at, line.size(), "ServerPort = " + std::to_string(front.port()) + ";");
    return conf;
}

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

}  // namespace

// Looks the name up among the REST keys compiled into the configuration code, so the nginx case is
// skipped, not failed, while the setting does not exist.
bool plugin_knows_host_setting() {
    return std::any_of(std::begin(REST_KEY_NAMES), std::end(REST_KEY_NAMES),
                       [](const char* name) { return std::strcmp(name, HOST_SETTING) == 0; });
}

e2e::options_t FrontTest::options() const {
    e2e::options_t options;
    if (GetParam() == front_kind::nginx) {
        options.extra_rest.emplace_back(HOST_SETTING, "true");
    }
    return options;
}

void FrontTest::SetUp() {
    // Checked before PluginFixture::SetUp, so a skipped nginx case starts neither the plug-in nor
    // a front.
    if (GetParam() == front_kind::nginx && !plugin_knows_host_setting()) {
        GTEST_SKIP() << "nginx refuses every request without a Host header: this test waits for "
                        "the plug-in's REST setting "
                     << HOST_SETTING;
    }
    PluginFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so this check
    // keeps a front from starting after it.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // Created before the front and reset after it in TearDown, because the front keeps its
    // configuration, logs and temporary files there.
    front_dir_ = std::make_unique<temp_dir>("ximora-front");
    const auto tls = pki_dir() / "tls";
    const front_setup_t setup{server().port(), tls / "server.pem", tls / "server.key",
                              tls / "ca-bundle.pem"};
    // start_front throws with the front's output when it does not start; FAIL turns that into this
    // test's fatal failure, and TearDown still runs with front_ null or, if only the rewrite
    // threw, set.
    try {
        front_ = start_front(GetParam(), setup, front_dir_->path());
        point_configuration_at_front();
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
}

void FrontTest::TearDown() {
    PluginFixture::TearDown();  // the plug-in's last requests still pass the front
    // front_ is null when the front failed to start, so its output is printed only for a front
    // that exists.
    if (front_ && HasFailure()) {
        std::cout << front_name(GetParam()) << " wrote:\n" << front_->output() << "\n";
    }
    // The front goes before its directory.
    front_.reset();
    front_dir_.reset();
}

void FrontTest::point_configuration_at_front() {
    const auto path = work_dir() / "Marlevon.conf";
    const std::string routed = routed_configuration(read_file(path), *front_, server().port());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << routed;
}

connection_counts_t FrontTest::client_connections() {
    // Only the proxy gives nullopt. Then accepted is the engine's count of TLS handshakes and open
    // is the service's open connections, because the tunnels end there.
    if (auto counts = front_->connections()) {
        return *counts;
    }
    return {engine().traffic().handshakes, server().open_connections()};
}

bool FrontTest::wait_until_no_client_connection(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // Returns true at once when nothing is open. A deadline that passes during a sleep is only
    // seen after COUNT_POLL, so the wait can overrun timeout by one poll.
    while (client_connections().open > 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(COUNT_POLL);
    }
    return true;
}

program_run_t FrontTest::run_host(const std::string& arguments) {
    const auto out = work_dir() / "host.out";
    const auto err = work_dir() / "host.err";
    // setsid: without a controlling terminal, a missing PIN can never wait for one.
    const std::string command = std::string("setsid '") + XIMORA_HOST_PATH + "' " + arguments +
                                " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
    program_run_t run;
    const int status = std::system(command.c_str());
    // A run ended by a signal reports -1, the same as the struct's default.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

std::uint32_t FrontTest::first_container() {
    std::uint32_t rc = 0;
    // Records a failure when listing fails or does not give the two containers, and returns 0 when
    // the list is empty so callers still get a value.
    const auto containers = container_list(rc);
    EXPECT_RC(rc, 0u);
    EXPECT_EQ(containers.size(), 2u);
    return containers.empty() ? 0 : containers.front();
}

void FrontTest::expect_no_violations() {
    EXPECT_EQ(engine().violations().total(), 0u);
}

std::chrono::microseconds measure_handshake(std::uint16_t port) {
    // Uses the same cipher list and highest protocol version as the plug-in's TLS policy, so the
    // handshake matches what the plug-in pays.
    const ssl_ctx_ptr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context || SSL_CTX_set_cipher_list(context.get(), TLS_CIPHER_LIST) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), TLS_PROTOCOL_VERSION) != 1) {
        throw std::runtime_error("cannot set up a TLS client");
    }
    // The clock starts before the loopback connection is made, so the TCP connect is part of the
    // measured time.
    const auto started = std::chrono::steady_clock::now();
    const loopback_connection connection(port);
    const ssl_ptr tls(SSL_new(context.get()), SSL_free);
    if (!tls || SSL_set_fd(tls.get(), connection.fd()) != 1 || SSL_connect(tls.get()) != 1) {
        throw std::runtime_error("no TLS handshake at port " + std::to_string(port));
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 started);
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> values) {
    std::sort(values.begin(), values.end());
    // Returns the upper middle: 4 sorted values give index 2, 3 give index 1. An empty vector
    // makes at throw std::out_of_range.
    return values.at(values.size() / 2);
}

}  // namespace interop
