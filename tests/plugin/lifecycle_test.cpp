#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "config/codes.h"
#include "config/process_state.h"
#include "config/wire.h"
#include "health/Keepalive.h"
#include "health/StatusMonitor.h"
#include "plugin/command.h"
#include "plugin/lifecycle.h"
#include "plugin/local_slots.h"
#include "plugin/own_commands.h"
#include "plugin/partitions.h"
#include "plugin/plugin_state.h"
#include "plugin/send_path.h"
#include "plugin/session_maps.h"
#include "rest/command_deadline.h"
#include "tests/support/fake_hsm.h"
#include "tests/support/result_code.h"
#include "tools/pki/pki.h"
#include "xtc/xtc.h"

namespace fs = std::filesystem;

namespace {

void first_marker() {}
void last_marker() {}

// A table as the boundary hands it to start-up: two filled slots, every other one null.
slot_table_t given_slots() {
    slot_table_t slots{};
    slots.front() = &first_marker;
    slots.back() = &last_marker;
    return slots;
}

constexpr std::uint64_t PARTITION = 7001;
const app_id_t SERVICE_APP_ID = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF};

// A configuration directory with a minted partition under the compiled-in development root.
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef XIMORA_DEV_ROOT_DIR
        GTEST_SKIP() << "built with a deployment root: no key to issue test partitions";
#else
        dir_ = fs::temp_directory_path() /
               ("ximora-lifecycle-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        auto root = ximora::pki::load_root(XIMORA_DEV_ROOT_DIR);
        ximora::pki::deployment_options_t options;
        options.partitions = {PARTITION};
        ximora::pki::mint_deployment(root, dir_, options);
        setenv("MarlevonConfigurationPath", dir_.c_str(), 1);
        key_ = ximora::pki::load_key(dir_ / ("partition-" + std::to_string(PARTITION) + ".key"));
#endif
    }
    void TearDown() override {
        finalize_plugin();
        Keepalive::clear_for_testing();
        fake::hsm::uninstall();
        unsetenv("MarlevonConfigurationPath");
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    void write_config(bool with_timeout) {
        std::ofstream conf(dir_ / "Marlevon.conf");
        conf << "XTC = {\n"
             << "   PartitionCAPath = " << (dir_ / "ca.pem").string() << ";\n"
             << "   PartitionCertPath00 = "
             << (dir_ / ("partition-" + std::to_string(PARTITION) + ".pem")).string() << ";\n";
        if (with_timeout) {
            conf << "   TimeoutSec = 120;\n";
        }
        conf << "}\n";
    }

    std::uint32_t initialize(slot_table_t& table) {
        return initialize_plugin(1, table.data(), given_slots());
    }

    fs::path dir_;
    xtc::pkey_handle key_;
};

fake::reply_t app_id_reply(const fake::received_t& received) {
    if (received.code != ORVA_GEN_APPID) {
        return fake::reply_t{};
    }
    std::vector<std::uint8_t> body(20, 0);
    std::copy(SERVICE_APP_ID.begin(), SERVICE_APP_ID.end(), body.begin());
    EXPECT_TRUE(wire::put_u32(body, 16, 16));
    return fake::with_body(body);
}

TEST_F(LifecycleTest, BadArgumentsAreRefusedWithoutTouchingTheTable) {
    slot_table_t table{};
    table.fill(reinterpret_cast<plugin_slot_t>(&get_slot_count));
    for (auto [version, host_table] :
         {std::pair{2, table.data()}, std::pair{1, (plugin_slot_t*)nullptr}}) {
        ::testing::internal::CaptureStderr();
        EXPECT_THAT(initialize_plugin(version, host_table, given_slots()), IsRc(RC_GENERAL_ERROR));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Zarv: unable to initialize plugin.\n");
    }
    EXPECT_EQ(table[5], reinterpret_cast<plugin_slot_t>(&get_slot_count));
    EXPECT_EQ(plugin_state(), PLUGIN_NOT_INITIALISED);
}

TEST_F(LifecycleTest, TunnelFailureStillFillsTheTableAndBlocksAnotherStartUntilFinalised) {
    write_config(/*with_timeout=*/false);
    slot_table_t table{};
    table.fill(reinterpret_cast<plugin_slot_t>(&get_slot_count));
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(ORVA_RET_XTC_ERROR));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zarv configuration error. Invalid XTC timeout.\nZarv: unable to initialize XTC\n");
    EXPECT_EQ(table, given_slots());
    EXPECT_EQ(table[5], nullptr);
    EXPECT_EQ(plugin_state(), PLUGIN_INITIALISING);

    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(RC_GENERAL_ERROR));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Zarv: unable to initialize plugin.\n");
    EXPECT_THAT(finalize_plugin(), IsRc(RC_OK));
    EXPECT_EQ(plugin_state(), PLUGIN_NOT_INITIALISED);
}

