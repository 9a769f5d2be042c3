// Partition administration end to end: PINs changed and reset, partitions zeroised and
// initialised, and the officer's commands refused to anyone else. Every change is checked with
// logins, with what the query slots answer and with what the service holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "service/hsm_admin.h"
#include "tests/e2e/host_fixture.h"

namespace {

using e2e::OFFICER;
using e2e::OFFICER_PIN;
using e2e::PARTITION_A;
using e2e::PARTITION_B;
using e2e::USER;
using e2e::USER_PIN;
using host::policy_t;
using u32 = std::uint32_t;

// INITIALISED_WITH_USER is the status both fixture partitions report at the start of each test.
// INITIALISED alone is what a partition shows after init, until the officer sets a user PIN.
constexpr u32 INITIALISED = service::PARTITION_INITIALIZED;
constexpr u32 INITIALISED_WITH_USER = INITIALISED | service::PARTITION_USER_SECRET_SET;

// The container policies as a fresh partition has them, in id order.
std::vector<policy_t> default_policies() {
    std::vector<policy_t> policies;
    // Taken from the service's own policy table, so the expectation follows whatever defaults the
    // service declares.
    for (const auto& element : service::container_policies()) {
        policies.push_back({element.id, element.default_value});
    }
    return policies;
}

// `base` with the values of `changes` over it.
std::vector<policy_t> with_changes(std::vector<policy_t> base,
                                   const std::vector<policy_t>& changes) {
    // Each change overwrites every entry with its id. A change whose id is not in base adds
    // nothing, and for a repeated id the last change wins.
    for (const auto& change : changes) {
        for (auto& policy : base) {
            if (policy.id == change.id) {
                policy.value = change.value;
            }
        }
    }
    return base;
}

class AdminTest : public e2e::HostFixture {
  protected:
    static constexpr const char* NEW_PIN = "changed-pin";

