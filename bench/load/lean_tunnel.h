#pragma once
// The lean protected client's own tunnel: the open exchange with an ephemeral P-384 key, and
// AES-256-GCM protection of each command with one cipher context per thread. Written from the
// wire layouts alone, without the plug-in's code, as the limit for the same work.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/load/wire_client.h"

struct evp_cipher_ctx_st;

namespace bench {

inline constexpr std::size_t TOKEN_SIZE = 64;
inline constexpr std::size_t KEY_SIZE = 32;
/// The HSM command starts here in a request: prefix, tunnel header, expiry and sequence.
inline constexpr std::size_t COMMAND_OFFSET = 136;

struct lean_tunnel_t {
    std::uint64_t serial = 0;
    std::uint64_t lifetime_sec = 120;
    std::array<std::uint8_t, TOKEN_SIZE> token{};
    std::array<std::uint8_t, KEY_SIZE> key{};
    std::atomic<std::uint64_t> next_sequence{0};
};

/// Runs the open exchange for `tunnel.serial` with the partition key from the certificate at
/// `certificate_pem`, posting `head` (ending in "Content-Length: " without its value). Throws.
void open_lean_tunnel(lean_tunnel_t& tunnel, tls_connection& connection,
                      const std::string& head_without_length, const std::string& certificate_pem);

/// Protects and opens commands with one thread's cipher context.
class lean_protector {
  public:
    lean_protector();
    ~lean_protector();
    lean_protector(const lean_protector&) = delete;
    lean_protector& operator=(const lean_protector&) = delete;

    /// Fills offsets 0 to 135 of `request` (which holds the command from offset 136) and
    /// encrypts it in place; the sequence number used.
    std::uint64_t wrap(lean_tunnel_t& tunnel, std::vector<std::uint8_t>& request,
                       std::uint32_t reply_limit);
    /// Opens a reply in place; the HSM result word, or nothing when it is not authentic.
    bool unwrap(const lean_tunnel_t& tunnel, std::vector<std::uint8_t>& reply,
                std::uint64_t sequence, std::uint32_t& result);

  private:
    evp_cipher_ctx_st* context_;
};

}  // namespace bench
