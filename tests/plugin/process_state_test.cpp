// The register of process state: in the child of a fork, the reset forgets what each kind of
// item says, keeps the rest, and reaches every registered item.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <set>

#include "config/process_state.h"

namespace {

constexpr unsigned CHILD_ALARM_SEC = 20;  // a child that hangs is ended, and the test fails

// One probe of each kind, filled in the parent before the fork.
process_local<std::set<int>> s_local_probe{"probe: process_local"};

// Forgets its entries, keeps its label.
struct probe_table {
    std::set<int> entries;
    int label = 0;
    void forget_after_fork() noexcept { new (&entries) std::set<int>(); }
};
fork_aware<probe_table> s_aware_probe{"probe: fork_aware"};

int s_reset_probe = 0;
const fork_reset s_reset_probe_reset{"probe: fork_reset", []() noexcept { s_reset_probe = 0; }};

constexpr int LABEL = 7;

void fill_probes() {
    s_local_probe->insert(1);
    s_aware_probe.entries.insert(2);
    s_aware_probe.label = LABEL;
    s_reset_probe = 3;
}

void empty_probes() {
    s_local_probe->clear();
    s_aware_probe.entries.clear();
    s_aware_probe.label = 0;
    s_reset_probe = 0;
}

// The first registered item whose state is still the parent's, or null. Nothing here allocates:
// a thread of the parent's may have held the allocator's lock.
const process_state_item* first_inherited_item() {
    for (const process_state_item* item = process_state_item::first(); item != nullptr;
         item = item->next()) {
        if (!item->built_here()) {
            return item;
        }
    }
    return nullptr;
}

// The child's checks in order; its exit status names the first that failed, and an item still
// the parent's is named on standard error.
[[noreturn]] void child() {
    ::alarm(CHILD_ALARM_SEC);
    forget_process_state_after_fork();  // as the plug-in's fork handler does
    const process_state_item* inherited = first_inherited_item();
    if (inherited != nullptr) {
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, inherited->name(), std::strlen(inherited->name())) +
            ::write(STDERR_FILENO, "\n", 1);
    }
    int step = 0;
    for (bool ok :
         {inherited == nullptr, inherited_from_fork(), s_local_probe->empty(),
          s_aware_probe.entries.empty(), s_aware_probe.label == LABEL, s_reset_probe == 0}) {
        ++step;
        if (!ok) {
            std::_Exit(step);
        }
    }
    std::_Exit(0);
}

TEST(ProcessState, AForkedChildForgetsEveryRegisteredItemAndTheParentKeepsItsOwn) {
    fill_probes();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        child();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
    EXPECT_FALSE(inherited_from_fork());
    EXPECT_EQ(first_inherited_item(), nullptr);
    EXPECT_EQ(*s_local_probe, std::set<int>{1}) << "the parent's";
    EXPECT_EQ(s_aware_probe.entries, std::set<int>{2}) << "the parent's";
    EXPECT_EQ(s_reset_probe, 3) << "the parent's";
    empty_probes();
}

// An item leaves the register with its destruction: a fork after it must not reach it.
TEST(ProcessState, ADestroyedItemIsNoLongerRegistered) {
    auto registered = [](const char* name) {
        for (const process_state_item* item = process_state_item::first(); item != nullptr;
             item = item->next()) {
            if (std::strcmp(item->name(), name) == 0) {
                return true;
            }
        }
        return false;
    };
    std::optional<process_local<int>> older(std::in_place, "probe: older");
    std::optional<process_local<int>> newer(std::in_place, "probe: newer");
    ASSERT_TRUE(registered("probe: older"));
    older.reset();
    EXPECT_FALSE(registered("probe: older"));
    EXPECT_TRUE(registered("probe: newer")) << "the items around it stay";
    EXPECT_TRUE(registered("probe: process_local"));
    newer.reset();
    EXPECT_FALSE(registered("probe: newer"));
    EXPECT_TRUE(registered("probe: process_local"));
}

}  // namespace
