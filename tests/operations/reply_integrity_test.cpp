// Only what the tunnel authenticated reaches the host: a reply that seals its result word but
// carries its body in the clear behind the sealed part is refused, and nothing is written to
// the host's outputs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/login.h"
#include "operations/objects.h"
#include "operations/search.h"
#include "operations/sessions.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Marker put in every word output before a call; any other value afterwards means the operation
// wrote to the host.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;

// Host outputs of every case, filled with a marker before the call.
struct outputs_t {
    std::uint32_t word = UNTOUCHED;
    std::uint32_t second_word = UNTOUCHED;
    // Sixteen 0xCC bytes back the template, the memory block cases and the unique id, and
    // untouched() compares all sixteen against the same fill.
    bytes_t bytes = bytes_t(16, 0xCC);
    // Starts with no data pointer; the attribute and challenge cases point it at bytes, and
    // untouched() checks only that its length stays 16.
    api_memory_block block{nullptr, 16};
    // A null list with a marker count; a search that returns handles sets data to memory the
    // sealed test releases with std::free.
    api_integer_block list{nullptr, UNTOUCHED};

    // True only while every output holds its marker: the forged test needs true and the sealed
    // test false, so each case must write at least one of these when it succeeds.
    bool untouched() const {
        return word == UNTOUCHED && second_word == UNTOUCHED && bytes == bytes_t(16, 0xCC) &&
               block.length == 16 && list.data == nullptr && list.count == UNTOUCHED;
    }
};

struct forged_case_t {
    const char* name;
    std::uint32_t code;  // the command whose reply is forged
    bytes_t body;        // the body a genuine reply would carry
    // Runs the operation against the given outputs and returns its result code.
    std::function<std::uint32_t(outputs_t&)> call;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const forged_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const forged_case_t FORGED_CASES[] = {
    {"new_object_handle", ORVA_CREATE_OBJECT, u32_bytes(0x77), [](outputs_t& out) {
         // The object template covers the first four marker bytes, so a write to them would also
         // show in untouched().
         api_memory_block tmpl{out.bytes.data(), 4};
         return create_object(nullptr, SESSION, &tmpl, 0, &out.word); }},
    {"new_session_handle", ORVA_OPEN_SESSION, u32_bytes(0x77), [](outputs_t& out) {
         return open_session(nullptr, 0, FIRST_CONTAINER, &out.word, 0); }},
    {"attribute_value", ORVA_GET_ATTRIBUTE_VALUE, concat({words({4, 0}), u32_bytes(0x77)}),
     [](outputs_t& out) {
         out.block.data = out.bytes.data();
         return get_attribute_value(nullptr, SESSION, 1, 3, &out.block); }},
    {"object_size", ORVA_GET_OBJECT_SIZE, u32_bytes(0x77), [](outputs_t& out) {
         return get_object_size(nullptr, SESSION, 1, &out.word); }},
    {"found_handles", ORVA_FIND_OBJECTS_UPDATE, words({1, 0x77}), [](outputs_t& out) {
         // An update needs an initialised search; a failed init returns RC_GENERAL_ERROR, which
         // neither test accepts.
         if (find_objects_init(nullptr, SESSION, nullptr) != RC_OK) return RC_GENERAL_ERROR;
         return find_objects_update(nullptr, SESSION, &out.list, 4); }},
    {"challenge", ORVA_REQUEST_CHALLENGE, concat({words({9, 4}), u32_bytes(0x77)}),
     [](outputs_t& out) {
         out.block.data = out.bytes.data();
         return request_challenge(nullptr, SESSION, FIRST_CONTAINER, 0, &out.word, &out.block); }},
    {"session_information", ORVA_GET_SESSION_INFO, bytes_t(36, 7), [](outputs_t& out) {
         // Only the container and first-word outputs are given; the null ones are skipped.
         return get_session_info(nullptr, SESSION, nullptr, &out.second_word, &out.word, nullptr,
                                 nullptr); }},
    {"object_unique_id", ORVA_GET_OUID, bytes_t(12, 7), [](outputs_t& out) {
         // The unique id is written straight into the marker bytes.
         return get_object_ouid(nullptr, FIRST_CONTAINER, 1, 2, out.bytes.data()); }},
};
// clang-format on

class ForgedReplyTest : public OperationsTest,
                        public ::testing::WithParamInterface<forged_case_t> {};

TEST_P(ForgedReplyTest, BodyOutsideTheSealedPartIsRefusedAndNothingIsWritten) {
    const auto& c = GetParam();
    const bytes_t body = c.body;
    // The body is captured by value so the reply does not refer to the case; only this command's
    // reply is forged.
    answer(c.code, [body](const fake::received_t&) { return fake::forged_body(body); });
    outputs_t out;
    // The body outside the sealed part counts as absent, so the operation finds the reply too
    // short instead of reading those bytes.
    EXPECT_THAT(c.call(out), IsRc(REPLY_TOO_SHORT));
    EXPECT_TRUE(out.untouched());
    // The fixture holds two sessions, so a third would mean a forged open_session reply had been
    // registered.
    EXPECT_EQ(s_session_partition_map.size(), 2u);  // no session registered from a forgery
}

TEST_P(ForgedReplyTest, TheSameBodySealedIsAccepted) {
    const auto& c = GetParam();
    // The same bytes, sealed, must pass, so the refusal above comes from where the body sits and
    // not from what it says.
    answer_body(c.code, c.body);
    outputs_t out;
    EXPECT_THAT(c.call(out), IsRc(RC_OK));
    EXPECT_FALSE(out.untouched());
    // Releases the list the found_handles case gets; in every other case data is still null, and
    // std::free of null does nothing.
    std::free(out.list.data);
}

// Each instantiation is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Operations, ForgedReplyTest, ::testing::ValuesIn(FORGED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
