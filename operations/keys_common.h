#pragma once
// What the key operations share: the special derivation mechanisms, packed request areas,
// padded areas, and the values and status of a special derivation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "plugin/command.h"
#include "plugin/host_types.h"

namespace key_ops {

using bytes_view = std::span<const std::uint8_t>;

/// Derivations that answer in the mechanism instead of creating an object; they take no
/// template. The second also reports a status, whose top bit is not part of it.
inline constexpr std::uint32_t DERIVE_VALUES = 0x80000E00;
inline constexpr std::uint32_t DERIVE_VALUES_WITH_STATUS = 0x80000E01;
/// The result of a derivation whose status is not 0; the status itself goes to out_status.
inline constexpr std::uint32_t DERIVE_STATUS_FAILED = 0x80000F00;

/// Commands that create objects name both transport flags.
inline constexpr unsigned CREATE_FLAGS = MULTIPART | MUTATES;

/// Writes fields one after another from an offset, with no padding between them.
class packer_t {
  public:
    packer_t(cmd_t& cmd, std::size_t offset) : cmd_(cmd), at_(offset) {}
    packer_t& bytes(bytes_view bytes);
    packer_t& word(std::uint32_t value);

  private:
    cmd_t& cmd_;
    std::size_t at_;
};

bool is_special_derive(std::uint32_t type);
/// The template a derive mechanism takes: required for ordinary ones, never read for special
/// ones. None when it is required and missing or points nowhere.
std::optional<bytes_view> derive_template(std::uint32_t type, const api_memory_block* tmpl);

/// An area's size rounded up to a multiple of 8. Areas are host lengths of at most 32 bits, so
/// the sum of a handful of them cannot overflow.
std::uint64_t padded(bytes_view area);

/// A special derivation's two values in a reply, from where they start: bit 0's, then bit 1's.
namespace derived_values_layout {
inline constexpr std::size_t BIT0 = 0;
inline constexpr std::size_t BIT1 = BIT0 + 4;
inline constexpr std::size_t SIZE = BIT1 + 4;
}  // namespace derived_values_layout

/// A special derivation's two values, at `at` and behind it, each when out_flags asks for it.
std::uint32_t read_derived_values(const cmd_t& cmd, std::size_t at, api_mechanism& mechanism,
                                  std::uint32_t out_flags);
/// The status word of a DERIVE_VALUES_WITH_STATUS reply without its top bit; none when the reply
/// lacks it.
std::optional<std::uint32_t> derive_status(const cmd_t& cmd, std::size_t at);

}  // namespace key_ops
