// Text that may hold a secret is wiped up to its capacity, not only its current size.
#include "tools/host/secret_text.h"

#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// `earlier` is assigned first so that a later, shorter `now` can leave old bytes in the buffer
// past its new end.
struct wipe_case_t {
    const char* name;
    std::string earlier;  // what the string held before `now`
    std::string now;
};

void PrintTo(const wipe_case_t& c, std::ostream* out) {
    *out << c.name;
}

class WipeTextTest : public ::testing::TestWithParam<wipe_case_t> {};

TEST_P(WipeTextTest, ZeroesTheWholeBufferAndEmptiesTheString) {
    // Assigning `earlier` and then `now` can keep the larger buffer from `earlier`, so in
    // ShrunkKeepsTheOldTail bytes after the new terminator may still hold 'k' and must be wiped
    // too.
    std::string text = GetParam().earlier;
    text = GetParam().now;
    // Pointer and capacity are taken before the wipe so the old buffer can still be inspected
    // afterwards; this is only meaningful because the buffer must stay the same, as checked below.
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    host::wipe_text(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);  // wiped in place, not swapped for a fresh buffer
    // Checks `capacity` bytes from the start of the buffer, which covers every character position;
    // the terminator slot just past them is not checked.
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));
}

// Short and Long differ in length so that both a small and a larger buffer are covered.
INSTANTIATE_TEST_SUITE_P(Cases, WipeTextTest,
                         ::testing::Values(wipe_case_t{"Short", "", "s3cret"},
                                           wipe_case_t{"Long", "", std::string(300, 'k')},
                                           wipe_case_t{"ShrunkKeepsTheOldTail",
                                                       std::string(300, 'k'), "id:s3cret"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct member_case_t {
    const char* name;
    std::string document;
    std::size_t size;  // of "access_token"; 0 when there is none to measure
};

void PrintTo(const member_case_t& c, std::ostream* out) {
    *out << c.name;
}

class JsonStringMemberSizeTest : public ::testing::TestWithParam<member_case_t> {};

// Only a string member directly in the top-level object counts: a nested member of the same name
// is skipped and the last of two duplicates wins. Any syntax fault anywhere in the document gives
// 0, including text after the object, a raw line break, a broken escape, an unpaired surrogate or
// nesting too deep.
TEST_P(JsonStringMemberSizeTest, MeasuresTheTopLevelStringOrGivesZero) {
    EXPECT_EQ(host::json_string_member_size(GetParam().document, "access_token"), GetParam().size);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringMemberSizeTest,
    ::testing::Values(
        member_case_t{"Plain", R"({"access_token":"abc.def","token_type":"bearer"})", 7},
        member_case_t{"AfterOtherValues",
                      R"( { "scope" : ["a", {"b": [1, -2.5e3, true, null]}], "x": {"access_token": "nested"},
                            "expires_in": 3599, "access_token" : "tok" } )", 3},
        member_case_t{"EscapesCountUnescaped", R"({"access_token":"a\"b\\c\u00e9\u20ac\ud83d\ude00"})", 5 + 2 + 3 + 4},
        member_case_t{"LastOfTwo", R"({"access_token":"first","access_token":"second!"})", 7},
        member_case_t{"Missing", R"({"token":"abc"})", 0},
        member_case_t{"NotAString", R"({"access_token":42})", 0},
        member_case_t{"NotAnObject", R"(["access_token","abc"])", 0},
        member_case_t{"Empty", "", 0},
        member_case_t{"Unterminated", R"({"access_token":"abc)", 0},
        member_case_t{"MissingBrace", R"({"access_token":"abc")", 0},
        member_case_t{"TrailingText", R"({"access_token":"abc"} x)", 0},
        member_case_t{"RawLineBreak", "{\"access_token\":\"a\nb\"}", 0},
        member_case_t{"TruncatedEscape", R"({"access_token":"\u00)", 0},
        member_case_t{"LoneLowSurrogate", R"({"access_token":"\udc00"})", 0},
        member_case_t{"HighSurrogateAlone", R"({"access_token":"\ud83dx"})", 0},
        member_case_t{"TooDeep", "{\"a\":" + std::string(10000, '[') + "}", 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
