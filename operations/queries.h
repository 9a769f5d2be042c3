#pragma once
// Partition information queries: information items by the host's index, mechanisms, a
// partition's serial number, name, status and role state, capability and policy sets,
// configuration element descriptions, storage figures and policy defaults. Each sends one
// command, once. Lists, names and blobs come back in buffers from the C allocator that the host
// returns through slot 2 (bytes) or slot 3 (words).

#include <cstdint>

#include "plugin/host_types.h"

/// Slot 9. `*length`: in, the capacity of `dest`; out, the item's length (the HSM's, for a null
/// `dest`). RC_BUFFER_TOO_SMALL when it does not fit.
std::uint32_t get_command(void* host, std::uint32_t index, std::uint8_t* dest,
                          std::uint32_t* length);
/// Slot 10. The `count` parameter words go to the HSM after the item code; index 50 is sent to
/// the container the first word names. `*length` as for get_command.
std::uint32_t get_command2(void* host, std::uint32_t index, const std::uint32_t* params,
                           std::uint32_t count, std::uint8_t* dest, std::uint32_t* length);
/// Slot 109. The item from the session's partition, in a new buffer.
std::uint32_t get_twc3(void* host, std::uint32_t session, api_memory_block* out);
/// Slot 19.
std::uint32_t get_mechanism_list(void* host, api_integer_block* out);
/// Slot 20.
std::uint32_t get_mechanism_info(void* host, std::uint32_t type, std::uint32_t* first_out,
                                 std::uint32_t* second_out, std::uint32_t* third_out);
/// Slot 45.
std::uint32_t partition_serial_no_get(void* host, std::uint32_t container,
                                      std::uint64_t* serial_out);
/// Slot 49.
std::uint32_t get_container_name(void* host, std::uint32_t container, api_memory_block* out);
/// Slot 51.
std::uint32_t get_partition_status(void* host, std::uint32_t container, std::uint32_t* first_out,
                                   std::uint32_t* second_out, std::uint32_t* third_out);
/// Slot 53.
std::uint32_t get_partition_role_state(void* host, std::uint32_t container, std::uint32_t role,
                                       std::uint32_t* state_out);
/// Slot 115. Identifiers and values in two new arrays of one count.
std::uint32_t get_hsm_capabilities(void* host, api_integer_block* ids_out,
                                   api_integer_block* values_out);
/// Slot 116. As the HSM reports them, except that identifier 1 always reads 0 and identifier 0
/// always reads 1.
std::uint32_t get_hsm_policies(void* host, api_integer_block* ids_out,
                               api_integer_block* values_out);
/// Slot 117.
std::uint32_t get_container_capabilities(void* host, std::uint32_t container,
                                         api_integer_block* ids_out, api_integer_block* values_out);
/// Slot 118.
std::uint32_t get_container_policies(void* host, std::uint32_t container,
                                     api_integer_block* ids_out, api_integer_block* values_out);
/// Slot 119. `desc_out`, when given, receives the description in a new buffer.
std::uint32_t get_config_element_desc(void* host, std::uint32_t container, std::uint32_t a,
                                      std::uint32_t b, std::uint32_t c, std::uint32_t* first_out,
                                      std::uint32_t* second_out, std::uint32_t* third_out,
                                      api_memory_block* desc_out);
/// Slot 126.
std::uint32_t mtk_get_state(void* host, std::uint32_t* state_out);
/// Slot 130. Five words into `record_out[0..4]`.
std::uint32_t get_container_storage(void* host, std::uint32_t container, std::uint32_t* record_out);
/// Slot 134.
std::uint32_t get_default_partition_policy_value(void* host, std::uint32_t value,
                                                 std::uint32_t* default_out);
