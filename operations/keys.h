#pragma once
// Key operations: generate a secret key or a key pair, wrap and unwrap, derive, derive and wrap
// in one command, a key check value behind a challenge, and random bytes. Templates arrive
// serialised by the host and are passed on unparsed; the count travels as its own word.

#include <cstdint>

#include "plugin/host_types.h"

// Derivation mechanisms 0x80000E00 and 0x80000E01 take no template and answer in the
// mechanism (value_bit0, value_bit1 as out_flags asks, out_status) instead of a new object.

/// Slot 100. `value_out` of the mechanism, when given, receives the key's 64-bit value.
std::uint32_t generate_key(void* host, std::uint32_t session, const api_mechanism* mechanism,
                           const api_memory_block* tmpl, std::uint32_t count,
                           std::uint32_t* handle_out);
/// Slot 101. The mechanism's parameters are not sent.
std::uint32_t generate_key_pair(void* host, std::uint32_t session, const api_mechanism* mechanism,
                                const api_memory_block* first_tmpl,
                                const api_memory_block* second_tmpl, std::uint32_t count,
                                std::uint32_t* first_out, std::uint32_t* second_out);
/// Slot 102. `out->length` becomes the wrapped key's length; at most the capacity is copied.
std::uint32_t wrap_key(void* host, std::uint32_t session, const api_mechanism* mechanism,
                       std::uint32_t wrapping_key, std::uint32_t key, api_memory_block* out);
/// Slot 103.
std::uint32_t unwrap_key(void* host, std::uint32_t session, const api_mechanism* mechanism,
                         std::uint32_t unwrapping_key, const api_memory_block* wrapped,
                         const api_memory_block* tmpl, std::uint32_t count,
                         std::uint32_t* handle_out);
/// Slot 104. `tmpl` may be null for the special derivation mechanisms, which fill the
/// mechanism's outputs and leave `handle_out` alone.
std::uint32_t derive_key(void* host, std::uint32_t session, api_mechanism* mechanism,
                         std::uint32_t base_key, const api_memory_block* tmpl, std::uint32_t count,
                         std::uint32_t* handle_out);
/// Slot 131. Derive mechanisms 0x830B and 0x830C are refused with RC_UNEXPECTED.
std::uint32_t derive_and_wrap(void* host, std::uint32_t session, api_mechanism* derive,
                              std::uint32_t base_key, const api_memory_block* tmpl,
                              const api_mechanism* wrap, std::uint32_t wrapping_key,
                              api_memory_block* out);
/// Slot 16. The secret reaches the HSM only encrypted together with a fresh challenge; only
/// the low 16 bits of `value` are sent.
std::uint32_t generate_kcv(void* host, std::uint32_t session, const api_memory_block* secret,
                           std::uint64_t ignored, std::uint32_t value);
/// Slot 110. Fills `out->length` bytes of `out->data` (RC_POINTER_INVALID when it points
/// nowhere); the length is not changed.
std::uint32_t generate_random(void* host, std::uint32_t session, api_memory_block* out);
