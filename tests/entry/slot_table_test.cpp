// The host's table: exactly the listed slots are filled, they run behind the boundary, and the
// shared library hands them to the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <stdexcept>

#include "config/codes.h"
#include "entry/slot_table.h"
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
#include "plugin/plugin_api.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// The host finds a function only by its index: each index, written here as the host's
// interface numbers it rather than by name, holds exactly its function.
struct host_slot_t {
    std::size_t index;
    // Calling this yields the pointer the boundary makes for the function, which the tests compare
    // with what the table holds at index.
    plugin_slot_t (*expected)();
};

// clang-format off
const host_slot_t HOST_SLOTS[] = {
    {0, &boundary::slot<get_slot_count>},
    {1, &boundary::slot<get_slot_info>},
    {2, &boundary::slot<delete_bytes>},
    {3, &boundary::slot<delete_integers>},
    {8, &boundary::slot<close_application_id>},
    {9, &boundary::slot<get_command>},
    {10, &boundary::slot<get_command2>},
    {16, &boundary::slot<generate_kcv>},
    {19, &boundary::slot<get_mechanism_list>},
    {20, &boundary::slot<get_mechanism_info>},
    {21, &boundary::slot<get_session_info>},
    {28, &boundary::slot<get_mofn_status>},
    {43, &boundary::slot<partition_init>},
    {44, &boundary::slot<partition_init_exec>},
    {45, &boundary::slot<partition_serial_no_get>},
    {47, &boundary::slot<partition_zeroize>},
    {48, &boundary::slot<get_container_list>},
    {49, &boundary::slot<get_container_name>},
    {51, &boundary::slot<get_partition_status>},
    {53, &boundary::slot<get_partition_role_state>},
    {54, &boundary::slot<reset_pin>},
    {55, &boundary::slot<reset_pin_exec>},
    {56, &boundary::slot<change_pin>},
    {57, &boundary::slot<open_session>},
    {58, &boundary::slot<close_session>},
    {59, &boundary::slot<close_all_sessions>},
    {60, &boundary::slot<clean_access>},
    {61, &boundary::slot<login>},
    {62, &boundary::slot<login_exec>},
    {63, &boundary::slot<logout>},
    {64, &boundary::slot<create_object>},
    {65, &boundary::slot<destroy_object>},
    {66, &boundary::slot<destroy_multiple_objects>},
    {67, &boundary::slot<copy_object>},
    {68, &boundary::slot<get_object_size>},
    {69, &boundary::slot<get_attribute_size>},
    {70, &boundary::slot<get_attribute_value>},
    {71, &boundary::slot<set_attribute_value>},
    {72, &boundary::slot<find_objects_init>},
    {73, &boundary::slot<find_objects_update>},
    {74, &boundary::slot<find_objects_final>},
    {75, &boundary::slot<encrypt_init>},
    {76, &boundary::slot<encrypt_update>},
    {77, &boundary::slot<encrypt_final>},
    {78, &boundary::slot<encrypt_single_part>},
    {79, &boundary::slot<encrypt_cancel>},
    {80, &boundary::slot<decrypt_init>},
    {81, &boundary::slot<decrypt_update>},
    {82, &boundary::slot<decrypt_final>},
    {83, &boundary::slot<decrypt_single_part>},
    {84, &boundary::slot<decrypt_cancel>},
    {85, &boundary::slot<digest_init>},
    {86, &boundary::slot<digest_update>},
    {87, &boundary::slot<digest_key>},
    {88, &boundary::slot<digest_final>},
    {89, &boundary::slot<digest_cancel>},
    {90, &boundary::slot<sign_init>},
    {91, &boundary::slot<sign_single_part>},
    {92, &boundary::slot<sign_update>},
    {93, &boundary::slot<sign_final>},
    {94, &boundary::slot<sign_cancel>},
    {95, &boundary::slot<verify_init>},
    {96, &boundary::slot<verify_single_part>},
    {97, &boundary::slot<verify_update>},
    {98, &boundary::slot<verify_final>},
    {99, &boundary::slot<verify_cancel>},
    {100, &boundary::slot<generate_key>},
    {101, &boundary::slot<generate_key_pair>},
    {102, &boundary::slot<wrap_key>},
    {103, &boundary::slot<unwrap_key>},
    {104, &boundary::slot<derive_key>},
    {105, &boundary::slot<clone_target_init>},
    {106, &boundary::slot<clone_as_source>},
    {107, &boundary::slot<clone_as_target>},
    {109, &boundary::slot<get_twc3>},
    {110, &boundary::slot<generate_random>},
    {114, &boundary::slot<set_container_policy>},
    {115, &boundary::slot<get_hsm_capabilities>},
    {116, &boundary::slot<get_hsm_policies>},
    {117, &boundary::slot<get_container_capabilities>},
    {118, &boundary::slot<get_container_policies>},
    {119, &boundary::slot<get_config_element_desc>},
    {122, &boundary::slot<request_challenge>},
    {123, &boundary::slot<get_object_ouid>},
    {124, &boundary::slot<get_object_handle>},
    {126, &boundary::slot<mtk_get_state>},
    {130, &boundary::slot<get_container_storage>},
    {131, &boundary::slot<derive_and_wrap>},
    {133, &boundary::slot<validate_container_policy_set>},
    {134, &boundary::slot<get_default_partition_policy_value>},
    {135, &boundary::slot<get_operation_status>},
    {136, &boundary::slot<get_protocol_level>},
};
// clang-format on

