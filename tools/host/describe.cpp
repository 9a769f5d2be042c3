/*
 * Turns the numbers that partition queries return into words for people. Lookup tables map
 * mechanism types and flag bits to names, and bit_names joins the names of the set bits and
 * appends any bits it does not name as one hex number. parse_role_descriptors cuts a byte item
 * into fixed 44-byte records whose numbers are read as little-endian 32-bit words. An unknown
 * mechanism type gives an empty name, which the caller must replace.
 */
#include "tools/host/describe.h"

#include <algorithm>
#include <cstdio>

namespace host {
namespace {

struct named_bit_t {
    std::uint32_t bit;
    const char* name;
};

struct mechanism_name_t {
    std::uint32_t type;
    const char* name;
};

// PKCS #11 numbers and names, as the stand-in service documents them.
constexpr mechanism_name_t MECHANISM_NAMES[] = {
    {0x0000, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x0040, "CKM_SHA256_RSA_PKCS"},
    {0x0250, "CKM_SHA256"},
    {0x0251, "CKM_SHA256_HMAC"},
    {0x0350, "CKM_GENERIC_SECRET_KEY_GEN"},
    {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1044, "CKM_ECDSA_SHA256"},
    {0x1050, "CKM_ECDH1_DERIVE"},
    {0x1080, "CKM_AES_KEY_GEN"},
    {0x1082, "CKM_AES_CBC"},
    {0x1085, "CKM_AES_CBC_PAD"},
    {0x1086, "CKM_AES_CTR"},
    {0x108A, "CKM_AES_CMAC"},
    {0x2109, "CKM_AES_KEY_WRAP"},
    {0x210A, "CKM_AES_KEY_WRAP_PAD"},
    {0x80000E00, "XM_KEY_CHECK"},
    {0x80000E01, "XM_KEY_CHECK_STATUS"},
};

// PKCS #11 mechanism flags.
constexpr named_bit_t FUNCTIONS[] = {
    {0x100, "encrypt"},
    {0x200, "decrypt"},
    {0x400, "digest"},
    {0x800, "sign"},
    {0x1000, "sign-recover"},
    {0x2000, "verify"},
    {0x4000, "verify-recover"},
    {0x8000, "generate"},
    {0x10000, "generate-key-pair"},
    {0x20000, "wrap"},
    {0x40000, "unwrap"},
    {0x80000, "derive"},
};

// The partition's status bits.
constexpr named_bit_t STATUS_BITS[] = {
    {0x1, "initialised"},
    {0x2, "user PIN set"},
    {0x4, "user locked"},
};

// A role's state word: two bits, and the failed attempts in a row in the upper half.
constexpr named_bit_t ROLE_BITS[] = {
    {0x1, "secret set"},
    {0x2, "locked"},
};
// The low 16 bits hold the named role bits; the failed attempts are the upper 16, reached by
// shifting by FAILURES_SHIFT.
constexpr std::uint32_t ROLE_BIT_MASK = 0xFFFF;
constexpr unsigned FAILURES_SHIFT = 16;

// The host's form of a role descriptor.
namespace descriptor_layout {
// Byte offsets within one element: ROLE, STATE and FAILURES are 32-bit words, and the 32-byte name
// runs from 8 to 40.
constexpr std::size_t ROLE = 0;
constexpr std::size_t STATE = 4;
constexpr std::size_t NAME = 8;
constexpr std::size_t NAME_SIZE = 32;
constexpr std::size_t FAILURES = 40;
constexpr std::size_t SIZE = 44;
}  // namespace descriptor_layout

// Sixteen characters hold "0x", up to eight digits and the terminator.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The names of the bits of `word` in table order, then what is left as one hex number.
std::string bit_names(std::uint32_t word, std::span<const named_bit_t> table) {
    std::string text;
    auto add = [&text](const std::string& piece) {
        text += text.empty() ? "" : ", ";
        text += piece;
    };
    for (const auto& named : table) {
        if ((word & named.bit) != 0) {
            add(named.name);
            // Clearing each named bit leaves only unnamed ones: status 0x103 gives "initialised,
            // user PIN set, 0x100".
            word &= ~named.bit;
        }
    }
    if (word != 0) {
        add(hex(word));
    }
    return text;
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The lowest byte comes first; the top byte is widened to 32 unsigned bits before its shift by
    // 24, so a byte of 0x80 or more lands in bit 31.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::string mechanism_name(std::uint32_t type) {
    // Linear search on the type field; end() means the type is not in the table.
    const auto* known = std::ranges::find(MECHANISM_NAMES, type, &mechanism_name_t::type);
    return known == std::end(MECHANISM_NAMES) ? "" : known->name;
}

std::string mechanism_functions(std::uint32_t flags) {
    // Zero flags would give an empty string from bit_names, so "-" is shown instead.
    return flags == 0 ? "-" : bit_names(flags, FUNCTIONS);
}

std::string key_sizes(std::uint32_t min_key, std::uint32_t max_key) {
    // 0 and 0 mean no key; 256 and 256 give "256"; 16 and 32 give "16 to 32".
    if (min_key == 0 && max_key == 0) {
        return "-";
    }
    if (min_key == max_key) {
        return std::to_string(min_key);
    }
    return std::to_string(min_key) + " to " + std::to_string(max_key);
}

std::string partition_status_text(std::uint32_t status) {
    return status == 0 ? "null state" : bit_names(status, STATUS_BITS);
}

std::string role_state_text(std::uint32_t state) {
    // State 0x00030001 gives "secret set, 3 failed attempt(s)"; an unnamed low bit such as 0x4
    // follows as "0x4".
    std::string text = bit_names(state & ROLE_BIT_MASK, ROLE_BITS);
    if (text.empty()) {
        text = "no secret";
    }
    if (const std::uint32_t failures = state >> FAILURES_SHIFT; failures != 0) {
        text += ", " + std::to_string(failures) + " failed attempt(s)";
    }
    return text;
}

std::vector<role_descriptor_t> parse_role_descriptors(std::span<const std::uint8_t> item) {
    namespace layout = descriptor_layout;
    std::vector<role_descriptor_t> roles;
    // The loop stops before a partial trailing element, so an item shorter than 44 bytes yields no
    // roles.
    for (std::size_t at = 0; at + layout::SIZE <= item.size(); at += layout::SIZE) {
        const auto element = item.subspan(at, layout::SIZE);
        const auto name = element.subspan(layout::NAME, layout::NAME_SIZE);
        // The name ends at its first zero byte, or after all 32 bytes when it has none.
        const auto end = std::ranges::find(name, std::uint8_t{0});
        roles.push_back({u32_at(element, layout::ROLE), u32_at(element, layout::STATE),
                         std::string(name.begin(), end), u32_at(element, layout::FAILURES)});
    }
    return roles;
}

std::string firmware_text(std::span<const std::uint8_t> item) {
    if (item.empty()) {
        return "-";
    }
    std::string text;
    for (std::uint8_t part : item) {
        // Each byte is one decimal number: bytes 7, 8, 4 give "7.8.4".
        text += (text.empty() ? "" : ".") + std::to_string(part);
    }
    return text;
}

}  // namespace host
