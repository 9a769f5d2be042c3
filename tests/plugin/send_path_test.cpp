/*
 * Tests the send path against a fake HSM. send_command opens the tunnel once and numbers each
 * command, and its HSM and transport errors have different effects on StatusMonitor's online
 * state. Response bytes outside the sealed part are cut. send_context_bound opens a context and
 * then sends the real command. automated_retry's limit and its logging are checked, along with
 * session_to_partition and the command builder's sizes and header fields. The fixture installs
 * partitions FIRST and SECOND with a fixed clock and a prober that counts its calls and always
 * fails, so a partition can only be online if a send stamped it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/codes.h"
#include "config/wire.h"
#include "health/StatusMonitor.h"
#include "plugin/command.h"
#include "plugin/send_path.h"
#include "plugin/session_maps.h"
#include "tests/support/fake_hsm.h"
#include "tests/support/result_code.h"

namespace {

constexpr std::uint64_t FIRST = 501;
constexpr std::uint64_t SECOND = 502;
constexpr std::uint32_t HSM_ERROR = 0x820000;
// The fake reports a transport failure with RC_BUSY.
constexpr std::uint32_t TRANSPORT_DOWN = RC_BUSY;

std::int64_t fixed_clock() {
    return 1'700'000'000;
}

class SendPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hsm_.install();
        StatusMonitor::set_clock_for_testing(fixed_clock);
        StatusMonitor::start({FIRST, SECOND});
        // Any probe shows up in probes_. Because the prober always fails, it can never mark a
        // partition online.
        StatusMonitor::set_prober([this](std::uint64_t) { return ++probes_, RC_GENERAL_ERROR; });
    }
    void TearDown() override {
        fake::hsm::uninstall();
        StatusMonitor::set_prober(nullptr);
        StatusMonitor::set_clock_for_testing(nullptr);
        s_session_partition_map.clear();
    }

    // A GET with a 176-byte request and an 88-byte response whose body asks for ORVA_GT_FWV.
    // Partition 0 asks for the default partition.
    static cmd_t probe_cmd(std::uint64_t partition) {
        cmd_t cmd = make_cmd(app_id_t{}, partition, {ORVA_GET, NO_FLAGS, 176, 88});
        put_u32(cmd, request_layout::SESSIONLESS_BODY, ORVA_GT_FWV);
        return cmd;
    }

    fake::hsm hsm_{{{FIRST, fake::hsm::make_key()}, {SECOND, fake::hsm::make_key()}}};
    int probes_ = 0;
};

TEST_F(SendPathTest, FirstCommandOpensTheTunnelAndLaterOnesReuseIt) {
    // The body bytes 1, 2, 3, 4 read back as 0x04030201 because the field is little-endian.
    hsm_.set_script([](const fake::received_t&) { return fake::with_body({1, 2, 3, 4}); });
    cmd_t first = probe_cmd(0);
    ASSERT_THAT(send_command(first), IsRc(RC_OK));
    EXPECT_EQ(first.partition, FIRST);  // the default partition is the first one
    EXPECT_EQ(wire::get_u32(first.response, response_layout::BODY), 0x04030201u);

    cmd_t second = probe_cmd(FIRST);
    ASSERT_THAT(send_command(second), IsRc(RC_OK));
    // One open serves both commands, and their sequence numbers run 0 then 1.
    EXPECT_EQ(hsm_.opens(), 1);
    auto received = hsm_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].code, ORVA_GET);
    EXPECT_EQ(received[0].sequence, 0u);
    EXPECT_EQ(received[1].sequence, 1u);
    EXPECT_TRUE(StatusMonitor::isOnline(FIRST));
    // The successful send stamped FIRST online, so isOnline needed no probe.
    EXPECT_EQ(probes_, 0);
}

TEST_F(SendPathTest, HsmErrorsAreReturnedAndLeaveTheOnlineStateAlone) {
    hsm_.set_script([](const fake::received_t&) { return fake::result(HSM_ERROR); });
    cmd_t cmd = probe_cmd(SECOND);
    EXPECT_THAT(send_command(cmd), IsRc(HSM_ERROR));
    EXPECT_FALSE(StatusMonitor::isOnline(SECOND));
    // An HSM error neither stamps SECOND online nor marks it offline. isOnline therefore probed,
    // and the failing prober kept it offline.
    EXPECT_EQ(probes_, 1);  // still never stamped, so the query probed
}

TEST_F(SendPathTest, TransportFailureMarksThePartitionOffline) {
    // An empty reply_t is a plain success, which stamps SECOND online before the failure is
    // scripted.
    hsm_.set_script([](const fake::received_t&) { return fake::reply_t{}; });
    cmd_t ok = probe_cmd(SECOND);
    ASSERT_THAT(send_command(ok), IsRc(RC_OK));
    hsm_.set_script([](const fake::received_t&) {
        fake::reply_t reply;
        reply.transport_failure = TRANSPORT_DOWN;
        return reply;
    });
    cmd_t failed = probe_cmd(SECOND);
    EXPECT_THAT(send_command(failed), IsRc(TRANSPORT_DOWN));
    // The transport code is returned unchanged, and SECOND, online a moment ago, is now offline.
    EXPECT_FALSE(StatusMonitor::isOnline(SECOND));
}

TEST_F(SendPathTest, EmptyKeepaliveReplyIsSuccessWithoutMarkingOnline) {
    hsm_.set_script([](const fake::received_t&) {
        fake::reply_t reply;
        reply.empty = true;
        return reply;
    });
    // A keepalive with a 192-byte request and an 80-byte response. The empty reply is success but
    // stamps nothing.
    cmd_t keepalive = make_cmd(app_id_t{}, FIRST, {ORVA_APP_SESSIONS_KEEPALIVE, NO_FLAGS, 192, 80});
    EXPECT_THAT(send_command(keepalive), IsRc(RC_OK));
    EXPECT_FALSE(StatusMonitor::isOnline(FIRST));
}

TEST_F(SendPathTest, BytesBehindTheSealedPartNeverReachTheCaller) {
    hsm_.set_script([](const fake::received_t&) { return fake::forged_body({1, 2, 3, 4}); });
    cmd_t forged = probe_cmd(FIRST);
    ASSERT_THAT(send_command(forged), IsRc(RC_OK));
    // The forged body is dropped: the response ends at BODY, and reading at BODY gives 0 here.
    EXPECT_EQ(forged.response.size(), response_layout::BODY);
    EXPECT_FALSE(wire::get_u32(forged.response, response_layout::BODY));

    // The same bytes sent as a sealed body pass through, so the cut depends on sealing and not on
    // content.
    hsm_.set_script([](const fake::received_t&) { return fake::with_body({1, 2, 3, 4}); });
    cmd_t sealed = probe_cmd(FIRST);
    ASSERT_THAT(send_command(sealed), IsRc(RC_OK));
    EXPECT_EQ(wire::get_u32(sealed.response, response_layout::BODY), 0x04030201u);
}

TEST_F(SendPathTest, UnknownPartitionOrNoTunnelStateIsATunnelError) {
    // The fake has no partition 999. After the uninstall, even the default partition fails with
    // the tunnel error.
    cmd_t unknown = probe_cmd(999);
    EXPECT_THAT(send_command(unknown), IsRc(ORVA_RET_XTC_ERROR));
    fake::hsm::uninstall();
    cmd_t no_state = probe_cmd(0);
    EXPECT_THAT(send_command(no_state), IsRc(ORVA_RET_XTC_ERROR));
}

TEST_F(SendPathTest, ContextBoundSequencePlacesTheFreshContextIntoTheCommand) {
    // The 20-byte context that the fake returns for the open.
    const std::vector<std::uint8_t> context = {0x11, 0x22, 0x33, 0x44, 1,  2,  3,  4,  5,  6,
                                               7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
    hsm_.set_script([&](const fake::received_t& r) {
        if (r.code == ORVA_OPEN_CONTEXT_SESSION) {
            return fake::with_body(context);
        }
        return fake::reply_t{};
    });
    constexpr std::uint32_t SESSION = 77;
    s_session_partition_map.insert_or_assign(SESSION, SECOND);
    cmd_t real = make_cmd(app_id_t{}, SECOND, {ORVA_CREATE_OBJECT, NO_FLAGS, 204, 80});
    put_u32(real, request_layout::SESSION, SESSION);
    ASSERT_THAT(send_context_bound(real, SESSION), IsRc(RC_OK));

    auto received = hsm_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].code, ORVA_OPEN_CONTEXT_SESSION);
    // The open command carries the session 136 bytes before the real command's SESSION offset.
    EXPECT_EQ(wire::get_u32(received[0].command, request_layout::SESSION - 136), SESSION);
    const auto& sent = received[1].command;
    // Bytes 40 to 60 of the real command hold the fresh context.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin() + 40, sent.begin() + 60), context);
}

TEST_F(SendPathTest, ContextBoundSequenceStopsAtAnUnknownSessionOrAFailedOpen) {
    cmd_t real = make_cmd(app_id_t{}, SECOND, {ORVA_CREATE_OBJECT, NO_FLAGS, 204, 80});
    // Session 4242 is not in the map, so it is rejected before anything is sent.
    EXPECT_THAT(send_context_bound(real, 4242), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));

    hsm_.set_script([](const fake::received_t&) { return fake::result(ORVA_RET_CONTEXT_INVALID); });
    s_session_partition_map.insert_or_assign(5, SECOND);
    EXPECT_THAT(send_context_bound(real, 5), IsRc(ORVA_RET_CONTEXT_INVALID));
    EXPECT_EQ(hsm_.received().size(), 1u);  // the real command was never sent
}

struct RetryCase {
    const char* name;
    std::vector<std::uint32_t> codes;  // returned by successive runs
    std::uint32_t expected;
    int runs;
};

class AutomatedRetryTest : public ::testing::TestWithParam<RetryCase> {};

// The lambda returns the listed codes in turn and then repeats the last one. The run count shows
// how often automated_retry called it.
TEST_P(AutomatedRetryTest, RerunsOnlyRetryableCodesAtMostFiveTimes) {
    const RetryCase& c = GetParam();
    int runs = 0;
    std::uint32_t result =
        automated_retry([&] { return c.codes[std::min<std::size_t>(runs++, c.codes.size() - 1)]; },
                        SEQUENCE_ATTEMPTS);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(runs, c.runs);
}

// RC_RETRY that never clears becomes RC_BUSY, while CONTEXT_INVALID that never clears stays
// itself. In the mixed case the last code is RC_RETRY, so it ends busy. A code that is not
// retryable stops after one run.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutomatedRetryTest,
    ::testing::Values(
        RetryCase{"success", {RC_OK}, RC_OK, 1},
        RetryCase{"busy_four_times", {RC_RETRY, RC_RETRY, RC_RETRY, RC_RETRY, RC_OK}, RC_OK, 5},
        RetryCase{"busy_forever_becomes_rc_busy", {RC_RETRY}, RC_BUSY, 5},
        RetryCase{"lost_context_forever", {ORVA_RET_CONTEXT_INVALID}, ORVA_RET_CONTEXT_INVALID, 5},
        RetryCase{"mixed_then_busy", {ORVA_RET_CONTEXT_INVALID, RC_RETRY}, RC_BUSY, 5},
        RetryCase{"not_retryable", {ORVA_RET_BUFFER_TOO_SMALL}, ORVA_RET_BUFFER_TOO_SMALL, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// 0 is the answer for an unknown session, both before the session is mapped and after it is
// erased.
TEST(SessionMaps, SessionToPartitionGivesZeroForAnUnknownOrErasedSession) {
    s_session_partition_map.insert_or_assign(9, 1234);
    EXPECT_EQ(session_to_partition(9), 1234u);
    EXPECT_EQ(session_to_partition(10), 0u);
    s_session_partition_map.erase(9);
    EXPECT_EQ(session_to_partition(9), 0u);
}

struct BuilderCase {
    const char* name;
    cmd_t cmd;
    std::uint32_t code;
    std::size_t request_size;
    std::size_t response_size;
    bool multipart;
    bool mutates;
};

TEST(CommandBuilder, SizesCodesFlagsAndHeaderFields) {
    const app_id_t app_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Sizes round up to a multiple of eight: 181 becomes 184, 81 becomes 88, 185 becomes 192 and
    // 97 becomes 104, and a 172-byte request ends at 176.
    const BuilderCase cases[] = {
        {"get", make_cmd(app_id, 7, {ORVA_GET, NO_FLAGS, 176, 88}), ORVA_GET, 176, 88, false,
         false},
        {"rounded_up_to_eight", make_cmd(app_id, 7, {ORVA_GET, NO_FLAGS, 181, 81}), ORVA_GET, 184,
         88, false, false},
        {"never_shorter_than_the_header",
         make_cmd(app_id, 7, {ORVA_OPEN_CONTEXT_SESSIONLESS, MULTIPART, 172, 96}),
         ORVA_OPEN_CONTEXT_SESSIONLESS, 176, 96, true, false},
        {"session",
         make_session_cmd(app_id, 7, 99, {ORVA_CREATE_OBJECT, MULTIPART | MUTATES, 185, 97}),
         ORVA_CREATE_OBJECT, 192, 104, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cmd.code, c.code);
        EXPECT_EQ(c.cmd.request.size(), c.request_size);
        EXPECT_EQ(c.cmd.response.size(), c.response_size);
        EXPECT_EQ(c.cmd.multipart_request, c.multipart);
        EXPECT_EQ(c.cmd.mutates_object, c.mutates);
        EXPECT_EQ(c.cmd.partition, 7u);
        EXPECT_EQ(wire::get_u32(c.cmd.request, request_layout::CODE), c.code);
        EXPECT_EQ(wire::get_u32(c.cmd.request, request_layout::PROTOCOL_LEVEL), 23u);
        EXPECT_EQ(c.cmd.request[request_layout::APP_ID], 1);
        EXPECT_EQ(c.cmd.request[request_layout::APP_ID + 15], 16);
        EXPECT_EQ(wire::get_u64(c.cmd.request, request_layout::RESERVED), 0u);
        EXPECT_EQ(c.cmd.app_id, app_id);
    }
    // Only make_session_cmd writes the session, both into the request and into the command.
    EXPECT_EQ(wire::get_u32(cases[3].cmd.request, request_layout::SESSION), 99u);
    EXPECT_EQ(cases[3].cmd.session, 99u);
    EXPECT_EQ(cases[0].cmd.session, 0u);
}

}  // namespace

namespace {

// Counts lines of `log` that end with `text`.
int count_lines_ending(const std::string& log, const std::string& text) {
    // Splits the log on newlines. A trailing newline adds no empty last line, because the loop
    // stops at the end of the log.
    int count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        std::string_view line(log.data() + start, end - start);
        if (line.size() >= text.size() && line.substr(line.size() - text.size()) == text) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

// The log threshold is read once per process, so each case runs in a fresh child process.
void expect_retry_log(std::uint32_t code, const char* debug_line, const char* warning_line) {
    // The threadsafe style runs the child as a fresh process, so it reads the debug level set
    // inside it and not the parent's cached one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child captures the log in a stream and runs a code that always asks for a retry. It
    // passes only with five retry lines, one giving-up line and a warning tag.
    EXPECT_EXIT(
        {
            setenv("AppLogLevel", "debug", 1);
            std::ostringstream log;
            SimpleLogger::setTestSeams(nullptr, &log);
            automated_retry([code] { return code; }, SEQUENCE_ATTEMPTS);
            SimpleLogger::setTestSeams(nullptr, nullptr);
            const bool ok = count_lines_ending(log.str(), debug_line) == 5 &&
                            count_lines_ending(log.str(), warning_line) == 1 &&
                            log.str().find(": warning: ") != std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// RC_RETRY gives up as RC_BUSY, and CONTEXT_INVALID gives up as itself.
TEST(AutomatedRetryLog, EveryRetryIsLoggedAndGivingUpIsAWarning) {
    expect_retry_log(RC_RETRY, "Retrying command sequence.",
                     "Too many retries, giving up with RC_BUSY.");
    expect_retry_log(ORVA_RET_CONTEXT_INVALID, "Retrying command sequence.",
                     "Too many retries, giving up with CONTEXT_INVALID.");
}

}  // namespace
