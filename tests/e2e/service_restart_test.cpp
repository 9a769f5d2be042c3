// The service restarted under a running host: while it is down a command finds no connection
// and answers RC_BUSY; once it is back, the opened tunnels are unknown to it, so every command
// answers ORVA_RET_XTC_ERROR until the host initialises the plug-in again, which opens new
// tunnels and asks for a new application id. The plug-in does not reopen a tunnel by itself.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

class ServiceRestartTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.eof_retry_count = 3;
        options.extra_rest = {{"ClientConnectRetryCount", "2"}, {"ClientConnectIntervalMs", "10"}};
        return options;
    }

    std::uint32_t first_container() {
        std::uint32_t rc = RC_OK;
        const auto containers = container_list(rc);
        EXPECT_RC(rc, RC_OK);
        return containers.empty() ? 0 : containers.front();
    }

    std::uint32_t command(std::uint32_t container) {
        std::uint32_t session = 0;
        const std::uint32_t rc = open_session(container, &session);
        if (rc == RC_OK) {
            EXPECT_RC(close_session(session), RC_OK);
        }
        return rc;
    }
};

TEST_F(ServiceRestartTest, TheHostSeesBusyThenTunnelErrorsUntilItInitialisesAgain) {
    ASSERT_RC(initialize(), RC_OK);
    const std::uint32_t container = first_container();
    ASSERT_RC(command(container), RC_OK);

    stop_server();
    EXPECT_RC(command(container), RC_BUSY);

    start_server_again();
    EXPECT_RC(command(container), ORVA_RET_XTC_ERROR);
    EXPECT_RC(command(container), ORVA_RET_XTC_ERROR) << "the tunnel is not reopened by itself";
    EXPECT_EQ(e2e::requests_for(engine(), ORVA_XTC_OPEN_REQ_V1).size(), 0u);
    EXPECT_GT(engine().violations().unknown_tokens, 0u);

    ASSERT_RC(finalize(), RC_OK);
    ASSERT_RC(initialize(), RC_OK);
    EXPECT_EQ(e2e::requests_for(engine(), ORVA_XTC_OPEN_REQ_V1).size(), 1u);
    EXPECT_EQ(e2e::requests_for(engine(), ORVA_GEN_APPID).size(), 1u);
    const auto before = engine().violations().total();
    EXPECT_RC(command(first_container()), RC_OK);
    EXPECT_EQ(engine().violations().total(), before) << "the new tunnel and id are the service's";
}

}  // namespace
