#pragma once
// What the partition information queries share: the room their replies of variable size get.

#include <cstddef>

namespace query_ops {

/// Replies of variable size are received into this much payload.
inline constexpr std::size_t MAX_PAYLOAD = 65536;

}  // namespace query_ops
