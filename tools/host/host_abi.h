#pragma once
// The host's side of the slot table: its structures, laid out as the host lays them out, and
// the slots this tool calls, by index, with the types the host calls them with. This host keeps
// its own copy, as the closed host library does; the plug-in's own headers are never included.

#include <cstddef>
#include <cstdint>
#include <span>

namespace host::abi {

struct api_memory_block {
    std::uint8_t* data;
    std::uint32_t length;  // in: capacity; out: length produced or needed
};

/// A block over bytes the host passes in: the plug-in only reads an input block.
inline api_memory_block input_block(std::span<const std::uint8_t> bytes) {
    return {const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())};
}

/// A block over the host's room for an output.
inline api_memory_block output_block(std::span<std::uint8_t> room) {
    return {room.data(), static_cast<std::uint32_t>(room.size())};
}

struct api_integer_block {
    std::uint32_t* data;
    std::uint32_t count;
};

struct api_mechanism {
    std::uint32_t type;
    std::uint32_t param_length;
    std::uint8_t* params;
    std::uint64_t* value_out;  // key generation's 64-bit value, when not null
    std::uint32_t out_flags;
    std::uint32_t value_bit1;
    std::uint32_t value_bit0;
    std::uint32_t out_status;
};

struct api_cipher_mode {
    std::uint32_t block_size;
    std::uint8_t keystream;
    std::uint8_t small_output;
};

struct api_session_words {
    std::uint32_t words[3];
};

/// One container policy as the host holds it. The plug-in sends the second word first: the HSM
/// reads an entry as identifier, value.
struct api_policy_entry {
    std::uint32_t value;
    std::uint32_t id;
    std::uint16_t unused_c;
    std::uint16_t unused_d;
};
static_assert(sizeof(api_policy_entry) == 12);

struct api_policy_data {
    api_policy_entry* entries;
    std::uint32_t count;
};

