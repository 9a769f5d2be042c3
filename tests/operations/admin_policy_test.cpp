// Zeroising and policy setting as context-bound sequences rerun as a whole; their argument,
// session and container checks; and the validation of a policy set, whose results come back in
// an array the host releases through slot 3.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/common.h"
#include "plugin/command.h"
#include "plugin/local_slots.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Tests administration operations against a scripted HSM: refusals that must leave nothing sent,
// reruns of the context opener together with the command, and the results array of a policy-set
// validation. The refused cases share one parameterised test that checks the return code and an
// empty send log. validate() adds a check that a refused call leaves the results block untouched.
// The fixture tests script answers per command code, then read back what was sent and release any
// results array through delete_integers.
constexpr std::uint32_t MARK = 0xDEADBEEF;
// More entries than any reply the transport carries could answer.
constexpr std::uint32_t BEYOND_TRANSPORT = 0x40000000;

// ids() and values() take their counts from the caller, so these same arrays serve every count a
// case names.
std::uint32_t g_ids[] = {1, 2, 3};
std::uint32_t g_values[] = {4, 5, 6};
api_policy_entry g_entries[] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};

struct refused_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t expected;
};

void PrintTo(const refused_case_t& c, std::ostream* os) {
    *os << c.name;
}

api_integer_block ids(std::uint32_t count) {
    return {g_ids, count};
}
api_integer_block values(std::uint32_t count) {
    return {g_values, count};
}

// Takes the blocks by value and passes their addresses, which stay valid until
// set_container_policy returns.
std::uint32_t set_policy(std::uint32_t session, std::uint32_t container, api_integer_block ids,
                         api_integer_block values) {
    return set_container_policy(nullptr, session, container, &ids, &values);
}

// Seeds the count with MARK so that any write by a refused call is detected. The 0 fills the
// sessionless first word.
std::uint32_t validate(const api_policy_data* policies) {
    api_integer_block results{nullptr, MARK};
    const std::uint32_t rc = validate_container_policy_set(nullptr, 0, policies, &results);
    EXPECT_EQ(results.count, MARK) << "a refused call writes no results";
    return rc;
}

