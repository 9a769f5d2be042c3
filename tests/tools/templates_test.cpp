// The host's attribute templates: the text form it reads and the bytes it sends.
#include "tools/host/templates.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;
using host::attribute_t;

// One template line and the single attribute it must yield.
struct value_case_t {
    const char* line;
    std::uint32_t type;
    bytes value;
};

class TemplateLineTest : public ::testing::TestWithParam<value_case_t> {};

TEST_P(TemplateLineTest, ReadsTypeAndValue) {
    const auto& c = GetParam();
    const auto attributes = host::parse_template_text(c.line);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].type, c.type);
    EXPECT_EQ(attributes[0].value, c.value);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, TemplateLineTest,
    ::testing::Values(value_case_t{"3 \"my key\"", 3, {'m', 'y', ' ', 'k', 'e', 'y'}},
                      value_case_t{"0x102 hex:0A0b", 0x102, {0x0A, 0x0B}},
                      value_case_t{"0x102 hex:", 0x102, {}},
                      value_case_t{"0x100 u32:0x01020304", 0x100, {4, 3, 2, 1}},
                      value_case_t{"0x161\tu32:16", 0x161, {16, 0, 0, 0}},
                      value_case_t{"  0x2   true  ", 2, {1}},
                      value_case_t{"0xFFFFFFFF false", 0xFFFFFFFF, {0}},
                      value_case_t{R"(3 "a \"q\" \\ b")", 3, {'a', ' ', '"', 'q', '"', ' ', '\\', ' ', 'b'}},
                      value_case_t{"3 \"\"", 3, {}}));
// clang-format on

class TemplateErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TemplateErrorTest, NamesTheLineOfTheFirstError) {
    const std::string text = std::string("# first line\n3 \"fine\"\n") + GetParam() + "\n0x4 bad";
    try {
        host::parse_template_text(text);
        FAIL() << "accepted: " << GetParam();
    } catch (const std::invalid_argument& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("line 3: "));
    }
}

// Each line is rejected: no value, a name instead of a numeric type, a type over 32 bits or
// negative, an unknown word, an unclosed quote or text after the closing one, an escape other than
// \" and \\, an odd or non-hex digit count, a u32 that overflows or is empty, and TRUE in upper
// case.
INSTANTIATE_TEST_SUITE_P(Lines, TemplateErrorTest,
                         ::testing::Values("3", "label \"x\"", "0x100000000 true", "-1 true",
                                           "3 yes", "3 \"open", "3 \"a\"b\"", "3 \"bad \\n\"",
                                           "3 hex:abc", "3 hex:zz", "3 u32:4294967296",
                                           "3 u32:", "3 TRUE"));

TEST(TemplateTest, CommentsAndBlankLinesAreSkippedAndOrderKept) {
    const auto attributes =
        host::parse_template_text("\n# label\n0x3 \"k\"\r\n\n   # id\n0x102 hex:ff\n");
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].type, 3u);
    EXPECT_EQ(attributes[1].type, 0x102u);
    EXPECT_EQ(attributes[1].value, bytes{0xFF});
}

TEST(TemplateTest, SerialisesFormatCountAndAttributesLittleEndian) {
    const auto out = host::serialise_template({{0x3, {'a', 'b'}}, {0x80000005, {}}});
    // The layout is a 32-bit format value of 12 and a 32-bit attribute count, then for each
    // attribute a 32-bit type, a 32-bit length and the value bytes, all little-endian; 0x80000005
    // therefore appears as 05 00 00 80.
    const bytes expected = {12,   0, 0, 0,    2, 0, 0, 0,            // format, count
                            3,    0, 0, 0,    2, 0, 0, 0, 'a', 'b',  // label "ab"
                            0x05, 0, 0, 0x80, 0, 0, 0, 0};           // empty value
    EXPECT_EQ(out, expected);
    // With no attributes, only the eight header bytes remain, with a count of 0.
    EXPECT_EQ(host::serialise_template({}), (bytes{12, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TemplateTest, RendersHexAndPrintableText) {
    // The hex of every byte always comes first; quoted text follows for printable bytes such as
    // "ok" but not for 0x10 0 0 0, and an empty value gives just "hex:".
    EXPECT_EQ(host::render_value(bytes{'o', 'k'}), "hex:6f6b \"ok\"");
    EXPECT_EQ(host::render_value(bytes{0x10, 0, 0, 0}), "hex:10000000");
    EXPECT_EQ(host::render_value(bytes{}), "hex:");
}

TEST(TemplateTest, ParsesU32InDecimalAndHexOnly) {
    struct case_t {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    // Decimal, or hex after 0x or 0X with digits in either case, is accepted up to 0xFFFFFFFF.
    // Overflow, a bare prefix, empty text, trailing characters, either sign and leading space are
    // all refused.
    const case_t cases[] = {{"0", true, 0},      {"4294967295", true, 0xFFFFFFFF},
                            {"0XfF", true, 255}, {"4294967296", false, 0},
                            {"0x", false, 0},    {"", false, 0},
                            {"12a", false, 0},   {"-1", false, 0},
                            {"+1", false, 0},    {" 1", false, 0}};
    for (const auto& c : cases) {
        std::uint32_t value = 0;
        EXPECT_EQ(host::parse_u32(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(AttributeTypeTest, ReadsNumbersAndTheNamesOfCommonAttributes) {
    struct case_t {
        const char* text;
        bool ok;
        std::uint32_t type;
    };
    // Names match case-insensitively with - or _ as separators (Key-Type, value-len), and the
    // upper-case CKA_ form is accepted; a bare prefix, near misses like labels, and a lower-case
    // cka- prefix fail.
    const case_t cases[] = {{"0x102", true, 0x102},     {"3", true, 3},
                            {"label", true, 0x3},       {"CKA_LABEL", true, 0x3},
                            {"id", true, 0x102},        {"class", true, 0x0},
                            {"key_type", true, 0x100},  {"Key-Type", true, 0x100},
                            {"value-len", true, 0x161}, {"ec-point", true, 0x181},
                            {"CKA_", false, 0},         {"labels", false, 0},
                            {"cka-label", false, 0},    {"", false, 0}};
    for (const auto& c : cases) {
        // A sentinel start value; the result is compared only on success, so nothing is required
        // of it after a failure.
        std::uint32_t type = 0xDEAD;
        EXPECT_EQ(host::parse_attribute_type(c.text, type), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.text;
        }
    }
    // The names are listed with ", " between them in a fixed order, written with hyphens.
    EXPECT_THAT(host::attribute_names(), ::testing::HasSubstr("label, value, key-type, id"));
}

}  // namespace