namespace slots {
constexpr std::size_t DELETE_BYTES = 2;
constexpr std::size_t DELETE_INTEGERS = 3;
constexpr std::size_t GET_COMMAND = 9;
constexpr std::size_t GET_COMMAND2 = 10;
constexpr std::size_t GET_MECHANISM_LIST = 19;
constexpr std::size_t GET_MECHANISM_INFO = 20;
constexpr std::size_t GET_SESSION_INFO = 21;
constexpr std::size_t PARTITION_INIT = 43;
constexpr std::size_t PARTITION_SERIAL_NO_GET = 45;
constexpr std::size_t PARTITION_ZEROIZE = 47;
constexpr std::size_t GET_CONTAINER_LIST = 48;
constexpr std::size_t GET_CONTAINER_NAME = 49;
constexpr std::size_t GET_PARTITION_STATUS = 51;
constexpr std::size_t GET_PARTITION_ROLE_STATE = 53;
constexpr std::size_t RESET_PIN = 54;
constexpr std::size_t CHANGE_PIN = 56;
constexpr std::size_t OPEN_SESSION = 57;
constexpr std::size_t CLOSE_SESSION = 58;
constexpr std::size_t LOGIN = 61;
constexpr std::size_t LOGOUT = 63;
constexpr std::size_t CREATE_OBJECT = 64;
constexpr std::size_t DESTROY_OBJECT = 65;
constexpr std::size_t GET_OBJECT_SIZE = 68;
constexpr std::size_t GET_ATTRIBUTE_SIZE = 69;
constexpr std::size_t GET_ATTRIBUTE_VALUE = 70;
constexpr std::size_t FIND_OBJECTS_INIT = 72;
constexpr std::size_t FIND_OBJECTS_UPDATE = 73;
constexpr std::size_t FIND_OBJECTS_FINAL = 74;
constexpr std::size_t ENCRYPT_INIT = 75;
constexpr std::size_t ENCRYPT_UPDATE = 76;
constexpr std::size_t ENCRYPT_FINAL = 77;
constexpr std::size_t DECRYPT_INIT = 80;
constexpr std::size_t DECRYPT_UPDATE = 81;
constexpr std::size_t DECRYPT_FINAL = 82;
constexpr std::size_t DIGEST_INIT = 85;
constexpr std::size_t DIGEST_UPDATE = 86;
constexpr std::size_t DIGEST_FINAL = 88;
constexpr std::size_t SIGN_INIT = 90;
constexpr std::size_t SIGN_UPDATE = 92;
constexpr std::size_t SIGN_FINAL = 93;
constexpr std::size_t VERIFY_INIT = 95;
constexpr std::size_t VERIFY_UPDATE = 97;
constexpr std::size_t VERIFY_FINAL = 98;
constexpr std::size_t GENERATE_KEY = 100;
constexpr std::size_t GENERATE_KEY_PAIR = 101;
constexpr std::size_t CLONE_TARGET_INIT = 105;
constexpr std::size_t CLONE_AS_SOURCE = 106;
constexpr std::size_t CLONE_AS_TARGET = 107;
constexpr std::size_t GET_TWC3 = 109;
constexpr std::size_t GENERATE_RANDOM = 110;
constexpr std::size_t SET_CONTAINER_POLICY = 114;
constexpr std::size_t GET_HSM_CAPABILITIES = 115;
constexpr std::size_t GET_HSM_POLICIES = 116;
constexpr std::size_t GET_CONTAINER_CAPABILITIES = 117;
constexpr std::size_t GET_CONTAINER_POLICIES = 118;
constexpr std::size_t GET_CONFIG_ELEMENT_DESC = 119;
constexpr std::size_t MTK_GET_STATE = 126;
constexpr std::size_t GET_CONTAINER_STORAGE = 130;
constexpr std::size_t VALIDATE_CONTAINER_POLICY_SET = 133;
constexpr std::size_t GET_DEFAULT_PARTITION_POLICY_VALUE = 134;
constexpr std::size_t GET_OPERATION_STATUS = 135;

using u32 = std::uint32_t;
using delete_bytes_fn = void (*)(std::uint8_t*, u32);
using delete_integers_fn = void (*)(u32*, u32);
using get_session_info_fn = u32 (*)(void*, u32, api_session_words*, u32*, u32*, u32*, u32*);
using get_container_list_fn = u32 (*)(void*, u32, u32, api_integer_block*);
using open_session_fn = u32 (*)(void*, u32, u32, u32*, std::uint64_t);
using session_fn = u32 (*)(void*, u32);
using login_fn = u32 (*)(void*, u32, u32, u32, const api_memory_block*, u32, bool);
using create_object_fn = u32 (*)(void*, u32, const api_memory_block*, u32, u32*);
using destroy_object_fn = u32 (*)(void*, u32, u32);
using get_object_size_fn = u32 (*)(void*, u32, u32, u32*);
using get_attribute_size_fn = u32 (*)(void*, u32, u32, u32, u32*);
using get_attribute_value_fn = u32 (*)(void*, u32, u32, u32, api_memory_block*);
using find_objects_init_fn = u32 (*)(void*, u32, const api_memory_block*);
using find_objects_update_fn = u32 (*)(void*, u32, api_integer_block*, u32);
using get_operation_status_fn = u32 (*)(void*, u32);

// Multi-part cryptography. Cipher updates take an unused 64-bit word before their blocks; the
// sign final step's 32-bit word travels to the HSM unread.
using keyed_init_fn = u32 (*)(void*, u32, const api_mechanism*, u32);
using digest_init_fn = u32 (*)(void*, u32, const api_mechanism*);
using cipher_update_fn = u32 (*)(void*, u32, const api_cipher_mode*, std::uint64_t,
                                 const api_memory_block*, api_memory_block*);
using data_update_fn = u32 (*)(void*, u32, const api_memory_block*);
using final_fn = u32 (*)(void*, u32, api_memory_block*);
using sign_final_fn = u32 (*)(void*, u32, u32, api_memory_block*);
using verify_final_fn = u32 (*)(void*, u32, const api_memory_block*);

// Keys.
using generate_key_fn = u32 (*)(void*, u32, const api_mechanism*, const api_memory_block*, u32,
                                u32*);
using generate_key_pair_fn = u32 (*)(void*, u32, const api_mechanism*, const api_memory_block*,
                                     const api_memory_block*, u32, u32*, u32*);
using generate_random_fn = u32 (*)(void*, u32, api_memory_block*);

// Partition administration. partition_init takes six words the HSM does not read (the fifth
// chooses a trusted path when no secret is given); change_pin two 16-bit words nobody reads.
using partition_init_fn = u32 (*)(void*, u32, const api_memory_block*, const api_memory_block*, u32,
                                  u32, u32, u32, u32, u32, const api_policy_data*);
using partition_zeroize_fn = u32 (*)(void*, u32, u32);
using reset_pin_fn = u32 (*)(void*, u32, u32, u32, const api_memory_block*, u32);
using change_pin_fn = u32 (*)(void*, u32, const api_memory_block*, const api_memory_block*,
                              std::uint16_t, std::uint16_t);
using set_container_policy_fn = u32 (*)(void*, u32, u32, const api_integer_block*,
                                        const api_integer_block*);
using validate_container_policy_set_fn = u32 (*)(void*, u32, const api_policy_data*,
                                                 api_integer_block*);
using clone_target_init_fn = u32 (*)(void*, u32, std::uint64_t, const api_memory_block*,
                                     api_memory_block*, u32);
using clone_as_source_fn = u32 (*)(void*, u32, u32, u32, const api_memory_block*, api_memory_block*,
                                   u32);
using clone_as_target_fn = u32 (*)(void*, u32, std::uint64_t, const api_memory_block*, u32, u32,
                                   u32*, u32);

// Partition information.
using get_command_fn = u32 (*)(void*, u32, std::uint8_t*, u32*);
using get_command2_fn = u32 (*)(void*, u32, const u32*, u32, std::uint8_t*, u32*);
using get_mechanism_list_fn = u32 (*)(void*, api_integer_block*);
using get_mechanism_info_fn = u32 (*)(void*, u32, u32*, u32*, u32*);
using partition_serial_no_get_fn = u32 (*)(void*, u32, std::uint64_t*);
using get_container_name_fn = u32 (*)(void*, u32, api_memory_block*);
using get_partition_status_fn = u32 (*)(void*, u32, u32*, u32*, u32*);
using get_partition_role_state_fn = u32 (*)(void*, u32, u32, u32*);
using get_container_sets_fn = u32 (*)(void*, u32, api_integer_block*, api_integer_block*);
using get_container_storage_fn = u32 (*)(void*, u32, u32*);
using get_twc3_fn = u32 (*)(void*, u32, api_memory_block*);
using get_hsm_sets_fn = u32 (*)(void*, api_integer_block*, api_integer_block*);
using get_config_element_desc_fn = u32 (*)(void*, u32, u32, u32, u32, u32*, u32*, u32*,
                                           api_memory_block*);
using mtk_get_state_fn = u32 (*)(void*, u32*);
using get_default_partition_policy_value_fn = u32 (*)(void*, u32, u32*);
}  // namespace slots

}  // namespace host::abi
