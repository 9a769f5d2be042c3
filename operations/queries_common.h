#pragma once
// What the partition information queries share: lists, names and blobs handed to the host in
// buffers from the C allocator, which the host returns through slot 2 (bytes) or slot 3 (words).

#include <cstddef>
#include <cstdint>

#include "plugin/command.h"
#include "plugin/host_types.h"

namespace query_ops {

/// Replies of variable size are received into this much payload.
inline constexpr std::size_t MAX_PAYLOAD = 65536;

/// `count` words at `at` of the reply into a new array in `out`. REPLY_TOO_SHORT, with nothing
/// allocated or written, when the reply does not hold them; RC_MEMORY_ALLOCATION, with a null
/// array and count 0, when the allocation fails. No words give a null array.
std::uint32_t hand_over_words(const cmd_t& cmd, std::size_t at, std::uint32_t count,
                              api_integer_block& out);

/// The length word at `length_at` and the bytes behind it into a new buffer in `out`, with the
/// same rules.
std::uint32_t hand_over_bytes(const cmd_t& cmd, std::size_t length_at, api_memory_block& out);

}  // namespace query_ops