TEST_F(LifecycleTest, NoTransportFailsTheRestStep) {
    write_config(true);
    slot_table_t table{};
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(ORVA_RET_GENERAL_ERROR));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zarv: unable to initialize REST connection\n");
}

TEST_F(LifecycleTest, ServiceThatStaysBusyFailsStartUpWithRcBusy) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script([](const fake::received_t&) { return fake::result(RC_RETRY); });
    slot_table_t table{};
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(RC_BUSY));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zarv: unable to communicate with the service. Error code: RC_BUSY (C000B000)\n");
    EXPECT_EQ(hsm.received().size(), 5u);
}

TEST_F(LifecycleTest, StartUpObtainsTheApplicationIdAndRuns) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script(app_id_reply);
    slot_table_t table{};
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    EXPECT_EQ(plugin_state(), PLUGIN_RUNNING);
    EXPECT_EQ(current_app_id(), SERVICE_APP_ID);
    // The status monitor starts every partition offline, so the first query probes it.
    EXPECT_EQ(get_operation_status(nullptr, xtc::FIRST_CONTAINER), 1u);
    EXPECT_EQ(get_operation_status(nullptr, xtc::FIRST_CONTAINER), 1u);
    EXPECT_EQ(get_operation_status(nullptr, 12345), 0u);

    // A restart sends the application id it already has.
    EXPECT_THAT(finalize_plugin(), IsRc(RC_OK));
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    auto received = hsm.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].code, ORVA_GEN_APPID);
    EXPECT_EQ(received[1].code, ORVA_GET);
    EXPECT_EQ(wire::get_u32(received[1].command, 36), ORVA_GT_FWV);
    EXPECT_EQ(received[2].code, ORVA_GEN_APPID);
    EXPECT_EQ(std::vector<std::uint8_t>(received[2].command.begin() + 8,
                                        received[2].command.begin() + 24),
              std::vector<std::uint8_t>(SERVICE_APP_ID.begin(), SERVICE_APP_ID.end()));
}

TEST_F(LifecycleTest, WrongApplicationIdLengthIsRefused) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script([](const fake::received_t&) {
        std::vector<std::uint8_t> body(20, 0);
        EXPECT_TRUE(wire::put_u32(body, 16, 15));
        return fake::with_body(body);
    });
    slot_table_t table{};
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("RC_BUFFER_TOO_SMALL (C0000006)"),
              std::string::npos);
}

TEST_F(LifecycleTest, AnApplicationIdOutsideTheSealedReplyIsRefused) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script([](const fake::received_t&) {
        std::vector<std::uint8_t> body(20, 0x42);
        EXPECT_TRUE(wire::put_u32(body, 16, 16));  // a well-formed id, but not under the tag
        return fake::forged_body(body);
    });
    slot_table_t table{};
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(initialize(table), IsRc(RC_UNEXPECTED));
    ::testing::internal::GetCapturedStderr();
}

// A keepalive holds a client of the pool, and finalising waits for the keepalive: with a bound
// on host calls configured, it is held to that bound too.
TEST_F(LifecycleTest, AKeepaliveIsHeldToTheBoundOfAHostCall) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    std::optional<deadline_clock::time_point> seen;
    bool sent = false;
    hsm.set_script([&](const fake::received_t& received) {
        if (received.code == ORVA_APP_SESSIONS_KEEPALIVE) {
            sent = true;
            seen = command_deadline();
        }
        return app_id_reply(received);
    });
    slot_table_t table{};
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    set_command_deadline_ms(500);
    const auto before = deadline_clock::now();
    send_keepalive(PARTITION);
    set_command_deadline_ms(0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(seen.has_value());
    EXPECT_LE(*seen, before + std::chrono::milliseconds(600));
    EXPECT_FALSE(command_deadline().has_value()) << "the bound ends with the keepalive";
}

// The boundary opens the bound of the start-up call before start-up reads the configuration: a
// bound set by an earlier start-up must not hold this one, which configures none.
TEST_F(LifecycleTest, StartUpIsHeldToTheBoundItReadsNotTheOneItWasCalledUnder) {
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    std::optional<deadline_clock::time_point> seen = deadline_clock::now();
    hsm.set_script([&](const fake::received_t& received) {
        if (received.code == ORVA_GEN_APPID) {
            seen = command_deadline();
        }
        return app_id_reply(received);
    });
    slot_table_t table{};
    set_command_deadline_ms(100);  // as an earlier start-up configured it
    {
        const command_deadline_scope call;  // the boundary's, for this host call
        ASSERT_THAT(initialize(table), IsRc(RC_OK));
    }
    EXPECT_EQ(command_deadline_ms(), 0);
    EXPECT_FALSE(seen.has_value()) << "start-up ran under the earlier bound";
}

