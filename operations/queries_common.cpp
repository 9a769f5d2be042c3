/*
 * Copies a counted run of words, or a run of bytes preceded by its length, out of a command's
 * reply into a new malloc'd block set in the caller's api block. The reply's bounds are checked
 * before the block is touched.
 */
#include "operations/queries_common.h"

#include <algorithm>
#include <cstdlib>

#include "config/codes.h"
#include "config/wire.h"

namespace query_ops {

namespace {

constexpr std::size_t WORD_SIZE = 4;

}  // namespace

std::uint32_t hand_over_words(const cmd_t& cmd, std::size_t at, std::uint32_t count,
                              api_integer_block& out) {
    // A reply shorter than count words returns before out is written.
    auto words = wire::get_bytes(cmd.response, at, std::size_t{count} * WORD_SIZE);
    if (!words) {
        return REPLY_TOO_SHORT;
    }
    out.data = nullptr;
    out.count = 0;
    // Zero items leave out null and empty, with nothing allocated.
    if (count == 0) {
        return RC_OK;
    }
    auto* array = static_cast<std::uint32_t*>(std::malloc(words->size()));
    if (array == nullptr) {
        return RC_MEMORY_ALLOCATION;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each read lies inside words, so its result is always present.
        array[i] = *wire::get_u32(*words, i * WORD_SIZE);
    }
    out.data = array;
    out.count = count;
    return RC_OK;
}

std::uint32_t hand_over_bytes(const cmd_t& cmd, std::size_t length_at, api_memory_block& out) {
    auto length = wire::get_u32(cmd.response, length_at);
    if (!length) {
        return REPLY_TOO_SHORT;
    }
    // The bytes follow their length word directly.
    auto bytes = wire::get_bytes(cmd.response, length_at + WORD_SIZE, *length);
    if (!bytes) {
        return REPLY_TOO_SHORT;
    }
    out.data = nullptr;
    out.length = 0;
    if (bytes->empty()) {
        return RC_OK;
    }
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes->size()));
    if (buffer == nullptr) {
        return RC_MEMORY_ALLOCATION;
    }
    std::copy(bytes->begin(), bytes->end(), buffer);
    out.data = buffer;
    out.length = *length;
    return RC_OK;
}

}  // namespace query_ops
