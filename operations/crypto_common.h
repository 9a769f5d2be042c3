#pragma once
// What the multi-part and single-part cryptographic operations share: the output field of
// their replies, block rounding, and the rules by which output reaches the host's buffer.

#include <cstddef>
#include <cstdint>

#include "plugin/command.h"
#include "plugin/host_types.h"

namespace crypto_ops {

/// Replies that carry output: its length, then the bytes.
namespace output_layout {
inline constexpr std::size_t LENGTH = response_layout::BODY;
inline constexpr std::size_t DATA = LENGTH + 4;
}  // namespace output_layout

/// Replies that carry nothing but the result word.
inline constexpr std::size_t RESULT_ONLY_RESPONSE_SIZE = response_layout::BODY + 4;

/// Marks a request as one step of a saved context.
inline constexpr std::uint32_t CONTEXT_MARKER = 0x11223344;

/// The cipher's block size; 0 counts as 1.
std::uint64_t block_size(const api_cipher_mode& mode);
/// `length` rounded up to a multiple of `block` (not necessarily a power of two).
std::uint64_t round_to_block(std::uint64_t length, std::uint64_t block);

/// Keystream output lands at every position of the input, so the capacity must cover it.
bool keystream_fits(const api_cipher_mode& mode, std::size_t input, std::uint32_t capacity);
/// A keystream operation whose output is only counted: the length is the input's, and asking
/// the service would use up keystream the host never sees.
bool keystream_length_only(const api_cipher_mode& mode, const std::uint8_t* output);

/// Hands a reply's output to the host: `length` becomes the full length, and at most the
/// capacity is copied. REPLY_TOO_SHORT, with nothing written, for a reply that lacks its output.
std::uint32_t deliver_output(const cmd_t& cmd, api_memory_block& out);

}  // namespace crypto_ops
