// Partition information end to end: every query slot answered, and its answers consistent with
// the partitions the host works with and with the service's own tables: serials and names per
// container, status and storage following the objects the host creates and destroys, the
// mechanism list and information, roles, capabilities and policies, the firmware item, the
// HSM's own sets, element descriptions, policy defaults, role policies, tamper key state and
// certificate.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "service/hsm_admin.h"
#include "service/hsm_objects.h"
#include "service/mechanisms.h"
#include "tests/e2e/host_fixture.h"
#include "tools/host/describe.h"

namespace {

using e2e::OFFICER;
using e2e::OFFICER_PIN;
using e2e::PARTITION_A;
using e2e::PARTITION_B;
using e2e::USER;
using e2e::USER_PIN;
using host::policy_t;
using u32 = std::uint32_t;
using bytes = std::vector<std::uint8_t>;

// The status bits both partitions are expected to report: initialised, with the user's secret set.
constexpr u32 INITIALISED_WITH_USER =
    service::PARTITION_INITIALIZED | service::PARTITION_USER_SECRET_SET;

// Readers that report a failure without stopping the test and return the filled structure.
class QueriesTest : public e2e::HostFixture {
  protected:
    host::partition_status_t status(u32 container) {
        host::partition_status_t status;
        EXPECT_RC(plugin().partition_status(container, status), RC_OK);
        return status;
    }
    host::storage_t storage(u32 container) {
        host::storage_t storage;
        EXPECT_RC(plugin().container_storage(container, storage), RC_OK);
        return storage;
    }
};

TEST_F(QueriesTest, EachContainerNamesItsOwnPartition) {
    u32 session = 0;
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, session), RC_OK);
    // Parallel arrays: containers[i] is the container for the partition with serial serials[i].
    const std::uint64_t serials[] = {PARTITION_A, PARTITION_B};
    const u32 containers[] = {container_a(), container_b()};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(containers[i]);
        std::uint64_t serial = 0;
        ASSERT_RC(plugin().serial_number(containers[i], serial), RC_OK);
        EXPECT_EQ(serial, serials[i]);
        std::string name;
        ASSERT_RC(plugin().container_name(containers[i], name), RC_OK);
        // The name must equal the service's label for that partition and also "ximora-" followed
        // by the serial in decimal.
        EXPECT_EQ(name, partition_state(serials[i], [](const auto& state) { return state.label; }));
        EXPECT_EQ(name, "ximora-" + std::to_string(serials[i]));
        const auto words = status(containers[i]);
        EXPECT_EQ(words.status, INITIALISED_WITH_USER);
        // Only container A has the session opened above, so session counts are kept per partition.
        EXPECT_EQ(words.sessions, i == 0 ? 1u : 0u) << "the session opened on the first";

        bytes descriptors;
        ASSERT_RC(plugin().container_item(host::ITEM_ROLE_DESCRIPTORS, containers[i], descriptors),
                  RC_OK);
        // OFFICER and USER are used below as indices into roles, so the descriptors come back in
        // role-number order, officer first.
        const auto roles = host::parse_role_descriptors(descriptors);
        ASSERT_EQ(roles.size(), 2u);
        EXPECT_EQ(roles[0].name, "Security Officer");
        EXPECT_EQ(roles[1].name, "User");
        for (u32 user : {OFFICER, USER}) {
            u32 state = 0;
            ASSERT_RC(plugin().role_state(containers[i], user, state), RC_OK);
            EXPECT_EQ(state, service::ROLE_SECRET_SET);
            EXPECT_EQ(roles[user].state, state);
        }
    }
}