std::set<std::size_t> filled_slots() {
    // Collecting the indices into a set collapses duplicates, so two rows sharing an index would
    // make the count test below fall short of 92.
    std::set<std::size_t> filled;
    for (const auto& slot : HOST_SLOTS) {
        filled.insert(slot.index);
    }
    return filled;
}

// The table's slot for a function, taken from the index the list above gives it and typed as
// the host calls it; a function missing from the list fails the test through at().
template <typename Call>
Call host_slot(const slot_table_t& slots, plugin_slot_t (*slot)()) {
    // Rows are matched by comparing function pointers: each boundary::slot instantiation is a
    // distinct function, so the projection onto expected finds at most the row listed for that
    // function.
    const auto row = std::ranges::find(HOST_SLOTS, slot, &host_slot_t::expected);
    // The cast turns the stored generic pointer back into the signature the caller names; each
    // test writes that signature out itself, so it must match the arguments the slot really takes
    // or the call below it is undefined.
    return reinterpret_cast<Call>(
        slots.at(row != std::end(HOST_SLOTS) ? row->index : PLUGIN_SLOT_COUNT));
}

// Checking every index both ways catches a listed slot left empty and an unlisted slot that was
// filled.
TEST(SlotTable, FillsExactlyTheListedSlotsAndLeavesEveryOtherNull) {
    const slot_table_t slots = plugin_slot_table();
    const std::set<std::size_t> filled = filled_slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Comparing the two booleans, not the pointer, makes this line fail for a missing entry
        // and for an extra one alike.
        EXPECT_EQ(slots[i] != nullptr, filled.contains(i)) << "slot " << i;
    }
}

// The host's interface names 92 slots; every one of them is filled, each at its own index.
TEST(SlotTable, NamesEverySlotOfTheHostsInterface) {
    EXPECT_EQ(filled_slots().size(), 92u);
}

TEST(SlotTable, EachIndexOfTheHostsInterfaceHoldsItsFunction) {
    const slot_table_t slots = plugin_slot_table();
    for (const auto& slot : HOST_SLOTS) {
        // A function placed at the wrong index passes the filled-slot tests but fails here,
        // because the pointer at that index differs from expected().
        EXPECT_EQ(slots.at(slot.index), slot.expected()) << "slot " << slot.index;
    }
}

// Gives the slot-call tests the OperationsTest fixture, whose answer() scripts the replies that
// operations below the slots receive.
class SlotCallTest : public OperationsTest {};

TEST_F(SlotCallTest, SlotsTakeTheHostPointerFirstAndReturnTheOperationsCode) {
    const slot_table_t slots = plugin_slot_table();
    using open_t =
        std::uint32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint64_t);
    using close_t = std::uint32_t (*)(void*, std::uint32_t);
    auto open = host_slot<open_t>(slots, &boundary::slot<open_session>);
    auto close = host_slot<close_t>(slots, &boundary::slot<close_session>);
    int host = 0;
    std::uint32_t session = 0;
    // An unknown container comes back as RC_SLOT_ID_INVALID, showing the slot returns the
    // operation's code rather than a code of its own.
    EXPECT_THAT(open(&host, 0, UNKNOWN_CONTAINER, &session, 0), IsRc(RC_SLOT_ID_INVALID));
    // ASSERT, not EXPECT, because both close calls below need the session this call writes.
    ASSERT_THAT(open(&host, 0, FIRST_CONTAINER, &session, 0), IsRc(RC_OK));
    EXPECT_THAT(close(&host, session), IsRc(RC_OK));
    // Closing the same session a second time yields the session-handle error, so state persists
    // between calls made through the table.
    EXPECT_THAT(close(&host, session), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
}

