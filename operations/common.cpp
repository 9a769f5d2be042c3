#include "operations/common.h"

#include <algorithm>
#include <stdexcept>

#include "config/wire.h"

namespace ops {

std::optional<std::size_t> response_size_for(std::size_t fixed, std::uint64_t count,
                                             std::size_t item_size) {
    if (fixed > MAX_RESPONSE_SIZE ||
        (item_size != 0 && count > (MAX_RESPONSE_SIZE - fixed) / item_size)) {
        return std::nullopt;
    }
    return fixed + static_cast<std::size_t>(count) * item_size;
}

void put_u32(cmd_t& cmd, std::size_t offset, std::uint32_t value) {
    if (!wire::put_u32(cmd.request, offset, value)) {
        throw std::out_of_range("request field outside the request");
    }
}

void put_u64(cmd_t& cmd, std::size_t offset, std::uint64_t value) {
    if (!wire::put_u64(cmd.request, offset, value)) {
        throw std::out_of_range("request field outside the request");
    }
}

void put_bytes(cmd_t& cmd, std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (!wire::put_bytes(cmd.request, offset, bytes)) {
        throw std::out_of_range("request field outside the request");
    }
}

std::uint32_t read_u32(const cmd_t& cmd, std::size_t offset, std::uint32_t* out) {
    if (out == nullptr) {
        return RC_OK;
    }
    auto word = wire::get_u32(cmd.response, offset);
    if (!word) {
        return REPLY_TOO_SHORT;
    }
    *out = *word;
    return RC_OK;
}

std::optional<reply_output_t> read_output(const cmd_t& cmd, std::size_t length_offset,
                                          std::uint64_t room) {
    auto length = wire::get_u32(cmd.response, length_offset);
    if (!length) {
        return std::nullopt;
    }
    const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(*length, room));
    auto bytes = wire::get_bytes(cmd.response, length_offset + 4, present);
    if (!bytes) {
        return std::nullopt;
    }
    return reply_output_t{*length, *bytes};
}

std::uint32_t deliver_output(const cmd_t& cmd, std::size_t length_offset, api_memory_block& out) {
    auto output = read_output(cmd, length_offset, out.data != nullptr ? out.length : 0);
    if (!output) {
        return REPLY_TOO_SHORT;
    }
    if (!output->bytes.empty()) {
        std::copy(output->bytes.begin(), output->bytes.end(), out.data);
    }
    out.length = output->length;
    return RC_OK;
}

std::optional<std::span<const std::uint8_t>> optional_input(const api_memory_block* block) {
    if (block == nullptr || block->length == 0) {
        return std::span<const std::uint8_t>{};
    }
    if (block->data == nullptr) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(block->data, block->length);
}

std::optional<std::span<const std::uint8_t>> required_input(const api_memory_block* block) {
    if (block == nullptr) {
        return std::nullopt;
    }
    return optional_input(block);
}

}  // namespace ops
