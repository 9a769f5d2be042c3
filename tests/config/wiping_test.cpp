// Memory that held a secret is overwritten where it lies before it is let go, on every path.
// Checked while the memory is still the test's own: a buffer's spare capacity, buffers that
// outlive their wiper, or storage the test provides for the holder itself.
#include "config/wiping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Every byte the string's buffer holds, spare capacity included.
std::string_view whole_buffer(const std::string& text) {
    return {text.data(), text.capacity()};
}

// A reply cut to its authenticated part keeps the decrypted tail in the capacity beyond its size.
TEST(WipingTest, BufferWipeReachesEveryByteUpToTheCapacity) {
    std::vector<std::uint8_t> bytes(256, 0xA5);
    bytes.resize(12);
    const auto* storage = bytes.data();
    wipe_buffer(bytes);
    EXPECT_EQ(bytes.data(), storage);  // wiped where it lies, not in a new allocation
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_TRUE(all_zero(bytes));
}

TEST(WipingTest, BufferWipeOfAnEmptyBufferIsHarmless) {
    std::vector<std::uint8_t> bytes;
    wipe_buffer(bytes);
    EXPECT_TRUE(bytes.empty());
}

TEST(WipingTest, StringWipeOverwritesTheWholeCapacityInPlace) {
    std::string token(200, 'T');
    token.resize(20);  // the other 180 bytes stay in the buffer, out of sight
    const char* where = token.data();
    const std::size_t capacity = token.capacity();
    wipe_string(token);
    EXPECT_TRUE(token.empty());
    ASSERT_EQ(token.data(), where) << "wiped where it lies, not in a new allocation";
    ASSERT_EQ(token.capacity(), capacity);
    EXPECT_EQ(whole_buffer(token).find('T'), std::string_view::npos);
}

TEST(WipingTest, WipedStringTakingOverWipesWhatTheMoveLeftBehind) {
    for (const auto& secret : {std::string("short"), std::string(100, 'S')}) {
        std::string source = secret;
        const wiped_string held(std::move(source));
        EXPECT_EQ(held.text, secret);
        EXPECT_EQ(whole_buffer(source).find(secret), std::string_view::npos) << secret.size();
    }
}

TEST(WipingTest, WipedStringDestructionWipesTheSecretOnEveryPath) {
    // A short value lives inside the object: placed in storage of the test's own, its bytes
    // can be read after the object is gone without touching freed memory.
    alignas(wiped_string) unsigned char storage[sizeof(wiped_string)];
    const std::string secret = "pin-1234";
    try {
        auto* held = new (storage) wiped_string(std::string(secret));
        const std::unique_ptr<wiped_string, void (*)(wiped_string*)> guard(
            held, [](wiped_string* p) { p->~wiped_string(); });
        throw std::runtime_error("a failure while the secret is held");
    } catch (const std::runtime_error&) {
    }
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(bytes.find(secret), std::string_view::npos);
}

TEST(WipingTest, SecretArrayWipesItselfWhenDestroyed) {
    alignas(secret_array<32>) std::uint8_t storage[sizeof(secret_array<32>)];
    auto* key = new (storage) secret_array<32>();
    EXPECT_TRUE(all_zero(key->span())) << "starts zeroed";
    std::fill(key->data(), key->data() + key->size(), 0xA7);
    key->~secret_array();
    EXPECT_TRUE(all_zero(storage));
}

TEST(WipingTest, ScopedWipesClearTheirBuffersOnEveryPath) {
    std::vector<std::uint8_t> shared_secret(48, 0x5C);
    std::vector<std::uint8_t> response(224, 0x3E);
    try {
        const scoped_wipe wipe_secret(shared_secret);
        const buffer_wipe wipe_response(response);
        // The transport replaces a response's contents: the wipe follows the vector.
        response.assign(300, 0x77);
        throw std::runtime_error("a failure half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(all_zero(shared_secret));
    EXPECT_EQ(response.size(), 300u);
    EXPECT_TRUE(all_zero(response));
}

// Takes memory from the standard allocator and notes, as each block comes back while it is
// still allocated, whether every byte of it was overwritten.
template <typename T>
struct checking_allocator {
    using value_type = T;
    checking_allocator() = default;
    template <typename U>
    checking_allocator(const checking_allocator<U>& other) : returns(other.returns) {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        returns->push_back(
            std::all_of(bytes, bytes + n * sizeof(T), [](auto b) { return b == 0; }));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const checking_allocator& a, const checking_allocator& b) {
        return a.returns == b.returns;
    }

    std::shared_ptr<std::vector<bool>> returns = std::make_shared<std::vector<bool>>();
};

TEST(WipingTest, AllocatorWipesMemoryLetGoOnGrowthAndAtTheEnd) {
    using allocator = wiping_allocator<char, checking_allocator<char>>;
    const checking_allocator<char> base;
    const std::string reply = R"({"access_token":"eyJhbGciOi.secret","expires_in":3600})";
    {
        std::vector<char, allocator> buffer{allocator(base)};
        for (int i = 0; i < 8; ++i) {  // grows several times, each time letting a block go
            buffer.insert(buffer.end(), reply.begin(), reply.end());
        }
    }
    ASSERT_GE(base.returns->size(), 2u);
    EXPECT_TRUE(std::all_of(base.returns->begin(), base.returns->end(), [](bool b) { return b; }));
}

}  // namespace
