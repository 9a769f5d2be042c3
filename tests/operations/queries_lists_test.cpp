// Lists, names and words from the HSM: arrays and buffers from the C allocator that the host
// releases through slots 2 and 3, counts the reply cannot hold refused before anything is
// allocated or written, and the HSM policies read with their two fixed values.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/queries.h"
#include "plugin/command.h"
#include "plugin/local_slots.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Counts and lengths are preset to this value, so a refused call is seen to have left them alone.
constexpr std::uint32_t MARK = 0xDEADBEEF;

// A null array gives an empty vector whatever its count says.
std::vector<std::uint32_t> to_vector(const api_integer_block& block) {
    if (block.data == nullptr) {
        return {};
    }
    return {block.data, block.data + block.count};
}

using pair_query_t = std::function<std::uint32_t(api_integer_block*, api_integer_block*)>;

// One pair-set query and the code its reply is queued under.
struct set_case_t {
    const char* name;
    std::uint32_t code;
    pair_query_t call;
    std::vector<std::uint32_t> values;  // read for the reply (0, 0), (1, 1), (2, 5)
};

void PrintTo(const set_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const set_case_t SET_CASES[] = {
    {"hsm_capabilities", ORVA_GET_HSM_CAPABILITY_SET,
     [](auto* ids, auto* values) { return get_hsm_capabilities(nullptr, ids, values); }, {0, 1, 5}},
    {"hsm_policies", ORVA_GET_HSM_POLICY_SET,
     [](auto* ids, auto* values) { return get_hsm_policies(nullptr, ids, values); }, {1, 0, 5}},
    {"container_capabilities", ORVA_GET_CONTAINER_CAPABILITY_SET,
     [](auto* ids, auto* values) { return get_container_capabilities(nullptr, FIRST_CONTAINER, ids, values); },
     {0, 1, 5}},
    {"container_policies", ORVA_GET_CONTAINER_POLICY_SET,
     [](auto* ids, auto* values) { return get_container_policies(nullptr, SECOND_CONTAINER, ids, values); },
     {0, 1, 5}},
};
// clang-format on

class QuerySetTest : public OperationsTest, public ::testing::WithParamInterface<set_case_t> {
  protected:
    // Both blocks start with null data and MARK as their count.
    api_integer_block ids_{nullptr, MARK};
    api_integer_block values_{nullptr, MARK};
};

// The reply is a count of 3 followed by three id and value pairs. The ids come back in order, and
// the values are those listed for the case.
TEST_P(QuerySetTest, PairsComeBackInTwoMallocdArrays) {
    const auto& c = GetParam();
    answer_body(c.code, words({3, 0, 0, 1, 1, 2, 5}));
    ASSERT_THAT(c.call(&ids_, &values_), IsRc(RC_OK));
    EXPECT_EQ(to_vector(ids_), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(to_vector(values_), c.values);
    EXPECT_EQ(values_.count, 3u);
    // Releases both arrays, which the test took over from the query.
    delete_integers(ids_.data, ids_.count);  // slot 3, as the host releases them
    delete_integers(values_.data, values_.count);
}

// The count claims 4 pairs, but only 3 follow. Neither block is filled, so both counts keep MARK.
TEST_P(QuerySetTest, ACountBeyondTheReplyAllocatesAndWritesNothing) {
    const auto& c = GetParam();
    answer_body(c.code, words({4, 0, 0, 1, 1, 2, 5}));
    EXPECT_THAT(c.call(&ids_, &values_), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(ids_.count, MARK);
    EXPECT_EQ(values_.count, MARK);
}

// A count of zero gives null data and zero counts in both blocks, not an allocation of zero size.
TEST_P(QuerySetTest, AnEmptySetIsTwoEmptyArrays) {
    const auto& c = GetParam();
    answer_body(c.code, u32_bytes(0));
    ASSERT_THAT(c.call(&ids_, &values_), IsRc(RC_OK));
    EXPECT_EQ(ids_.data, nullptr);
    EXPECT_EQ(ids_.count, 0u);
    EXPECT_EQ(values_.data, nullptr);
    EXPECT_EQ(values_.count, 0u);
}

// A missing block on either side is refused before the request is sent.
TEST_P(QuerySetTest, MissingArraysSendNothing) {
    const auto& c = GetParam();
    EXPECT_THAT(c.call(nullptr, &values_), IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(c.call(&ids_, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Queries, QuerySetTest, ::testing::ValuesIn(SET_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

class QueryListTest : public OperationsTest {};

TEST_F(QueryListTest, TheMechanismListComesInAMallocdArray) {
    // A count word and then the mechanisms, one word each.
    answer_body(ORVA_GET_MECH_LIST, words({3, 0x1081, 0x1082, 0x1083}));
    api_integer_block list{nullptr, 0};
    ASSERT_THAT(get_mechanism_list(nullptr, &list), IsRc(RC_OK));
    EXPECT_EQ(to_vector(list), (std::vector<std::uint32_t>{0x1081, 0x1082, 0x1083}));
    delete_integers(list.data, list.count);
}

// The list is checked twice and must stay untouched through both calls.
TEST_F(QueryListTest, AMechanismCountTheReplyCannotHoldIsRefused) {
    api_integer_block list{nullptr, MARK};
    // A count of 0xFFFFFFFF is refused as out of range, which is a different code from the merely
    // short reply after it.
    answer_body(ORVA_GET_MECH_LIST, words({0xFFFFFFFF, 1, 2}));
    EXPECT_THAT(get_mechanism_list(nullptr, &list), IsRc(ORVA_RET_DATA_LEN_RANGE));
    // A count of 4 followed by only 3 mechanisms is too short.
    answer_body(ORVA_GET_MECH_LIST, words({4, 1, 2, 3}));
    EXPECT_THAT(get_mechanism_list(nullptr, &list), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(list.count, MARK);
    EXPECT_EQ(list.data, nullptr);
}

TEST_F(QueryListTest, AContainerNameComesInAMallocdBuffer) {
    // A length word followed by that many name bytes.
    answer_body(ORVA_GET_CONTAINER_NAME, concat({u32_bytes(5), bytes_t{'p', 'a', 'r', 't', '1'}}));
    api_memory_block name{nullptr, 0};
    ASSERT_THAT(get_container_name(nullptr, SECOND_CONTAINER, &name), IsRc(RC_OK));
    EXPECT_EQ(bytes_t(name.data, name.data + name.length), (bytes_t{'p', 'a', 'r', 't', '1'}));
    delete_bytes(name.data, name.length);
    EXPECT_EQ(sent(ORVA_GET_CONTAINER_NAME).at(0).partition, SECOND);
}

TEST_F(QueryListTest, ANameLongerThanItsReplyIsRefused) {
    // The length claims 6 bytes, but only 5 follow.
    answer_body(ORVA_GET_CONTAINER_NAME, concat({u32_bytes(6), bytes_t{'p', 'a', 'r', 't', '1'}}));
    api_memory_block name{nullptr, MARK};
    EXPECT_THAT(get_container_name(nullptr, FIRST_CONTAINER, &name), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(name.length, MARK);
}

TEST_F(QueryListTest, AConfigurationElementGivesThreeWordsAndItsDescription) {
    // Three words, then the description's length and its bytes.
    answer_body(ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION,
                concat({words({11, 12, 13, 3}), bytes_t{'a', 'b', 'c'}}));
    std::uint32_t first = 0, second = 0, third = 0;
    api_memory_block desc{nullptr, 0};
    ASSERT_THAT(
        get_config_element_desc(nullptr, FIRST_CONTAINER, 1, 2, 3, &first, &second, &third, &desc),
        IsRc(RC_OK));
    EXPECT_EQ(std::vector<std::uint32_t>({first, second, third}),
              (std::vector<std::uint32_t>{11, 12, 13}));
    EXPECT_EQ(bytes_t(desc.data, desc.data + desc.length), (bytes_t{'a', 'b', 'c'}));
    delete_bytes(desc.data, desc.length);
}

// The description claims 4 bytes, but only 3 follow. The first word is not written either, so all
// outputs are checked before any is set.
TEST_F(QueryListTest, AConfigurationElementWithoutItsDescribedBytesChangesNoOutput) {
    answer_body(ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION,
                concat({words({11, 12, 13, 4}), bytes_t{'a', 'b', 'c'}}));
    std::uint32_t first = MARK;
    api_memory_block desc{nullptr, MARK};
    EXPECT_THAT(
        get_config_element_desc(nullptr, FIRST_CONTAINER, 1, 2, 3, &first, nullptr, nullptr, &desc),
        IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(first, MARK);
    EXPECT_EQ(desc.length, MARK);
    // Without a description block the words alone are read.
    ASSERT_THAT(get_config_element_desc(nullptr, FIRST_CONTAINER, 1, 2, 3, &first, nullptr, nullptr,
                                        nullptr),
                IsRc(RC_OK));
    EXPECT_EQ(first, 11u);
}

// Each reply is read into the caller's words. A null output, like the middle one of
// get_mechanism_info, is skipped.
TEST_F(QueryListTest, WordRepliesFillTheirOutputs) {
    answer_body(ORVA_GET_CONTAINER_STORAGE_INFO, words({1, 2, 3, 4, 5}));
    std::uint32_t record[5] = {};
    ASSERT_THAT(get_container_storage(nullptr, FIRST_CONTAINER, record), IsRc(RC_OK));
    EXPECT_EQ(std::vector<std::uint32_t>(record, record + 5),
              (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));

    // The serial is taken from the 8 bytes after the reply's first word.
    answer_body(ORVA_PARTITION_SERNUM_GET, concat({u32_bytes(9), u64_bytes(0x0102030405060708)}));
    std::uint64_t serial = 0;
    ASSERT_THAT(partition_serial_no_get(nullptr, FIRST_CONTAINER, &serial), IsRc(RC_OK));
    EXPECT_EQ(serial, 0x0102030405060708u);

    answer_body(ORVA_GET_MECH_INFO, words({21, 22, 23}));
    std::uint32_t first = 0, third = 0;
    ASSERT_THAT(get_mechanism_info(nullptr, 0x1081, &first, nullptr, &third), IsRc(RC_OK));
    EXPECT_EQ(first, 21u);
    EXPECT_EQ(third, 23u);

    // This code has no named constant, and its reply is a single word.
    answer_body(0x100, u32_bytes(31));
    std::uint32_t value = 0;
    ASSERT_THAT(get_default_partition_policy_value(nullptr, 5, &value), IsRc(RC_OK));
    EXPECT_EQ(value, 31u);
}

TEST_F(QueryListTest, AReplyWithoutItsWordsChangesNoOutput) {
    // All three replies are queued before the calls. Each one is one or more words short for its
    // query.
    answer_body(ORVA_GET_CONTAINER_STORAGE_INFO, words({1, 2, 3, 4}));
    answer_body(ORVA_GET_CONTAINER_STATUS, words({1, 2}));
    answer_body(ORVA_ROLE_STATE_GET, {});
    std::uint32_t record[5] = {MARK, MARK, MARK, MARK, MARK};
    EXPECT_THAT(get_container_storage(nullptr, FIRST_CONTAINER, record), IsRc(REPLY_TOO_SHORT));
    EXPECT_THAT(get_partition_status(nullptr, FIRST_CONTAINER, &record[0], &record[1], &record[2]),
                IsRc(REPLY_TOO_SHORT));
    EXPECT_THAT(get_partition_role_state(nullptr, FIRST_CONTAINER, 1, &record[3]),
                IsRc(REPLY_TOO_SHORT));
    // No output word was touched by any of the three refused calls.
    EXPECT_EQ(std::vector<std::uint32_t>(record, record + 5), std::vector<std::uint32_t>(5, MARK));
}

// An unknown container is refused as a bad slot, and a null output as a bad pointer. None of these
// calls reaches the transport.
TEST_F(QueryListTest, ContainerQueriesOfAnUnknownContainerSendNothing) {
    std::uint32_t word = 0;
    std::uint64_t serial = 0;
    api_memory_block block{nullptr, 0};
    EXPECT_THAT(partition_serial_no_get(nullptr, UNKNOWN_CONTAINER, &serial),
                IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(get_container_name(nullptr, UNKNOWN_CONTAINER, &block), IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(get_partition_status(nullptr, UNKNOWN_CONTAINER, &word, &word, &word),
                IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(get_partition_role_state(nullptr, UNKNOWN_CONTAINER, 1, &word),
                IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(
        get_config_element_desc(nullptr, UNKNOWN_CONTAINER, 1, 2, 3, &word, &word, &word, &block),
        IsRc(RC_SLOT_ID_INVALID));
    std::uint32_t record[5];
    EXPECT_THAT(get_container_storage(nullptr, UNKNOWN_CONTAINER, record),
                IsRc(RC_SLOT_ID_INVALID));
    EXPECT_THAT(get_container_storage(nullptr, FIRST_CONTAINER, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(get_container_name(nullptr, FIRST_CONTAINER, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(get_mechanism_list(nullptr, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace optest