    // A session that must open and log in.
    u32 session_of(u32 container, u32 user, std::string_view pin) {
        u32 session = 0;
        // EXPECT rather than ASSERT, so a failed login is recorded and the test goes on with
        // whatever handle logged_in left, 0 if it wrote none.
        EXPECT_RC(logged_in(container, user, pin, session), RC_OK);
        return session;
    }
    // The code of a login in a fresh session, which is closed again.
    u32 login_rc(u32 container, u32 user, std::string_view pin) {
        u32 session = 0;
        // A failure to open is returned as the login's code, since there is no session to close.
        if (u32 rc = plugin().open_session(container, session); rc != RC_OK) {
            return rc;
        }
        const u32 rc = plugin().login_as(session, container, user, pin);
        // Logging out only after a successful login, and always closing, means a probing login
        // leaves no session behind in the partition.
        if (rc == RC_OK) {
            EXPECT_RC(plugin().logout(session), RC_OK);
        }
        EXPECT_RC(plugin().close_session(session), RC_OK);
        return rc;
    }
    host::partition_status_t status(u32 container) {
        host::partition_status_t status;
        EXPECT_RC(plugin().partition_status(container, status), RC_OK);
        return status;
    }
    std::string label(u32 container) {
        std::string name;
        EXPECT_RC(plugin().container_name(container, name), RC_OK);
        return name;
    }
    std::vector<policy_t> policies(u32 container) {
        std::vector<policy_t> set;
        EXPECT_RC(plugin().container_policies(container, set), RC_OK);
        return set;
    }
    u32 role_state(u32 container, u32 user) {
        // Starts with all bits set, so a call that fails to fill it cannot pass for a real state
        // of 0.
        u32 state = 0xFFFFFFFF;
        EXPECT_RC(plugin().role_state(container, user, state), RC_OK);
        return state;
    }
};

// The role whose PIN is changed and the other role of the same partition, each with the PIN it
// starts with.
struct role_case_t {
    const char* name;
    u32 user;
    std::string_view pin;
    u32 other_user;
    std::string_view other_pin;
};

void PrintTo(const role_case_t& c, std::ostream* out) {
    *out << c.name;
}

class PinChangeTest : public AdminTest, public ::testing::WithParamInterface<role_case_t> {};

TEST_P(PinChangeTest, TheNewPinLogsInAndTheOldOneNoLonger) {
    const auto& c = GetParam();
    const u32 session = session_of(container_a(), c.user, c.pin);
    // ASSERT, because the checks below mean nothing if the PIN was not changed.
    ASSERT_RC(plugin().change_pin(session, c.pin, NEW_PIN), RC_OK);
    EXPECT_RC(plugin().logout(session), RC_OK);
    // The same session handle is logged in again after the logout, this time with the new PIN.
    EXPECT_RC(plugin().login_as(session, container_a(), c.user, NEW_PIN), RC_OK);

    // The old PIN is refused, while the other role and the same role in partition B still log in
    // with their unchanged PINs, so the change touches one role of one partition.
    EXPECT_RC(login_rc(container_a(), c.user, c.pin), ORVA_RET_UM_PIN_INCORRECT);
    EXPECT_RC(login_rc(container_a(), c.user, NEW_PIN), RC_OK);
    EXPECT_RC(login_rc(container_a(), c.other_user, c.other_pin), RC_OK) << "the other role's";
    EXPECT_RC(login_rc(container_b(), c.user, c.pin), RC_OK) << "the other partition's";
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(Roles, PinChangeTest,
                         ::testing::Values(role_case_t{"User", e2e::USER, e2e::USER_PIN,
                                                       e2e::OFFICER, e2e::OFFICER_PIN},
                                           role_case_t{"Officer", e2e::OFFICER, e2e::OFFICER_PIN,
                                                       e2e::USER, e2e::USER_PIN}),
                         [](const auto& info) { return std::string(info.param.name); });

// current is the PIN offered as the present one, fresh is the new PIN asked for, and rc is the
// code the refusal must give.
struct refused_change_t {
    const char* name;
    std::string_view current;
    std::string fresh;
    u32 rc;
};

void PrintTo(const refused_change_t& c, std::ostream* out) {
    *out << c.name;
}

class PinChangeRefusedTest : public AdminTest,
                             public ::testing::WithParamInterface<refused_change_t> {};

TEST_P(PinChangeRefusedTest, LeavesThePinAsItWas) {
    const auto& c = GetParam();
    const u32 session = session_of(container_a(), USER, USER_PIN);
    EXPECT_RC(plugin().change_pin(session, c.current, c.fresh), c.rc);
    // The original PIN still works and the refused one does not, so nothing was stored.
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), RC_OK);
    EXPECT_RC(login_rc(container_a(), USER, c.fresh), ORVA_RET_UM_PIN_INCORRECT);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinChangeRefusedTest,
                         ::testing::Values(refused_change_t{"WrongCurrentPin", "wrong-pin",
                                                            "changed-pin",
                                                            ORVA_RET_UM_PIN_INCORRECT},
                                           refused_change_t{"NewPinTooShort", e2e::USER_PIN, "abc",
                                                            ORVA_RET_UM_PIN_LEN_RANGE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminTest, TheOfficerResetsTheUserPinAndUnlocksTheUser) {
    const u32 officer = session_of(container_a(), OFFICER, OFFICER_PIN);
    // Lowers the failed-login limit to 2, so two wrong PINs lock the user.
    const policy_t two_attempts[] = {{service::POLICY_FAILED_LOGINS, 2}};
    ASSERT_RC(plugin().set_container_policies(officer, container_a(), two_attempts), RC_OK);
    // The first wrong PIN is merely incorrect; the second reaches the limit and its code reports
    // the lock; after that even the right PIN is refused as locked.
    EXPECT_RC(login_rc(container_a(), USER, "wrong-pin"), ORVA_RET_UM_PIN_INCORRECT);
    EXPECT_RC(login_rc(container_a(), USER, "wrong-pin"),
              ORVA_RET_UM_PIN_INCORRECT_CONTAINER_LOCKED);
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), ORVA_RET_CONTAINER_LOCKED);
    // The lock shows both in the partition status, as an extra bit, and in the user's role state,
    // whose bits from 16 up hold the failure count, here 2.
    EXPECT_EQ(status(container_a()).status, INITIALISED_WITH_USER | service::PARTITION_USER_LOCKED);
    EXPECT_EQ(role_state(container_a(), USER),
              service::ROLE_SECRET_SET | service::ROLE_LOCKED | 2u << 16);

