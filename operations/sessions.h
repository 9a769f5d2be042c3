#pragma once
// Sessions and access: the slots that open and close HSM sessions, log users out, and keep the
// plug-in's session bookkeeping in step with what the HSM confirmed.

#include <cstdint>

#include "plugin/host_types.h"

/// The record get_session_info zeroes: three 32-bit words.
struct api_session_info {
    std::uint32_t words[3];
};

/// Slot 57. Opens a session on the container's partition and registers it.
std::uint32_t open_session(void* host, std::uint32_t flags, std::uint32_t container,
                           std::uint32_t* session_out, std::uint64_t unused);
/// Slot 58. Closes a session and forgets it with every saved context.
std::uint32_t close_session(void* host, std::uint32_t session);
/// Slot 59. Closes every session of this application on the container's partition and forgets
/// them with their saved contexts; sessions on other partitions stay.
std::uint32_t close_all_sessions(void* host, std::uint32_t container, void* unused);
/// Slot 60.
std::uint32_t clean_access(void* host, std::uint32_t container);
/// Slot 8.
std::uint32_t close_application_id(void* host, std::uint32_t unused, std::uint32_t container);
/// Slot 63.
std::uint32_t logout(void* host, std::uint32_t session);
/// Slot 21. Outputs are written only on success, each only when given.
std::uint32_t get_session_info(void* host, std::uint32_t session, api_session_info* info_out,
                               std::uint32_t* container_out, std::uint32_t* word1_out,
                               std::uint32_t* word2_out, std::uint32_t* word3_out);
