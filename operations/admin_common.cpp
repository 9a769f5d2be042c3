/*
 * Turns a host policy set into a span read from one snapshot of the host's structure, then writes
 * its entries into a request as fixed 12-byte records. Callers check the set with take_policies,
 * size the request, then serialize from the offset where the entries start.
 */
#include "operations/admin_common.h"

#include <stdexcept>

#include "config/wire.h"

namespace admin_ops {

namespace {

// One policy entry on the wire, from the entry's start.
namespace policy_entry_layout {
constexpr std::size_t WORD_B = 0;
constexpr std::size_t WORD_A = WORD_B + 4;
constexpr std::size_t HALF_C = WORD_A + 4;
constexpr std::size_t HALF_D = HALF_C + 2;
// 4 + 4 + 2 + 2 = 12, so a field change that alters the record size fails to compile.
static_assert(HALF_D + sizeof(std::uint16_t) == POLICY_ENTRY_SIZE);
}  // namespace policy_entry_layout

}  // namespace

std::optional<std::span<const api_policy_entry>> take_policies(const api_policy_data* policies) {
    if (policies == nullptr) {
        return std::nullopt;
    }
    // Read once, so the count and the pointer come from the same moment.
    const api_policy_data taken = *policies;
    // A zero count is an empty set even when entries is null.
    if (taken.count == 0) {
        return std::span<const api_policy_entry>{};
    }
    if (taken.entries == nullptr) {
        return std::nullopt;
    }
    return std::span<const api_policy_entry>(taken.entries, taken.count);
}

void serialize_policy_set(cmd_t& cmd, std::size_t offset,
                          std::span<const api_policy_entry> entries) {
    namespace layout = policy_entry_layout;
    std::span<std::uint8_t> request(cmd.request);
    for (const api_policy_entry& entry : entries) {
        // Entries land at offset, offset + 12 and so on; three from 40 end at 76. A write past the
        // request throws instead of being dropped.
        if (!wire::put_u32(request, offset + layout::WORD_B, entry.word_b) ||
            !wire::put_u32(request, offset + layout::WORD_A, entry.word_a) ||
            !wire::put_le<std::uint16_t>(request, offset + layout::HALF_C, entry.half_c) ||
            !wire::put_le<std::uint16_t>(request, offset + layout::HALF_D, entry.half_d)) {
            throw std::out_of_range("policy entries outside the request");
        }
        offset += POLICY_ENTRY_SIZE;
    }
}

}  // namespace admin_ops