    // The reset sets the new PIN and clears the lock bit and the failure count, leaving partition
    // B's PIN untouched.
    ASSERT_RC(plugin().reset_user_pin(officer, container_a(), "reset-pin"), RC_OK);
    EXPECT_EQ(status(container_a()).status, INITIALISED_WITH_USER);
    EXPECT_EQ(role_state(container_a(), USER), service::ROLE_SECRET_SET);
    EXPECT_RC(login_rc(container_a(), USER, "reset-pin"), RC_OK);
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), ORVA_RET_UM_PIN_INCORRECT);
    EXPECT_RC(login_rc(container_b(), USER, USER_PIN), RC_OK) << "the other partition's";
    expect_no_violations();
}

// What only the officer of a container may do, tried by someone else or for another container.
using officer_act_t = u32 (*)(const host::Plugin&, u32 session, u32 container);

// user is the role whose session attempts act; other_container aims the act at partition B while
// the session belongs to partition A.
struct officer_case_t {
    const char* name;
    u32 user;
    bool other_container;
    officer_act_t act;
    u32 rc;
};

void PrintTo(const officer_case_t& c, std::ostream* out) {
    *out << c.name;
}

// zeroise, reset_pin and set_policy fit the officer commands to officer_act_t so that each case
// can name one.
u32 zeroise(const host::Plugin& plugin, u32 session, u32 container) {
    return plugin.partition_zeroize(session, container);
}
u32 reset_pin(const host::Plugin& plugin, u32 session, u32 container) {
    return plugin.reset_user_pin(session, container, "reset-pin");
}
u32 set_policy(const host::Plugin& plugin, u32 session, u32 container) {
    const policy_t longer[] = {{service::POLICY_MIN_SECRET_LENGTH, 8}};
    return plugin.set_container_policies(session, container, longer);
}
// The first policy is in range and the second, 11 failed logins, is not. The test then finds every
// policy at its default, so the valid one is not applied on its own.
u32 set_policies_one_out_of_range(const host::Plugin& plugin, u32 session, u32 container) {
    const policy_t policies[] = {{service::POLICY_MIN_SECRET_LENGTH, 8},
                                 {service::POLICY_FAILED_LOGINS, 11}};
    return plugin.set_container_policies(session, container, policies);
}

class OfficerOnlyTest : public AdminTest, public ::testing::WithParamInterface<officer_case_t> {};

