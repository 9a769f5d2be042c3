#pragma once
// The codes, slots, mechanisms and limits the stress threads share.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/host/host_abi.h"
#include "tools/host/plugin_host.h"

namespace stress {

using bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t KINDS = 5;  // host::operation_t

using host::operation_t;

// Result codes a call may give in the states the model tells apart.
inline constexpr std::uint32_t OK = 0;
inline constexpr std::uint32_t RC_GENERAL_ERROR = 0xC0000002;  // no saved context in the plug-in
inline constexpr std::uint32_t SESSION_HANDLE_INVALID = 0xB30000;
inline constexpr std::uint32_t USER_NOT_LOGGED_IN = 0x1010000;
inline constexpr std::uint32_t USER_ALREADY_LOGGED_IN = 0x1000000;
inline constexpr std::uint32_t OBJECT_HANDLE_INVALID = 0x820000;
inline constexpr std::uint32_t CONTEXT_INVALID = 0x80001601;
inline constexpr std::uint32_t OPERATION_NOT_INITIALIZED = 0x910000;
inline constexpr std::uint32_t SIGNATURE_INVALID = 0xC00000;
inline constexpr std::uint32_t OPERATIONAL = 1;  // what get_operation_status answers for a live one

// The slots host::Plugin does not wrap on their own.
inline constexpr std::size_t SET_ATTRIBUTE_VALUE = 71;
inline constexpr std::array<std::size_t, KINDS> CANCEL_SLOTS = {79, 84, 89, 94, 99};
using set_attribute_value_fn = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t,
                                                 const host::abi::api_memory_block*);

// Mechanisms: AES-CBC with padding for the ciphers, AES-CMAC under the same key for
// signatures, SHA-256 for digests.
inline constexpr std::uint32_t AES_CBC_PAD = 0x1085;
inline constexpr std::uint32_t AES_CMAC = 0x108A;
inline constexpr std::uint32_t SHA256 = 0x250;
inline constexpr std::size_t IV_SIZE = 16;
inline constexpr host::cipher_mode_t CBC_MODE{16, false};

// Attributes of the objects a thread makes: a label, the thread's tag and a value it changes.
inline constexpr std::uint32_t CKA_LABEL = 0x3;
inline constexpr std::uint32_t CKA_APPLICATION = 0x10;
inline constexpr std::uint32_t CKA_ID = 0x102;

inline constexpr std::size_t MAX_SESSIONS = 3;
inline constexpr std::size_t MAX_OBJECTS = 10;  // per partition and thread
inline constexpr std::size_t REMEMBERED =
    8;  // closed sessions and destroyed objects kept for reuse
inline constexpr std::uint32_t MAX_BATCH = 4;
inline constexpr std::size_t SMALL_UPDATE = 2048;
inline constexpr std::size_t CHUNK = 64 * 1024;  // the plug-in's largest update command
inline constexpr std::size_t MAX_VALUE = 64;
// An operation's data ends with a final step past this, and only data up to MAX_KEPT is kept
// for the reverse operation: what the threads hold themselves must not grow the process's
// memory after the warm-up.
inline constexpr std::size_t MAX_OPERATION_INPUT = 2 * CHUNK;
inline constexpr std::size_t MAX_KEPT = 4 * 1024;

inline constexpr std::size_t ENCRYPT = static_cast<std::size_t>(operation_t::encrypt);
inline constexpr std::size_t DECRYPT = static_cast<std::size_t>(operation_t::decrypt);
inline constexpr std::size_t DIGEST = static_cast<std::size_t>(operation_t::digest);
inline constexpr std::size_t SIGN = static_cast<std::size_t>(operation_t::sign);
inline constexpr std::size_t VERIFY = static_cast<std::size_t>(operation_t::verify);

inline bool is_cipher(std::size_t kind) {
    return kind == ENCRYPT || kind == DECRYPT;
}

inline bool needs_login(std::size_t kind) {
    return kind != DIGEST;
}

inline void append(bytes& to, std::span<const std::uint8_t> more) {
    to.insert(to.end(), more.begin(), more.end());
}

template <typename T>
void remember(std::vector<T>& list, T value) {
    if (list.size() == REMEMBERED) {
        list.erase(list.begin());
    }
    list.push_back(value);
}

}  // namespace stress
