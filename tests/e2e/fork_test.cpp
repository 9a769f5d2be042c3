// A host that forks after initialising the plug-in. The parent goes on as before. The child
// shares nothing with it: its commands answer RC_TOKEN_STATE_INVALID, without sending, until
// it initialises the plug-in itself, which builds its own connections, tunnels and application
// id; finalising and exiting never wait for the parent's workers.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

constexpr unsigned CHILD_ALARM_SEC = 60;  // a child that hangs is ended, and the test fails

class ForkTest : public e2e::PluginFixture {
  protected:
    e2e::options_t options() const override {
        e2e::options_t options;
        options.oauth = true;  // so that a token worker runs in the parent
        return options;
    }

    std::uint32_t first_container() {
        std::uint32_t rc = RC_OK;
        const auto containers = container_list(rc);
        return containers.empty() ? 0 : containers.front();
    }

    std::uint32_t command(std::uint32_t container) {
        std::uint32_t session = 0;
        const std::uint32_t rc = open_session(container, &session);
        return rc == RC_OK ? close_session(session) : rc;
    }

    // The child's part; its exit status names the first step that went wrong.
    [[noreturn]] void child(std::uint32_t container, std::uint32_t parents_session) {
        ::alarm(CHILD_ALARM_SEC);
        int step = 0;
        auto check = [&](bool ok) {
            ++step;
            if (!ok) {
                std::_Exit(step);
            }
        };
        check(command(container) == RC_TOKEN_STATE_INVALID);
        check(close_session(parents_session) == RC_TOKEN_STATE_INVALID);
        check(finalize() == RC_OK);
        check(initialize() == RC_OK);
        check(command(first_container()) == RC_OK);
        // The parent's session is not the child's to use.
        check(close_session(parents_session) == ORVA_RET_SM_SESSION_HANDLE_INVALID);
        check(finalize() == RC_OK);
        std::exit(0);  // runs the library's exit handlers: none may wait for the parent's threads
    }
};

TEST_F(ForkTest, ParentAndChildEachUseTheirOwnConnectionsAndTunnels) {
#ifdef XIMORA_SANITIZER_RUNTIME
    // The sanitizer runtime's allocator is not fork-safe: a child may find its lock held for
    // ever by one of the in-process service's threads.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ASSERT_RC(initialize(), RC_OK);
    const std::uint32_t container = first_container();
    ASSERT_RC(command(container), RC_OK);
    std::uint32_t kept = 0;  // a session the parent keeps open across the fork
    ASSERT_RC(open_session(container, &kept), RC_OK);
    const auto opens_before = e2e::requests_for(engine(), ORVA_XTC_OPEN_REQ_V1).size();
    const auto ids_before = e2e::requests_for(engine(), ORVA_GEN_APPID).size();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        child(container, kept);
    }
    // The parent works on while the child runs, on its own connections and tunnels.
    for (int i = 0; i < 5; ++i) {
        EXPECT_RC(command(container), RC_OK);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that went wrong";
    EXPECT_RC(command(container), RC_OK);
    EXPECT_RC(close_session(kept), RC_OK);
    // The child opened its own tunnel and got its own application id.
    EXPECT_GT(e2e::requests_for(engine(), ORVA_XTC_OPEN_REQ_V1).size(), opens_before);
    EXPECT_EQ(e2e::requests_for(engine(), ORVA_GEN_APPID).size(), ids_before + 1);
    EXPECT_EQ(engine().violations().total(), 0u) << "no sequence, IV or context was shared";
}

}  // namespace
