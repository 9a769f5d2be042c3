// The transport's buffers that hold a token and grow by steps take their memory from the
// wiping allocator: the body a token reply is read into (without a declared length it grows as
// it arrives), and the request head, which grows when a long field follows the bearer token.
#include <type_traits>

#include <gtest/gtest.h>

#include "config/wiping.h"
#include "rest/HttpClientImpl.h"
#include "rest/request_head.h"

namespace {

TEST(WipedBuffersTest, HoldTheTokenReplyBodyAndTheRequestHead) {
    using wiping = wiping_allocator<char>;
    EXPECT_TRUE(
        (std::is_same_v<http_client_detail::reply_body::value_type::allocator_type, wiping>));
    EXPECT_TRUE((std::is_same_v<request_head::storage_t::allocator_type, wiping>));
}

}  // namespace
