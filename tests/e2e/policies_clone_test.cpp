// Container policies and cloning end to end: policies set by the officer, read back and in
// force; policy sets validated entry by entry; objects cloned and replicated from one partition
// to the other through the three clone steps, and found there with the same attributes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "service/hsm_admin.h"
#include "tests/e2e/host_fixture.h"
#include "tools/host/keys.h"
#include "tools/host/templates.h"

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

// The attribute compared between the original and its copy, which is what tells a clone from a
// replica in the clone test below.
constexpr u32 UNIQUE_ID = service::OUID_ATTRIBUTE;

// Adds a reader for a container's policy set on top of the host fixture, whose two partitions
// start from their defaults in each test.
class PolicyTest : public e2e::HostFixture {
  protected:
    // Reports a failed read through EXPECT_RC rather than stopping, so after a failure the caller
    // compares against whatever the set holds, possibly nothing.
    std::vector<policy_t> policies(u32 container) {
        std::vector<policy_t> set;
        EXPECT_RC(plugin().container_policies(container, set), RC_OK);
        return set;
    }
};

// Checks that the change agrees in three places: the plug-in's read-back, the service's own
// partition state and the effect on a later PIN change.
TEST_F(PolicyTest, PoliciesSetAreReadBackAndInForce) {
    u32 officer = 0;
    ASSERT_RC(logged_in(container_a(), OFFICER, OFFICER_PIN, officer), RC_OK);
    // Only the two listed entries are sent; the other entries are not named in the change.
    const policy_t changes[] = {{service::POLICY_FAILED_LOGINS, 3},
                                {service::POLICY_MIN_SECRET_LENGTH, 8}};
    ASSERT_RC(plugin().set_container_policies(officer, container_a(), changes), RC_OK);

    // The read-back holds all four entries in id order, the two flags still at 1 beside the two
    // new values, so a set merges into the container's policies instead of replacing them.
    const std::vector<policy_t> expected = {{service::POLICY_ALLOW_CLONING, 1},
                                            {service::POLICY_ALLOW_REPLICATION, 1},
                                            {service::POLICY_FAILED_LOGINS, 3},
                                            {service::POLICY_MIN_SECRET_LENGTH, 8}};
    EXPECT_EQ(policies(container_a()), expected);
    // Reads the service's partition state directly, so the values are checked apart from the
    // plug-in's reply path.
    partition_state(PARTITION_A, [](const service::hsm_state_t& state) {
        EXPECT_EQ(state.policies.at(service::POLICY_FAILED_LOGINS), 3u);
        EXPECT_EQ(state.policies.at(service::POLICY_MIN_SECRET_LENGTH), 8u);
    });
    // The other partition's set still holds its defaults, because only partition A was changed.
    const std::vector<policy_t> defaults = {{0, 1}, {1, 1}, {2, 10}, {3, 4}};
    EXPECT_EQ(policies(container_b()), defaults) << "the other partition's";

    // The longer minimum now applies to new PINs.
    u32 user = 0;
    // The user logs in on the same container, so the officer's new minimum applies to the user's
    // own PIN change.
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, user), RC_OK);
    // "seven-7" has 7 characters, one short of the minimum of 8 set above, and is refused;
    // "eight-88" has exactly 8 and is accepted.
    EXPECT_RC(plugin().change_pin(user, USER_PIN, "seven-7"), ORVA_RET_UM_PIN_LEN_RANGE);
    EXPECT_RC(plugin().change_pin(user, USER_PIN, "eight-88"), RC_OK);
    expect_no_violations();
}

TEST_F(PolicyTest, ForbiddingCloningDestroysTheObjectsAndRefusesClones) {
    u32 user = 0;
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, user), RC_OK);
    u32 handle = 0;
    ASSERT_RC(create_object(user, "doomed", {1, 2}, handle), RC_OK);
    u32 officer = 0;
    ASSERT_RC(logged_in(container_a(), OFFICER, OFFICER_PIN, officer), RC_OK);

    // Only the cloning flag is turned off; replication keeps its value, which the last check
    // relies on.
    const policy_t no_cloning[] = {{service::POLICY_ALLOW_CLONING, 0}};
    ASSERT_RC(plugin().set_container_policies(officer, container_a(), no_cloning), RC_OK);
    // Zero objects and zero used bytes after the change show that turning cloning off destroyed
    // the object stored before it.
    host::storage_t storage;
    ASSERT_RC(plugin().container_storage(container_a(), storage), RC_OK);
    EXPECT_EQ(storage.objects, 0u);
    EXPECT_EQ(storage.used, 0u);
    bytes token;
    // A clone target (replicate false) is refused as restricted, while a replication target is
    // still set up.
    EXPECT_RC(plugin().clone_target_init(user, false, token), ORVA_RET_OPERATION_RESTRICTED);
    EXPECT_RC(plugin().clone_target_init(user, true, token), RC_OK) << "replication is allowed";
}

// One policy entry together with the per-entry result the service is expected to give it.
struct validate_case_t {
    const char* name;
    policy_t policy;
    u32 result;
};