TEST_F(QueriesTest, StatusAndStorageFollowTheObjectsTheHostCreates) {
    u32 session = 0;
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, session), RC_OK);
    // Before any object is created nothing is used and free equals total.
    const auto empty = storage(container_a());
    EXPECT_EQ(empty.used, 0u);
    EXPECT_EQ(empty.free, empty.total);
    EXPECT_GT(empty.most_objects, 0u);

    u32 first = 0;
    u32 second = 0;
    u32 first_size = 0;
    u32 second_size = 0;
    ASSERT_RC(create_object(session, "first", bytes(100, 1), first), RC_OK);
    ASSERT_RC(create_object(session, "second", bytes(3000, 2), second), RC_OK);
    ASSERT_RC(plugin().object_size(session, first, first_size), RC_OK);
    ASSERT_RC(plugin().object_size(session, second, second_size), RC_OK);
    // The second value is 2,900 bytes longer than the first, and its object size must grow by more
    // than that, so sizes follow the stored value length.
    EXPECT_GT(second_size, first_size + 2900);

    auto two = storage(container_a());
    // Used storage is exactly the sum of the two object sizes, and free is what remains of the
    // total.
    EXPECT_EQ(two.used, first_size + second_size);
    EXPECT_EQ(two.free, two.total - two.used);
    EXPECT_EQ(two.objects, 2u);
    EXPECT_EQ(status(container_a()).objects, 2u);
    EXPECT_EQ(storage(container_b()).used, 0u) << "the other partition's";

    // After the first object is destroyed, used drops to the second's size, and the service's
    // stored_bytes gives the same figure.
    ASSERT_RC(plugin().destroy_object(session, first), RC_OK);
    const auto one = storage(container_a());
    EXPECT_EQ(one.used, second_size);
    EXPECT_EQ(one.objects, 1u);
    EXPECT_EQ(status(container_a()).objects, 1u);
    partition_state(PARTITION_A, [&](const service::hsm_state_t& state) {
        EXPECT_EQ(service::stored_bytes(state), second_size);
    });
}

// The plug-in's list must match the service's mechanism table entry by entry, in the same order,
// with the same key sizes, flags and names.
TEST_F(QueriesTest, MechanismsAreTheServiceTable) {
    std::vector<u32> types;
    ASSERT_RC(plugin().mechanism_list(types), RC_OK);
    const auto table = service::mechanisms();
    ASSERT_EQ(types.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(types[i], table[i].type);
        host::mechanism_info_t info;
        ASSERT_RC(plugin().mechanism_info(types[i], info), RC_OK);
        EXPECT_EQ(info.min_key, table[i].min_key_size);
        EXPECT_EQ(info.max_key, table[i].max_key_size);
        EXPECT_EQ(info.flags, table[i].flags);
        EXPECT_EQ(host::mechanism_name(types[i]), table[i].name) << "the host's name for it";
    }
    host::mechanism_info_t none;
    // A type that is not in the table is refused with RC mechanism invalid.
    EXPECT_RC(plugin().mechanism_info(0x1081, none), ORVA_RET_MECHANISM_INVALID);
}

TEST_F(QueriesTest, CapabilitiesPoliciesAndFirmwareAreTheHsms) {
    std::vector<policy_t> capabilities;
    std::vector<policy_t> policies;
    std::vector<policy_t> expected_capabilities;
    std::vector<policy_t> expected_policies;
    // Builds the expected sets from the service's container table in its order: each element's
    // capability and its default value.
    for (const auto& element : service::container_policies()) {
        expected_capabilities.push_back({element.id, element.capability});
        expected_policies.push_back({element.id, element.default_value});
    }
    // Both containers answer the same sets, since no test step here changes their policies.
    for (u32 container : {container_a(), container_b()}) {
        ASSERT_RC(plugin().container_capabilities(container, capabilities), RC_OK);
        EXPECT_EQ(capabilities, expected_capabilities);
        ASSERT_RC(plugin().container_policies(container, policies), RC_OK);
        EXPECT_EQ(policies, expected_policies);
    }
    bytes firmware;
    ASSERT_RC(plugin().item(host::ITEM_FIRMWARE_VERSION, firmware), RC_OK);
    // The firmware item must be the exact bytes the engine's HSM was configured with.
    EXPECT_EQ(firmware, engine().hsm().options().firmware_version);
}

// What get_config_element_desc's first value names: the container's table or the HSM's.
constexpr u32 CONTAINER_TABLE = 0;
// Selector value for the HSM's table, next to CONTAINER_TABLE above.
constexpr u32 HSM_TABLE = 1;