TEST_P(OfficerOnlyTest, IsRefusedAndChangesNothing) {
    const auto& c = GetParam();
    const u32 user = session_of(container_a(), USER, USER_PIN);
    u32 handle = 0;
    // An object made before the attempt lets the test see that it survives a refused zeroise.
    ASSERT_RC(create_object(user, "kept", {}, handle), RC_OK);
    const u32 session =
        session_of(container_a(), c.user, c.user == OFFICER ? OFFICER_PIN : USER_PIN);

    EXPECT_RC(c.act(plugin(), session, c.other_container ? container_b() : container_a()), c.rc);
    // Both partitions keep their status and default policies whatever was tried.
    for (u32 container : {container_a(), container_b()}) {
        EXPECT_EQ(status(container).status, INITIALISED_WITH_USER) << container;
        EXPECT_EQ(policies(container), default_policies()) << container;
    }
    EXPECT_EQ(status(container_a()).objects, 1u);
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), RC_OK);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, OfficerOnlyTest,
    ::testing::Values(
        officer_case_t{"ZeroiseByTheUser", e2e::USER, false, zeroise, ORVA_RET_USER_TYPE_INVALID},
        officer_case_t{"ZeroiseOfAnotherContainer", e2e::OFFICER, true, zeroise, ORVA_RET_CONTAINER_HANDLE_INVALID},
        officer_case_t{"ResetPinByTheUser", e2e::USER, false, reset_pin, ORVA_RET_USER_TYPE_INVALID},
        officer_case_t{"ResetPinOfAnotherContainer", e2e::OFFICER, true, reset_pin, ORVA_RET_CONTAINER_HANDLE_INVALID},
        officer_case_t{"SetPolicyByTheUser", e2e::USER, false, set_policy, ORVA_RET_USER_TYPE_INVALID},
        officer_case_t{"SetPolicyOfAnotherContainer", e2e::OFFICER, true, set_policy, ORVA_RET_CONTAINER_HANDLE_INVALID},
        officer_case_t{"SetPoliciesOneOutOfRange", e2e::OFFICER, false, set_policies_one_out_of_range, ORVA_RET_RM_ELEMENT_VALUE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(AdminTest, ZeroiseEmptiesThePartitionAndNoOther) {
    const u32 user_a = session_of(container_a(), USER, USER_PIN);
    const u32 user_b = session_of(container_b(), USER, USER_PIN);
    u32 handle = 0;
    ASSERT_RC(create_object(user_a, "first", {1, 2, 3}, handle), RC_OK);
    ASSERT_RC(create_object(user_a, "second", {}, handle), RC_OK);
    ASSERT_RC(create_object(user_b, "other", {}, handle), RC_OK);
    // The officer logs in last, and its session must end with the zeroise as well.
    const u32 officer = session_of(container_a(), OFFICER, OFFICER_PIN);

    ASSERT_RC(plugin().partition_zeroize(officer, container_a()), RC_OK);

    const auto after = status(container_a());
    // After the zeroise, the status is 0, with no objects and no sessions left.
    EXPECT_EQ(after.status, 0u) << "the null state";
    EXPECT_EQ(after.objects, 0u);
    EXPECT_EQ(after.sessions, 0u) << "every session ended, the officer's too";
    host::storage_t storage;
    ASSERT_RC(plugin().container_storage(container_a(), storage), RC_OK);
    EXPECT_EQ(storage.used, 0u);
    EXPECT_EQ(storage.objects, 0u);
    // All storage is free again, so the objects were released, not merely hidden.
    EXPECT_EQ(storage.free, storage.total);
    EXPECT_EQ(label(container_a()), "");
    EXPECT_EQ(role_state(container_a(), OFFICER), 0u);
    EXPECT_EQ(role_state(container_a(), USER), 0u);
    EXPECT_EQ(policies(container_a()), default_policies());
    std::vector<std::uint32_t> found;
    // The user session opened before the zeroise no longer exists.
    EXPECT_RC(plugin().find_objects(user_a, {}, found), ORVA_RET_SM_SESSION_HANDLE_INVALID);
    // A login now reports that no user PIN is set, because both roles lost their secrets.
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), ORVA_RET_USER_PIN_NOT_INITIALIZED);
    // Checks the state the service itself holds as well as the plugin's answers, so a report of
    // emptiness alone would not pass.
    partition_state(PARTITION_A, [](const service::hsm_state_t& state) {
        EXPECT_TRUE(state.objects.empty());
        EXPECT_TRUE(state.label.empty());
        EXPECT_FALSE(state.roles[service::ROLE_SO].secret.has_value());
    });

    // Partition B keeps its object, user_b's session and its default label.
    const auto other = status(container_b());
    EXPECT_EQ(other.status, INITIALISED_WITH_USER);
    EXPECT_EQ(other.objects, 1u);
    EXPECT_EQ(other.sessions, 1u);
    EXPECT_EQ(label(container_b()), "ximora-" + std::to_string(PARTITION_B));
    expect_no_violations();
}

