#pragma once
// What the operations of every family share besides the spine's builder and send path: the
// host's input blocks and mechanisms, bounded request and capped response sizes, bounds-checked
// field access that throws on a layout mistake of the operation itself, reply words read
// all-or-nothing, and outputs handed to the host in buffers from the C allocator.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "config/codes.h"
#include "plugin/command.h"
#include "plugin/host_types.h"
#include "plugin/partitions.h"
#include "plugin/send_path.h"

namespace ops {

/// A 32-bit word on the wire, and the step between the items of a word array.
inline constexpr std::size_t WORD_SIZE = 4;

/// A request the host's inputs would make larger than the transport carries: refused before
/// anything is sent, as an input whose length is out of range. One request is all an operation
/// has, so no retry or other buffer could carry it.
inline constexpr std::uint32_t INPUT_BEYOND_TRANSPORT = ORVA_RET_DATA_LEN_RANGE;

/// The size of a request, or of a reply that must come whole, of `fixed` bytes and `count`
/// items of `item_size` bytes, or none when it exceeds what the transport can carry: the host's
/// lengths never size a buffer beyond that.
std::optional<std::size_t> bounded_size(std::size_t fixed, std::uint64_t count,
                                        std::size_t item_size = 1);

/// The response buffer for a reply of `fixed` bytes and room for `count` items of `item_size`
/// bytes, at most MAX_RESPONSE_SIZE: no reply the transport delivers is longer, so a host
/// capacity beyond that is served by a buffer of the largest reply. Never overflows.
std::size_t capped_response_size(std::size_t fixed, std::uint64_t count, std::size_t item_size = 1);

/// Field writers for offsets the operation sized its request for: the spine's, which throw on a
/// field that does not fit (plugin/command.h).
using ::put_bytes;
using ::put_u32;
using ::put_u64;

/// The reply word at `offset` into `*out` when the host asked for it (a null `out` reads
/// nothing); REPLY_TOO_SHORT, with nothing written, when the reply does not hold it.
std::uint32_t read_u32(const cmd_t& cmd, std::size_t offset, std::uint32_t* out);

/// An output a reply carries as a 32-bit length and the bytes behind it. A reply that reports
/// more than the host has room for may carry only what fits, so only that much is required.
struct reply_output_t {
    std::uint32_t length;                 // the whole output's length, as the reply reports it
    std::span<const std::uint8_t> bytes;  // its first min(length, room) bytes
};
/// None when the length word, or min(length, room) bytes behind it, are not in the reply.
std::optional<reply_output_t> read_output(const cmd_t& cmd, std::size_t length_offset,
                                          std::uint64_t room);
/// The reply's output into the host's block: `length` becomes the whole length and at most the
/// block's capacity is copied (nothing for a null data pointer); REPLY_TOO_SHORT, with nothing
/// written, when the reply does not hold what it reports.
std::uint32_t deliver_output(const cmd_t& cmd, std::size_t length_offset, api_memory_block& out);

/// The bytes of a host input block that may be absent: empty for a null block, none when the
/// block claims bytes but points nowhere.
std::optional<std::span<const std::uint8_t>> optional_input(const api_memory_block* block);
/// The same for a block the operation requires: none for a null block too.
std::optional<std::span<const std::uint8_t>> required_input(const api_memory_block* block);

/// A mechanism's parameter bytes; none when it claims some but points nowhere.
std::optional<std::span<const std::uint8_t>> mechanism_params(const api_mechanism& mechanism);

/// The mechanism as the host has it now, and its parameter bytes.
struct mechanism_input_t {
    api_mechanism taken;
    std::span<const std::uint8_t> params;
};
/// None for a missing mechanism or parameters that point nowhere.
std::optional<mechanism_input_t> take_mechanism(const api_mechanism* mechanism);

struct word_out_t {
    std::size_t offset;
    std::uint32_t* out;  // null: not asked for
};
/// Every word the host asked for, or REPLY_TOO_SHORT with nothing written when the reply lacks
/// one of them.
std::uint32_t read_words(const cmd_t& cmd, std::initializer_list<word_out_t> words);

/// `count` words at `at` of the reply into a new array from the C allocator in `out`, which the
/// host returns through slot 3. REPLY_TOO_SHORT, with nothing allocated or written, when the
/// reply does not hold them; RC_MEMORY_ALLOCATION, with a null array and count 0, when the
/// allocation fails. No words give a null array.
std::uint32_t hand_over_words(const cmd_t& cmd, std::size_t at, std::uint32_t count,
                              api_integer_block& out);

/// The length word at `length_at` and the bytes behind it into a new buffer in `out`, which the
/// host returns through slot 2, with the same rules.
std::uint32_t hand_over_bytes(const cmd_t& cmd, std::size_t length_at, api_memory_block& out);

}  // namespace ops
