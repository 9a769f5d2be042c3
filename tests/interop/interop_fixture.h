#pragma once
// The plug-in behind a standard front end: the end-to-end fixture's stand-in service in this
// process and the plug-in loaded as a host loads it, with a front started between them for each
// test and the configuration pointing the plug-in at the front (or, for the proxy, through it).
// The front presents the service's own TLS certificate, so the plug-in's CABundleFile stays the
// minted PKI's bundle and its host check passes for 127.0.0.1 as it does at the service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/interop/child_process.h"
#include "tests/interop/front_end.h"

namespace interop {

/// The REST setting that makes the plug-in send a Host header, which nginx requires.
inline constexpr const char* HOST_SETTING = "ClientSendHostHeader";

/// Whether the plug-in knows HOST_SETTING yet.
bool plugin_knows_host_setting();

/// What a program wrote and how it ended.
struct program_run_t {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class FrontTest : public e2e::PluginFixture, public ::testing::WithParamInterface<front_kind> {
  protected:
    e2e::options_t options() const override;
    void SetUp() override;
    void TearDown() override;

    front_end& front() { return *front_; }
    /// The plug-in's connections to the front: as the front counts them, or for the proxy as
    /// the service does, where its tunnels end.
    connection_counts_t client_connections();
    /// Waits until the front holds no client connection open, as after it closed the idle
    /// ones; false when `timeout` passed first.
    bool wait_until_no_client_connection(std::chrono::milliseconds timeout);
    /// Runs ximora-host with `arguments` against the same configuration, without a terminal.
    program_run_t run_host(const std::string& arguments);
    /// The first container, as the host lists them.
    std::uint32_t first_container();
    void expect_no_violations();

  private:
    void point_configuration_at_front();

    std::unique_ptr<temp_dir> front_dir_;  // outlives the front that writes into it
    std::unique_ptr<front_end> front_;
};

/// The time a TLS handshake with the plug-in's suites takes at 127.0.0.1:`port`, TCP connect
/// included; throws std::runtime_error when it fails.
std::chrono::microseconds measure_handshake(std::uint16_t port);

/// The middle value (the upper one of an even count); `values` must not be empty.
std::chrono::microseconds median(std::vector<std::chrono::microseconds> values);

}  // namespace interop
