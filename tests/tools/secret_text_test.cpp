// Text that may hold a secret is wiped up to its capacity, not only its current size.
#include "tools/host/secret_text.h"

#include <algorithm>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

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
    std::string text = GetParam().earlier;
    text = GetParam().now;
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    host::wipe_text(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);  // wiped in place, not swapped for a fresh buffer
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, WipeTextTest,
                         ::testing::Values(wipe_case_t{"Short", "", "s3cret"},
                                           wipe_case_t{"Long", "", std::string(300, 'k')},
                                           wipe_case_t{"ShrunkKeepsTheOldTail",
                                                       std::string(300, 'k'), "id:s3cret"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
