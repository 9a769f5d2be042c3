#pragma once
// Partition administration: initialising and zeroising a partition, setting and changing PINs,
// setting and validating container policies, and the three steps of cloning or replicating an
// object between partitions. PINs and initialisation never send a secret: only the response to
// a fresh challenge, computed from it.

#include <cstdint>

#include "plugin/host_types.h"

/// Slot 43. partition_init_exec with the authentication word 7 when a secret is given or `c` is
/// not 0, otherwise (`e` << 16) | 1.
std::uint32_t partition_init(void* host, std::uint32_t container, const api_memory_block* init_data,
                             const api_memory_block* secret, std::uint32_t a, std::uint32_t b,
                             std::uint32_t c, std::uint32_t d, std::uint32_t e, std::uint32_t f,
                             const api_policy_data* policies);
/// Slot 44. A challenge of the partition in its null state, then the initialisation carrying
/// the response. The initialisation data and the policy set are required (RC_POINTER_INVALID,
/// nothing sent); an empty block or set is sent as such.
std::uint32_t partition_init_exec(void* host, std::uint32_t container,
                                  const api_memory_block* init_data, const api_memory_block* secret,
                                  std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                  std::uint32_t d, std::uint32_t auth_word, std::uint32_t f,
                                  const api_policy_data* policies);
/// Slot 47. The container must be the session's partition.
std::uint32_t partition_zeroize(void* host, std::uint32_t session, std::uint32_t container);
/// Slot 54. reset_pin_exec with the authentication word 7 when a secret is given, otherwise
/// (`host_value` << 16) | 1.
std::uint32_t reset_pin(void* host, std::uint32_t session, std::uint32_t container,
                        std::uint32_t value, const api_memory_block* secret,
                        std::uint32_t host_value);
/// Slot 55. A null secret fails in the challenge-response step, after the challenge.
std::uint32_t reset_pin_exec(void* host, std::uint32_t session, std::uint32_t container,
                             std::uint32_t value, const api_memory_block* secret,
                             std::uint32_t auth_word);
/// Slot 56. The response computed from `second` travels first.
std::uint32_t change_pin(void* host, std::uint32_t session, const api_memory_block* first,
                         const api_memory_block* second, std::uint16_t, std::uint16_t);
/// Slot 114. Identifier and value arrays of one length, sent as pairs in array order.
std::uint32_t set_container_policy(void* host, std::uint32_t session, std::uint32_t container,
                                   const api_integer_block* ids, const api_integer_block* values);
/// Slot 133. `results` receives one word per entry in a malloc'd array the host releases
/// through slot 3.
std::uint32_t validate_container_policy_set(void* host, std::uint32_t value,
                                            const api_policy_data* policies,
                                            api_integer_block* results);
/// Slot 105. `output->length` becomes the blob's length; at most the capacity is copied.
std::uint32_t clone_target_init(void* host, std::uint32_t session, std::uint64_t,
                                const api_memory_block* input, api_memory_block* output,
                                std::uint32_t replicate);
/// Slot 106. Output as for clone_target_init.
std::uint32_t clone_as_source(void* host, std::uint32_t session, std::uint32_t a, std::uint32_t b,
                              const api_memory_block* input, api_memory_block* output,
                              std::uint32_t replicate);
/// Slot 107. `handle_out`, when given, receives the new object's handle.
std::uint32_t clone_as_target(void* host, std::uint32_t session, std::uint64_t,
                              const api_memory_block* input, std::uint32_t a, std::uint32_t b,
                              std::uint32_t* handle_out, std::uint32_t replicate);
