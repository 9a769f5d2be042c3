// The tables of `ximora-host info`: every row in its place, a failed query shown as "?" without
// hiding the rows after it, and the mechanism columns lined up whatever a row holds.
#include "tools/host/info_tables.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

// Gives every cell a known answer so the table test can compare the whole text. Other tests then
// reset single cells to represent failed queries.
host::partition_cells_t full_cells() {
    host::partition_cells_t cells;
    cells.container = 1000001;
    cells.serial = "1002";
    cells.label = host::label_cell("payments");
    cells.status = host::status_cell({0x3, 2, 1});
    cells.storage = host::storage_cell({4096, 1000, 3096, 2, 64});
    cells.roles = host::roles_cell(std::vector<host::role_descriptor_t>{
        {0, 0x1, "Security Officer", 0}, {1, 0x00020003, "User", 2}});
    cells.policies = host::policies_cell(std::vector<host::policy_t>{{0, 1}, {3, 8}});
    cells.firmware = host::firmware_text(std::vector<std::uint8_t>{7, 8, 4});
    return cells;
}

// An exact comparison: rows come in a fixed order with their labels padded to one width, and the
// container line heads the table unindented.
TEST(InfoTablesTest, APartitionTableHasEveryRowInItsPlace) {
    EXPECT_EQ(host::partition_table(full_cells()),
              "container 1000001\n"
              "  serial     1002\n"
              "  label      \"payments\"\n"
              "  status     initialised, user PIN set (0x3); 2 object(s), 1 session(s)\n"
              "  storage    1000 bytes used, 3096 free of 4096; 2 of 64 objects\n"
              "  roles      Security Officer: secret set; User: secret set, locked, 2 failed "
              "attempt(s)\n"
              "  policies   0=1 3=8\n"
              "  firmware   7.8.4\n");
}

TEST(InfoTablesTest, AFailedQueryShowsAQuestionMarkAndHidesNoOtherRow) {
    auto cells = full_cells();
    // The cells are optionals, and resetting one is how a failed query is represented. Its row
    // must read "?" while the rows around it remain.
    cells.serial.reset();
    cells.storage.reset();
    const auto table = host::partition_table(cells);
    EXPECT_THAT(table, HasSubstr("  serial     ?\n  label      \"payments\"\n"));
    EXPECT_THAT(table, HasSubstr("  storage    ?\n  roles      Security Officer"));
    EXPECT_THAT(table, HasSubstr("  firmware   7.8.4\n"));
}

// An empty role or policy list prints a dash. An empty label still prints its two quotes, so it
// reads differently from the "?" of a failed label query.
TEST(InfoTablesTest, EmptyAnswersShowADashAndAnEmptyLabelItsQuotes) {
    EXPECT_EQ(host::roles_cell({}), "-");
    EXPECT_EQ(host::policies_cell({}), "-");
    EXPECT_EQ(host::label_cell(""), "\"\"");
    EXPECT_EQ(host::status_cell({0, 0, 0}), "null state (0x0); 0 object(s), 0 session(s)");
}

TEST(InfoTablesTest, TheMechanismTableNamesWhatItKnowsAndLinesUpItsColumns) {
    // The last row has no mechanism information, as after a failed query, and its number is not
    // one the table can name.
    const std::vector<host::mechanism_row_t> rows = {
        {0x1085, host::mechanism_info_t{16, 32, 0x300}},
        {0x0250, host::mechanism_info_t{0, 0, 0x400}},
        {0x0350, host::mechanism_info_t{16, 256, 0x8000}},
        {0x80001234, std::nullopt},
    };
    std::istringstream table(host::mechanism_table(rows));
    std::vector<std::string> lines;
    for (std::string line; std::getline(table, line);) {
        lines.push_back(line);
    }
    // ASSERT rather than EXPECT, because the checks below index up to lines[5]. Six is the count
    // line, the heading, and one line for each of the four rows.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "4 mechanism(s)");
    EXPECT_THAT(lines[1], HasSubstr("number"));
    // Numbers are printed as 0x and eight hex digits, so 0x250 appears below as 0x00000250.
    EXPECT_EQ(lines[2], "  0x00001085 CKM_AES_CBC_PAD             16 to 32      encrypt, decrypt");
    EXPECT_EQ(lines[3], "  0x00000250 CKM_SHA256                  -             digest");
    EXPECT_EQ(lines[4], "  0x00000350 CKM_GENERIC_SECRET_KEY_GEN  16 to 256     generate");
    EXPECT_EQ(lines[5], "  0x80001234 (unknown)                   ?             ?");
    // The heading's columns start where the rows' do.
    EXPECT_EQ(lines[1].find("name"), lines[2].find("CKM_"));
    EXPECT_EQ(lines[1].find("key sizes"), lines[2].find("16 to 32"));
    EXPECT_EQ(lines[1].find("functions"), lines[2].find("encrypt"));
}

}  // namespace
