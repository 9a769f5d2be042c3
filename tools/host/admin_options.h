#pragma once
// The operands of `ximora-host admin`, read before the plug-in starts, so that a usage error
// costs nothing:
//
//   admin init --label TEXT [--yes]   initialise the partition, named TEXT (at most 32 bytes)
//   admin zeroise [--yes]             return the partition to its null state
//   admin change-pin [--officer]      change the user's PIN, or the security officer's
//   admin reset-pin                   the security officer sets the user's PIN
//
// --yes answers the confirmation that a destructive action asks for. The parser throws
// std::invalid_argument with a message for the user.

#include <string>
#include <vector>

namespace host {

enum class admin_action_t { init, zeroise, change_pin, reset_pin };

struct admin_request_t {
    admin_action_t action = admin_action_t::init;
    std::string label;     // init
    bool yes = false;      // init, zeroise
    bool officer = false;  // change-pin
};

/// The longest partition label the HSM keeps.
inline constexpr std::size_t MAX_LABEL = 32;

admin_request_t parse_admin_request(const std::vector<std::string>& words);

/// The actions with their operands, one per line, for a usage message.
std::string admin_usage();

}  // namespace host