// zeroised_first puts partition A into the null state before init. The fields ending in _after are
// what A must show afterwards, whether or not init succeeded.
struct init_case_t {
    const char* name;
    bool zeroised_first;
    std::string_view officer_pin;
    std::vector<policy_t> policies;
    u32 rc;
    u32 status_after;
    std::string label_after;
    u32 objects_after;
};

void PrintTo(const init_case_t& c, std::ostream* out) {
    *out << c.name;
}

class PartitionInitTest : public AdminTest, public ::testing::WithParamInterface<init_case_t> {};

TEST_P(PartitionInitTest, SetsTheOfficerLabelAndPoliciesOrChangesNothing) {
    const auto& c = GetParam();
    const u32 user = session_of(container_a(), USER, USER_PIN);
    u32 handle = 0;
    // The object made first shows whether init wiped the partition.
    ASSERT_RC(create_object(user, "before", {}, handle), RC_OK);
    if (c.zeroised_first) {
        const u32 officer = session_of(container_a(), OFFICER, OFFICER_PIN);
        ASSERT_RC(plugin().partition_zeroize(officer, container_a()), RC_OK);
    }

    // partition_init takes no session. On a partition that is already initialised, the officer PIN
    // given must be the current one. On success the partition is emptied and labelled "payments".
    EXPECT_RC(plugin().partition_init(container_a(), "payments", c.officer_pin, c.policies), c.rc);
    const auto after = status(container_a());
    EXPECT_EQ(after.status, c.status_after);
    EXPECT_EQ(after.objects, c.objects_after);
    EXPECT_EQ(label(container_a()), c.label_after);
    EXPECT_EQ(status(container_b()).status, INITIALISED_WITH_USER) << "the other partition's";
    // After a refusal, only the unchanged state checked above matters.
    if (c.rc != RC_OK) {
        return;
    }
    // The officer's PIN is the one given; the user has none until the officer sets one.
    EXPECT_EQ(policies(container_a()), with_changes(default_policies(), c.policies));
    EXPECT_RC(login_rc(container_a(), USER, USER_PIN), ORVA_RET_USER_PIN_NOT_INITIALIZED);
    const u32 officer = session_of(container_a(), OFFICER, c.officer_pin);
    // Once the officer sets a user PIN, the status regains the user bit.
    ASSERT_RC(plugin().reset_user_pin(officer, container_a(), "user-pin-6"), RC_OK);
    EXPECT_EQ(status(container_a()).status, INITIALISED_WITH_USER);
    EXPECT_RC(login_rc(container_a(), USER, "user-pin-6"), RC_OK);
    expect_no_violations();
}

// The label each fixture partition has before any init, as the zeroise test also shows for
// partition B.
const std::string LABEL_A = "ximora-" + std::to_string(PARTITION_A);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionInitTest,
    ::testing::Values(
        init_case_t{"FromTheNullState", true, "new-officer", {{service::POLICY_MIN_SECRET_LENGTH, 6}}, RC_OK, INITIALISED, "payments", 0},
        init_case_t{"AgainWithTheOfficerPin", false, e2e::OFFICER_PIN, {}, RC_OK, INITIALISED, "payments", 0},
        init_case_t{"AgainWithAWrongPin", false, "wrong-pin", {}, ORVA_RET_UM_PIN_INCORRECT, INITIALISED_WITH_USER, LABEL_A, 1},
        init_case_t{"FromTheNullStateWithAShortPin", true, "abc", {}, ORVA_RET_UM_PIN_LEN_RANGE, 0, "", 0},
        init_case_t{"WithAPolicyOutOfRange", true, "new-officer", {{service::POLICY_FAILED_LOGINS, 11}}, ORVA_RET_RM_ELEMENT_VALUE_INVALID, 0, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
