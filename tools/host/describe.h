#pragma once
// What the partition queries answer, in words for people: mechanism names and functions, key
// sizes, a partition's status bits, role states and descriptors, and the firmware version.
// Numbers this host does not know are shown as numbers, never dropped.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host {

/// The PKCS #11 name of a mechanism the stand-in service documents; empty for another.
std::string mechanism_name(std::uint32_t type);

/// The functions of a mechanism's flags (PKCS #11 bits), separated by ", "; bits this host does
/// not name follow as one hex number; "-" for none.
std::string mechanism_functions(std::uint32_t flags);

/// A mechanism's key sizes: "16 to 32", "256" when both are one, "-" when it takes no key.
std::string key_sizes(std::uint32_t min_key, std::uint32_t max_key);

/// The partition's status bits as words ("initialised, user PIN set"); "null state" for none.
std::string partition_status_text(std::uint32_t status);

/// A role's state word: "secret set", "locked", failed attempts in a row; "no secret" for 0.
std::string role_state_text(std::uint32_t state);

/// One role of the role descriptors item, in the host's 44-byte form.
struct role_descriptor_t {
    std::uint32_t role = 0;
    std::uint32_t state = 0;
    std::string name;
    std::uint32_t failures = 0;
};

/// The descriptors in `item`; a partial element at the end is ignored.
std::vector<role_descriptor_t> parse_role_descriptors(std::span<const std::uint8_t> item);

/// The firmware version item's bytes as dotted numbers ("7.8.4"); "-" when empty.
std::string firmware_text(std::span<const std::uint8_t> item);

}  // namespace host
