#pragma once
// Login by challenge and response, and the challenge-response sequence that the PIN, partition
// and key-check-value operations share: the secret never travels in the clear.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "plugin/host_types.h"

/// Slot 61. login_exec with the secret mode.
std::uint32_t login(void* host, std::uint32_t session, std::uint32_t container, std::uint32_t user,
                    const api_memory_block* secret, std::uint32_t auxiliary, bool extra_flag);
/// Slot 62. Challenge, encryption of challenge and secret under the partition's challenge
/// key, login.
std::uint32_t login_exec(void* host, std::uint32_t session, std::uint32_t container,
                         std::uint32_t user, const api_memory_block* secret, std::uint32_t mode,
                         bool extra_flag);
/// Slot 122. `challenge->length` becomes the challenge's length; at most the capacity passed
/// in is copied to `challenge->data` (when given).
std::uint32_t request_challenge(void* host, std::uint32_t session, std::uint32_t container,
                                std::uint32_t type, std::uint32_t* first_out,
                                api_memory_block* challenge);

/// The mode or authentication word of a request that carries a response computed from a
/// secret: the login mode, the PIN and initialisation authentication word, the key check value
/// mode.
inline constexpr std::uint32_t SECRET_MODE = 7;
/// The only challenge type the plug-in asks for, of a session or of a partition in its null
/// state.
inline constexpr std::uint32_t CHALLENGE_TYPE = 0;
/// The challenge buffer of login and of the PIN, partition and key-check-value operations.
inline constexpr std::size_t CHALLENGE_CAPACITY = 64;
/// Challenge and secret together, as they are encrypted.
inline constexpr std::size_t MAX_CHALLENGE_PLAINTEXT = 512;
/// The largest response do_challenge_response produces: one RSA-OAEP block of a 4096-bit
/// challenge key.
inline constexpr std::size_t MAX_OAEP_OUTPUT = 512;

struct challenge_t {
    std::uint32_t first_word = 0;
    std::uint32_t length = 0;
    std::array<std::uint8_t, CHALLENGE_CAPACITY> bytes{};
    std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

/// A challenge for the session (request_challenge of CHALLENGE_TYPE into a CHALLENGE_CAPACITY
/// buffer). A challenge longer than the buffer is refused with RC_CHALLENGE_BUFFER_SIZE: the
/// HSM checks the whole challenge it issued, so a cut one could only fail there.
std::uint32_t obtain_challenge(std::uint32_t session, std::uint32_t container, challenge_t& out);

/// Fetches the partition's challenge certificates (ORVA_GET_PEC), verifies them and encrypts
/// the challenge followed by the secret with RSA-OAEP (SHA-512, MGF1 SHA-512) under the
/// leaf's key into `out`.
std::uint32_t do_challenge_response(std::span<const std::uint8_t> challenge,
                                    const api_memory_block* secret, std::vector<std::uint8_t>& out,
                                    std::uint64_t partition, std::uint32_t session);