TEST_F(PolicyTest, ValidationAnswersEachEntryInOrderAndChangesNothing) {
    // Valid and invalid entries are mixed, so the check shows that an invalid entry neither stops
    // the ones after it nor changes their results.
    const validate_case_t cases[] = {
        {"in range", {service::POLICY_FAILED_LOGINS, 5}, RC_OK},
        {"above the capability",
         {service::POLICY_FAILED_LOGINS, 11},
         ORVA_RET_RM_ELEMENT_VALUE_INVALID},
        {"unknown id", {9, 1}, ORVA_RET_RM_ELEMENT_ID_INVALID},
        {"below the lowest",
         {service::POLICY_MIN_SECRET_LENGTH, 3},
         ORVA_RET_RM_ELEMENT_VALUE_INVALID},
        {"a flag off", {service::POLICY_ALLOW_CLONING, 0}, RC_OK},
        {"a flag above one",
         {service::POLICY_ALLOW_REPLICATION, 2},
         ORVA_RET_RM_ELEMENT_VALUE_INVALID},
    };
    std::vector<policy_t> set;
    for (const auto& c : cases) {
        set.push_back(c.policy);
    }
    std::vector<u32> results;
    // The call as a whole answers RC_OK even though several entries are invalid; the failures come
    // back only in results, one per entry in the order sent.
    ASSERT_RC(plugin().validate_policies(set, results), RC_OK);
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_RC(results[i], cases[i].result) << cases[i].name;
    }
    // An empty set also answers RC_OK, and results must come back empty rather than still holding
    // the previous call's six answers.
    EXPECT_RC(plugin().validate_policies({}, results), RC_OK);
    EXPECT_TRUE(results.empty());
    // Container A still has its defaults, so validating changed nothing, not even for the entries
    // that passed.
    const std::vector<policy_t> defaults = {{0, 1}, {1, 1}, {2, 10}, {3, 4}};
    EXPECT_EQ(policies(container_a()), defaults);
}

struct clone_case_t {
    const char* name;
    bool replicate;
    std::size_t value_size;  // larger than the host's first room asks for the blob again
};

void PrintTo(const clone_case_t& c, std::ostream* out) {
    *out << c.name;
}

class CloneTest : public e2e::HostFixture, public ::testing::WithParamInterface<clone_case_t> {
  protected:
    bytes attribute(u32 session, u32 handle, u32 type) {
        bytes value;
        EXPECT_RC(plugin().attribute_value(session, handle, type, value), RC_OK);
        return value;
    }
};

TEST_P(CloneTest, TheObjectArrivesOnTheOtherPartitionWithItsAttributes) {
    const auto& c = GetParam();
    u32 source = 0;
    u32 target = 0;
    ASSERT_RC(logged_in(container_a(), USER, USER_PIN, source), RC_OK);
    ASSERT_RC(logged_in(container_b(), USER, USER_PIN, target), RC_OK);
    // Each byte is i * 13 + 7 cut to eight bits, so a truncated, shifted or reordered value does
    // not compare equal; the 20,000-byte case is the one the field comment describes.
    bytes value(c.value_size);
    for (std::size_t i = 0; i < value.size(); ++i) {
        value[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    u32 original = 0;
    ASSERT_RC(create_object(source, "travelling", value, original), RC_OK);

    bytes token;
    // The three steps run in order: the target issues a token, the source makes a blob bound to
    // that token, and the target takes the blob in as a new object.
    ASSERT_RC(plugin().clone_target_init(target, c.replicate, token), RC_OK);
    bytes blob;
    ASSERT_RC(plugin().clone_as_source(source, original, token, c.replicate, blob), RC_OK);
    // The blob is longer than the value alone, so it carries more than the raw value bytes.
    EXPECT_GT(blob.size(), value.size());
    u32 copy = 0;
    ASSERT_RC(plugin().clone_as_target(target, blob, c.replicate, copy), RC_OK);

    const std::string label = "travelling";
    std::vector<u32> found;
    // A search by label on the target partition must find exactly the one copy.
    ASSERT_RC(
        plugin().find_objects(
            target, host::serialise_template({{host::CKA_LABEL, {label.begin(), label.end()}}}),
            found),
        RC_OK);
    EXPECT_EQ(found, std::vector<u32>{copy});
    EXPECT_EQ(attribute(target, copy, e2e::VALUE_ATTRIBUTE), value);
    // Compared across partitions: equal unique ids are expected only for a replica.
    const bool same_id =
        attribute(target, copy, UNIQUE_ID) == attribute(source, original, UNIQUE_ID);
    EXPECT_EQ(same_id, c.replicate) << "a replica keeps the unique id, a clone gets its own";
    // Takes the full attribute lists from the service's own object tables on both partitions, not
    // through the plug-in.
    const auto source_attributes = partition_state(
        PARTITION_A, [&](const auto& state) { return state.objects.at(original).attributes; });
    const auto target_attributes = partition_state(
        PARTITION_B, [&](const auto& state) { return state.objects.at(copy).attributes; });
    EXPECT_EQ(target_attributes, source_attributes);
    // Destroying the original succeeds, so cloning left the source object in place.
    EXPECT_RC(plugin().destroy_object(source, original), RC_OK) << "the original stays";

    // Taking the same blob in again is refused with RC challenge invalid, so a blob is good for
    // one import.
    u32 again = 0;
    EXPECT_RC(plugin().clone_as_target(target, blob, c.replicate, again),
              ORVA_RET_CHALLENGE_INVALID)
        << "a blob is taken once";
    expect_no_violations();
}

// The large value is only run as a clone; replicas use the 16-byte value.
INSTANTIATE_TEST_SUITE_P(Kinds, CloneTest,
                         ::testing::Values(clone_case_t{"Clone", false, 16},
                                           clone_case_t{"Replica", true, 16},
                                           clone_case_t{"LargeClone", false, 20'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