TEST_F(QueriesTest, TheHsmsSetsDescriptionsDefaultsAndStateAreTheServiceTables) {
    std::vector<policy_t> capabilities;
    std::vector<policy_t> policies;
    ASSERT_RC(plugin().hsm_capabilities(capabilities), RC_OK);
    ASSERT_RC(plugin().hsm_policies(policies), RC_OK);
    std::vector<policy_t> expected_capabilities;
    std::vector<policy_t> expected_policies;
    for (const auto& element : service::hsm_policies()) {
        expected_capabilities.push_back({element.id, element.capability});
        // The host reads the first two as the authentication methods: password on, trusted
        // path off, whatever the HSM says.
        const u32 value = element.id == 0 ? 1 : element.id == 1 ? 0 : element.default_value;
        // Every other element is expected at its service default; only ids 0 and 1 are overridden
        // as the comment above says.
        expected_policies.push_back({element.id, value});
    }
    EXPECT_EQ(capabilities, expected_capabilities);
    EXPECT_EQ(policies, expected_policies);

    // Pairs each table selector with the service elements it is expected to describe.
    const struct {
        u32 table;
        std::span<const service::policy_element_t> elements;
    } tables[] = {{CONTAINER_TABLE, service::container_policies()},
                  {HSM_TABLE, service::hsm_policies()}};
    for (const auto& table : tables) {
        for (const auto& element : table.elements) {
            SCOPED_TRACE(element.name);
            host::element_description_t description;
            // Both tables are asked through container_b; each description must match the service
            // element, with flags 1 exactly when the element is destructive.
            ASSERT_RC(
                plugin().element_description(container_b(), table.table, element.id, description),
                RC_OK);
            EXPECT_EQ(description.lowest, element.lowest);
            EXPECT_EQ(description.capability, element.capability);
            EXPECT_EQ(description.flags, element.destructive ? 1u : 0u);
            EXPECT_EQ(description.name, element.name);
        }
    }
    host::element_description_t none;
    // Id 9 is not in the container table, and its description is refused with RC element id
    // invalid.
    EXPECT_RC(plugin().element_description(container_a(), CONTAINER_TABLE, 9, none),
              ORVA_RET_RM_ELEMENT_ID_INVALID);

    // Starts at all ones so a reply that writes nothing cannot pass the zero check.
    u32 state = 0xFFFFFFFF;
    ASSERT_RC(plugin().mtk_state(state), RC_OK);
    EXPECT_EQ(state, 0u) << "the master tamper key is intact";
    u32 session = 0;
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, session), RC_OK);
    bytes certificate;
    // twc3 must return the leaf of the HSM's challenge chain; the chain is checked for null before
    // it is read.
    ASSERT_RC(plugin().twc3(session, certificate), RC_OK);
    ASSERT_NE(engine().hsm().options().challenge_chain, nullptr);
    EXPECT_EQ(certificate, engine().hsm().options().challenge_chain->leaf);
    // A handle 100 above the session just opened is not a session here and is refused with RC
    // session handle invalid.
    EXPECT_RC(plugin().twc3(session + 100, certificate), ORVA_RET_SM_SESSION_HANDLE_INVALID);
}

