// Every single command of partition administration, byte for byte: code, request size,
// response buffer, transport flags, the session the transport names, the command context of the
// context-bound ones (behind the container) and each body field at its offset; every byte not
// named is zero.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/admin.h"
#include "plugin/command.h"
#include "plugin/local_slots.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Checks the exact request that each partition administration command sends once it has returned
// RC_OK. Each row names a call wrapped in a lambda, plus the values expect_laid_out compares:
// code, partition, the session in the command and the word at 172, request size, response
// capacity, transport flags, the opener that must come first and the body fields by offset. All
// rows share the globals below, so output() resets the output block before each use. The
// parameterised test runs one row at a time under that row's name.
constexpr std::uint32_t VALUE = 0x5A5B5C5D;
constexpr std::uint32_t VALUE_A = 0xA1A2A3A4;
constexpr std::uint32_t VALUE_B = 0xB1B2B3B4;
// Rows with NONE expect no context opener. In this table, only the zeroize and policy-setting rows
// expect ORVA_OPEN_CONTEXT_SESSION.
constexpr std::uint32_t NONE = NO_OPENER;

// Five input bytes, so that every size with an input is rounded up.
bytes_t g_input = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
api_memory_block g_input_block{g_input.data(), 5};
std::uint8_t g_output[16];
// Each clone row sets its capacity again through output(), because an earlier row may have left a
// different one.
api_memory_block g_out{g_output, 10};
std::uint32_t g_handle = 0;

std::uint32_t g_ids[] = {0x11, 0x12, 0x13};
std::uint32_t g_values[] = {0x21, 0x22, 0x23};
api_integer_block g_id_list{g_ids, 3};
api_integer_block g_value_list{g_values, 3};
api_integer_block g_empty_list{nullptr, 0};

api_policy_entry g_entries[] = {{1, 2, 3, 4}, {0x01020304, 0x05060708, 0x090A, 0x0B0C}};
api_policy_data g_policies{g_entries, 2};
// The entries as the HSM takes them: word_b before word_a, then the two halves.
const bytes_t ENTRY_BYTES = {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0x04, 0,
                             0x08, 7, 6, 5, 0x04, 3, 2, 1, 0x0A, 9, 0x0C, 0x0B};

// Returns the address of the global block rather than a local, so the pointer stays valid for the
// whole call the lambda makes. With capacity 10, clone_as_source expects a response capacity of
// 96. With 0, replicate_as_source expects 80, the same as rows that have no output at all.
api_memory_block* output(std::uint32_t capacity) {
    g_out = {g_output, capacity};
    return &g_out;
}

// The call is sessionless, so VALUE lands as the first word at 172 and the row expects cmd_session
// 0. The results array the call fills is released through delete_integers on every run.
std::uint32_t validate_and_release() {
    api_integer_block results{nullptr, 0};
    const std::uint32_t rc = validate_container_policy_set(nullptr, VALUE, &g_policies, &results);
    delete_integers(results.data, results.count);
    return rc;
}

// The expected partition follows the session: SESSION gives FIRST and OTHER_SESSION gives SECOND,
// as the second zeroize row and the replicate_target_init row show.
struct layout_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    std::uint32_t first_word;  // at 172: the session, or the sessionless command's first word
    std::uint32_t cmd_session;
    std::uint64_t partition;
    // Rounded up to a multiple of 8. For example, clone_as_source puts three words at 176 and five
    // input bytes at 188, ending at 193, so 200 is expected.
    std::size_t request_size;
    // clone_target_init expects 65616 even though the caller offers only 10 bytes.
    std::size_t response_capacity;
    bool multipart;
    bool mutates;
    std::uint32_t opener;
    // set_container_policy lists ids and values interleaved in pairs after the count at 200. Its
    // empty row names no count, so that word must be zero.
    std::vector<field_t> fields;
};

