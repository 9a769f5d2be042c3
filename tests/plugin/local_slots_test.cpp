/*
 * Tests the host entry points that the plug-in answers locally: slot info, slot count, protocol
 * level, M-of-N status, the delete helpers, the container list and the operation status. The slot
 * entry points run against a fake HSM that some tests install. The file also covers the boundary
 * wrapper that turns escaping exceptions into result codes, and checks which symbols the built
 * library exports. The fake HSM, the plug-in state and StatusMonitor's clock and prober are
 * process-wide, so every test that sets one restores it before it ends. The operation status tests
 * use an injected clock and prober to reach the stale and contended paths.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "config/codes.h"
#include "config/wire.h"
#include "health/StatusMonitor.h"
#include "plugin/boundary.h"
#include "plugin/local_slots.h"
#include "plugin/plugin_state.h"
#include "plugin/send_path.h"
#include "rest/command_deadline.h"
#include "tests/support/fake_hsm.h"

namespace {

// The record is filled with 0xEE first so that any byte the call writes shows. The checks step
// through a null pointer, a zero length, one byte short (191) and then exactly 192.
TEST(LocalSlots, SlotInfoChecksItsBufferAndWritesExactlyTheRecord) {
    EXPECT_EQ(get_slot_info(nullptr, 192), RC_POINTER_INVALID);
    std::array<std::uint8_t, 200> record;
    record.fill(0xEE);
    EXPECT_EQ(get_slot_info(record.data(), 0), RC_POINTER_INVALID);
    EXPECT_EQ(get_slot_info(record.data(), 191), RC_BUFFER_TOO_SMALL);
    // A buffer that is too small must be left untouched, so its first byte still holds the fill.
    EXPECT_EQ(record[0], 0xEE);

    ASSERT_EQ(get_slot_info(record.data(), 192), RC_OK);
    // The layout as checked is a u64 slot id at 0 and a name at 8 with its length at 40. A second
    // string starts at 48 with its length at 176, then come u32 fields at 184 and 188, for 192
    // bytes in all.
    EXPECT_EQ(wire::get_u64(record, 0), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[8]), 13), "Ximora Slot 1");
    EXPECT_EQ(record[8 + 13], 0xEE);  // the rest of the name field is the host's
    EXPECT_EQ(wire::get_u64(record, 40), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[48]), 11), "Ximora Slot");
    EXPECT_EQ(record[48 + 11], 0xEE);
    EXPECT_EQ(wire::get_u64(record, 176), 11u);
    EXPECT_EQ(wire::get_u32(record, 184), 0u);
    EXPECT_EQ(wire::get_u32(record, 188), 0x201Fu);
    EXPECT_EQ(record[192], 0xEE);  // nothing past the record
}

TEST(LocalSlots, AnswersThatNeedNoService) {
    EXPECT_EQ(get_slot_count(), 1u);
    std::uint16_t level = 0;
    EXPECT_EQ(get_protocol_level(nullptr, &level), RC_OK);
    EXPECT_EQ(level, 23);
    // A null level pointer is accepted with RC_OK, unlike a null output to get_mofn_status below.
    EXPECT_EQ(get_protocol_level(nullptr, nullptr), RC_OK);

    std::array<std::uint8_t, 24> mofn;
    mofn.fill(0xEE);
    EXPECT_EQ(get_mofn_status(nullptr, nullptr), RC_POINTER_INVALID);
    // Exactly 20 bytes are zeroed and byte 20 keeps the fill, so the answer is 20 bytes wide.
    EXPECT_EQ(get_mofn_status(nullptr, mofn.data()), RC_OK);
    EXPECT_EQ(std::count(mofn.begin(), mofn.begin() + 20, 0), 20);
    EXPECT_EQ(mofn[20], 0xEE);

    // Both delete helpers take null. Given malloc'd blocks with their element counts, they release
    // them.
    delete_bytes(nullptr, 10);
    delete_integers(nullptr, 10);
    delete_bytes(static_cast<std::uint8_t*>(std::malloc(10)), 10);
    delete_integers(static_cast<std::uint32_t*>(std::malloc(40)), 10);
}

TEST(LocalSlots, ContainerListComesFromTheTunnelLayer) {
    // The output starts with a count of 99, so the no-state answer visibly resets it to 0.
    api_integer_block out{nullptr, 99};
    EXPECT_EQ(get_container_list(nullptr, 0, 0, nullptr), RC_POINTER_INVALID);
    EXPECT_EQ(get_container_list(nullptr, 0, 0, &out), RC_OK);  // no tunnel state yet
    EXPECT_EQ(out.count, 0u);

    // The partitions are listed out of order (30, 10, 20). The three containers are compared as a
    // set because the order they come back in is not checked.
    fake::hsm hsm(
        {{30, fake::hsm::make_key()}, {10, fake::hsm::make_key()}, {20, fake::hsm::make_key()}});
    hsm.install();
    ASSERT_EQ(get_container_list(nullptr, 0, 0, &out), RC_OK);
    ASSERT_EQ(out.count, 3u);
    std::set<std::uint32_t> containers(out.data, out.data + out.count);
    EXPECT_EQ(containers, (std::set<std::uint32_t>{1000000, 1000001, 1000002}));
    // The list is handed back through delete_integers, the release that matches
    // get_container_list's output.
    delete_integers(out.data, out.count);
    fake::hsm::uninstall();
}

TEST(LocalSlots, OperationStatusNeedsAKnownContainerAndARunningPlugin) {
    // Container 1000000 maps to the only partition (40), and 1000001 is unknown, so it gives 0.
    // The known container gives 2 while the plug-in is not running.
    EXPECT_EQ(get_operation_status(nullptr, 1000000), 0u);  // no tunnel state
    fake::hsm hsm({{40, fake::hsm::make_key()}});
    hsm.install();
    EXPECT_EQ(get_operation_status(nullptr, 1000001), 0u);
    EXPECT_EQ(get_operation_status(nullptr, 1000000), 2u);  // not running
    fake::hsm::uninstall();
}

// A settable time for StatusMonitor. Each case pushes it forward by the expiry so that the next
// query finds the status stale.
std::int64_t g_now = 1'700'000'000;
std::int64_t test_clock() {
    return g_now;
}

// The host reads 0, 1 or 2 here. A probe that cannot be sent, for want of memory say, tells
// nothing about the partition: neither a result code nor "not operational", but what was known.
TEST(LocalSlots, OperationStatusAnswersTheLastKnownStatusWhenItsProbeThrows) {
    const struct {
        const char* what;
        bool was_online;
        std::uint32_t status;
    } cases[] = {{"was online", true, 1}, {"was offline", false, 2}};
    fake::hsm hsm({{40, fake::hsm::make_key()}});
    hsm.install();
    set_plugin_state(PLUGIN_RUNNING);
    StatusMonitor::set_clock_for_testing(test_clock);
    // Every probe throws bad_alloc, so the answer can only come from the state that setOnline left
    // behind.
    StatusMonitor::set_prober([](std::uint64_t) -> std::uint32_t { throw std::bad_alloc(); });
    for (const auto& c : cases) {
        // The monitor is started again for each case, so the online stamp from the first case does
        // not carry into the second.
        StatusMonitor::start({40});
        if (c.was_online) {
            StatusMonitor::setOnline(40);
        }
        g_now += StatusMonitor::expiry_seconds();  // stale: the query probes
        // The call goes through boundary::guarded, so an escaping exception becomes a result code.
        // That code is neither 1 nor 2, so the check fails on it.
        EXPECT_EQ(boundary::guarded<get_operation_status>::call(nullptr, 1000000), c.status)
            << c.what;
    }
    StatusMonitor::set_prober(nullptr);
    StatusMonitor::set_clock_for_testing(nullptr);
    set_plugin_state(PLUGIN_NOT_INITIALISED);
    fake::hsm::uninstall();
}

// Another query's probe may be held up for minutes by the transport's retries; a host call held
// to a bound answers from the last known status when its bound has passed.
TEST(LocalSlots, OperationStatusWaitsForAnotherQuerysProbeOnlyWithinItsBound) {
    using namespace std::chrono_literals;
    fake::hsm hsm({{40, fake::hsm::make_key()}});
    hsm.install();
    set_plugin_state(PLUGIN_RUNNING);
    StatusMonitor::start({40});
    std::promise<void> probing;
    std::promise<void> release;
    // The prober signals that it has started and then blocks for up to 30s until released, keeping
    // the probe of partition 40 in flight.
    StatusMonitor::set_prober([&probing, released = release.get_future().share()](std::uint64_t) {
        probing.set_value();
        released.wait_for(30s);
        return RC_OK;
    });
    // The first query runs on another thread and is the one that owns the blocked probe.
    auto first = std::async(std::launch::async, [] { return StatusMonitor::isOnline(40); });
    // Waiting here ensures the bounded call below finds a probe already in flight rather than
    // starting its own.
    ASSERT_EQ(probing.get_future().wait_for(10s), std::future_status::ready);

    // A 100 ms bound for host calls, far below PROBE_WAIT.
    set_command_deadline_ms(100);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(boundary::guarded<get_operation_status>::call(nullptr, 1000000), 2u);  // never seen
    // The elapsed time is compared with PROBE_WAIT less one second, which leaves slack for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, StatusMonitor::PROBE_WAIT - 1s)
        << "not a speed check: the call waited for the probe past its bound";
    // The bound is cleared before the release. The first query then sees the prober's RC_OK and
    // reports online.
    set_command_deadline_ms(0);
    release.set_value();
    EXPECT_TRUE(first.get());
    StatusMonitor::set_prober(nullptr);
    set_plugin_state(PLUGIN_NOT_INITIALISED);
    fake::hsm::uninstall();
}

// Functions to wrap in the boundary tests: three kinds of throw, a plain return and a void
// function that throws.
std::uint32_t throws_bad_alloc(int) {
    throw std::bad_alloc();
}
std::uint32_t throws_runtime_error(int) {
    throw std::runtime_error("boom");
}
std::uint32_t throws_int(int) {
    throw 42;
}
std::uint32_t returns_argument(int value) {
    return static_cast<std::uint32_t>(value);
}
void void_throws(int) {
    throw std::logic_error("no");
}

TEST(Boundary, ExceptionsBecomeResultCodes) {
    // bad_alloc maps to RC_MEMORY_ALLOCATION, and any other exception, including a thrown int,
    // maps to RC_GENERAL_ERROR. A normal return passes through unchanged.
    EXPECT_EQ(boundary::guarded<throws_bad_alloc>::call(1), RC_MEMORY_ALLOCATION);
    EXPECT_EQ(boundary::guarded<throws_runtime_error>::call(1), RC_GENERAL_ERROR);
    EXPECT_EQ(boundary::guarded<throws_int>::call(1), RC_GENERAL_ERROR);
    EXPECT_EQ(boundary::guarded<returns_argument>::call(0x1234), 0x1234u);
    boundary::guarded<void_throws>::call(1);  // must return normally
}

TEST(Boundary, TheLibraryExportsOnlyItsFourEntryPoints) {
    // XIMORA_PLUGIN_PATH is the built library's path, set at compile time. nm -D --defined-only
    // lists its defined dynamic symbols.
    const std::string command = std::string("nm -D --defined-only ") + XIMORA_PLUGIN_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char type = 0;
        char name[400];
        // The format skips the address and reads the type letter and the name. Only code, data,
        // bss, weak and read-only types count, and a line without an address fails the count of 2.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 &&
            (type == 'T' || type == 'D' || type == 'B' || type == 'W' || type == 'V' ||
             type == 'R')) {
            exported.insert(name);
        }
    }
    // pclose gives nm's exit status, so a wrong path or a failed nm fails here rather than
    // yielding a partial set.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, (std::set<std::string>{"plugin_get_version", "plugin_get_description",
                                               "plugin_initialize", "plugin_finalize"}));
}

}  // namespace