TEST_F(SlotCallTest, AdministrationAndQuerySlotsAnswerThroughTheTable) {
    const slot_table_t slots = plugin_slot_table();
    using zeroize_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t);
    using storage_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t*);
    auto zeroize = host_slot<zeroize_t>(slots, &boundary::slot<partition_zeroize>);
    auto storage = host_slot<storage_t>(slots, &boundary::slot<get_container_storage>);
    // Zero-initialized buffer that the storage slot fills; it is passed by pointer exactly as the
    // host would pass it.
    std::uint32_t record[5] = {};
    // These slots are called with a null host pointer, and the zeroize call still reaches the
    // operation, which rejects the second container's handle.
    EXPECT_THAT(zeroize(nullptr, SESSION, SECOND_CONTAINER),
                IsRc(ORVA_RET_CONTAINER_HANDLE_INVALID));
    EXPECT_THAT(storage(nullptr, UNKNOWN_CONTAINER, record), IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(storage(nullptr, FIRST_CONTAINER, record), IsRc(RC_OK));
}

TEST_F(SlotCallTest, AnExceptionBelowASlotBecomesAResultCode) {
    // The scripted reply throws instead of answering, so the destroy call below can only return if
    // the boundary catches the exception before it leaves the slot.
    answer(ORVA_DESTROY_OBJECT, [](const fake::received_t&) -> fake::reply_t {
        throw std::runtime_error("transport broke");
    });
    const slot_table_t slots = plugin_slot_table();
    using destroy_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t);
    // The exception surfaces as RC_GENERAL_ERROR, not as an exception escaping through a plain
    // function pointer into the host.
    EXPECT_THAT(host_slot<destroy_t>(slots, &boundary::slot<destroy_object>)(nullptr, SESSION, 1),
                IsRc(RC_GENERAL_ERROR));
}

// No fixture and no scripted replies: these two slots answer from local code without reaching the
// service.
TEST(SlotTable, LocalSlotsAnswerThroughTheTable) {
    const slot_table_t slots = plugin_slot_table();
    using count_t = std::uint32_t (*)();
    using level_t = std::uint32_t (*)(void*, std::uint16_t*);
    // The count slot takes no arguments at all, unlike every other slot called here, and reports a
    // single slot.
    EXPECT_EQ(host_slot<count_t>(slots, &boundary::slot<get_slot_count>)(), 1u);
    std::uint16_t level = 0;
    EXPECT_THAT(host_slot<level_t>(slots, &boundary::slot<get_protocol_level>)(nullptr, &level),
                IsRc(RC_OK));
    // The protocol level is written through the pointer argument; the return value carries only
    // the result code.
    EXPECT_EQ(level, 23);
}

// The shared library the host loads: its table is this one. Start-up fails later for want of
// partitions, but the table is written before that.
TEST(PluginTable, IsTheSlotTable) {
    // Pointing the configuration at a directory that does not exist makes start-up fail once it
    // looks for partitions.
    setenv("MarlevonConfigurationPath", "/nonexistent/ximora-entry-test", 1);
    // Value-initialized to all null, so any slot plugin_initialize leaves unwritten stays null and
    // shows up in the loop below.
    std::array<plugin_slot_t, PLUGIN_SLOT_COUNT> table{};
    // Initialization must fail here, yet the table passed in has already been written by then.
    EXPECT_NE(plugin_initialize(1, table.data()), RC_OK);
    // Finalize returns RC_OK even after a failed initialize, which lets the test tidy up
    // regardless of how start-up went.
    EXPECT_THAT(plugin_finalize(), IsRc(RC_OK));
    // Removing the variable keeps later tests from inheriting the broken configuration path.
    unsetenv("MarlevonConfigurationPath");
    const std::set<std::size_t> filled = filled_slots();
    // Applies the same filled-or-null check as the first test, this time to the table the shared
    // library hands the host.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i] != nullptr, filled.contains(i)) << "slot " << i;
    }
}

}  // namespace
}  // namespace optest
