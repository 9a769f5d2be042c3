/*
 * Gives each host-callable function a fixed slot index, grouped by what the function concerns
 * rather than by number. The groups interleave: key generation at 100 to 104 sits between verify
 * at 95 to 99 and cloning at 105 to 107. A new constant must therefore be checked against the
 * whole file, not just its own group; no two constants here share a value. The highest index is
 * 136, so a table with every slot named here needs at least 137 entries.
 */
#pragma once
// Where each function sits in the host's table of slots. The host finds a slot only by its
// index, so these numbers are part of the interface and never change.

#include <cstddef>

namespace slot_index {

// Answered locally.
inline constexpr std::size_t GET_SLOT_COUNT = 0;
inline constexpr std::size_t GET_SLOT_INFO = 1;
inline constexpr std::size_t DELETE_BYTES = 2;
inline constexpr std::size_t DELETE_INTEGERS = 3;
// The locally answered slots are not one range: after 0 to 3 they resume at 28, 48, 135 and 136.
inline constexpr std::size_t GET_MOFN_STATUS = 28;
inline constexpr std::size_t GET_CONTAINER_LIST = 48;
inline constexpr std::size_t GET_OPERATION_STATUS = 135;
inline constexpr std::size_t GET_PROTOCOL_LEVEL = 136;

// Sessions, login and access.
inline constexpr std::size_t CLOSE_APPLICATION_ID = 8;
inline constexpr std::size_t GET_SESSION_INFO = 21;
// Open, close, close-all, clean-access, login, login-exec and logout fill the unbroken run 57 to
// 63; the other two session slots lie at 8 and 122.
inline constexpr std::size_t OPEN_SESSION = 57;
inline constexpr std::size_t CLOSE_SESSION = 58;
inline constexpr std::size_t CLOSE_ALL_SESSIONS = 59;
inline constexpr std::size_t CLEAN_ACCESS = 60;
inline constexpr std::size_t LOGIN = 61;
// Each exec slot takes the index right after its pair, as RESET_PIN_EXEC and PARTITION_INIT_EXEC
// also do.
inline constexpr std::size_t LOGIN_EXEC = 62;
inline constexpr std::size_t LOGOUT = 63;
inline constexpr std::size_t REQUEST_CHALLENGE = 122;

// Objects.
inline constexpr std::size_t CREATE_OBJECT = 64;
inline constexpr std::size_t DESTROY_OBJECT = 65;
inline constexpr std::size_t DESTROY_MULTIPLE_OBJECTS = 66;
inline constexpr std::size_t COPY_OBJECT = 67;
inline constexpr std::size_t GET_OBJECT_SIZE = 68;
inline constexpr std::size_t GET_ATTRIBUTE_SIZE = 69;
inline constexpr std::size_t GET_ATTRIBUTE_VALUE = 70;
inline constexpr std::size_t SET_ATTRIBUTE_VALUE = 71;
inline constexpr std::size_t FIND_OBJECTS_INIT = 72;
inline constexpr std::size_t FIND_OBJECTS_UPDATE = 73;
inline constexpr std::size_t FIND_OBJECTS_FINAL = 74;
// These two lookups sit at 123 and 124, apart from the other object slots, which run 64 to 74.
inline constexpr std::size_t GET_OBJECT_OUID = 123;
inline constexpr std::size_t GET_OBJECT_HANDLE = 124;

// Multi-part cryptographic operations.
inline constexpr std::size_t ENCRYPT_INIT = 75;
inline constexpr std::size_t ENCRYPT_UPDATE = 76;
inline constexpr std::size_t ENCRYPT_FINAL = 77;
// Encrypt and decrypt put single-part after final (78, 83), while sign and verify put it right
// after init (91, 96), so a step's offset from its init slot differs by family.
inline constexpr std::size_t ENCRYPT_SINGLE_PART = 78;
inline constexpr std::size_t ENCRYPT_CANCEL = 79;
inline constexpr std::size_t DECRYPT_INIT = 80;
inline constexpr std::size_t DECRYPT_UPDATE = 81;
inline constexpr std::size_t DECRYPT_FINAL = 82;
inline constexpr std::size_t DECRYPT_SINGLE_PART = 83;
inline constexpr std::size_t DECRYPT_CANCEL = 84;
inline constexpr std::size_t DIGEST_INIT = 85;
inline constexpr std::size_t DIGEST_UPDATE = 86;
// Digest has no single-part slot: DIGEST_KEY takes offset two from its init, where encrypt has
// final, so DIGEST_FINAL sits at offset three.
inline constexpr std::size_t DIGEST_KEY = 87;
inline constexpr std::size_t DIGEST_FINAL = 88;
inline constexpr std::size_t DIGEST_CANCEL = 89;
inline constexpr std::size_t SIGN_INIT = 90;
inline constexpr std::size_t SIGN_SINGLE_PART = 91;
inline constexpr std::size_t SIGN_UPDATE = 92;
inline constexpr std::size_t SIGN_FINAL = 93;
inline constexpr std::size_t SIGN_CANCEL = 94;
inline constexpr std::size_t VERIFY_INIT = 95;
inline constexpr std::size_t VERIFY_SINGLE_PART = 96;
inline constexpr std::size_t VERIFY_UPDATE = 97;
inline constexpr std::size_t VERIFY_FINAL = 98;
inline constexpr std::size_t VERIFY_CANCEL = 99;

// Keys.
inline constexpr std::size_t GENERATE_KCV = 16;
// GENERATE_KCV at 16 belongs to this group but is numbered apart from the 100 to 104 run, as are
// 110 and 131.
inline constexpr std::size_t GENERATE_KEY = 100;
inline constexpr std::size_t GENERATE_KEY_PAIR = 101;
inline constexpr std::size_t WRAP_KEY = 102;
inline constexpr std::size_t UNWRAP_KEY = 103;
inline constexpr std::size_t DERIVE_KEY = 104;
inline constexpr std::size_t GENERATE_RANDOM = 110;
inline constexpr std::size_t DERIVE_AND_WRAP = 131;

// Partition administration.
inline constexpr std::size_t PARTITION_INIT = 43;
inline constexpr std::size_t PARTITION_INIT_EXEC = 44;
inline constexpr std::size_t PARTITION_ZEROIZE = 47;
inline constexpr std::size_t RESET_PIN = 54;
inline constexpr std::size_t RESET_PIN_EXEC = 55;
inline constexpr std::size_t CHANGE_PIN = 56;
inline constexpr std::size_t CLONE_TARGET_INIT = 105;
inline constexpr std::size_t CLONE_AS_SOURCE = 106;
inline constexpr std::size_t CLONE_AS_TARGET = 107;
inline constexpr std::size_t SET_CONTAINER_POLICY = 114;
inline constexpr std::size_t VALIDATE_CONTAINER_POLICY_SET = 133;

// Partition information.
inline constexpr std::size_t GET_COMMAND = 9;
inline constexpr std::size_t GET_COMMAND2 = 10;
inline constexpr std::size_t GET_MECHANISM_LIST = 19;
inline constexpr std::size_t GET_MECHANISM_INFO = 20;
inline constexpr std::size_t PARTITION_SERIAL_NO_GET = 45;
inline constexpr std::size_t GET_CONTAINER_NAME = 49;
inline constexpr std::size_t GET_PARTITION_STATUS = 51;
inline constexpr std::size_t GET_PARTITION_ROLE_STATE = 53;
inline constexpr std::size_t GET_TWC3 = 109;
inline constexpr std::size_t GET_HSM_CAPABILITIES = 115;
inline constexpr std::size_t GET_HSM_POLICIES = 116;
inline constexpr std::size_t GET_CONTAINER_CAPABILITIES = 117;
inline constexpr std::size_t GET_CONTAINER_POLICIES = 118;
inline constexpr std::size_t GET_CONFIG_ELEMENT_DESC = 119;
inline constexpr std::size_t MTK_GET_STATE = 126;
inline constexpr std::size_t GET_CONTAINER_STORAGE = 130;
inline constexpr std::size_t GET_DEFAULT_PARTITION_POLICY_VALUE = 134;

}  // namespace slot_index