void PrintTo(const layout_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const layout_case_t LAYOUT_CASES[] = {
    {"partition_zeroize", [] { return partition_zeroize(nullptr, SESSION, FIRST_CONTAINER); },
     ORVA_PARTITION_ZEROIZE, SESSION, SESSION, FIRST, 200, 80, true, true, ORVA_OPEN_CONTEXT_SESSION,
     {{176, u32_bytes(FIRST_CONTAINER)}}},
    {"partition_zeroize_second", [] { return partition_zeroize(nullptr, OTHER_SESSION, SECOND_CONTAINER); },
     ORVA_PARTITION_ZEROIZE, OTHER_SESSION, OTHER_SESSION, SECOND, 200, 80, true, true,
     ORVA_OPEN_CONTEXT_SESSION, {{176, u32_bytes(SECOND_CONTAINER)}}},
    {"set_container_policy",
     [] { return set_container_policy(nullptr, SESSION, FIRST_CONTAINER, &g_id_list, &g_value_list); },
     ORVA_SET_CONTAINER_POLICY, SESSION, SESSION, FIRST, 232, 80, true, true, ORVA_OPEN_CONTEXT_SESSION,
     {{176, u32_bytes(FIRST_CONTAINER)}, {200, u32_bytes(3)},
      {204, words({0x11, 0x21, 0x12, 0x22, 0x13, 0x23})}}},
    {"set_container_policy_empty",
     [] { return set_container_policy(nullptr, SESSION, FIRST_CONTAINER, &g_empty_list, &g_empty_list); },
     ORVA_SET_CONTAINER_POLICY, SESSION, SESSION, FIRST, 208, 80, true, true, ORVA_OPEN_CONTEXT_SESSION,
     {{176, u32_bytes(FIRST_CONTAINER)}}},
    {"validate_container_policy_set", validate_and_release,
     ORVA_VALIDATE_CONTAINER_POLICY_SET, VALUE, 0, FIRST, 208, 88, false, false, NONE,
     {{176, u32_bytes(2)}, {180, ENTRY_BYTES}}},
    {"clone_target_init", [] { return clone_target_init(nullptr, SESSION, 0, &g_input_block, output(10), 0); },
     ORVA_CLONE_AS_TARGET_INIT, SESSION, SESSION, FIRST, 192, 65616, true, false, NONE,
     {{176, u32_bytes(5)}, {180, g_input}}},
    {"replicate_target_init",
     [] { return clone_target_init(nullptr, OTHER_SESSION, 0, &g_input_block, output(10), 1); },
     ORVA_REPLICATE_AS_TARGET_INIT, OTHER_SESSION, OTHER_SESSION, SECOND, 192, 65616, true, false, NONE,
     {{176, u32_bytes(5)}, {180, g_input}}},
    {"clone_as_source",
     [] { return clone_as_source(nullptr, SESSION, VALUE_A, VALUE_B, &g_input_block, output(10), 0); },
     ORVA_CLONE_AS_SOURCE, SESSION, SESSION, FIRST, 200, 96, true, false, NONE,
     {{176, words({VALUE_A, VALUE_B, 5})}, {188, g_input}}},
    {"replicate_as_source",
     [] { return clone_as_source(nullptr, SESSION, VALUE_A, VALUE_B, &g_input_block, output(0), 2); },
     ORVA_REPLICATE_AS_SOURCE, SESSION, SESSION, FIRST, 200, 80, true, false, NONE,
     {{176, words({VALUE_A, VALUE_B, 5})}, {188, g_input}}},
    {"clone_as_target",
     [] { return clone_as_target(nullptr, SESSION, 0, &g_input_block, VALUE_A, VALUE_B, &g_handle, 0); },
     ORVA_CLONE_AS_TARGET, SESSION, SESSION, FIRST, 200, 80, true, true, NONE,
     {{176, words({VALUE_A, VALUE_B, 5})}, {188, g_input}}},
    {"replicate_as_target",
     [] { return clone_as_target(nullptr, SESSION, 0, &g_input_block, VALUE_A, VALUE_B, nullptr, 1); },
     ORVA_REPLICATE_AS_TARGET, SESSION, SESSION, FIRST, 200, 80, true, true, NONE,
     {{176, words({VALUE_A, VALUE_B, 5})}, {188, g_input}}},
};
// clang-format on

// The context-bound ones carry the container first and the command context behind it.
constexpr std::size_t CONTEXT_BEHIND_CONTAINER = 180;

class AdminLayoutTest : public LaidOutTest, public ::testing::WithParamInterface<layout_case_t> {};

TEST_P(AdminLayoutTest, SendsTheCommandExactlyAsLaidOut) {
    const auto& c = GetParam();
    ASSERT_THAT(c.call(), IsRc(RC_OK));
    // context_at is the same 180 for every row, which puts set_container_policy's count at 200,
    // behind the context.
    expect_laid_out({.code = c.code,
                     .partition = c.partition,
                     .session = c.cmd_session,
                     .first_word = c.first_word,
                     .request_size = c.request_size,
                     .response_capacity = c.response_capacity,
                     .multipart = c.multipart,
                     .mutates = c.mutates,
                     .opener = c.opener,
                     .context_at = CONTEXT_BEHIND_CONTAINER,
                     .fields = c.fields});
}

INSTANTIATE_TEST_SUITE_P(Admin, AdminLayoutTest, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
