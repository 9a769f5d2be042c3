#pragma once
// What every operation shares besides the spine's builder and send path: the host's input
// blocks, bounded response sizes, and bounds-checked field access that throws on a layout
// mistake of the operation itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/codes.h"
#include "plugin/command.h"
#include "plugin/host_types.h"
#include "plugin/partitions.h"
#include "plugin/send_path.h"

namespace ops {

/// A response buffer the host's sizes would make larger than any reply the transport
/// delivers: refused before anything is sent.
inline constexpr std::uint32_t CAPACITY_BEYOND_TRANSPORT = RC_ARGUMENTS_BAD;

/// The response size for a reply of `fixed` bytes and `count` items of `item_size` bytes, or
/// none when it exceeds what the transport can deliver.
std::optional<std::size_t> response_size_for(std::size_t fixed, std::uint64_t count,
                                             std::size_t item_size = 1);

/// Field writers for offsets the operation sized its request for; a field that does not fit
/// is a programming error and throws (the slot boundary turns it into a result code).
void put_u32(cmd_t& cmd, std::size_t offset, std::uint32_t value);
void put_u64(cmd_t& cmd, std::size_t offset, std::uint64_t value);
void put_bytes(cmd_t& cmd, std::size_t offset, std::span<const std::uint8_t> bytes);

/// The reply word at `offset` into `*out` when the host asked for it (a null `out` reads
/// nothing); REPLY_TOO_SHORT, with nothing written, when the reply does not hold it.
std::uint32_t read_u32(const cmd_t& cmd, std::size_t offset, std::uint32_t* out);

/// The bytes of a host input block that may be absent: empty for a null block, none when the
/// block claims bytes but points nowhere.
std::optional<std::span<const std::uint8_t>> optional_input(const api_memory_block* block);
/// The same for a block the operation requires: none for a null block too.
std::optional<std::span<const std::uint8_t>> required_input(const api_memory_block* block);

}  // namespace ops
