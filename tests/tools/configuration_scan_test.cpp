// The doctor's view of a configuration file agrees with the plug-in's reader: every line it
// calls read is the value the reader returns for that key, and every key the reader finds has
// exactly one such line, however the file is laid out.
#include "tools/host/configuration_scan.h"

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/MarlevonConfiguration.h"
#include "tests/config/config_test_support.h"

namespace {

using ::testing::UnorderedElementsAreArray;

// One layout of a configuration file, the settings the scan must mark as read and those it must
// name as passed over.
struct scan_case_t {
    const char* name;
    const char* text;
    std::vector<std::string> read;      // "SECTION.Key=value" the reader takes
    std::vector<std::string> not_read;  // "SECTION.Key@line" lines it passes over
};

// Prints only the case name.
void PrintTo(const scan_case_t& c, std::ostream* out) {
    *out << c.name;
}

// ConfigFileTest supplies write_config, so each layout can be put in front of the plug-in's real
// reader as well as the scan.
class ConfigurationScanTest : public config_test::ConfigFileTest,
                              public ::testing::WithParamInterface<scan_case_t> {
  protected:
    // Asks the reader for one key of the file last written; nullopt when it reports no value. The
    // 4096-byte buffer is the most it can hand back.
    std::optional<std::string> reader_value(const std::string& section, const std::string& key) {
        char value[4096];
        if (!MarlevonConfiguration().GetConfigurationInfo(section.c_str(), key.c_str(), value,
                                                          sizeof value)) {
            return std::nullopt;
        }
        return std::string(value);
    }
};

TEST_P(ConfigurationScanTest, AgreesWithTheReader) {
    const auto& c = GetParam();
    // The same text is written for the reader and given straight to the scan, so both see
    // identical bytes.
    write_config(c.text);
    const auto scan = host::scan_configuration(c.text);
    std::vector<std::string> read;
    std::vector<std::string> not_read;
    std::set<std::string> names;
    // A read setting must match the reader's value and be the only read line for its SECTION.Key.
    // Unread lines outside any section have an empty section and stay out of the comparison.
    for (const auto& setting : scan.settings) {
        const std::string name = setting.section + "." + setting.key;
        if (setting.read) {
            read.push_back(name + "=" + std::string(setting.value));
            EXPECT_EQ(reader_value(setting.section, setting.key), std::string(setting.value))
                << name;
            EXPECT_TRUE(names.insert(name).second) << name << " read twice";
        } else if (!setting.section.empty()) {
            not_read.push_back(name + "@" + std::to_string(setting.line));
        }
    }
    // This is the reverse direction. Any key the reader returns under REST or XTC must have
    // exactly one read line, whichever section the scan placed the key in.
    for (const char* section : {"REST", "XTC"}) {
        for (const auto& setting : scan.settings) {
            if (reader_value(section, setting.key)) {
                EXPECT_EQ(names.count(section + ("." + setting.key)), 1u)
                    << "the reader finds " << section << "." << setting.key;
            }
        }
    }
    // Both lists are compared unordered, because only which lines are read matters, not the scan's
    // order.
    EXPECT_THAT(read, UnorderedElementsAreArray(c.read));
    EXPECT_THAT(not_read, UnorderedElementsAreArray(c.not_read));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationScanTest,
    ::testing::Values(
        scan_case_t{"Plain", "REST = {\n   ServerName = h;\n   ServerPort = 9;\n}\nXTC = {\n   TimeoutSec = 5;\n}\n",
                    {"REST.ServerName=h", "REST.ServerPort=9", "XTC.TimeoutSec=5"}, {}},
        scan_case_t{"TabIndentedKey", "REST = {\n\tServerPort = 9;\n   ServerName = h;\n}\n",
                    {"REST.ServerName=h"}, {"REST.ServerPort@2"}},
        scan_case_t{"BraceOnTheNextLine", "REST =\n{\n   ServerPort = 9;\n}\nXTC\n  =\n  {\nTimeoutSec = 5;\n}\n",
                    {"REST.ServerPort=9", "XTC.TimeoutSec=5"}, {}},
        scan_case_t{"TwoSettingsOnOneLine", "REST = {\n   ServerName = h; ServerPort = 9;\n}\n",
                    {"REST.ServerName=h", "REST.ServerPort=9"}, {}},
        scan_case_t{"TwoSettingsAfterATab", "REST = {\n   ServerName = h;\tServerPort = 9;\n}\n",
                    {"REST.ServerName=h"}, {"REST.ServerPort@2"}},
        scan_case_t{"CommentMarks", "REST = {\n   #ServerName = h;\n   # ServerPort = 9;\n}\n",
                    {"REST.ServerPort=9"}, {"REST.ServerName@2"}},
        scan_case_t{"DuplicateKey", "REST = {\n   ServerPort = 9;\n   ServerPort = 10;\n}\n",
                    {"REST.ServerPort=9"}, {"REST.ServerPort@3"}},
        scan_case_t{"KeyOnTheHeaderLine", "REST = {ServerPort = 9; ServerName=h}\n",
                    {"REST.ServerPort=9", "REST.ServerName=h"}, {}},
        scan_case_t{"AfterTheFirstBrace", "REST = {\n   ServerName = a}b;\n   ServerPort = 9;\n}\n",
                    {"REST.ServerName=a"}, {}},
        scan_case_t{"TabIndentedSection", "\tREST = {\n   ServerPort = 9;\n}\n", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ConfigurationScanSectionsTest, NamesSectionsTheReaderPassesOver) {
    // A tab-indented REST and a lower-case Rest are both sections the reader passes over. XTC,
    // with its brace two lines later, is read and reported at its name's line, 6.
    const auto scan =
        host::scan_configuration("\tREST = {\n ServerPort = 9;\n}\nRest = {\n}\nXTC =\n{\n}\n");
    ASSERT_EQ(scan.sections.size(), 3u);
    EXPECT_EQ(scan.sections[0].name, "REST");
    EXPECT_FALSE(scan.sections[0].read);
    EXPECT_EQ(scan.sections[1].name, "Rest");
    EXPECT_FALSE(scan.sections[1].read);
    EXPECT_EQ(scan.sections[2].name, "XTC");
    EXPECT_EQ(scan.sections[2].line, 6);
    EXPECT_TRUE(scan.sections[2].read);
}

}  // namespace
