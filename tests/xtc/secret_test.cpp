// Holders of key material overwrite it with zeros when their scope ends, exceptions included.
// Checked on memory the test owns: storage it provides for the holder, or buffers that outlive
// the holder.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "xtc/secret.h"

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretHolderTest, ArrayWipesItselfWhenDestroyed) {
    alignas(xtc::secret_array<32>) std::uint8_t storage[sizeof(xtc::secret_array<32>)];
    auto* key = new (storage) xtc::secret_array<32>();
    EXPECT_TRUE(all_zero(key->span())) << "starts zeroed";
    std::fill(key->data(), key->data() + key->size(), 0xA7);
    key->~secret_array();
    EXPECT_TRUE(all_zero(storage));
}

TEST(SecretHolderTest, ScopedWipesClearTheirBuffersOnEveryPath) {
    std::vector<std::uint8_t> shared_secret(48, 0x5C);
    std::vector<std::uint8_t> response(224, 0x3E);
    try {
        const xtc::scoped_wipe wipe_secret(shared_secret);
        const xtc::buffer_wipe wipe_response(response);
        // The transport replaces a response's contents: the wipe follows the vector.
        response.assign(300, 0x77);
        throw std::runtime_error("a failure half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(all_zero(shared_secret));
    EXPECT_EQ(response.size(), 300u);
    EXPECT_TRUE(all_zero(response));
}

}  // namespace
