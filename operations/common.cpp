/*
 * Sizes requests and responses against what the transport carries, reads reply fields with their
 * bounds checked, and turns the host's input blocks and mechanisms into spans. Reply outputs are
 * either copied into the host's own buffers or handed over in new buffers from the C allocator.
 * Every reader checks the reply before writing anything, so a failure leaves the host's outputs as
 * they were.
 */
#include "operations/common.h"

#include <algorithm>
#include <cstdlib>

#include "config/wire.h"

namespace ops {

std::optional<std::size_t> bounded_size(std::size_t fixed, std::uint64_t count,
                                        std::size_t item_size) {
    // Compares `count` against (MAX_RESPONSE_SIZE - fixed) / item_size instead of multiplying
    // first, so a huge host count cannot wrap. With `item_size` 0 the result is just `fixed`. For
    // example, fixed 12, count 3 and item size 8 give 36.
    if (fixed > MAX_RESPONSE_SIZE ||
        (item_size != 0 && count > (MAX_RESPONSE_SIZE - fixed) / item_size)) {
        return std::nullopt;
    }
    return fixed + static_cast<std::size_t>(count) * item_size;
}

std::size_t capped_response_size(std::size_t fixed, std::uint64_t count, std::size_t item_size) {
    return bounded_size(fixed, count, item_size).value_or(MAX_RESPONSE_SIZE);
}

std::uint32_t read_u32(const cmd_t& cmd, std::size_t offset, std::uint32_t* out) {
    // A null `out` succeeds without looking at the reply at all.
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
    // Only min(length, room) bytes must be in the reply. A reported length larger than the room is
    // kept whole in the result.
    const auto present = static_cast<std::size_t>(std::min<std::uint64_t>(*length, room));
    auto bytes = wire::get_bytes(cmd.response, length_offset + WORD_SIZE, present);
    if (!bytes) {
        return std::nullopt;
    }
    return reply_output_t{*length, *bytes};
}

std::uint32_t deliver_output(const cmd_t& cmd, std::size_t length_offset, api_memory_block& out) {
    // A null data pointer gives zero room, so only the length word is required and nothing is
    // copied.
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
    // A null block or a zero length gives an empty span, whatever the data pointer is.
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

std::optional<std::span<const std::uint8_t>> mechanism_params(const api_mechanism& mechanism) {
    const api_memory_block params{mechanism.params, mechanism.param_length};
    return optional_input(&params);
}

std::optional<mechanism_input_t> take_mechanism(const api_mechanism* mechanism) {
    if (mechanism == nullptr) {
        return std::nullopt;
    }
    // Copies the host's mechanism once. The params span still views the host's parameter bytes
    // through the copied pointer.
    const api_mechanism taken = *mechanism;
    auto params = mechanism_params(taken);
    if (!params) {
        return std::nullopt;
    }
    return mechanism_input_t{taken, *params};
}

std::uint32_t read_words(const cmd_t& cmd, std::initializer_list<word_out_t> words) {
    // The first pass only checks and the second only writes, so a missing word leaves every output
    // untouched.
    for (const auto& word : words) {
        if (word.out != nullptr && !wire::get_u32(cmd.response, word.offset)) {
            return REPLY_TOO_SHORT;
        }
    }
    for (const auto& word : words) {
        if (word.out != nullptr) {
            *word.out = *wire::get_u32(cmd.response, word.offset);
        }
    }
    return RC_OK;
}

std::uint32_t hand_over_words(const cmd_t& cmd, std::size_t at, std::uint32_t count,
                              api_integer_block& out) {
    // The count is widened to size_t before multiplying, so count times WORD_SIZE cannot wrap.
    auto words = wire::get_bytes(cmd.response, at, std::size_t{count} * WORD_SIZE);
    if (!words) {
        return REPLY_TOO_SHORT;
    }
    // `out` is reset only after the reply check, so REPLY_TOO_SHORT leaves it as the host passed
    // it.
    out.data = nullptr;
    out.count = 0;
    if (count == 0) {
        return RC_OK;
    }
    auto* array = static_cast<std::uint32_t*>(std::malloc(words->size()));
    if (array == nullptr) {
        return RC_MEMORY_ALLOCATION;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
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
    // The whole reported length must be present; nothing here caps it, unlike read_output.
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

}  // namespace ops
