/*
 * Keeps the fixed table of named mechanisms and resolves what a command gives, a name or a number,
 * against it for the use the command needs. resolve_mechanism matches by type when the text parses
 * as a number and by name otherwise, then checks the entry's use; mechanism_names and use_text
 * phrase the choices for its error messages.
 */
#include "tools/host/mechanisms.h"

#include <algorithm>
#include <stdexcept>

#include "tools/host/templates.h"

namespace host {
namespace {

constexpr std::uint32_t AES_BLOCK = 16;
// Ciphers that cut data into 16-byte blocks; the keystream flag marks aes-ctr, whose output
// matches its input's length.
constexpr cipher_mode_t BLOCKS{AES_BLOCK, false};
constexpr cipher_mode_t KEYSTREAM{AES_BLOCK, true};
constexpr cipher_mode_t NO_MODE{};

using enum mechanism_use_t;

// PKCS #11 numbers, as the stand-in service documents them.
constexpr named_mechanism_t MECHANISMS[] = {
    {"aes-cbc", 0x1082, cipher, true, BLOCKS},
    {"aes-cbc-pad", 0x1085, cipher, true, BLOCKS},
    {"aes-ctr", 0x1086, cipher, true, KEYSTREAM},
    {"sha256", 0x0250, digest, false, NO_MODE},
    {"hmac-sha256", 0x0251, signature, false, NO_MODE},
    {"aes-cmac", 0x108A, signature, false, NO_MODE},
    {"ecdsa-sha256", 0x1044, signature, false, NO_MODE},
    {"rsa-sha256", 0x0040, signature, false, NO_MODE},
};

const char* use_text(mechanism_use_t use) {
    switch (use) {
        case cipher:
            return "encryption";
        case digest:
            return "digests";
        default:
            return "signatures";
    }
}

}  // namespace

std::span<const named_mechanism_t> named_mechanisms() {
    return MECHANISMS;
}

std::string mechanism_names(mechanism_use_t use) {
    std::string names;
    for (const auto& mechanism : MECHANISMS) {
        if (mechanism.use == use) {
            // A separator goes only before the second and later names, so cipher gives "aes-cbc,
            // aes-cbc-pad, aes-ctr".
            names += names.empty() ? "" : ", ";
            names += mechanism.name;
        }
    }
    return names;
}

named_mechanism_t resolve_mechanism(std::string_view text, mechanism_use_t use) {
    std::uint32_t number = 0;
    const bool is_number = parse_u32(text, number);
    // "0x1086" finds the aes-ctr entry by its type, and "aes-ctr" finds the same entry by its
    // name.
    const auto* known = std::ranges::find_if(MECHANISMS, [&](const named_mechanism_t& m) {
        return is_number ? m.type == number : text == m.name;
    });
    if (known == std::end(MECHANISMS)) {
        if (is_number) {
            // A number the table lacks is passed on unnamed and without an IV; for a cipher it is
            // given 16-byte blocks.
            return {"", number, use, false, use == cipher ? BLOCKS : NO_MODE};
        }
        throw std::invalid_argument("unknown mechanism '" + std::string(text) + "' (for " +
                                    use_text(use) + ": " + mechanism_names(use) + ", or a number)");
    }
    // A known entry of another use is refused, so "sha256" asked for as a cipher throws and lists
    // the cipher names.
    if (known->use != use) {
        throw std::invalid_argument(std::string(known->name) + " is not for " + use_text(use) +
                                    " (use " + mechanism_names(use) + ")");
    }
    return *known;
}

}  // namespace host
