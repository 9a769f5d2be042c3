#pragma once
// Object searches, and the search for an object by its unique id. The service does not remember
// a search between requests: each step carries the search context and the session's next
// sequence number.

#include <cstdint>

#include "plugin/host_types.h"

/// Slot 72. Starts the session's search; `tmpl` may be null.
std::uint32_t find_objects_init(void* host, std::uint32_t session, const api_memory_block* tmpl);
/// Slot 73. At most `max_count` handles, in an array allocated with malloc (released by the
/// host through delete_integers).
std::uint32_t find_objects_update(void* host, std::uint32_t session, api_integer_block* list_out,
                                  std::uint32_t max_count);
/// Slot 74.
std::uint32_t find_objects_final(void* host, std::uint32_t session);
/// Slot 124. Searches the object with the OUID_SIZE-byte unique id in a session of its own.
std::uint32_t get_object_handle(void* host, std::uint32_t container, const std::uint8_t* ouid,
                                std::uint32_t* found_out, std::uint32_t* handle_out);
