// The service's names of commands and items, and the flags it expects with each command it
// runs, against the test client's own tables.

#include <gtest/gtest.h>

#include "service/command_names.h"
#include "service/hsm.h"
#include "tests/support/service_test_support.h"

namespace service_test {
namespace {

// One expected COMMAND header value for a command code and item.
struct header_case_t {
    std::uint32_t code;
    std::uint32_t item;
    const char* expected;
};

class CommandHeader : public ::testing::TestWithParam<header_case_t> {};

TEST_P(CommandHeader, NamesTheCommand) {
    EXPECT_EQ(service::command_header_value(GetParam().code, GetParam().item), GetParam().expected);
}

// The cases cover named codes and codes beyond or between them, which print as UNKNOWN with the
// code in decimal. They include the largest 32-bit code. For ORVA_GET, the item name is joined by
// a colon, or UNKNOWN for an unnamed item.
INSTANTIATE_TEST_SUITE_P(Codes, CommandHeader,
                         ::testing::Values(header_case_t{0x00, 0, "ORVA_ZEROIZE"},
                                           header_case_t{0x10C, 0, "ORVA_GET_PEC"},
                                           header_case_t{0x10D, 0, "UNKNOWN (269)"},
                                           header_case_t{0x100, 0, "UNKNOWN (256)"},
                                           header_case_t{0x7A, 0, "UNKNOWN (122)"},
                                           header_case_t{0xFFFFFFFF, 0, "UNKNOWN (4294967295)"},
                                           header_case_t{0x02, 0x00, "ORVA_GET:ORVA_GT_LABEL"},
                                           header_case_t{0x02, 0xDD, "ORVA_GET:ORVA_GT_XM_FWV"},
                                           header_case_t{0x02, 0x3E, "ORVA_GET:UNKNOWN"}));

// Walks every code from 0 to 0x110 and every ORVA_GET item from 0 to 0xE0. The client's and
// service's tables must therefore agree on unknown values as well as named ones.
TEST(CommandTables, ServiceAndClientNameEveryCommandAlike) {
    xtc_client client({}, 1, nullptr, [] { return 0; });
    for (std::uint32_t code = 0; code <= 0x110; ++code) {
        // Uses item 0 for ORVA_GET, whose header carries the item name, and item 7 for every other
        // code.
        const std::uint32_t item = code == 0x02 ? 0 : 7;
        const auto headers = client.headers_for(command(code, {}, item));
        EXPECT_EQ(header_of(headers, "COMMAND"), service::command_header_value(code, item)) << code;
    }
    for (std::uint32_t item = 0; item <= 0xE0; ++item) {
        EXPECT_EQ(header_of(client.headers_for(command(0x02, {}, item)), "COMMAND"),
                  service::command_header_value(0x02, item))
            << item;
    }
}

// Flags come from the service and headers from the client. Every code in the service's table must
// have flags. The client must send Multipart-Request and Session-ID exactly when the command is
// multipart, and Mutates-Object exactly when it mutates.
TEST(CommandTables, EveryCommandTheServiceRunsHasItsFlags) {
    xtc_client client({}, 1, nullptr, [] { return 0; });
    const auto table = service::make_command_table();
    for (auto code : table.codes()) {
        const auto flags = service::command_flags(code);
        ASSERT_TRUE(flags) << "no flags for command " << code;
        const auto headers = client.headers_for(command(code, {}, 0));
        EXPECT_EQ(header_of(headers, "Multipart-Request").has_value(), flags->multipart) << code;
        EXPECT_EQ(header_of(headers, "Session-ID").has_value(), flags->multipart) << code;
        EXPECT_EQ(header_of(headers, "Mutates-Object").has_value(), flags->mutates) << code;
    }
}

}  // namespace
}  // namespace service_test
