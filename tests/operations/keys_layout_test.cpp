// Every command of the key operations, byte for byte: code, request size, response buffer,
// transport flags, the session the transport names, the command context of the context-bound
// ones and each body field at its offset; every byte not named is zero.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/keys.h"
#include "plugin/command.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// MECHANISM and WRAP_MECHANISM differ, and so do KEY and OTHER_KEY, so the derive_and_wrap rows
// show which mechanism type and which key lands in which word: there the wrap mechanism, its
// parameter length 5 and OTHER_KEY come first, then the derive mechanism and KEY.
constexpr std::uint32_t MECHANISM = 0x1081;
constexpr std::uint32_t WRAP_MECHANISM = 0x1091;
constexpr std::uint32_t KEY = 0x777;
constexpr std::uint32_t OTHER_KEY = 0x778;
// Four different bytes, so a count written in the wrong byte order or one byte off its offset
// cannot still match its field.
constexpr std::uint32_t COUNT = 0x0C0D0E0F;
// With these derive types no template area is laid out: in the derive_key rows the count follows
// the parameters directly at 209, even when a template is passed, and in derive_and_wrap the wrap
// parameters follow them at 201.
constexpr std::uint32_t DERIVE_VALUES = 0x80000E00;
constexpr std::uint32_t DERIVE_VALUES_WITH_STATUS = 0x80000E01;
// The rows that are not context-bound (wrap, derive-and-wrap, random) name this opener and also
// expect both transport flags cleared.
constexpr std::uint32_t NONE = NO_OPENER;

// Sizes chosen so that every area is rounded up: five parameter and template bytes, three
// bytes of a second template, six wrapped bytes.
bytes_t g_params = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
// Different bytes from g_params, so the derive_and_wrap rows show that the derive parameters sit
// at 196 and the wrap parameters after the template.
bytes_t g_wrap_params = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
bytes_t g_template = {1, 2, 3, 4, 5};
bytes_t g_second_template = {0xB1, 0xB2, 0xB3};
bytes_t g_wrapped = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
// The lambdas of the table capture nothing, so every input they pass lives at namespace scope; the
// fixed lengths match the sizes of the vectors above.
api_memory_block g_template_block{g_template.data(), 5};
api_memory_block g_second_block{g_second_template.data(), 3};
api_memory_block g_wrapped_block{g_wrapped.data(), 6};
// Passed as the value output only in generate_key_with_value, whose row expects a response buffer
// of 88 where the plain generate_key row expects 80.
std::uint64_t g_value = 0;
std::uint32_t g_handle = 0;
std::uint32_t g_second_handle = 0;
// Backs every output block of the table; 32 bytes covers the largest one, the 32 random bytes.
std::uint8_t g_output[32];
api_memory_block g_out{g_output, 10};

// Two globals because derive_and_wrap takes a derive and a wrap mechanism in the same call.
api_mechanism g_mechanism;
api_mechanism g_wrap_mechanism;

// A fresh mechanism of `type` with the five parameter bytes for each call.
api_mechanism* mechanism(std::uint32_t type, std::uint64_t* value_out = nullptr) {
    // Rebuilt on every call, so a row never sees fields written back into the mechanism by an
    // earlier row's call; derive_and_wrap can store a status there.
    g_mechanism = {type, 5, g_params.data(), value_out, 3, 0, 0, 0};
    return &g_mechanism;
}
api_mechanism* wrap_mechanism() {
    g_wrap_mechanism = {WRAP_MECHANISM, 5, g_wrap_params.data(), nullptr, 0, 0, 0, 0};
    return &g_wrap_mechanism;
}
// An output block of `capacity` bytes, fresh for each call.
api_memory_block* output(std::uint32_t capacity) {
    // The capacity sets the response buffer: the wrap rows expect 96 with capacity 10 and 80 with
    // 0, the random rows 112 with 32 and 80 with 0.
    g_out = {g_output, capacity};
    return &g_out;
}

// One row per command shape; the test below checks a single send against every field.
struct layout_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    std::uint32_t session;  // at 172 and in cmd_t
    // SESSION rows always expect FIRST and OTHER_SESSION rows SECOND, so a command sent to the
    // wrong partition fails its row.
    std::uint64_t partition;
    // The whole request with the body rounded up to 8: in generate_key the count ends at 214, so
    // 216 is expected.
    std::size_t request_size;
    std::size_t response_capacity;
    bool flags;  // multipart_request and mutates_object; both or neither
    std::uint32_t opener;
    // Each entry is an offset and the bytes expected there.
    std::vector<field_t> fields;
};

