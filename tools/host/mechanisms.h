#pragma once
// The mechanisms this host names: the stand-in service's documented set, by the names the
// commands take (aes-cbc-pad, sha256, ...), with what each is for, whether it takes a 16-byte
// parameter (an IV or an initial counter block), and how a cipher's data is cut.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/host/plugin_host.h"

namespace host {

/// What a mechanism serves; a command asks for one of these.
enum class mechanism_use_t { cipher, digest, signature };

struct named_mechanism_t {
    const char* name;
    std::uint32_t type;
    mechanism_use_t use;
    bool takes_iv;       // a 16-byte parameter: the IV, or the initial counter block
    cipher_mode_t mode;  // for ciphers
};

/// Length of the IV or counter block the AES mechanisms take.
inline constexpr std::size_t IV_SIZE = 16;

std::span<const named_mechanism_t> named_mechanisms();

/// The mechanism named `text` for `use`: a name of the table, or a number (decimal or 0x hex).
/// A number the table knows takes that entry; another number is passed on as given, a cipher
/// as 16-byte blocks. Throws std::invalid_argument naming the choices when `text` is neither,
/// or when the named mechanism serves another use.
named_mechanism_t resolve_mechanism(std::string_view text, mechanism_use_t use);

/// The names serving `use`, separated by ", ".
std::string mechanism_names(mechanism_use_t use);

}  // namespace host
