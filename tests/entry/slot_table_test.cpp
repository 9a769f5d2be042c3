// The host's table: exactly the named slots are filled, they run behind the boundary, and the
// shared library hands them to the host.

#include <gtest/gtest.h>

#include <cstdlib>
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
#include "plugin/slot_index.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

namespace at = slot_index;

// clang-format off
const std::set<std::size_t> FILLED_SLOTS = {
    at::GET_SLOT_COUNT,      at::GET_SLOT_INFO,        at::DELETE_BYTES,
    at::DELETE_INTEGERS,     at::GET_MOFN_STATUS,      at::GET_CONTAINER_LIST,
    at::GET_OPERATION_STATUS, at::GET_PROTOCOL_LEVEL,  at::CLOSE_APPLICATION_ID,
    at::GET_SESSION_INFO,    at::OPEN_SESSION,         at::CLOSE_SESSION,
    at::CLOSE_ALL_SESSIONS,  at::CLEAN_ACCESS,         at::LOGIN,
    at::LOGIN_EXEC,          at::LOGOUT,               at::REQUEST_CHALLENGE,
    at::CREATE_OBJECT,       at::DESTROY_OBJECT,       at::DESTROY_MULTIPLE_OBJECTS,
    at::COPY_OBJECT,         at::GET_OBJECT_SIZE,      at::GET_ATTRIBUTE_SIZE,
    at::GET_ATTRIBUTE_VALUE, at::SET_ATTRIBUTE_VALUE,  at::FIND_OBJECTS_INIT,
    at::FIND_OBJECTS_UPDATE, at::FIND_OBJECTS_FINAL,   at::GET_OBJECT_OUID,
    at::GET_OBJECT_HANDLE,   at::ENCRYPT_INIT,         at::ENCRYPT_UPDATE,
    at::ENCRYPT_FINAL,       at::ENCRYPT_SINGLE_PART,  at::ENCRYPT_CANCEL,
    at::DECRYPT_INIT,        at::DECRYPT_UPDATE,       at::DECRYPT_FINAL,
    at::DECRYPT_SINGLE_PART, at::DECRYPT_CANCEL,       at::DIGEST_INIT,
    at::DIGEST_UPDATE,       at::DIGEST_KEY,           at::DIGEST_FINAL,
    at::DIGEST_CANCEL,       at::SIGN_INIT,            at::SIGN_SINGLE_PART,
    at::SIGN_UPDATE,         at::SIGN_FINAL,           at::SIGN_CANCEL,
    at::VERIFY_INIT,         at::VERIFY_SINGLE_PART,   at::VERIFY_UPDATE,
    at::VERIFY_FINAL,        at::VERIFY_CANCEL,        at::GENERATE_KCV,
    at::GENERATE_KEY,        at::GENERATE_KEY_PAIR,    at::WRAP_KEY,
    at::UNWRAP_KEY,          at::DERIVE_KEY,           at::GENERATE_RANDOM,
    at::DERIVE_AND_WRAP,     at::PARTITION_INIT,       at::PARTITION_INIT_EXEC,
    at::PARTITION_ZEROIZE,   at::RESET_PIN,            at::RESET_PIN_EXEC,
    at::CHANGE_PIN,          at::CLONE_TARGET_INIT,    at::CLONE_AS_SOURCE,
    at::CLONE_AS_TARGET,     at::SET_CONTAINER_POLICY, at::VALIDATE_CONTAINER_POLICY_SET,
    at::GET_COMMAND,         at::GET_COMMAND2,         at::GET_MECHANISM_LIST,
    at::GET_MECHANISM_INFO,  at::PARTITION_SERIAL_NO_GET, at::GET_CONTAINER_NAME,
    at::GET_PARTITION_STATUS, at::GET_PARTITION_ROLE_STATE, at::GET_TWC3,
    at::GET_HSM_CAPABILITIES, at::GET_HSM_POLICIES,    at::GET_CONTAINER_CAPABILITIES,
    at::GET_CONTAINER_POLICIES, at::GET_CONFIG_ELEMENT_DESC, at::MTK_GET_STATE,
    at::GET_CONTAINER_STORAGE, at::GET_DEFAULT_PARTITION_POLICY_VALUE,
};
// clang-format on

TEST(SlotTable, FillsExactlyTheNamedSlotsAndLeavesEveryOtherNull) {
    const slot_table_t slots = plugin_slot_table();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i] != nullptr, FILLED_SLOTS.contains(i)) << "slot " << i;
    }
}

