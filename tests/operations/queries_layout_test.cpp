// Every command of the partition information queries, byte for byte: code, request size,
// response buffer, transport flags, the partition it goes to, the first word (item, container,
// type or value) and each body field at its offset; every byte not named is zero.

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

// Distinct nonzero values, so each one can be told apart where it lands in a request.
constexpr std::uint32_t MECHANISM = 0x1081;
constexpr std::uint32_t ROLE = 0x33;
constexpr std::uint32_t VALUE_A = 0xA1A2A3A4;
constexpr std::uint32_t VALUE_B = 0xB1B2B3B4;
constexpr std::uint32_t VALUE_C = 0xC1C2C3C4;
constexpr std::uint32_t POLICY = 0x77;

// Three parameter words, which appear as 12 bytes at offset 176 in the get_command2 requests.
const std::uint32_t PARAMS[] = {7, 8, 9};
// Globals give the lambdas in LAYOUT_CASES, which capture nothing, somewhere to write their
// outputs.
std::uint8_t g_dest[32];
std::uint32_t g_length = 0;
std::uint32_t g_word = 0;
std::uint64_t g_serial = 0;
std::uint32_t g_record[5];

// Length-only query: a null destination with g_length reset to zero.
std::uint32_t length_of(std::uint32_t index) {
    g_length = 0;
    return get_command(nullptr, index, nullptr, &g_length);
}

// Passes capacity as the in/out length. The capacity changes the request size, as the three
// get_command2 cases below show.
std::uint32_t item_with_params(std::uint32_t index, const std::uint32_t* params,
                               std::uint32_t count, std::uint8_t* dest, std::uint32_t capacity) {
    g_length = capacity;
    return get_command2(nullptr, index, params, count, dest, &g_length);
}

// Calls a query that allocates and releases what it allocated, as the host would.
std::uint32_t with_block(std::function<std::uint32_t(api_memory_block*)> query) {
    api_memory_block out{nullptr, 0};
    const std::uint32_t rc = query(&out);
    delete_bytes(out.data, out.length);
    return rc;
}
// Same as with_block, for queries that return an integer array released with delete_integers.
std::uint32_t with_list(std::function<std::uint32_t(api_integer_block*)> query) {
    api_integer_block out{nullptr, 0};
    const std::uint32_t rc = query(&out);
    delete_integers(out.data, out.count);
    return rc;
}
// For queries that return two integer arrays. Both arrays are released whatever the result code.
std::uint32_t with_pair(
    std::function<std::uint32_t(api_integer_block*, api_integer_block*)> query) {
    api_integer_block ids{nullptr, 0};
    api_integer_block values{nullptr, 0};
    const std::uint32_t rc = query(&ids, &values);
    delete_integers(ids.data, ids.count);
    delete_integers(values.data, values.count);
    return rc;
}

// One query call together with the exact command it must send.
struct layout_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    std::uint32_t first_word;  // at 172
    // The partition the command is addressed to, which follows from the container or session the
    // call names.
    std::uint64_t partition;
    // Total request bytes, including the body fields below.
    std::size_t request_size;
    // Size of the response buffer the command offers the transport.
    std::size_t response_capacity;
    // Expected value of the transport's multipart flag. Only the role state query sets it here.
    bool multipart;
    // Body fields given as offset and bytes. Every other byte of the request must be zero.
    std::vector<field_t> fields;
};

