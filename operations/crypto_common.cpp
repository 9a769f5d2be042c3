/*
 * Supplies the shared cipher helpers: block size with 0 read as 1, rounding to whole blocks, the
 * keystream capacity checks, and handing a reply's output to the host.
 */
#include "operations/crypto_common.h"

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"

namespace crypto_ops {

std::uint64_t block_size(const api_cipher_mode& mode) {
    return mode.block_size == 0 ? 1 : mode.block_size;
}

std::uint64_t round_to_block(std::uint64_t length, std::uint64_t block) {
    // For example, length 17 with block 16 gives (17 + 15) / 16 * 16 = 32, and length 0 stays 0.
    return (length + block - 1) / block * block;
}

bool keystream_fits(const api_cipher_mode& mode, std::size_t input, std::uint32_t capacity) {
    return mode.keystream == 0 || capacity >= input;
}

bool keystream_length_only(const api_cipher_mode& mode, const std::uint8_t* output) {
    return mode.keystream != 0 && output == nullptr;
}

std::uint32_t deliver_output(const cmd_t& cmd, api_memory_block& out) {
    return ops::deliver_output(cmd, output_layout::LENGTH, out);
}

}  // namespace crypto_ops
