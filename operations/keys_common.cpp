/*
 * Helpers shared by the key commands. packer_t writes a request's packed tail, byte areas and
 * 32-bit words at a running offset, in the order the caller chains them. The other helpers choose
 * a derivation's template and read the values and masked status that the two special derivation
 * mechanisms reply with.
 */
#include "operations/keys_common.h"

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"

namespace key_ops {

namespace {

// out_flags: which of the two values the host asks for.
constexpr std::uint32_t WANTS_BIT0 = 1;
// out_flags 2, for example, asks for value_bit1 alone.
constexpr std::uint32_t WANTS_BIT1 = 2;
constexpr std::uint32_t STATUS_MASK = 0x7FFFFFFF;

}  // namespace

packer_t& packer_t::bytes(bytes_view bytes) {
    ops::put_bytes(cmd_, at_, bytes);
    // Areas are not padded: 5 bytes followed by a word put the word 5 bytes later.
    at_ += bytes.size();
    return *this;
}

packer_t& packer_t::word(std::uint32_t value) {
    ops::put_u32(cmd_, at_, value);
    at_ += sizeof value;
    return *this;
}

bool is_special_derive(std::uint32_t type) {
    return type == DERIVE_VALUES || type == DERIVE_VALUES_WITH_STATUS;
}

std::optional<bytes_view> derive_template(std::uint32_t type, const api_memory_block* tmpl) {
    if (is_special_derive(type)) {
        return bytes_view{};
    }
    return ops::required_input(tmpl);
}

std::uint64_t padded(bytes_view area) {
    return wire::round_up_8(area.size());
}

std::uint32_t read_derived_values(const cmd_t& cmd, std::size_t at, api_mechanism& mechanism,
                                  std::uint32_t out_flags) {
    std::uint32_t* bit0 = (out_flags & WANTS_BIT0) != 0 ? &mechanism.value_bit0 : nullptr;
    std::uint32_t* bit1 = (out_flags & WANTS_BIT1) != 0 ? &mechanism.value_bit1 : nullptr;
    namespace layout = derived_values_layout;
    return ops::read_words(cmd, {{at + layout::BIT0, bit0}, {at + layout::BIT1, bit1}});
}

std::optional<std::uint32_t> derive_status(const cmd_t& cmd, std::size_t at) {
    auto status = wire::get_u32(cmd.response, at);
    if (!status) {
        return std::nullopt;
    }
    // Bit 31 is dropped, so a status word of 0x80000000 reads as 0, which read_derived treats as
    // success.
    return *status & STATUS_MASK;
}

}  // namespace key_ops