// gtest uses this to print a case by its name rather than as raw bytes.
void PrintTo(const layout_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const layout_case_t LAYOUT_CASES[] = {
    {"get_command", [] { return length_of(3); }, ORVA_GET, 3, FIRST, 176, 65616, false, {}},
    {"get_command_index_4_is_item_3", [] { return length_of(4); }, ORVA_GET, 3, FIRST, 176, 65616, false, {}},
    {"get_command_index_11", [] { return length_of(11); }, ORVA_GET, 0xDD, FIRST, 176, 65616, false, {}},
    {"get_command2_body_of_the_capacity",
     [] { return item_with_params(5, PARAMS, 3, g_dest, 20); },
     ORVA_GET, 4, FIRST, 200, 65616, false, {{176, words({7, 8, 9})}}},
    {"get_command2_parameters_beyond_the_capacity",
     [] { return item_with_params(5, PARAMS, 3, g_dest, 2); },
     ORVA_GET, 4, FIRST, 192, 65616, false, {{176, words({7, 8, 9})}}},
    {"get_command2_length_query",
     [] { return item_with_params(67, PARAMS, 3, nullptr, 0); },
     ORVA_GET, 6, FIRST, 65712, 65616, false, {{176, words({7, 8, 9})}}},
    {"get_command2_role_descriptors_of_a_container",
     [] { const std::uint32_t container = SECOND_CONTAINER;
          // The container word lives on the lambda's stack, which is long enough since the call
          // only reads it.
          return item_with_params(50, &container, 1, nullptr, 0); },
     ORVA_GET, 57, SECOND, 65712, 65616, false, {{176, u32_bytes(SECOND_CONTAINER)}}},
    {"get_twc3", [] { return with_block([](auto* out) { return get_twc3(nullptr, OTHER_SESSION, out); }); },
     ORVA_GET, 0x34, SECOND, 176, 65616, false, {}},
    {"get_mechanism_list", [] { return with_list([](auto* out) { return get_mechanism_list(nullptr, out); }); },
     ORVA_GET_MECH_LIST, 0, FIRST, 176, 65616, false, {}},
    {"get_mechanism_info", [] { return get_mechanism_info(nullptr, MECHANISM, &g_word, nullptr, nullptr); },
     ORVA_GET_MECH_INFO, MECHANISM, FIRST, 176, 88, false, {}},
    {"partition_serial_no_get", [] { return partition_serial_no_get(nullptr, SECOND_CONTAINER, &g_serial); },
     ORVA_PARTITION_SERNUM_GET, SECOND_CONTAINER, SECOND, 176, 88, false, {}},
    {"get_container_name",
     [] { return with_block([](auto* out) { return get_container_name(nullptr, FIRST_CONTAINER, out); }); },
     ORVA_GET_CONTAINER_NAME, FIRST_CONTAINER, FIRST, 176, 65616, false, {}},
    {"get_partition_status",
     [] { return get_partition_status(nullptr, FIRST_CONTAINER, nullptr, &g_word, nullptr); },
     ORVA_GET_CONTAINER_STATUS, FIRST_CONTAINER, FIRST, 176, 88, false, {}},
    {"get_partition_role_state",
     [] { return get_partition_role_state(nullptr, SECOND_CONTAINER, ROLE, &g_word); },
     ORVA_ROLE_STATE_GET, SECOND_CONTAINER, SECOND, 184, 80, true, {{176, u32_bytes(ROLE)}}},
    {"get_hsm_capabilities",
     [] { return with_pair([](auto* ids, auto* values) { return get_hsm_capabilities(nullptr, ids, values); }); },
     ORVA_GET_HSM_CAPABILITY_SET, 0, FIRST, 176, 65616, false, {}},
    {"get_hsm_policies",
     [] { return with_pair([](auto* ids, auto* values) { return get_hsm_policies(nullptr, ids, values); }); },
     ORVA_GET_HSM_POLICY_SET, 0, FIRST, 176, 65616, false, {}},
    {"get_container_capabilities",
     [] { return with_pair([](auto* ids, auto* values) {
              // Naming SECOND_CONTAINER sends the request to the second partition.
              return get_container_capabilities(nullptr, SECOND_CONTAINER, ids, values); }); },
     ORVA_GET_CONTAINER_CAPABILITY_SET, SECOND_CONTAINER, SECOND, 176, 65616, false, {}},
    {"get_container_policies",
     [] { return with_pair([](auto* ids, auto* values) {
              return get_container_policies(nullptr, FIRST_CONTAINER, ids, values); }); },
     ORVA_GET_CONTAINER_POLICY_SET, FIRST_CONTAINER, FIRST, 176, 65616, false, {}},
    {"get_config_element_desc",
     [] { return with_block([](auto* out) {
              // The three values go at 176 as words, and only the first of the three output words
              // is asked for.
              return get_config_element_desc(nullptr, FIRST_CONTAINER, VALUE_A, VALUE_B, VALUE_C, &g_word,
                                             nullptr, nullptr, out); }); },
     ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION, FIRST_CONTAINER, FIRST, 192, 65632, false,
     {{176, words({VALUE_A, VALUE_B, VALUE_C})}}},
    {"mtk_get_state", [] { return mtk_get_state(nullptr, &g_word); },
     ORVA_MTK_GET_STATE, 0, FIRST, 176, 80, false, {}},
    {"get_container_storage", [] { return get_container_storage(nullptr, SECOND_CONTAINER, g_record); },
     ORVA_GET_CONTAINER_STORAGE_INFO, SECOND_CONTAINER, SECOND, 176, 96, false, {}},
    {"get_default_partition_policy_value",
     [] { return get_default_partition_policy_value(nullptr, POLICY, &g_word); },
     0x100, POLICY, FIRST, 176, 80, false, {}},
};
// clang-format on

class QueryLayoutTest : public LaidOutTest, public ::testing::WithParamInterface<layout_case_t> {};

// Each case must succeed against the fake HSM's default answer. The one command it sent is then
// checked byte for byte, as a non-mutating query outside any session.
TEST_P(QueryLayoutTest, SendsTheCommandExactlyAsLaidOut) {
    const auto& c = GetParam();
    ASSERT_THAT(c.call(), IsRc(RC_OK));
    expect_laid_out({.code = c.code,
                     .partition = c.partition,
                     .session = 0,
                     .first_word = c.first_word,
                     .request_size = c.request_size,
                     .response_capacity = c.response_capacity,
                     .multipart = c.multipart,
                     .mutates = false,
                     .fields = c.fields});
}

// Each test is named after its case, so case names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Queries, QueryLayoutTest, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