// clang-format off
const refused_case_t REFUSED_CASES[] = {
    {"zeroize_unknown_session", [] { return partition_zeroize(nullptr, UNKNOWN_SESSION, FIRST_CONTAINER); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"zeroize_container_of_another_partition", [] { return partition_zeroize(nullptr, SESSION, SECOND_CONTAINER); },
     ORVA_RET_CONTAINER_HANDLE_INVALID},
    {"zeroize_unknown_container", [] { return partition_zeroize(nullptr, SESSION, UNKNOWN_CONTAINER); },
     ORVA_RET_CONTAINER_HANDLE_INVALID},
    {"policy_two_identifiers_three_values",
     [] { return set_policy(SESSION, FIRST_CONTAINER, ids(2), values(3)); },
     ORVA_RET_DATA_INVALID},
    {"policy_without_identifiers", [] { auto v = values(3); return set_container_policy(nullptr, SESSION, FIRST_CONTAINER, nullptr, &v); },
     RC_POINTER_INVALID},
    {"policy_without_values", [] { auto i = ids(3); return set_container_policy(nullptr, SESSION, FIRST_CONTAINER, &i, nullptr); },
     RC_POINTER_INVALID},
    {"policy_values_pointing_nowhere",
     [] { return set_policy(SESSION, FIRST_CONTAINER, ids(3), api_integer_block{nullptr, 3}); },
     RC_POINTER_INVALID},
    {"policy_unknown_session",
     [] { return set_policy(UNKNOWN_SESSION, FIRST_CONTAINER, ids(3), values(3)); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"policy_container_of_another_partition",
     [] { return set_policy(OTHER_SESSION, FIRST_CONTAINER, ids(3), values(3)); },
     ORVA_RET_CONTAINER_HANDLE_INVALID},
    {"policy_count_beyond_transport",
     [] { return set_policy(SESSION, FIRST_CONTAINER, ids(BEYOND_TRANSPORT),
                            values(BEYOND_TRANSPORT)); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"validate_without_policies", [] { return validate(nullptr); }, RC_POINTER_INVALID},
    {"validate_without_results",
     [] { api_policy_data set{g_entries, 3};
          // Calls the operation directly rather than through validate(), because that helper
          // always passes a results block.
          return validate_container_policy_set(nullptr, 0, &set, nullptr); },
     RC_POINTER_INVALID},
    {"validate_entries_pointing_nowhere",
     [] { api_policy_data set{nullptr, 3}; return validate(&set); }, RC_POINTER_INVALID},
    {"validate_count_beyond_transport",
     [] { api_policy_data set{g_entries, BEYOND_TRANSPORT}; return validate(&set); },
     ops::INPUT_BEYOND_TRANSPORT},
};
// clang-format on

class AdminRefusedTest : public OperationsTest,
                         public ::testing::WithParamInterface<refused_case_t> {};

TEST_P(AdminRefusedTest, IsRefusedBeforeAnythingIsSent) {
    EXPECT_THAT(GetParam().call(), IsRc(GetParam().expected));
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Admin, AdminRefusedTest, ::testing::ValuesIn(REFUSED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class AdminPolicyTest : public OperationsTest {};

// The answer counts its runs. Runs 1 and 2 get ORVA_RET_CONTEXT_INVALID and run 3 gets RC_OK, so
// the opener and the command are each sent three times, alternating.
TEST_F(AdminPolicyTest, ALostContextRerunsOpenerAndCommandTogether) {
    int runs = 0;
    answer(ORVA_PARTITION_ZEROIZE, [&runs](const fake::received_t&) {
        return fake::result(++runs < 3 ? ORVA_RET_CONTEXT_INVALID : RC_OK);
    });
    EXPECT_THAT(partition_zeroize(nullptr, SESSION, FIRST_CONTAINER), IsRc(RC_OK));
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSION, ORVA_PARTITION_ZEROIZE,
                                          ORVA_OPEN_CONTEXT_SESSION, ORVA_PARTITION_ZEROIZE,
                                          ORVA_OPEN_CONTEXT_SESSION, ORVA_PARTITION_ZEROIZE}));
}

// Every run is answered RC_RETRY. After the fifth run the call returns RC_BUSY, and the opener
// count equals the command count because each run opens the context again.
TEST_F(AdminPolicyTest, ABusyServiceGivesUpAfterFiveRuns) {
    answer_result(ORVA_SET_CONTAINER_POLICY, RC_RETRY);
    EXPECT_THAT(set_policy(SESSION, FIRST_CONTAINER, ids(3), values(3)), IsRc(RC_BUSY));
    EXPECT_EQ(sent(ORVA_SET_CONTAINER_POLICY).size(), 5u);
    EXPECT_EQ(sent(ORVA_OPEN_CONTEXT_SESSION).size(), 5u);
}

// ORVA_RET_DATA_INVALID reaches the caller unchanged after a single send, unlike the two rerun
// answers above.
TEST_F(AdminPolicyTest, TheHsmsRefusalIsNotRerun) {
    answer_result(ORVA_PARTITION_ZEROIZE, ORVA_RET_DATA_INVALID);
    EXPECT_THAT(partition_zeroize(nullptr, SESSION, FIRST_CONTAINER), IsRc(ORVA_RET_DATA_INVALID));
    EXPECT_EQ(sent(ORVA_PARTITION_ZEROIZE).size(), 1u);
}

// The reply words 0, 0x200A00 and 7 come back in order in a three-word array. The call's second
// argument, 0x42, appears as the word at 172 of the request.
TEST_F(AdminPolicyTest, ValidationReturnsOneResultPerEntryInAMallocdArray) {
    answer_body(ORVA_VALIDATE_CONTAINER_POLICY_SET, words({0, 0x200A00, 7}));
    api_policy_data set{g_entries, 3};
    api_integer_block results{nullptr, 0};
    ASSERT_THAT(validate_container_policy_set(nullptr, 0x42, &set, &results), IsRc(RC_OK));
    ASSERT_EQ(results.count, 3u);
    ASSERT_NE(results.data, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(results.data, results.data + 3),
              (std::vector<std::uint32_t>{0, 0x200A00, 7}));
    delete_integers(results.data, results.count);  // slot 3, as the host releases it
    EXPECT_EQ(sent(ORVA_VALIDATE_CONTAINER_POLICY_SET).at(0).at(172, 4), u32_bytes(0x42));
}

// Two result words for three entries yields REPLY_TOO_SHORT. validate() also confirms the results
// block was not written.
TEST_F(AdminPolicyTest, AValidationReplyWithFewerResultsThanEntriesIsRefused) {
    answer_body(ORVA_VALIDATE_CONTAINER_POLICY_SET, words({0, 0}));
    api_policy_data set{g_entries, 3};
    EXPECT_THAT(validate(&set), IsRc(REPLY_TOO_SHORT));
}

// An empty set is still sent: 176 plus the count word equals 180, which rounds up to 184. The
// results become null and zero, replacing MARK.
TEST_F(AdminPolicyTest, AnEmptySetIsValidatedIntoAnEmptyArray) {
    api_policy_data set{nullptr, 0};
    api_integer_block results{nullptr, MARK};
    ASSERT_THAT(validate_container_policy_set(nullptr, 0, &set, &results), IsRc(RC_OK));
    EXPECT_EQ(results.data, nullptr);
    EXPECT_EQ(results.count, 0u);
    EXPECT_EQ(sent(ORVA_VALIDATE_CONTAINER_POLICY_SET).at(0).request_size(), 184u);
}

}  // namespace
}  // namespace optest
