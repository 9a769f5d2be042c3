// The bound of one host call as the transport sees it: set per call, kept by nested calls,
// gone outside a call and when no bound is configured.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "rest/command_deadline.h"

namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

class CommandDeadlineScopeTest : public ::testing::Test {
  protected:
    void TearDown() override { set_command_deadline_ms(0); }
};

TEST_F(CommandDeadlineScopeTest, OffByDefaultAndOutsideACall) {
    EXPECT_EQ(command_deadline_ms(), 0);
    {
        const command_deadline_scope call;
        EXPECT_FALSE(command_deadline().has_value());
        EXPECT_FALSE(command_deadline_passed());
        const auto wanted = deadline_clock::now() + 10s;
        EXPECT_GE(bounded_deadline(10s), wanted);
    }
    set_command_deadline_ms(-5);  // no bound either
    const command_deadline_scope call;
    EXPECT_FALSE(command_deadline().has_value());
}

TEST_F(CommandDeadlineScopeTest, BoundsEveryWaitOfTheCallAndEndsWithIt) {
    set_command_deadline_ms(50);
    EXPECT_FALSE(command_deadline().has_value());
    {
        const command_deadline_scope call;
        ASSERT_TRUE(command_deadline().has_value());
        const auto end = *command_deadline();
        EXPECT_EQ(bounded_deadline(10s), end);  // a long step is cut to the call's end
        EXPECT_LT(bounded_deadline(1ms), end);  // a short one keeps its own
        EXPECT_EQ(bounded_deadline(deadline_clock::duration::max()), end);  // no overflow
        {
            const command_deadline_scope nested;  // a slot called inside another keeps its end
            EXPECT_EQ(command_deadline(), end);
        }
        EXPECT_EQ(command_deadline(), end);
        std::this_thread::sleep_until(end);
        EXPECT_TRUE(command_deadline_passed());
        // Another thread's calls are not this one's.
        std::thread other([] { EXPECT_FALSE(command_deadline_passed()); });
        other.join();
    }
    EXPECT_FALSE(command_deadline().has_value());
    EXPECT_FALSE(command_deadline_passed());
}

TEST_F(CommandDeadlineScopeTest, AHugeBoundIsFarOffNotPassed) {
    for (std::int64_t limit :
         {std::int64_t{9'300'000'000'000}, std::numeric_limits<std::int64_t>::max()}) {
        set_command_deadline_ms(limit);
        const command_deadline_scope call;
        ASSERT_TRUE(command_deadline().has_value()) << limit;
        EXPECT_FALSE(command_deadline_passed()) << limit;
        EXPECT_GT(*command_deadline(), deadline_clock::now() + std::chrono::hours(24 * 365))
            << limit;
    }
}

// Start-up sets the bound from the configuration and is held to it, not to the bound its own
// call began under.
TEST_F(CommandDeadlineScopeTest, ARestartedScopeTakesTheBoundConfiguredNowAndGivesTheOuterBack) {
    set_command_deadline_ms(50);
    const command_deadline_scope call;
    const auto outer = command_deadline();
    ASSERT_TRUE(outer.has_value());
    set_command_deadline_ms(0);
    {
        const command_deadline_scope start_up{command_deadline_scope::restart_t{}};
        EXPECT_FALSE(command_deadline().has_value());
        std::this_thread::sleep_until(*outer);
        EXPECT_FALSE(command_deadline_passed());
    }
    EXPECT_EQ(command_deadline(), outer);
    set_command_deadline_ms(10'000);
    {
        const command_deadline_scope start_up{command_deadline_scope::restart_t{}};
        ASSERT_TRUE(command_deadline().has_value());
        EXPECT_GT(*command_deadline(), *outer + 5000ms);
    }
    EXPECT_EQ(command_deadline(), outer);
}

}  // namespace
