// The operands of `ximora-host admin`: each action with the options it takes, and a clear
// message for anything else, before the plug-in starts.
#include "tools/host/admin_options.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using host::admin_action_t;
using words_t = std::vector<std::string>;

// One accepted command: the words after `admin`, and the request fields parse_admin_request must
// return for them; an action without a label leaves it empty, and flags it does not take stay
// false.
struct accepted_case_t {
    const char* name;
    words_t words;
    admin_action_t action;
    std::string label;
    bool yes;
    bool officer;
};

// Prints only the case name, so a failure names the row instead of showing the struct's raw bytes.
void PrintTo(const accepted_case_t& c, std::ostream* out) {
    *out << c.name;
}

// Each accepted row pins a rule. A value after --label is taken as it stands even when it is
// --yes, so InitConfirmed gets yes from the first --yes and the label "--yes" from the second.
// Thirty-two bytes is the longest label accepted, and an empty label still counts as given.
class AdminOptionsTest : public ::testing::TestWithParam<accepted_case_t> {};

// Every field is compared for every case, so an option that leaks into another action's field
// fails here too.
TEST_P(AdminOptionsTest, ReadsTheActionAndItsOptions) {
    const auto& c = GetParam();
    const auto request = host::parse_admin_request(c.words);
    EXPECT_EQ(request.action, c.action);
    EXPECT_EQ(request.label, c.label);
    EXPECT_EQ(request.yes, c.yes);
    EXPECT_EQ(request.officer, c.officer);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Accepted, AdminOptionsTest,
    ::testing::Values(
        accepted_case_t{"Init", {"init", "--label", "payments"}, admin_action_t::init, "payments", false, false},
        accepted_case_t{"InitConfirmed", {"init", "--yes", "--label", "--yes"}, admin_action_t::init, "--yes", true, false},
        accepted_case_t{"InitLongestLabel", {"init", "--label", std::string(32, 'l')}, admin_action_t::init, std::string(32, 'l'), false, false},
        accepted_case_t{"InitEmptyLabel", {"init", "--label", ""}, admin_action_t::init, "", false, false},
        accepted_case_t{"Zeroise", {"zeroise"}, admin_action_t::zeroise, "", false, false},
        accepted_case_t{"ZeroiseConfirmed", {"zeroise", "--yes"}, admin_action_t::zeroise, "", true, false},
        accepted_case_t{"ChangeUserPin", {"change-pin"}, admin_action_t::change_pin, "", false, false},
        accepted_case_t{"ChangeOfficerPin", {"change-pin", "--officer"}, admin_action_t::change_pin, "", false, true},
        accepted_case_t{"ResetPin", {"reset-pin"}, admin_action_t::reset_pin, "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct refused_case_t {
    // says only has to appear somewhere in the error message, so a row can name the key phrase
    // without copying the whole text.
    const char* name;
    words_t words;
    const char* says;
};

void PrintTo(const refused_case_t& c, std::ostream* out) {
    *out << c.name;
}

// The refused rows include options that are valid for another action, such as --yes with
// change-pin and --officer with reset-pin; each action takes only its own options.
class AdminOptionsRefusedTest : public ::testing::TestWithParam<refused_case_t> {};

TEST_P(AdminOptionsRefusedTest, SaysWhatIsWrong) {
    const auto& c = GetParam();
    // Only std::invalid_argument is caught; another exception type escapes and fails the test, and
    // a normal return reaches FAIL.
    try {
        host::parse_admin_request(c.words);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        // NoAction and UnknownAction expect usage lines, so the message for a missing or unknown
        // action carries the usage text.
        EXPECT_THAT(error.what(), ::testing::HasSubstr(c.says));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Refused, AdminOptionsRefusedTest,
    ::testing::Values(
        refused_case_t{"NoAction", {}, "ximora-host admin zeroise [--yes]"},
        refused_case_t{"UnknownAction", {"format"}, "ximora-host admin init --label TEXT [--yes]"},
        refused_case_t{"InitWithoutLabel", {"init", "--yes"}, "init needs --label TEXT"},
        refused_case_t{"LabelWithoutValue", {"init", "--label"}, "--label needs a value"},
        refused_case_t{"LabelTooLong", {"init", "--label", std::string(33, 'l')}, "longer than 32 bytes"},
        refused_case_t{"LabelTwice", {"init", "--label", "a", "--label", "b"}, "--label is given twice"},
        refused_case_t{"YesForChangePin", {"change-pin", "--yes"}, "unknown option '--yes'"},
        refused_case_t{"OfficerForReset", {"reset-pin", "--officer"}, "unknown option '--officer'"},
        refused_case_t{"Operand", {"zeroise", "now"}, "unexpected operand 'now'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
