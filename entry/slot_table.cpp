/*
 * Turns one fixed list of index and slot-factory pairs into the table the host reads its slots
 * from. Each row pairs a host-visible index with boundary::slot for one operation, so every slot
 * the host calls runs behind the same guard as the entry points. A compile-time check stops the
 * build if any index repeats or falls outside PLUGIN_SLOT_COUNT, which lets plugin_slot_table
 * write rows by index with no checks at run time. Rows may appear in any order, and the table is
 * built fresh on each call.
 */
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

namespace {

// A row of the list: the index is fixed by the host's interface, and make is called only while the
// table is being built.
struct slot_entry_t {
    std::size_t index;        // where the host finds the slot
    plugin_slot_t (*make)();  // boundary::slot<Fn>: the function behind its guard
};

using boundary::slot;

// One row per slot. The host finds a slot only by its index, so these numbers are part of its
// interface and never change; the slot table test checks them against its own list. The other
// files a new slot touches are listed under "Adding a slot" in docs/development.md.
constexpr slot_entry_t SLOT_ENTRIES[] = {
    // Answered locally.
    {0, &slot<get_slot_count>},
    {1, &slot<get_slot_info>},
    {2, &slot<delete_bytes>},
    {3, &slot<delete_integers>},
    {28, &slot<get_mofn_status>},
    {48, &slot<get_container_list>},
    {135, &slot<get_operation_status>},
    {136, &slot<get_protocol_level>},
    // Sessions, login and access.
    {8, &slot<close_application_id>},
    {21, &slot<get_session_info>},
    {57, &slot<open_session>},
    {58, &slot<close_session>},
    {59, &slot<close_all_sessions>},
    {60, &slot<clean_access>},
    {61, &slot<login>},
    {62, &slot<login_exec>},
    {63, &slot<logout>},
    {122, &slot<request_challenge>},
    // Objects.
    {64, &slot<create_object>},
    {65, &slot<destroy_object>},
    {66, &slot<destroy_multiple_objects>},
    {67, &slot<copy_object>},
    {68, &slot<get_object_size>},
    {69, &slot<get_attribute_size>},
    {70, &slot<get_attribute_value>},
    {71, &slot<set_attribute_value>},
    {72, &slot<find_objects_init>},
    {73, &slot<find_objects_update>},
    {74, &slot<find_objects_final>},
    {123, &slot<get_object_ouid>},
    {124, &slot<get_object_handle>},
    // Multi-part and single-part cryptographic operations.
    {75, &slot<encrypt_init>},
    {76, &slot<encrypt_update>},
    {77, &slot<encrypt_final>},
    {78, &slot<encrypt_single_part>},
    {79, &slot<encrypt_cancel>},
    {80, &slot<decrypt_init>},
    {81, &slot<decrypt_update>},
    {82, &slot<decrypt_final>},
    {83, &slot<decrypt_single_part>},
    {84, &slot<decrypt_cancel>},
    {85, &slot<digest_init>},
    {86, &slot<digest_update>},
    {87, &slot<digest_key>},
    {88, &slot<digest_final>},
    {89, &slot<digest_cancel>},
    {90, &slot<sign_init>},
    {91, &slot<sign_single_part>},
    {92, &slot<sign_update>},
    {93, &slot<sign_final>},
    {94, &slot<sign_cancel>},
    {95, &slot<verify_init>},
    {96, &slot<verify_single_part>},
    {97, &slot<verify_update>},
    {98, &slot<verify_final>},
    {99, &slot<verify_cancel>},
    // Keys.
    {16, &slot<generate_kcv>},
    {100, &slot<generate_key>},
    {101, &slot<generate_key_pair>},
    {102, &slot<wrap_key>},
    {103, &slot<unwrap_key>},
    {104, &slot<derive_key>},
    {110, &slot<generate_random>},
    {131, &slot<derive_and_wrap>},
    // Partition administration.
    {43, &slot<partition_init>},
    {44, &slot<partition_init_exec>},
    {47, &slot<partition_zeroize>},
    {54, &slot<reset_pin>},
    {55, &slot<reset_pin_exec>},
    {56, &slot<change_pin>},
    {105, &slot<clone_target_init>},
    {106, &slot<clone_as_source>},
    {107, &slot<clone_as_target>},
    {114, &slot<set_container_policy>},
    {133, &slot<validate_container_policy_set>},
    // Partition information.
    {9, &slot<get_command>},
    {10, &slot<get_command2>},
    {19, &slot<get_mechanism_list>},
    {20, &slot<get_mechanism_info>},
    {45, &slot<partition_serial_no_get>},
    {49, &slot<get_container_name>},
    {51, &slot<get_partition_status>},
    {53, &slot<get_partition_role_state>},
    {109, &slot<get_twc3>},
    {115, &slot<get_hsm_capabilities>},
    {116, &slot<get_hsm_policies>},
    {117, &slot<get_container_capabilities>},
    {118, &slot<get_container_policies>},
    {119, &slot<get_config_element_desc>},
    {126, &slot<mtk_get_state>},
    {130, &slot<get_container_storage>},
    {134, &slot<get_default_partition_policy_value>},
};

// Compares every pair of rows, so the work grows with the square of the row count, but it runs
// only at compile time over a few dozen rows. For example, two rows both at 57 reach the inner
// comparison with equal indices, and the function returns false.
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
// Without this check, a duplicate row would make plugin_slot_table quietly keep the later slot and
// drop the earlier one. An index at or past PLUGIN_SLOT_COUNT would reach outside the table.
static_assert(indices_unique_and_in_range(), "each slot index once, inside the host's table");

}  // namespace

slot_table_t plugin_slot_table() {
    // Value-initialized, so each index that no row names stays empty rather than holding leftover
    // bits.
    slot_table_t slots{};
    for (const auto& entry : SLOT_ENTRIES) {
        // The static_assert guarantees that entry.index is in range, so no bounds check is needed
        // here. Because indices are unique, the order of the rows does not change the result.
        slots[entry.index] = entry.make();
    }
    return slots;
}
