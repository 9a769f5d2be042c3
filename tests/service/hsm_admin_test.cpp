// Partition administration of the emulated HSM, through a real tunnel: secrets changed and
// reset under the challenge, lockout, initialisation from a challenge, zeroisation, and
// container policies set and validated.

#include <gtest/gtest.h>

#include "tests/service/admin_fixture.h"

namespace service_test {
namespace {

// Policy ids; because DEFAULT_POLICIES is listed by id starting at 0, the tests also use these as
// indexes into it.
constexpr std::uint32_t ALLOW_CLONING = 0;
constexpr std::uint32_t FAILED_LOGINS = 2;
constexpr std::uint32_t MIN_SECRET_LENGTH = 3;
// Id and value pairs for a partition that was never changed: for example FAILED_LOGINS starts at
// 10 and MIN_SECRET_LENGTH at 4.
const std::vector<policy_t> DEFAULT_POLICIES = {{0, 1}, {1, 1}, {2, 10}, {3, 4}};

TEST_F(AdminTest, AChangedSecretWorksForTheNextLoginAndTheOldOneFails) {
    const auto session = logged_in(USER, "userpin");
    ASSERT_EQ(set_pin(session, "fresh-pin", "userpin").result, RC_OK);
    ASSERT_EQ(logout(client_, session), RC_OK);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, USER, "fresh-pin"), RC_OK);
    // Secrets belong to their partition.
    const auto there = session_in(other_);
    EXPECT_EQ(login_as(other_, there, USER, "fresh-pin"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(other_, there, USER, "userpin"), RC_OK);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(AdminTest, TheOfficerChangesItsOwnSecret) {
    const auto session = logged_in(SO, "sopin");
    ASSERT_EQ(set_pin(session, "officer-2", "sopin").result, RC_OK);
    ASSERT_EQ(logout(client_, session), RC_OK);
    EXPECT_EQ(login_as(client_, session, SO, "sopin"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, SO, "officer-2"), RC_OK);
    ASSERT_EQ(logout(client_, session), RC_OK);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_OK);  // the user's is untouched
}

// One refused secret change: the new and current secret, the authentication word sent with them,
// and the code expected back.
struct refused_change_t {
    const char* name;
    std::string fresh;
    std::string current;
    std::uint32_t auth_word;
    std::uint32_t expected;
};

class RefusedChange : public AdminTest, public ::testing::WithParamInterface<refused_change_t> {};

TEST_P(RefusedChange, LeavesTheSecretAsItWas) {
    const auto& p = GetParam();
    const auto session = session_in(client_);
    EXPECT_EQ(set_pin(session, p.fresh, p.current, p.auth_word).result, p.expected);
    // After the refusal the proposed secret does not log in and the old one still does.
    EXPECT_EQ(login_as(client_, session, USER, p.fresh), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedChange,
    ::testing::Values(
        refused_change_t{"WrongCurrent", "fresh-pin", "userpim", AUTH_SECRET, RC_PIN_INCORRECT},
        refused_change_t{"TooShort", "abc", "userpin", AUTH_SECRET, RC_PIN_LEN_RANGE},
        refused_change_t{"TrustedPath", "fresh-pin", "userpin", 0x30001, RC_PED_UNPLUGGED},
        refused_change_t{"UnknownAuthWord", "fresh-pin", "userpin", 5, RC_ARGUMENTS_BAD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminTest, AChangeAnswersItsChallengeOnce) {
    const auto session = session_in(client_);
    const auto challenge = challenge_of(client_, session);
    // Both answers are computed from a single challenge, and the same body is then sent twice.
    const auto body = concat(answer_block(answer(challenge, "fresh-pin")),
                             answer_block(answer(challenge, "userpin")));
    ASSERT_EQ(on(client_, SET_PIN, session, body).result, RC_OK);
    // The first change used up the challenge, so replaying the body is refused and the secret
    // stays fresh-pin.
    EXPECT_EQ(on(client_, SET_PIN, session, body).result, RC_DATA_INVALID);
    EXPECT_EQ(login_as(client_, session, USER, "fresh-pin"), RC_OK);
}

TEST_F(AdminTest, TheUserLocksOutAndTheOfficerResetsItsSecret) {
    const auto officer_session = logged_in(SO, "sopin");
    ASSERT_EQ(set_policies(officer_session, {{FAILED_LOGINS, 3}}).result, RC_OK);
    const auto session = session_in(client_);
    EXPECT_EQ(login_as(client_, session, USER, "wrong-1"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, USER, "wrong-2"), RC_PIN_INCORRECT);
    // With the limit at 3, the third wrong attempt both fails and locks the user.
    EXPECT_EQ(login_as(client_, session, USER, "wrong-3"), RC_PIN_INCORRECT_LOCKED);
    // Once locked, even the right secret is refused with RC_CONTAINER_LOCKED rather than checked.
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_CONTAINER_LOCKED);
    EXPECT_EQ(status(client_)[0], 0x1u | 0x2u | 0x4u);  // initialised, secret set, locked

    // The officer's reset replaces the secret and lifts the lock.
    ASSERT_EQ(init_pin(officer_session, "reset-pin").result, RC_OK);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, USER, "reset-pin"), RC_OK);
}

TEST_F(AdminTest, AGoodLoginClearsTheFailureCount) {
    const auto officer_session = logged_in(SO, "sopin");
    ASSERT_EQ(set_policies(officer_session, {{FAILED_LOGINS, 2}}).result, RC_OK);
    const auto session = session_in(client_);
    EXPECT_EQ(login_as(client_, session, USER, "wrong-1"), RC_PIN_INCORRECT);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_OK);
    ASSERT_EQ(logout(client_, session), RC_OK);
    // With the limit at 2, this second wrong attempt only fails and does not lock, which shows the
    // good login set the count back to zero.
    EXPECT_EQ(login_as(client_, session, USER, "wrong-2"), RC_PIN_INCORRECT);
}