TEST_F(QueriesTest, DefaultsStayWhilePoliciesInForceFollowTheOfficer) {
    u32 officer = 0;
    ASSERT_RC(logged_in(container_a(), OFFICER, OFFICER_PIN, officer), RC_OK);
    const policy_t longer[] = {{service::POLICY_MIN_SECRET_LENGTH, 8}};
    // Partition A's minimum secret length is changed before the defaults are read, so the check
    // below shows the defaults do not follow it.
    ASSERT_RC(plugin().set_container_policies(officer, container_a(), longer), RC_OK);

    for (const auto& element : service::container_policies()) {
        // Starts at all ones for the same reason as the tamper key state above.
        u32 value = 0xFFFFFFFF;
        ASSERT_RC(plugin().default_policy_value(element.id, value), RC_OK);
        EXPECT_EQ(value, element.default_value) << element.name;
    }
    u32 value = 0;
    // Id 9 is unknown here as well and is refused with RC element id invalid.
    EXPECT_RC(plugin().default_policy_value(9, value), ORVA_RET_RM_ELEMENT_ID_INVALID);

    // The role policies of the default partition, in the host's form: 640 bytes a role, the
    // 28-byte head, then three groups of a 28-byte head and four elements cut to 44 bytes.
    constexpr std::size_t RECORD = 640;
    constexpr std::size_t HEAD = 28;
    // Each group is 28 + 4 * 44 = 204 bytes, so group g starts at record + 28 + g * 204.
    constexpr std::size_t GROUP = HEAD + 4 * 44;
    // The expected first element of each group: its group number and that element's id and value.
    struct first_element_t {
        std::uint8_t group;
        u32 id;
        u32 value;
    };
    const first_element_t groups[] = {
        {1, service::POLICY_MIN_SECRET_LENGTH, 8},  // the officer's change
        {2, service::POLICY_FAILED_LOGINS, 10},     // the default
        {3, 0x101, 1},                              // a role may change its own secret
    };
    bytes records;
    ASSERT_RC(plugin().item(host::ITEM_ROLE_POLICIES, records), RC_OK);
    // The item holds one 640-byte record for each of the two roles, 1,280 bytes in all.
    ASSERT_EQ(records.size(), 2 * RECORD);
    for (u32 role : {OFFICER, USER}) {
        SCOPED_TRACE(role);
        // A role's record starts at its role number times 640; its first word is the role number,
        // the word at +4 the group count and a terminated name starts at +8.
        const std::size_t record = role * RECORD;
        EXPECT_EQ(e2e::word_at(records, record), role);
        EXPECT_EQ(e2e::word_at(records, record + 4), 3u) << "groups";
        EXPECT_STREQ(reinterpret_cast<const char*>(&records[record + 8]), service::role_name(role));
        for (std::size_t g = 0; g < std::size(groups); ++g) {
            const std::size_t group = record + HEAD + g * GROUP;
            EXPECT_EQ(records[group], groups[g].group);
            // The first element follows its group's 28-byte head: for the third group (g = 2) the
            // group starts at record + 436, its id is at record + 464 and its value at record +
            // 468.
            EXPECT_EQ(e2e::word_at(records, group + HEAD), groups[g].id);
            EXPECT_EQ(e2e::word_at(records, group + HEAD + 4), groups[g].value);
        }
    }
}

// Every container query, for a container the plug-in does not have.
using container_query_t = u32 (*)(const host::Plugin&, u32 container);

// One container query by name, called through a plain function pointer.
struct unknown_case_t {
    const char* name;
    container_query_t query;
};

void PrintTo(const unknown_case_t& c, std::ostream* out) {
    *out << c.name;
}

// Reuses the queries fixture, so each query runs against the same two-partition setup.
class UnknownContainerTest : public QueriesTest,
                             public ::testing::WithParamInterface<unknown_case_t> {};

TEST_P(UnknownContainerTest, IsRefusedWithoutAsking) {
    constexpr u32 UNKNOWN = 7;
    // Clears the engine's log first, so the empty check sees only this query: the plug-in refuses
    // an unknown container with RC slot id invalid and sends the service nothing.
    engine().clear_requests();
    EXPECT_RC(GetParam().query(plugin(), UNKNOWN), RC_SLOT_ID_INVALID);
    EXPECT_TRUE(engine().requests().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Queries, UnknownContainerTest,
    ::testing::Values(
        unknown_case_t{"Serial", [](const host::Plugin& p, u32 c) { std::uint64_t s = 0; return p.serial_number(c, s); }},
        unknown_case_t{"Name", [](const host::Plugin& p, u32 c) { std::string n; return p.container_name(c, n); }},
        unknown_case_t{"Status", [](const host::Plugin& p, u32 c) { host::partition_status_t s; return p.partition_status(c, s); }},
        unknown_case_t{"RoleState", [](const host::Plugin& p, u32 c) { u32 s = 0; return p.role_state(c, 1, s); }},
        unknown_case_t{"Storage", [](const host::Plugin& p, u32 c) { host::storage_t s; return p.container_storage(c, s); }},
        unknown_case_t{"Policies", [](const host::Plugin& p, u32 c) { std::vector<policy_t> s; return p.container_policies(c, s); }},
        unknown_case_t{"Capabilities", [](const host::Plugin& p, u32 c) { std::vector<policy_t> s; return p.container_capabilities(c, s); }},
        unknown_case_t{"RoleDescriptors", [](const host::Plugin& p, u32 c) { bytes d; return p.container_item(host::ITEM_ROLE_DESCRIPTORS, c, d); }},
        unknown_case_t{"Init", [](const host::Plugin& p, u32 c) { return p.partition_init(c, "x", "sopin", {}); }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
