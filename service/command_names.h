#pragma once
// What a client's headers say about the command inside the tunnel: the COMMAND header's value
// for a command code, and the flags (Multipart-Request with Session-ID, Mutates-Object) a
// client sends with each command this service runs.

#include <cstdint>
#include <optional>
#include <string>

namespace service {

/// The name of a command code; nullptr for a code without one.
const char* command_name(std::uint32_t code);
/// The name of an ORVA_GET item; nullptr for an item without one.
const char* get_item_name(std::uint32_t item);

/// The COMMAND header for `code`: its name, or "UNKNOWN (<code in decimal>)"; for ORVA_GET
/// followed by ":" and the name of `item` ("UNKNOWN" without one).
std::string command_header_value(std::uint32_t code, std::uint32_t item);

struct command_flags_t {
    bool multipart = false;  // "Multipart-Request: True" and a "Session-ID"
    bool mutates = false;    // "Mutates-Object: True"
};

/// The flags of a command this service runs; nullopt for any other code.
std::optional<command_flags_t> command_flags(std::uint32_t code);

}  // namespace service
