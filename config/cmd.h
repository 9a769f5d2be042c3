#pragma once
// One HSM command in flight: what the send path builds and the transport carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

/// The largest reply body the transport accepts: no response buffer needs to be larger.
inline constexpr std::size_t MAX_RESPONSE_SIZE = 8 * 1024 * 1024;

/// The 16-byte application id the service hands out at start-up.
using app_id_t = std::array<std::uint8_t, 16>;

/// What a command carries; cmd_t adds the wiping.
struct cmd_fields_t {
    app_id_t app_id{};
    /// Session-bound step of a multi-part exchange: the transport names the session.
    bool multipart_request = false;
    /// State-changing command: the transport says so in a header.
    bool mutates_object = false;
    /// Target partition serial; 0 means the default partition until the send path resolves it.
    std::uint64_t partition = 0;
    std::uint32_t session = 0;
    std::uint32_t code = 0;
    /// Item code of an information request; only named in the request headers.
    std::uint32_t subcode = 0;
    /// The whole request: transport prefix, tunnel envelope, command header and body.
    std::vector<std::uint8_t> request;
    /// Sized for the largest reply accepted; after a successful transport exactly the reply.
    std::vector<std::uint8_t> response;
};

/// Both buffers are wiped when the command goes or is overwritten: a reply is decrypted in place
/// and may hold plaintext, random bytes or key material, and a request that never reached the
/// tunnel is clear.
struct cmd_t : cmd_fields_t {
    cmd_t() = default;
    ~cmd_t();
    cmd_t(cmd_t&&) noexcept = default;
    cmd_t(const cmd_t&) = default;
    cmd_t& operator=(cmd_t&& other) noexcept;
    cmd_t& operator=(const cmd_t& other);
};
