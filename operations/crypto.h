#pragma once
// Encryption, decryption, signing, verification and digesting, in one part or in steps. The
// service does not remember an operation between requests: each step carries the saved context
// of the init reply and the session's next sequence number for that kind of operation.

#include <cstdint>

#include "plugin/host_types.h"

/// Operation kinds as a cancel names them.
inline constexpr std::uint32_t ENCRYPT_KIND = 0x100;
inline constexpr std::uint32_t DECRYPT_KIND = 0x200;
inline constexpr std::uint32_t DIGEST_KIND = 0x400;
inline constexpr std::uint32_t SIGN_KIND = 0x800;
inline constexpr std::uint32_t VERIFY_KIND = 0x2000;

// Output blocks: `length` is the capacity on entry and the length produced (or needed) on
// return; a null `data` asks for the length only.

/// Slot 75.
std::uint32_t encrypt_init(void* host, std::uint32_t session, const api_mechanism* mechanism,
                           std::uint32_t key);
/// Slot 76. Input is sent in chunks of at most 64 KiB; RC_BUFFER_TOO_SMALL with the length
/// needed so far when the output outgrows the capacity.
std::uint32_t encrypt_update(void* host, std::uint32_t session, const api_cipher_mode* mode,
                             std::uint64_t ignored, const api_memory_block* in,
                             api_memory_block* out);
/// Slot 77. The full length is reported even when only the capacity's worth was copied.
std::uint32_t encrypt_final(void* host, std::uint32_t session, api_memory_block* out);
/// Slot 78.
std::uint32_t encrypt_single_part(void* host, std::uint32_t session, const api_mechanism* mechanism,
                                  const api_cipher_mode* mode, std::uint32_t key,
                                  const api_memory_block* in, api_memory_block* out);
/// Slot 79.
std::uint32_t encrypt_cancel(void* host, std::uint32_t session);

/// Slot 80.
std::uint32_t decrypt_init(void* host, std::uint32_t session, const api_mechanism* mechanism,
                           std::uint32_t key);
/// Slot 81.
std::uint32_t decrypt_update(void* host, std::uint32_t session, const api_cipher_mode* mode,
                             std::uint64_t ignored, const api_memory_block* in,
                             api_memory_block* out);
/// Slot 82.
std::uint32_t decrypt_final(void* host, std::uint32_t session, api_memory_block* out);
/// Slot 83.
std::uint32_t decrypt_single_part(void* host, std::uint32_t session, const api_mechanism* mechanism,
                                  const api_cipher_mode* mode, std::uint32_t key,
                                  const api_memory_block* in, api_memory_block* out);
/// Slot 84.
std::uint32_t decrypt_cancel(void* host, std::uint32_t session);

/// Slot 85.
std::uint32_t digest_init(void* host, std::uint32_t session, const api_mechanism* mechanism);
/// Slot 86.
std::uint32_t digest_update(void* host, std::uint32_t session, const api_memory_block* in);
/// Slot 87.
std::uint32_t digest_key(void* host, std::uint32_t session, std::uint32_t key);
/// Slot 88.
std::uint32_t digest_final(void* host, std::uint32_t session, api_memory_block* out);
/// Slot 89.
std::uint32_t digest_cancel(void* host, std::uint32_t session);

/// Slot 90.
std::uint32_t sign_init(void* host, std::uint32_t session, const api_mechanism* mechanism,
                        std::uint32_t key);
/// Slot 91. `sign_parameter` travels to the HSM unchanged.
std::uint32_t sign_single_part(void* host, std::uint32_t session, const api_mechanism* mechanism,
                               std::uint32_t key, const api_memory_block* data,
                               std::uint32_t sign_parameter, api_memory_block* signature);
/// Slot 92.
std::uint32_t sign_update(void* host, std::uint32_t session, const api_memory_block* in);
/// Slot 93.
std::uint32_t sign_final(void* host, std::uint32_t session, std::uint32_t sign_parameter,
                         api_memory_block* signature);
/// Slot 94.
std::uint32_t sign_cancel(void* host, std::uint32_t session);

/// Slot 95.
std::uint32_t verify_init(void* host, std::uint32_t session, const api_mechanism* mechanism,
                          std::uint32_t key);
/// Slot 96. The HSM's verdict is the result.
std::uint32_t verify_single_part(void* host, std::uint32_t session, const api_mechanism* mechanism,
                                 std::uint32_t key, const api_memory_block* data,
                                 const api_memory_block* signature);
/// Slot 97.
std::uint32_t verify_update(void* host, std::uint32_t session, const api_memory_block* in);
/// Slot 98. The HSM's verdict is the result.
std::uint32_t verify_final(void* host, std::uint32_t session, const api_memory_block* signature);
/// Slot 99.
std::uint32_t verify_cancel(void* host, std::uint32_t session);