// A host may fork while another of its threads is inside the plug-in. That thread does not
// exist in the child, so whatever it held must not stay held there.
TEST_F(LifecycleTest, AChildStartsThoughAnotherThreadHeldTheSessionTableAtTheFork) {
#ifdef XIMORA_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtimes' allocators are not safe across a fork beside threads";
#endif
    constexpr unsigned CHILD_ALARM_SEC = 20;  // a child that hangs is ended, and the test fails
    constexpr std::uint32_t PARENTS_SESSION = 0x51;
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script(app_id_reply);
    slot_table_t table{};
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    s_session_partition_map.insert_or_assign(PARENTS_SESSION, PARTITION);

    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        s_session_partition_map.erase_if([&](std::uint32_t, std::uint64_t) {
            holding.set_value();  // one entry, so called once, with the table locked
            released.wait();
            return false;
        });
    });
    holding.get_future().wait();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(CHILD_ALARM_SEC);
        const bool ok = finalize_plugin() == RC_OK && initialize(table) == RC_OK &&
                        session_to_partition(PARENTS_SESSION) == 0 &&
                        (s_session_partition_map.insert_or_assign(1, PARTITION),
                         session_to_partition(1) == PARTITION) &&
                        finalize_plugin() == RC_OK;
        std::_Exit(ok ? 0 : 1);
    }
    release.set_value();
    holder.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status))
        << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(session_to_partition(PARENTS_SESSION), PARTITION) << "the parent keeps its own";
}

// The tunnel state and the partitions' statuses are published through atomics whose lock bit a
// thread holds for a moment at every read and write. Forks come while two threads of the
// parent's use them without pause: each child must find them, and the keepalive set, the
// parent's no more, and must not wait on a lock bit held at the fork.
TEST_F(LifecycleTest, AChildStartsWithoutTheParentsTunnelsStatusesAndKeepalives) {
#ifdef XIMORA_SANITIZER_RUNTIME
    GTEST_SKIP() << "the sanitizer runtimes' allocators are not safe across a fork beside threads";
#endif
    constexpr unsigned CHILD_ALARM_SEC = 20;  // a child that hangs is ended, and the test fails
    constexpr int FORKS = 100;
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script(app_id_reply);
    slot_table_t table{};
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    const std::uint32_t container = partition_to_container(PARTITION);
    ASSERT_NE(container, 0u);
    Keepalive::insert(PARTITION);
    StatusMonitor::setOnline(PARTITION);
    ASSERT_TRUE(StatusMonitor::isOnline(PARTITION));

    // Stopped and joined on every way out of the test.
    const std::jthread tunnel_traffic([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            set_xtc_state(xtc_state());
        }
    });
    const std::jthread status_traffic([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            StatusMonitor::setOnline(PARTITION);
        }
    });
    for (int i = 0; i < FORKS; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(CHILD_ALARM_SEC);
            std::uint64_t partition = 0;
            int step = 0;
            for (bool ok : {xtc_state() == nullptr, !StatusMonitor::isOnline(PARTITION),
                            Keepalive::partitions().empty(),
                            resolve_container(container, partition) == RC_TOKEN_STATE_INVALID}) {
                ++step;
                if (!ok) {
                    std::_Exit(step);
                }
            }
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "fork " << i << ": the child was ended by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "fork " << i << ": the child's check that failed";
    }
    EXPECT_EQ(Keepalive::partitions(), std::set<std::uint64_t>{PARTITION}) << "the parent's";
}

// The plug-in's fork handler forgets every registered piece of process state in the child
// before the child runs anything: none is left as the parent's, whatever it is.
TEST_F(LifecycleTest, AForkedChildHoldsNoRegisteredStateOfTheParents) {
    constexpr unsigned CHILD_ALARM_SEC = 20;  // a child that hangs is ended, and the test fails
    constexpr int INHERITED_ITEM = 1;
    constexpr int NOT_MARKED = 2;
    write_config(true);
    fake::hsm hsm({{PARTITION, key_}});
    hsm.install_transport();
    hsm.set_script(app_id_reply);
    slot_table_t table{};
    ASSERT_THAT(initialize(table), IsRc(RC_OK));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(CHILD_ALARM_SEC);
        // Nothing here allocates: a thread of the parent's may have held the allocator's lock.
        for (const process_state_item* item = process_state_item::first(); item != nullptr;
             item = item->next()) {
            if (!item->built_here()) {
                [[maybe_unused]] const ssize_t written =
                    ::write(STDERR_FILENO, item->name(), std::strlen(item->name())) +
                    ::write(STDERR_FILENO, "\n", 1);
                std::_Exit(INHERITED_ITEM);
            }
        }
        std::_Exit(inherited_from_fork() ? 0 : NOT_MARKED);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an item the child has as the parent's (named on "
                                         "standard error); 2: the child is not marked";
    EXPECT_FALSE(inherited_from_fork());
}

}  // namespace