// GoogleTest prints a parameter through PrintTo, so a failure shows the row's name rather than a
// dump of its bytes.
void PrintTo(const layout_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const layout_case_t LAYOUT_CASES[] = {
    {"generate_key",
     [] { return generate_key(nullptr, SESSION, mechanism(MECHANISM), &g_template_block, COUNT, &g_handle); },
     ORVA_GENERATE_KEY, SESSION, FIRST, 216, 80, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, u32_bytes(MECHANISM)}, {200, g_params}, {205, g_template},
      {210, u32_bytes(COUNT)}}},
    // Parameters and template fill whole words: no slack hides a count word left out of the
    // size.
    {"generate_key_areas_filling_whole_words",
     [] { return generate_key(nullptr, SESSION, mechanism(MECHANISM), &g_second_block, COUNT, &g_handle); },
     ORVA_GENERATE_KEY, SESSION, FIRST, 216, 80, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, u32_bytes(MECHANISM)}, {200, g_params}, {205, g_second_template},
      {208, u32_bytes(COUNT)}}},
    {"generate_key_with_value",
     [] { return generate_key(nullptr, OTHER_SESSION, mechanism(MECHANISM, &g_value), &g_template_block, COUNT, nullptr); },
     ORVA_GENERATE_KEY, OTHER_SESSION, SECOND, 216, 88, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, u32_bytes(MECHANISM)}, {200, g_params}, {205, g_template},
      {210, u32_bytes(COUNT)}}},
    {"generate_key_pair",
     [] { return generate_key_pair(nullptr, SESSION, mechanism(MECHANISM), &g_template_block, &g_second_block,
                                   COUNT, &g_handle, &g_second_handle); },
     ORVA_GENERATE_KEY_PAIR, SESSION, FIRST, 216, 88, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, u32_bytes(MECHANISM)}, {200, g_template}, {205, g_second_template},
      {208, u32_bytes(COUNT)}}},
    {"unwrap_key",
     [] { return unwrap_key(nullptr, SESSION, mechanism(MECHANISM), KEY, &g_wrapped_block, &g_template_block,
                            COUNT, &g_handle); },
     ORVA_UNWRAP_KEY, SESSION, FIRST, 240, 80, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, words({MECHANISM, 5, KEY})}, {208, g_params}, {213, u32_bytes(6)},
      {217, g_wrapped}, {223, g_template}, {228, u32_bytes(COUNT)}}},
    {"derive_key",
     [] { return derive_key(nullptr, SESSION, mechanism(MECHANISM), KEY, &g_template_block, COUNT, &g_handle); },
     ORVA_DERIVE_KEY, SESSION, FIRST, 224, 88, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, words({MECHANISM, KEY})}, {204, g_params}, {209, g_template},
      {214, u32_bytes(COUNT)}}},
    {"derive_key_values_without_template",
     [] { return derive_key(nullptr, SESSION, mechanism(DERIVE_VALUES), KEY, nullptr, COUNT, &g_handle); },
     ORVA_DERIVE_KEY, SESSION, FIRST, 216, 88, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, words({DERIVE_VALUES, KEY})}, {204, g_params}, {209, u32_bytes(COUNT)}}},
    {"derive_key_values_with_status_ignores_a_template",
     [] { return derive_key(nullptr, SESSION, mechanism(DERIVE_VALUES_WITH_STATUS), KEY, &g_template_block,
                            COUNT, &g_handle); },
     ORVA_DERIVE_KEY, SESSION, FIRST, 216, 88, true, ORVA_OPEN_CONTEXT_SESSION,
     {{196, words({DERIVE_VALUES_WITH_STATUS, KEY})}, {204, g_params},
      {209, u32_bytes(COUNT)}}},
    {"wrap_key",
     [] { return wrap_key(nullptr, SESSION, mechanism(MECHANISM), KEY, OTHER_KEY, output(10)); },
     ORVA_WRAP_KEY, SESSION, FIRST, 200, 96, false, NONE,
     {{176, words({MECHANISM, 5, KEY, OTHER_KEY})}, {192, g_params}}},
    {"wrap_key_length_only",
     [] { return wrap_key(nullptr, OTHER_SESSION, mechanism(MECHANISM), KEY, OTHER_KEY, output(0)); },
     ORVA_WRAP_KEY, OTHER_SESSION, SECOND, 200, 80, false, NONE,
     {{176, words({MECHANISM, 5, KEY, OTHER_KEY})}, {192, g_params}}},
    {"derive_and_wrap",
     [] { return derive_and_wrap(nullptr, SESSION, mechanism(MECHANISM), KEY, &g_template_block,
                                 wrap_mechanism(), OTHER_KEY, output(10)); },
     ORVA_DERIVE_KEY_AND_WRAP, SESSION, FIRST, 224, 96, false, NONE,
     {{176, words({WRAP_MECHANISM, 5, OTHER_KEY, MECHANISM, KEY})}, {196, g_params}, {201, g_template},
      {206, g_wrap_params}}},
    {"derive_and_wrap_values_with_status_without_template",
     [] { return derive_and_wrap(nullptr, SESSION, mechanism(DERIVE_VALUES_WITH_STATUS), KEY, nullptr,
                                 wrap_mechanism(), OTHER_KEY, output(12)); },
     ORVA_DERIVE_KEY_AND_WRAP, SESSION, FIRST, 216, 96, false, NONE,
     {{176, words({WRAP_MECHANISM, 5, OTHER_KEY, DERIVE_VALUES_WITH_STATUS, KEY})}, {196, g_params},
      {201, g_wrap_params}}},
    {"generate_random", [] { return generate_random(nullptr, SESSION, output(32)); },
     ORVA_GET_RANDOM, SESSION, FIRST, 184, 112, false, NONE, {{176, u32_bytes(32)}}},
    {"generate_random_nothing", [] { return generate_random(nullptr, OTHER_SESSION, output(0)); },
     ORVA_GET_RANDOM, OTHER_SESSION, SECOND, 184, 80, false, NONE, {}},
};
// clang-format on

class KeyLayoutTest : public LaidOutTest, public ::testing::WithParamInterface<layout_case_t> {};

// The call must succeed first; a refused call sends nothing, so its layout could not be checked.
TEST_P(KeyLayoutTest, SendsTheCommandExactlyAsLaidOut) {
    const auto& c = GetParam();
    ASSERT_THAT(c.call(), IsRc(RC_OK));
    // The session is expected twice, in the command the transport names and as the first body
    // word; one flags value drives both multipart and mutates.
    expect_laid_out({.code = c.code,
                     .partition = c.partition,
                     .session = c.session,
                     .first_word = c.session,
                     .request_size = c.request_size,
                     .response_capacity = c.response_capacity,
                     .multipart = c.flags,
                     .mutates = c.flags,
                     .opener = c.opener,
                     .fields = c.fields});
}

// Each instance is named after its row, so names must stay unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Keys, KeyLayoutTest, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
