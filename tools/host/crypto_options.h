#pragma once
// The operands of the cryptographic commands, read into requests before the plug-in starts, so
// that a usage error costs no session:
//
//   encrypt|decrypt  (--key HANDLE | --label TEXT) --mechanism M [--iv HEX] [--in F] [--out F]
//   [--hex] sign             (--key HANDLE | --label TEXT) --mechanism M [--in F] [--out F] [--hex]
//   verify           (--key HANDLE | --label TEXT) --mechanism M --signature F [--in F] [--hex]
//   digest           [--mechanism M] [--in F] [--out F] [--hex]
//   genkey           aes|generic|ec|rsa --label TEXT [--size N]
//   random           COUNT [--out F] [--hex]
//
// F "-" (the default) is standard input or output. --hex makes the side that people handle hex
// text: the output of encrypt, sign, digest and random, the input of decrypt and the signature
// file of verify. Every parser throws std::invalid_argument with a message for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/keys.h"
#include "tools/host/mechanisms.h"
#include "tools/host/plugin_host.h"

namespace host {

/// The standard stream's name for --in and --out.
inline constexpr const char* STANDARD_STREAM = "-";

/// The key a command works with: a handle, or the label of the one key of a fitting class.
struct key_choice_t {
    std::optional<std::uint32_t> handle;
    std::string label;
};

struct crypto_request_t {
    operation_t operation = operation_t::digest;
    key_choice_t key;  // not for digest
    named_mechanism_t mechanism{};
    std::vector<std::uint8_t> params;  // from --iv
    std::string in = STANDARD_STREAM;
    std::string out = STANDARD_STREAM;  // not for verify
    std::string signature;              // verify only
    bool hex = false;
};

struct random_request_t {
    std::uint32_t count = 0;
    std::string out = STANDARD_STREAM;
    bool hex = false;
};

crypto_request_t parse_crypto_request(operation_t operation, const std::vector<std::string>& words);

key_spec_t parse_genkey_request(const std::vector<std::string>& words);

random_request_t parse_random_request(const std::vector<std::string>& words);

}  // namespace host
