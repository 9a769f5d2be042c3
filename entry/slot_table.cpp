#include "entry/slot_table.h"

#include <algorithm>
#include <cstddef>

#include "operations/admin.h"
#include "operations/crypto.h"
#include "operations/keys.h"
#include "operations/login.h"
#include "operations/objects.h"
#include "operations/queries.h"
#include "operations/search.h"
#include "operations/sessions.h"
#include "plugin/boundary.h"
#include "plugin/local_slots.h"
#include "plugin/slot_index.h"

namespace {

struct slot_entry_t {
    std::size_t index;
    plugin_slot_t (*make)();  // boundary::slot<Fn>: the function behind its guard
};

using boundary::slot;
namespace at = slot_index;

// Adding a slot is one line here, beside its operation and its tests.
constexpr slot_entry_t SLOT_ENTRIES[] = {
    // Answered locally.
    {at::GET_SLOT_COUNT, &slot<get_slot_count>},
    {at::GET_SLOT_INFO, &slot<get_slot_info>},
    {at::DELETE_BYTES, &slot<delete_bytes>},
    {at::DELETE_INTEGERS, &slot<delete_integers>},
    {at::GET_MOFN_STATUS, &slot<get_mofn_status>},
    {at::GET_CONTAINER_LIST, &slot<get_container_list>},
    {at::GET_OPERATION_STATUS, &slot<get_operation_status>},
    {at::GET_PROTOCOL_LEVEL, &slot<get_protocol_level>},
    // Sessions, login and access.
    {at::CLOSE_APPLICATION_ID, &slot<close_application_id>},
    {at::GET_SESSION_INFO, &slot<get_session_info>},
    {at::OPEN_SESSION, &slot<open_session>},
    {at::CLOSE_SESSION, &slot<close_session>},
    {at::CLOSE_ALL_SESSIONS, &slot<close_all_sessions>},
    {at::CLEAN_ACCESS, &slot<clean_access>},
    {at::LOGIN, &slot<login>},
    {at::LOGIN_EXEC, &slot<login_exec>},
    {at::LOGOUT, &slot<logout>},
    {at::REQUEST_CHALLENGE, &slot<request_challenge>},
    // Objects.
    {at::CREATE_OBJECT, &slot<create_object>},
    {at::DESTROY_OBJECT, &slot<destroy_object>},
    {at::DESTROY_MULTIPLE_OBJECTS, &slot<destroy_multiple_objects>},
    {at::COPY_OBJECT, &slot<copy_object>},
    {at::GET_OBJECT_SIZE, &slot<get_object_size>},
    {at::GET_ATTRIBUTE_SIZE, &slot<get_attribute_size>},
    {at::GET_ATTRIBUTE_VALUE, &slot<get_attribute_value>},
    {at::SET_ATTRIBUTE_VALUE, &slot<set_attribute_value>},
    {at::FIND_OBJECTS_INIT, &slot<find_objects_init>},
    {at::FIND_OBJECTS_UPDATE, &slot<find_objects_update>},
    {at::FIND_OBJECTS_FINAL, &slot<find_objects_final>},
    {at::GET_OBJECT_OUID, &slot<get_object_ouid>},
    {at::GET_OBJECT_HANDLE, &slot<get_object_handle>},
    // Multi-part and single-part cryptographic operations.
    {at::ENCRYPT_INIT, &slot<encrypt_init>},
    {at::ENCRYPT_UPDATE, &slot<encrypt_update>},
    {at::ENCRYPT_FINAL, &slot<encrypt_final>},
    {at::ENCRYPT_SINGLE_PART, &slot<encrypt_single_part>},
    {at::ENCRYPT_CANCEL, &slot<encrypt_cancel>},
    {at::DECRYPT_INIT, &slot<decrypt_init>},
    {at::DECRYPT_UPDATE, &slot<decrypt_update>},
    {at::DECRYPT_FINAL, &slot<decrypt_final>},
    {at::DECRYPT_SINGLE_PART, &slot<decrypt_single_part>},
    {at::DECRYPT_CANCEL, &slot<decrypt_cancel>},
    {at::DIGEST_INIT, &slot<digest_init>},
    {at::DIGEST_UPDATE, &slot<digest_update>},
    {at::DIGEST_KEY, &slot<digest_key>},
    {at::DIGEST_FINAL, &slot<digest_final>},
    {at::DIGEST_CANCEL, &slot<digest_cancel>},
    {at::SIGN_INIT, &slot<sign_init>},
    {at::SIGN_SINGLE_PART, &slot<sign_single_part>},
    {at::SIGN_UPDATE, &slot<sign_update>},
    {at::SIGN_FINAL, &slot<sign_final>},
    {at::SIGN_CANCEL, &slot<sign_cancel>},
    {at::VERIFY_INIT, &slot<verify_init>},
    {at::VERIFY_SINGLE_PART, &slot<verify_single_part>},
    {at::VERIFY_UPDATE, &slot<verify_update>},
    {at::VERIFY_FINAL, &slot<verify_final>},
    {at::VERIFY_CANCEL, &slot<verify_cancel>},
    // Keys.
    {at::GENERATE_KCV, &slot<generate_kcv>},
    {at::GENERATE_KEY, &slot<generate_key>},
    {at::GENERATE_KEY_PAIR, &slot<generate_key_pair>},
    {at::WRAP_KEY, &slot<wrap_key>},
    {at::UNWRAP_KEY, &slot<unwrap_key>},
    {at::DERIVE_KEY, &slot<derive_key>},
    {at::GENERATE_RANDOM, &slot<generate_random>},
    {at::DERIVE_AND_WRAP, &slot<derive_and_wrap>},
    // Partition administration.
    {at::PARTITION_INIT, &slot<partition_init>},
    {at::PARTITION_INIT_EXEC, &slot<partition_init_exec>},
    {at::PARTITION_ZEROIZE, &slot<partition_zeroize>},
    {at::RESET_PIN, &slot<reset_pin>},
    {at::RESET_PIN_EXEC, &slot<reset_pin_exec>},
    {at::CHANGE_PIN, &slot<change_pin>},
    {at::CLONE_TARGET_INIT, &slot<clone_target_init>},
    {at::CLONE_AS_SOURCE, &slot<clone_as_source>},
    {at::CLONE_AS_TARGET, &slot<clone_as_target>},
    {at::SET_CONTAINER_POLICY, &slot<set_container_policy>},
    {at::VALIDATE_CONTAINER_POLICY_SET, &slot<validate_container_policy_set>},
    // Partition information.
    {at::GET_COMMAND, &slot<get_command>},
    {at::GET_COMMAND2, &slot<get_command2>},
    {at::GET_MECHANISM_LIST, &slot<get_mechanism_list>},
    {at::GET_MECHANISM_INFO, &slot<get_mechanism_info>},
    {at::PARTITION_SERIAL_NO_GET, &slot<partition_serial_no_get>},
    {at::GET_CONTAINER_NAME, &slot<get_container_name>},
    {at::GET_PARTITION_STATUS, &slot<get_partition_status>},
    {at::GET_PARTITION_ROLE_STATE, &slot<get_partition_role_state>},
    {at::GET_TWC3, &slot<get_twc3>},
    {at::GET_HSM_CAPABILITIES, &slot<get_hsm_capabilities>},
    {at::GET_HSM_POLICIES, &slot<get_hsm_policies>},
    {at::GET_CONTAINER_CAPABILITIES, &slot<get_container_capabilities>},
    {at::GET_CONTAINER_POLICIES, &slot<get_container_policies>},
    {at::GET_CONFIG_ELEMENT_DESC, &slot<get_config_element_desc>},
    {at::MTK_GET_STATE, &slot<mtk_get_state>},
    {at::GET_CONTAINER_STORAGE, &slot<get_container_storage>},
    {at::GET_DEFAULT_PARTITION_POLICY_VALUE, &slot<get_default_partition_policy_value>},
};

constexpr bool indices_unique_and_in_range() {
    for (std::size_t i = 0; i < std::size(SLOT_ENTRIES); ++i) {
        if (SLOT_ENTRIES[i].index >= PLUGIN_SLOT_COUNT) {
            return false;
        }
        for (std::size_t j = i + 1; j < std::size(SLOT_ENTRIES); ++j) {
            if (SLOT_ENTRIES[i].index == SLOT_ENTRIES[j].index) {
                return false;
            }
        }
    }
    return true;
}
static_assert(indices_unique_and_in_range(), "each slot index once, inside the host's table");

}  // namespace

slot_table_t plugin_slot_table() {
    slot_table_t slots{};
    for (const auto& entry : SLOT_ENTRIES) {
        slots[entry.index] = entry.make();
    }
    return slots;
}
