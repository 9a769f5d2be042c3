#pragma once
// Whole multi-part operations as this host runs them: init, one update per piece of input (at
// most 64 KiB each), final. The input comes from a reader and cipher output goes to a writer, so
// files of any size pass through in pieces.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/host/plugin_host.h"

namespace host {

/// The most input one update carries.
inline constexpr std::size_t UPDATE_SIZE = 64 * 1024;

/// Fills its argument with the next piece of input (at most UPDATE_SIZE bytes); false at the end.
using read_fn = std::function<bool(std::vector<std::uint8_t>&)>;
/// Takes the next piece of output.
using write_fn = std::function<void(std::span<const std::uint8_t>)>;

/// The first slot that failed, by name ("encrypt_update"), and its result; rc 0 when every step
/// succeeded.
struct outcome_t {
    std::string step;
    std::uint32_t rc = 0;
    bool ok() const { return rc == 0; }
};

/// Reads `bytes` in pieces of UPDATE_SIZE, as the commands read a file.
read_fn read_span(std::span<const std::uint8_t> bytes);

/// Encrypts or decrypts everything `read` gives with `key`, handing the output to `write`.
outcome_t run_cipher(const Plugin& plugin, std::uint32_t session, operation_t operation,
                     const mechanism_t& mechanism, const cipher_mode_t& mode, std::uint32_t key,
                     const read_fn& read, const write_fn& write);

/// The digest of everything `read` gives.
outcome_t run_digest(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                     const read_fn& read, std::vector<std::uint8_t>& digest);

/// The signature of everything `read` gives, made with `key`.
outcome_t run_sign(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                   std::uint32_t key, const read_fn& read, std::vector<std::uint8_t>& signature);

/// The HSM's verdict on `signature` over everything `read` gives: ok() when it verifies, the
/// verify_final step with the HSM's code when it does not.
outcome_t run_verify(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                     std::uint32_t key, const read_fn& read,
                     std::span<const std::uint8_t> signature);

}  // namespace host
