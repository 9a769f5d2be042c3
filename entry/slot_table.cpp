#include "entry/slot_table.h"

#include <algorithm>
#include <cstddef>

#include "operations/login.h"
#include "operations/objects.h"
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
