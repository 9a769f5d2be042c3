#pragma once
// Partition administration and queries end to end, driven through the command-line host's own
// library (tools/host), so that these tests call the slots exactly as ximora-host does: the
// plug-in loaded with dlopen and initialised by host::Plugin, the stand-in service in this
// process. The service's state is the reference the answers are checked against.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tools/host/plugin_host.h"

namespace e2e {

/// The roles that log in, and the PINs the service gives them.
inline constexpr std::uint32_t OFFICER = host::Plugin::SECURITY_OFFICER;
inline constexpr std::uint32_t USER = host::Plugin::NORMAL_USER;
inline constexpr std::string_view OFFICER_PIN = service::DEFAULT_SO_PIN;
inline constexpr std::string_view USER_PIN = service::DEFAULT_USER_PIN;

class HostFixture : public PluginFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    const host::Plugin& plugin() const { return *plugin_; }
    /// The containers of PARTITION_A and PARTITION_B, in that order.
    std::uint32_t container_a() const { return containers_.at(0); }
    std::uint32_t container_b() const { return containers_.at(1); }

    /// A session on `container` logged in as `user`; the first failing slot's code.
    std::uint32_t logged_in(std::uint32_t container, std::uint32_t user, std::string_view pin,
                            std::uint32_t& session);
    /// An object labelled `label`, with `value` under attribute 0x102 when it is not empty.
    std::uint32_t create_object(std::uint32_t session, const std::string& label,
                                const std::vector<std::uint8_t>& value, std::uint32_t& handle);

    /// Runs `read` on the service's state of partition `serial`, under its lock.
    template <typename Read>
    auto partition_state(std::uint64_t serial, const Read& read) {
        auto* partition = engine().hsm().partition(serial);
        std::lock_guard lock(partition->mutex());
        return read(std::as_const(partition->state()));
    }

    void expect_no_violations();

  private:
    std::unique_ptr<host::Library> library_;
    std::unique_ptr<host::Plugin> plugin_;
    std::vector<std::uint32_t> containers_;
};

/// The attribute the tests give objects a value under (PKCS #11's CKA_ID).
inline constexpr std::uint32_t VALUE_ATTRIBUTE = 0x102;

}  // namespace e2e
