#pragma once
// The commands whose output is data: encrypt, decrypt, sign, verify, digest, genkey and random.
// Each reads its operands first (crypto_options.h), then works in a logged-in session and shows
// only its result on standard output; a failure goes to standard error.

#include <cstdint>
#include <optional>

#include "tools/cli/session.h"
#include "tools/host/crypto_options.h"

namespace cli {

/// encrypt, decrypt, sign, verify or digest, as `operation` says.
int run_crypto(const Library& library, const args_t& args, host::operation_t operation);
int run_genkey(const Library& library, const args_t& args);
int run_random(const Library& library, const args_t& args);

/// The key `choice` names for `operation`: its handle, or the one key of a fitting class with
/// its label. Complains and answers nullopt when there is none or more than one.
std::optional<std::uint32_t> choose_key(const Plugin& plugin, const Steps& steps,
                                        std::uint32_t session, const host::key_choice_t& choice,
                                        host::operation_t operation);

}  // namespace cli
