// The command-line host, run as its own process against the stand-in service: the demo's whole
// road, and objects that outlive the process that made them. Results go to standard output,
// failures to standard error.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The environment of a run with the stand-in service's user PIN.
constexpr const char* PIN = "XIMORA_PIN=userpin";

struct run_t {
    int exit_code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HostCliTest : public e2e::PluginFixture {
  protected:
    // `environment` is a prefix of shell assignments; standard input is `input` (none: empty).
    // The host runs without a controlling terminal (setsid), so that a missing PIN can never
    // wait for one.
    run_t run_host(const std::string& environment, const std::string& arguments,
                   const std::string& input = "/dev/null") {
        const auto out = work_dir() / "host.out";
        const auto err = work_dir() / "host.err";
        const std::string command = environment + " setsid '" + XIMORA_HOST_PATH + "' " +
                                    arguments + " <'" + input + "' >'" + out.string() + "' 2>'" +
                                    err.string() + "'";
        run_t run;
        const int status = std::system(command.c_str());
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(out);
        run.err = read_file(err);
        return run;
    }
    void expect_no_violations() { EXPECT_EQ(engine().violations().total(), 0u); }
    std::string write_template(const std::string& text) {
        const auto path = work_dir() / "template.txt";
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(HostCliTest, DemoRunsTheWholeRoadAndLeavesNoObjectBehind) {
    const auto run = run_host("", "demo");
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    for (const char* step : {"login ", "create_object ", "destroy_object ", "logout ",
                             "close_session ", "plugin_finalize "}) {
        EXPECT_THAT(run.out, HasSubstr(step));
    }
    EXPECT_THAT(run.out, HasSubstr("1 object(s)"));
    EXPECT_THAT(run.out, HasSubstr("0 object(s)"));
    EXPECT_THAT(run.out, Not(HasSubstr("ORVA_RET_")));
    EXPECT_EQ(run.err, "") << "no step failed";
    for (auto serial : {e2e::PARTITION_A, e2e::PARTITION_B}) {
        auto* partition = engine().hsm().partition(serial);
        std::lock_guard lock(partition->mutex());
        EXPECT_TRUE(partition->state().objects.empty()) << serial;
    }
    expect_no_violations();
}

TEST_F(HostCliTest, ObjectsOutliveTheProcessThatCreatedThem) {
    const std::string pin = "XIMORA_PIN=userpin";
    const auto tmpl = write_template("# a labelled object\n0x3 \"cli object\"\n0x102 hex:0a0b\n");

    const auto created = run_host(pin, "object create " + tmpl);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_THAT(created.out, HasSubstr("  object 1\n"));

    const auto found = run_host(pin, "object find " + tmpl);
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr("1 object(s) 1\n"));

    const auto read = run_host(pin, "object read 1 0x102");
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_THAT(read.out, HasSubstr("attribute 0x102: hex:0a0b\n"));

    EXPECT_EQ(run_host(pin, "object destroy 1").exit_code, 0);
    const auto gone = run_host(pin, "object read 1 3");
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_THAT(gone.err, HasSubstr("get_attribute_value"));
    EXPECT_THAT(gone.err, HasSubstr("ORVA_RET_OBJECT_HANDLE_INVALID"));
    EXPECT_THAT(gone.out, Not(HasSubstr("ORVA_RET_")));
    expect_no_violations();
}

TEST_F(HostCliTest, SessionOnTheNamedContainerReportsItsLogin) {
    std::uint32_t rc = 0;
    ASSERT_EQ(initialize(), 0u);
    const auto containers = container_list(rc);
    ASSERT_EQ(containers.size(), 2u);
    const std::string second = std::to_string(containers[1]);

    const auto run = run_host("XIMORA_PIN=userpin", "session --container " + second);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("container " + second + ", state 1, user 1"));
}

struct failure_case_t {
    const char* name;
    const char* environment;
    const char* arguments;
    int exit_code;
    const char* says;  // on standard error
};

void PrintTo(const failure_case_t& c, std::ostream* out) {
    *out << c.name;
}

class HostCliFailureTest : public HostCliTest,
                           public ::testing::WithParamInterface<failure_case_t> {};

TEST_P(HostCliFailureTest, FailsWithAClearMessage) {
    const auto& c = GetParam();
    const auto run = run_host(c.environment, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, HostCliFailureTest,
    ::testing::Values(
        failure_case_t{"WrongPin", "XIMORA_PIN=nope", "session", 1, "ORVA_RET_UM_PIN_INCORRECT"},
        failure_case_t{"NoPinNoTerminal", "env -u XIMORA_PIN", "session", 1, "no PIN"},
        failure_case_t{"UnknownContainer", PIN, "session --container 7", 1, "RC_SLOT_ID_INVALID"},
        failure_case_t{"MissingTemplate", PIN, "object create /nonexistent", 2, "cannot read /nonexistent"},
        failure_case_t{"BadHandle", PIN, "object destroy one", 2, "handle 'one' is not a 32-bit number"},
        failure_case_t{"UnknownAction", "", "object list", 2, "ximora-host object find"},
        failure_case_t{"UnexpectedOperand", PIN, "session now", 2, "unexpected operand 'now'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