// The host's interface names 92 slots; every one of them is filled.
TEST(SlotTable, NamesEverySlotOfTheHostsInterface) {
    EXPECT_EQ(FILLED_SLOTS.size(), 92u);
}

// The host finds a function only by its index: each index, written here as the host's
// interface numbers it rather than by name, holds exactly its function.
struct host_slot_t {
    std::size_t index;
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

TEST(SlotTable, EachIndexOfTheHostsInterfaceHoldsItsFunction) {
    const slot_table_t slots = plugin_slot_table();
    std::set<std::size_t> seen;
    for (const auto& slot : HOST_SLOTS) {
        EXPECT_EQ(slots.at(slot.index), slot.expected()) << "slot " << slot.index;
        seen.insert(slot.index);
    }
    EXPECT_EQ(seen, FILLED_SLOTS);
}

class SlotCallTest : public OperationsTest {};

TEST_F(SlotCallTest, SlotsTakeTheHostPointerFirstAndReturnTheOperationsCode) {
    const slot_table_t slots = plugin_slot_table();
    using open_t =
        std::uint32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t*, std::uint64_t);
    using close_t = std::uint32_t (*)(void*, std::uint32_t);
    auto open = reinterpret_cast<open_t>(slots[at::OPEN_SESSION]);
    auto close = reinterpret_cast<close_t>(slots[at::CLOSE_SESSION]);
    int host = 0;
    std::uint32_t session = 0;
    EXPECT_THAT(open(&host, 0, UNKNOWN_CONTAINER, &session, 0), IsRc(RC_SLOT_ID_INVALID));
    ASSERT_THAT(open(&host, 0, FIRST_CONTAINER, &session, 0), IsRc(RC_OK));
    EXPECT_THAT(close(&host, session), IsRc(RC_OK));
    EXPECT_THAT(close(&host, session), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
}

TEST_F(SlotCallTest, AdministrationAndQuerySlotsAnswerThroughTheTable) {
    const slot_table_t slots = plugin_slot_table();
    using zeroize_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t);
    using storage_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t*);
    auto zeroize = reinterpret_cast<zeroize_t>(slots[at::PARTITION_ZEROIZE]);
    auto storage = reinterpret_cast<storage_t>(slots[at::GET_CONTAINER_STORAGE]);
    std::uint32_t record[5] = {};
    EXPECT_THAT(zeroize(nullptr, SESSION, SECOND_CONTAINER),
                IsRc(ORVA_RET_CONTAINER_HANDLE_INVALID));
    EXPECT_THAT(storage(nullptr, UNKNOWN_CONTAINER, record), IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(storage(nullptr, FIRST_CONTAINER, record), IsRc(RC_OK));
}

TEST_F(SlotCallTest, AnExceptionBelowASlotBecomesAResultCode) {
    answer(ORVA_DESTROY_OBJECT, [](const fake::received_t&) -> fake::reply_t {
        throw std::runtime_error("transport broke");
    });
    const slot_table_t slots = plugin_slot_table();
    using destroy_t = std::uint32_t (*)(void*, std::uint32_t, std::uint32_t);
    EXPECT_THAT(reinterpret_cast<destroy_t>(slots[at::DESTROY_OBJECT])(nullptr, SESSION, 1),
                IsRc(RC_GENERAL_ERROR));
}

TEST(SlotTable, LocalSlotsAnswerThroughTheTable) {
    const slot_table_t slots = plugin_slot_table();
    using count_t = std::uint32_t (*)();
    using level_t = std::uint32_t (*)(void*, std::uint16_t*);
    EXPECT_EQ(reinterpret_cast<count_t>(slots[at::GET_SLOT_COUNT])(), 1u);
    std::uint16_t level = 0;
    EXPECT_THAT(reinterpret_cast<level_t>(slots[at::GET_PROTOCOL_LEVEL])(nullptr, &level),
                IsRc(RC_OK));
    EXPECT_EQ(level, 23);
}

// The shared library the host loads: its table is this one. Start-up fails later for want of
// partitions, but the table is written before that.
TEST(PluginTable, IsTheSlotTable) {
    setenv("MarlevonConfigurationPath", "/nonexistent/ximora-entry-test", 1);
    std::array<plugin_slot_t, PLUGIN_SLOT_COUNT> table{};
    EXPECT_NE(plugin_initialize(1, table.data()), RC_OK);
    EXPECT_THAT(plugin_finalize(), IsRc(RC_OK));
    unsetenv("MarlevonConfigurationPath");
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i] != nullptr, FILLED_SLOTS.contains(i)) << "slot " << i;
    }
}

}  // namespace
}  // namespace optest
