// Strings that held a secret are overwritten where they lie before their memory is let go.
// Checked while the memory is still the test's own: the string's spare capacity, or storage
// the test provides for the object itself.
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "rest/HttpClientImpl.h"
#include "rest/request_head.h"
#include "rest/secret_string.h"

namespace {

// Every byte the string's buffer holds, spare capacity included.
std::string_view whole_buffer(const std::string& text) {
    return {text.data(), text.capacity()};
}

TEST(SecretStringTest, WipeOverwritesTheWholeCapacityInPlace) {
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

TEST(SecretStringTest, TakingOverWipesWhatTheMoveLeftBehind) {
    for (const auto& secret : {std::string("short"), std::string(100, 'S')}) {
        std::string source = secret;
        const wiped_string held(std::move(source));
        EXPECT_EQ(held.text, secret);
        EXPECT_EQ(whole_buffer(source).find(secret), std::string_view::npos) << secret.size();
    }
}

TEST(SecretStringTest, DestructionWipesTheSecretOnEveryPath) {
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

TEST(WipingAllocatorTest, MemoryLetGoOnGrowthAndAtTheEndIsWipedFirst) {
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

// The buffers that hold a token and grow by steps take their memory from that allocator: the
// body a token reply is read into (without a declared length it grows as it arrives), and the
// request head, which grows when a long field follows the bearer token.
TEST(WipingAllocatorTest, HoldsTheTokenReplyBodyAndTheRequestHead) {
    using wiping = wiping_allocator<char>;
    EXPECT_TRUE(
        (std::is_same_v<http_client_detail::reply_body::value_type::allocator_type, wiping>));
    EXPECT_TRUE((std::is_same_v<request_head::storage_t::allocator_type, wiping>));
}

}  // namespace
