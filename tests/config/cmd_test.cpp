#include "config/cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// A reply cut to its authenticated part keeps the decrypted tail in the capacity beyond its size.
TEST(CommandBuffer, WipeReachesEveryByteUpToTheCapacity) {
    std::vector<std::uint8_t> bytes(256, 0xA5);
    bytes.resize(12);
    const auto* storage = bytes.data();
    wipe_buffer(bytes);
    EXPECT_EQ(bytes.data(), storage);  // wiped where it lies, not in a new allocation
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(CommandBuffer, WipeOfAnEmptyBufferIsHarmless) {
    std::vector<std::uint8_t> bytes;
    wipe_buffer(bytes);
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
