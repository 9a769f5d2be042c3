#pragma once
// Login by challenge and response (the sequence itself is in challenge.h), and the session's
// challenge it starts from.

#include <cstdint>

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