struct refused_reset_t {
    const char* name;
    std::uint32_t role_logged_in;  // 2: none
    std::uint32_t container;
    std::uint32_t role_reset;
    std::uint32_t expected;
};

class RefusedReset : public AdminTest, public ::testing::WithParamInterface<refused_reset_t> {};

TEST_P(RefusedReset, LeavesTheUserSecretAsItWas) {
    const auto& p = GetParam();
    const auto session = session_in(client_);
    if (p.role_logged_in != 2) {
        // Logs in with the default secret of the chosen role.
        ASSERT_EQ(login_as(client_, session, p.role_logged_in,
                           p.role_logged_in == SO ? "sopin" : "userpin"),
                  RC_OK);
    }
    EXPECT_EQ(init_pin(session, "reset-pin", p.role_reset, p.container).result, p.expected);
    // A fresh session proves the user's secret is unchanged after the refused reset.
    const auto probe = session_in(client_);
    EXPECT_EQ(login_as(client_, probe, USER, "userpin"), RC_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReset,
    ::testing::Values(refused_reset_t{"NotLoggedIn", 2, CONTAINER, USER, RC_NOT_LOGGED_IN},
                      refused_reset_t{"ByTheUser", USER, CONTAINER, USER, RC_USER_TYPE_INVALID},
                      refused_reset_t{"OfTheOfficer", SO, CONTAINER, SO, RC_USER_TYPE_INVALID},
                      refused_reset_t{"OtherContainer", SO, OTHER_CONTAINER, USER,
                                      RC_CONTAINER_HANDLE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminTest, InitialisationEmptiesThePartitionAndSetsItUp) {
    const auto user_session = logged_in(USER, "userpin");
    create_object(client_, user_session, "doomed");
    const auto idle = session_in(client_);
    const auto kept = session_in(other_);
    // These tests read status as flags, objects, then sessions of this partition: here one object
    // and two sessions (the session in other_ is not counted).
    ASSERT_EQ(status(client_), (std::vector<std::uint32_t>{0x3, 1, 2}));

    // A label padded with trailing spaces and a minimum secret length of 6.
    ASSERT_EQ(init_partition(client_, "sopin", "ci-partition   ", {{MIN_SECRET_LENGTH, 6}}).result,
              RC_OK);
    // After initialisation the partition has only the initialised flag, with no objects and no
    // sessions.
    EXPECT_EQ(status(client_), (std::vector<std::uint32_t>{0x1, 0, 0}));
    EXPECT_EQ(on(client_, GET_SESSION_INFO, idle).result, RC_SESSION_HANDLE_INVALID);
    EXPECT_EQ(on(other_, GET_SESSION_INFO, kept).result, RC_OK);
    auto name = on(client_, GET_CONTAINER_NAME, CONTAINER, {}, 65616);
    // The first 4 bytes of the reply body come before the name; the name reads back without the
    // trailing spaces.
    EXPECT_EQ(bytes(name.body.begin() + 4, name.body.end()), text("ci-partition"));
    auto expected = DEFAULT_POLICIES;
    expected[MIN_SECRET_LENGTH].value = 6;
    EXPECT_EQ(container_policies(), expected);

    const auto session = session_in(client_);
    // The user secret is not set after initialisation, while the officer logs in with the secret
    // the initialisation was given.
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_PIN_NOT_INITIALIZED);
    ASSERT_EQ(login_as(client_, session, SO, "sopin"), RC_OK);
    // "short" has 5 characters, fewer than the 6 the new policy requires.
    EXPECT_EQ(init_pin(session, "short").result, RC_PIN_LEN_RANGE);  // the new policy holds
    ASSERT_EQ(init_pin(session, "new-user-pin").result, RC_OK);
    const auto user = session_in(client_);
    EXPECT_EQ(login_as(client_, user, USER, "new-user-pin"), RC_OK);
    EXPECT_EQ(violations().total(), 0u);
}

struct refused_init_t {
    const char* name;
    std::string secret;
    std::string label;
    std::vector<policy_t> policies;
    std::uint32_t expected;
};

class RefusedInit : public AdminTest, public ::testing::WithParamInterface<refused_init_t> {};

TEST_P(RefusedInit, LeavesThePartitionAsItWas) {
    const auto& p = GetParam();
    const auto session = logged_in(USER, "userpin");
    create_object(client_, session, "kept");
    EXPECT_EQ(init_partition(client_, p.secret, p.label, p.policies).result, p.expected);
    // Still one object and one session, and the policies unchanged, after each refusal.
    EXPECT_EQ(status(client_), (std::vector<std::uint32_t>{0x3, 1, 1}));
    EXPECT_EQ(container_policies(), DEFAULT_POLICIES);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInit,
    ::testing::Values(
        refused_init_t{"NotTheOfficersSecret", "sopim", "x", {}, RC_PIN_INCORRECT},
        refused_init_t{"UnknownPolicy", "sopin", "x", {{9, 1}}, RC_ELEMENT_ID_INVALID},
        refused_init_t{
            "PolicyOutOfRange", "sopin", "x", {{3, 6}, {2, 0}}, RC_ELEMENT_VALUE_INVALID},
        refused_init_t{"LongLabel", "sopin", std::string(33, 'L'), {}, RC_DATA_LEN_RANGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminTest, InitialisationNeedsAFreshChallengeAndASecret) {
    auto block = answer_block(answer(null_state_challenge(client_), "sopin"));
    auto body = concat(words({0, 0, 0, 0, 0, 0, 0}), block);
    EXPECT_EQ(on(client_, PARTITION_INIT, CONTAINER, body).result, RC_OK);
    // The challenge has been used, so the identical body is refused.
    EXPECT_EQ(on(client_, PARTITION_INIT, CONTAINER, body).result, RC_DATA_INVALID);
    // The authentication word 0x30001 gets RC_PED_UNPLUGGED here too, as in the TrustedPath change
    // case.
    EXPECT_EQ(init_partition(client_, "sopin", "x", {}, 0x30001).result, RC_PED_UNPLUGGED);
    // A policy count beyond the request is refused, not read.
    block = answer_block(answer(null_state_challenge(client_), "sopin"));
    body = concat(words({0, 0, 0, 0, 0, 0, 1000}), block);
    EXPECT_EQ(on(client_, PARTITION_INIT, CONTAINER, body).result, RC_ARGUMENTS_BAD);
}

TEST_F(AdminTest, ZeroisationEmptiesThePartitionUntilItIsInitialised) {
    const auto user_session = logged_in(USER, "userpin");
    create_object(client_, user_session, "doomed");
    const auto there = session_in(other_);
    ASSERT_EQ(login_as(other_, there, USER, "userpin"), RC_OK);
    create_object(other_, there, "elsewhere");
    const auto officer_session = logged_in(SO, "sopin");

    ASSERT_EQ(officer(client_, PARTITION_ZEROIZE, officer_session).result, RC_OK);
    // Zeroisation clears the flags, objects and sessions of this partition only; the other
    // partition keeps its object and session.
    EXPECT_EQ(status(client_), (std::vector<std::uint32_t>{0, 0, 0}));
    EXPECT_EQ(status(other_), (std::vector<std::uint32_t>{0x3, 1, 1}));
    EXPECT_EQ(on(client_, GET_SESSION_INFO, user_session).result, RC_SESSION_HANDLE_INVALID);
    const auto session = session_in(client_);
    // Neither role has a secret until the partition is initialised again.
    EXPECT_EQ(login_as(client_, session, SO, "sopin"), RC_PIN_NOT_INITIALIZED);
    EXPECT_EQ(login_as(client_, session, USER, "userpin"), RC_PIN_NOT_INITIALIZED);

    // From the null state, initialisation takes any secret the policies allow.
    EXPECT_EQ(init_partition(client_, "abc", "again").result, RC_PIN_LEN_RANGE);
    ASSERT_EQ(init_partition(client_, "new-officer", "again").result, RC_OK);
    const auto fresh = session_in(client_);
    EXPECT_EQ(login_as(client_, fresh, SO, "new-officer"), RC_OK);
}

TEST_F(AdminTest, ZeroisationIsTheOfficersOnTheirContainer) {
    const auto user_session = logged_in(USER, "userpin");
    EXPECT_EQ(officer(client_, PARTITION_ZEROIZE, user_session).result, RC_USER_TYPE_INVALID);
    const auto idle = session_in(client_);
    EXPECT_EQ(officer(client_, PARTITION_ZEROIZE, idle).result, RC_NOT_LOGGED_IN);
    const auto officer_session = logged_in(SO, "sopin");
    EXPECT_EQ(officer(client_, PARTITION_ZEROIZE, officer_session, {}, OTHER_CONTAINER).result,
              RC_CONTAINER_HANDLE_INVALID);
    // All three sessions are still open, so none of the refused zeroisations emptied the
    // partition.
    EXPECT_EQ(status(client_)[2], 3u);
}

TEST_F(AdminTest, AnOfficerWhoLocksOutZeroisesThePartition) {
    const auto officer_session = logged_in(SO, "sopin");
    // The object is created in a separate user session, so the lockout below must destroy it.
    create_object(client_, logged_in(USER, "userpin"), "doomed");
    ASSERT_EQ(set_policies(officer_session, {{FAILED_LOGINS, 2}}).result, RC_OK);
    const auto session = session_in(client_);
    EXPECT_EQ(login_as(client_, session, SO, "wrong-1"), RC_PIN_INCORRECT);
    // With the limit at 2, the officer's second wrong secret locks it out, and the partition ends
    // up zeroised.
    EXPECT_EQ(login_as(client_, session, SO, "wrong-2"), RC_PIN_INCORRECT_LOCKED);
    EXPECT_EQ(status(client_), (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST_F(AdminTest, PoliciesSetAreReadBack) {
    const auto session = logged_in(SO, "sopin");
    EXPECT_EQ(container_policies(), DEFAULT_POLICIES);
    ASSERT_EQ(set_policies(session, {{FAILED_LOGINS, 5}, {MIN_SECRET_LENGTH, 8}}).result, RC_OK);
    auto expected = DEFAULT_POLICIES;
    expected[FAILED_LOGINS].value = 5;
    expected[MIN_SECRET_LENGTH].value = 8;
    EXPECT_EQ(container_policies(), expected);
    // "short-7" has 7 characters, below the new minimum of 8 and above the old one of 4.
    EXPECT_EQ(set_pin(session, "short-7", "sopin").result, RC_PIN_LEN_RANGE);
}

struct refused_policy_t {
    const char* name;
    std::vector<policy_t> policies;
    std::uint32_t expected;
};

class RefusedPolicy : public AdminTest, public ::testing::WithParamInterface<refused_policy_t> {};

TEST_P(RefusedPolicy, ChangesNone) {
    const auto session = logged_in(SO, "sopin");
    EXPECT_EQ(set_policies(session, GetParam().policies).result, GetParam().expected);
    EXPECT_EQ(container_policies(), DEFAULT_POLICIES);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPolicy,
    ::testing::Values(
        refused_policy_t{"UnknownId", {{FAILED_LOGINS, 5}, {4, 1}}, RC_ELEMENT_ID_INVALID},
        refused_policy_t{"AboveCapability", {{FAILED_LOGINS, 11}}, RC_ELEMENT_VALUE_INVALID},
        refused_policy_t{"BelowLowest", {{MIN_SECRET_LENGTH, 3}}, RC_ELEMENT_VALUE_INVALID},
        refused_policy_t{"SwitchAboveOne", {{ALLOW_CLONING, 2}}, RC_ELEMENT_VALUE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminTest, PoliciesAreTheOfficers) {
    const auto session = logged_in(USER, "userpin");
    EXPECT_EQ(set_policies(session, {{FAILED_LOGINS, 5}}).result, RC_USER_TYPE_INVALID);
    EXPECT_EQ(container_policies(), DEFAULT_POLICIES);
}

TEST_F(AdminTest, ChangingADestructivePolicyDestroysTheObjects) {
    const auto user_session = logged_in(USER, "userpin");
    create_object(client_, user_session, "kept");
    const auto session = logged_in(SO, "sopin");
    ASSERT_EQ(set_policies(session, {{FAILED_LOGINS, 4}, {ALLOW_CLONING, 1}}).result, RC_OK);
    // Setting a policy to the value it already has destroys nothing.
    EXPECT_EQ(status(client_)[1], 1u);  // cloning was allowed already: nothing destroyed
    ASSERT_EQ(set_policies(session, {{ALLOW_CLONING, 0}}).result, RC_OK);
    // Switching cloning from 1 to 0 destroys the object, yet the user's session survives.
    EXPECT_EQ(status(client_)[1], 0u);
    EXPECT_EQ(on(client_, GET_SESSION_INFO, user_session).result, RC_OK);  // sessions stay
}

TEST_F(AdminTest, APolicySetIsValidatedEntryByEntry) {
    auto set =
        entries({{ALLOW_CLONING, 1}, {FAILED_LOGINS, 11}, {9, 0}, {MIN_SECRET_LENGTH, 64}}, 0xBEEF);
    // Four entries give a 16-byte body of per-entry codes, and the reply fits exactly in the
    // 76-byte frame plus 16.
    auto reply = on(client_, VALIDATE_POLICY_SET, 0, concat(word(4), set), 76 + 16);
    ASSERT_EQ(reply.result, RC_OK);
    // Each entry is judged on its own: cloning 1 is fine, FAILED_LOGINS 11 has a bad value, id 9
    // is unknown, and MIN_SECRET_LENGTH 64 is fine.
    EXPECT_EQ(words_of(reply.body), (std::vector<std::uint32_t>{RC_OK, RC_ELEMENT_VALUE_INVALID,
                                                                RC_ELEMENT_ID_INVALID, RC_OK}));
    // 76 + 12 is room for only three codes, so the reply is BUFFER_TOO_SMALL.
    EXPECT_EQ(on(client_, VALIDATE_POLICY_SET, 0, concat(word(4), set), 76 + 12).result,
              RC_BUFFER_TOO_SMALL);
    // A count of 5 claims one more entry than the body holds, so the request is refused.
    EXPECT_EQ(on(client_, VALIDATE_POLICY_SET, 0, concat(word(5), set)).result, RC_ARGUMENTS_BAD);
    EXPECT_EQ(container_policies(), DEFAULT_POLICIES);  // validation changes nothing
}

}  // namespace
}  // namespace service_test
