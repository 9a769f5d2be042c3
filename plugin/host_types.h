#pragma once
// The host's structures, laid out as the host lays them out.

#include <cstdint>

struct api_memory_block {
    std::uint8_t* data;
    std::uint32_t length;  // in: capacity; out: length produced or needed
};

struct api_integer_block {
    std::uint32_t* data;
    std::uint32_t count;
};

/// A mechanism and its parameters. Cryptographic operations read the first three fields; key
/// operations also fill the outputs behind them.
struct api_mechanism {
    std::uint32_t type;
    std::uint32_t param_length;
    std::uint8_t* params;
    std::uint64_t* value_out;  // may be null
    std::uint32_t out_flags;
    std::uint32_t value_bit1;
    std::uint32_t value_bit0;
    std::uint32_t out_status;
};

/// One container policy entry as the host lays it out (12 bytes).
struct api_policy_entry {
    std::uint32_t word_a;
    std::uint32_t word_b;
    std::uint16_t half_c;
    std::uint16_t half_d;
};
static_assert(sizeof(api_policy_entry) == 12, "the host's policy entry is 12 bytes");

/// A set of container policy entries.
struct api_policy_data {
    api_policy_entry* entries;
    std::uint32_t count;
};

/// How a cipher's data is cut into blocks and how its output comes back.
struct api_cipher_mode {
    std::uint32_t block_size;   // a power of two; 0 counts as 1
    std::uint8_t keystream;     // the service returns keystream, which is XORed with the input
    std::uint8_t small_output;  // encrypt update only: the reply carries little output
};

/// The slot description record that get_slot_info fills.
namespace slot_info_layout {
inline constexpr std::uint64_t SIZE = 192;
inline constexpr std::uint64_t VERSION = 0;
inline constexpr std::uint64_t SLOT_NAME = 8;
inline constexpr std::uint64_t SLOT_NAME_LENGTH = 40;
inline constexpr std::uint64_t DESCRIPTION = 48;
inline constexpr std::uint64_t DESCRIPTION_LENGTH = 176;
inline constexpr std::uint64_t RESERVED = 184;
inline constexpr std::uint64_t FLAGS = 188;
}  // namespace slot_info_layout

/// The M-of-N status record: two 64-bit words and a 32-bit word.
inline constexpr std::uint64_t MOFN_STATUS_SIZE = 20;
