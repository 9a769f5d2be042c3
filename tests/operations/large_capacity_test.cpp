// Host capacities beyond what one reply can carry: no reply is longer than the transport's
// body limit, so the response buffer is capped there and the call goes out.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "config/cmd.h"
#include "operations/common.h"

namespace optest {
namespace {

constexpr std::size_t LIMIT = MAX_RESPONSE_SIZE;
constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t MOST_SIZE = std::numeric_limits<std::size_t>::max();

struct capped_case_t {
    std::size_t fixed;
    std::uint64_t count;
    std::size_t item_size;
    std::size_t expected;
};

// clang-format off
const capped_case_t CAPPED_CASES[] = {
    {80, 16, 4, 144},                        // below the limit: exactly what was asked for
    {80, (LIMIT - 80) / 4, 4, LIMIT},        // exactly the limit
    {80, (LIMIT - 80) / 4 + 1, 4, LIMIT},    // one item beyond
    {84, 0xFFFFFFFF, 1, LIMIT},
    {80, MOST, 4, LIMIT},                    // a count whose product wraps
    {80, 2, MOST_SIZE, LIMIT},               // an item size whose product wraps
    {MOST_SIZE, 1, 1, LIMIT},                // a fixed part whose sum wraps
    {LIMIT + 1, 0, 1, LIMIT},
    {76, 5, 0, 76},                          // items of no size take no room
};
// clang-format on

TEST(CappedResponseSizeTest, IsWhatWasAskedForUpToTheTransportsLimit) {
    for (const auto& c : CAPPED_CASES) {
        EXPECT_EQ(ops::capped_response_size(c.fixed, c.count, c.item_size), c.expected)
            << c.fixed << " + " << c.count << " x " << c.item_size;
    }
}

}  // namespace
}  // namespace optest
