// The key operations that create objects: what their replies write to the host, the special
// derivations that answer in the mechanism, arguments refused before anything is sent, and the
// rerun of the whole context-bound sequence when the service lost the context or is busy.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/common.h"
#include "operations/keys.h"
#include "plugin/command.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Marker placed in every output before a call; a field that still holds it afterwards was not
// written by the operation.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;
// Sixty-four-bit counterpart of UNTOUCHED, for the generated key value.
constexpr std::uint64_t UNTOUCHED_VALUE = 0xDEADBEEFDEADBEEF;
// An ordinary mechanism type. Unlike the two derive types below it, a derivation with it needs a
// template, and its reply words never reach the mechanism's output fields.
constexpr std::uint32_t MECHANISM = 0x1081;
constexpr std::uint32_t KEY = 0x777;
// Special derivation whose reply holds two words that go into value_bit0 and value_bit1 instead of
// a key handle.
constexpr std::uint32_t DERIVE_VALUES = 0x80000E00;
// Like DERIVE_VALUES, but the reply starts with a status word ahead of the two values.
constexpr std::uint32_t DERIVE_VALUES_WITH_STATUS = 0x80000E01;
// Result returned when a DERIVE_VALUES_WITH_STATUS reply has a status word that is not zero once
// its top bit is dropped.
constexpr std::uint32_t DERIVE_STATUS_FAILED = 0x80000F00;
// Largest 32-bit length, so any block that claims it cannot fit the transport.
constexpr std::uint32_t HUGE_LENGTH = 0xFFFFFFFF;

// Backing bytes shared by the blocks below, which point at them but claim differing lengths.
bytes_t g_bytes(16, 0x5A);
// A valid template made of the first four bytes of g_bytes.
api_memory_block g_template{g_bytes.data(), 4};
api_memory_block g_dangling{nullptr, 8};  // claims bytes but points nowhere
// A real pointer with a length no transport can carry; every operation refuses it with
// ops::INPUT_BEYOND_TRANSPORT before sending anything.
api_memory_block g_huge{g_bytes.data(), HUGE_LENGTH};

// The host's outputs, marked before every call.
struct outputs_t {
    // Output slots start at the marker, and outputs_t is a fixture member, so every test begins
    // with all of them untouched.
    std::uint32_t handle = UNTOUCHED;
    std::uint32_t second = UNTOUCHED;
    std::uint64_t value = UNTOUCHED_VALUE;
    // In order: type, parameter length, parameter pointer, value_out, out_flags, value_bit0,
    // value_bit1 and out_status. value_out starts null, so no 64-bit value is asked for unless a
    // test sets it.
    api_mechanism mechanism{MECHANISM, 0, nullptr, nullptr, 3, UNTOUCHED, UNTOUCHED, UNTOUCHED};

    // Sets the type and which mechanism outputs are wanted, then returns the mechanism to pass.
    // Flag value 1 asks for value_bit0 and 2 for value_bit1, so the default 3 asks for both.
    api_mechanism* with(std::uint32_t type, std::uint32_t out_flags = 3) {
        mechanism.type = type;
        mechanism.out_flags = out_flags;
        return &mechanism;
    }
    // True only if every output, including the mechanism's three output fields, still holds its
    // marker; value_out is an input, so it is not checked.
    bool untouched() const {
        return handle == UNTOUCHED && second == UNTOUCHED && value == UNTOUCHED_VALUE &&
               mechanism.value_bit0 == UNTOUCHED && mechanism.value_bit1 == UNTOUCHED &&
               mechanism.out_status == UNTOUCHED;
    }
};

// Each test gets its own fixture, so out_ is freshly marked for every test and every parameterised
// case.
class KeyCreateTest : public OperationsTest {
  protected:
    outputs_t out_;
};

// value_out is null, so the 64-bit value in the reply is ignored and the command asks for 80 bytes
// of response room.
TEST_F(KeyCreateTest, GenerateKeyWithoutValueOutWritesOnlyTheHandle) {
    answer_fitting(ORVA_GENERATE_KEY, concat({u32_bytes(0x1234), u64_bytes(0x1122334455667788)}));
    ASSERT_THAT(generate_key(nullptr, SESSION, out_.with(MECHANISM), &g_template, 1, &out_.handle),
                IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x1234u);
    EXPECT_EQ(out_.value, UNTOUCHED_VALUE);
    EXPECT_EQ(sent(ORVA_GENERATE_KEY).at(0).response_capacity, 80u);
}

// With value_out set, the value is written and the response room grows from 80 to 88 bytes, the
// eight bytes of the 64-bit value.
TEST_F(KeyCreateTest, GenerateKeyWithValueOutWritesTheHandleAndTheSixtyFourBitValue) {
    answer_body(ORVA_GENERATE_KEY, concat({u32_bytes(0x1234), u64_bytes(0x1122334455667788)}));
    out_.mechanism.value_out = &out_.value;
    ASSERT_THAT(generate_key(nullptr, SESSION, out_.with(MECHANISM), &g_template, 1, &out_.handle),
                IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x1234u);
    EXPECT_EQ(out_.value, 0x1122334455667788u);
    EXPECT_EQ(sent(ORVA_GENERATE_KEY).at(0).response_capacity, 88u);
}

// The reply words are {0x22, 0x11}: the first handle output takes the second word, 0x11, and the
// second output takes the first word, 0x22.
TEST_F(KeyCreateTest, KeyPairReplyListsTheSecondObjectFirst) {
    answer_body(ORVA_GENERATE_KEY_PAIR, words({0x22, 0x11}));
    ASSERT_THAT(generate_key_pair(nullptr, SESSION, out_.with(MECHANISM), &g_template, &g_template,
                                  2, &out_.handle, &out_.second),
                IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x11u);
    EXPECT_EQ(out_.second, 0x22u);
}

// Either handle pointer of the pair may be null; the other object's handle is still written.
TEST_F(KeyCreateTest, KeyPairSkipsANullHandlePointer) {
    answer_body(ORVA_GENERATE_KEY_PAIR, words({0x22, 0x11}));
    ASSERT_THAT(generate_key_pair(nullptr, SESSION, out_.with(MECHANISM), &g_template, &g_template,
                                  2, nullptr, &out_.second),
                IsRc(RC_OK));
    EXPECT_EQ(out_.second, 0x22u);
    ASSERT_THAT(generate_key_pair(nullptr, SESSION, out_.with(MECHANISM), &g_template, &g_template,
                                  2, &out_.handle, nullptr),
                IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x11u);
}

TEST_F(KeyCreateTest, UnwrapWritesTheNewHandle) {
    answer_body(ORVA_UNWRAP_KEY, u32_bytes(0x4321));
    ASSERT_THAT(unwrap_key(nullptr, SESSION, out_.with(MECHANISM), KEY, &g_template, &g_template, 1,
                           &out_.handle),
                IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x4321u);
}

// The reply carries two extra words, but an ordinary mechanism uses only the leading handle, so
// the mechanism's output fields keep their markers.
TEST_F(KeyCreateTest, OrdinaryDeriveWritesTheHandleAndLeavesTheMechanism) {
    answer_body(ORVA_DERIVE_KEY, words({0x4321, 0xB0, 0xB1}));
    ASSERT_THAT(
        derive_key(nullptr, SESSION, out_.with(MECHANISM), KEY, &g_template, 1, &out_.handle),
        IsRc(RC_OK));
    EXPECT_EQ(out_.handle, 0x4321u);
    EXPECT_EQ(out_.mechanism.value_bit0, UNTOUCHED);
    EXPECT_EQ(out_.mechanism.value_bit1, UNTOUCHED);
    EXPECT_EQ(out_.mechanism.out_status, UNTOUCHED);
}

// A special derivation: which reply words land in which mechanism field.
struct special_case_t {
    // Case name, printed by PrintTo and used as the test instance name.
    const char* name;
    std::uint32_t type;
    std::uint32_t out_flags;
    // The reply body. The fields after it give the expected result code and what value_bit0,
    // value_bit1 and out_status must hold afterwards.
    bytes_t reply;
    std::uint32_t expected;
    std::uint32_t bit0;
    std::uint32_t bit1;
    std::uint32_t status;
};

// Found by googletest through argument lookup, so a failing case is printed by its name instead of
// as raw bytes.
void PrintTo(const special_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const special_case_t SPECIAL_CASES[] = {
    {"values_both", DERIVE_VALUES, 3, words({0xB0, 0xB1}), RC_OK, 0xB0, 0xB1, UNTOUCHED},
    {"values_bit0_only", DERIVE_VALUES, 1, words({0xB0, 0xB1}), RC_OK, 0xB0, UNTOUCHED, UNTOUCHED},
    {"values_bit1_only", DERIVE_VALUES, 2, words({0xB0, 0xB1}), RC_OK, UNTOUCHED, 0xB1, UNTOUCHED},
    {"values_none", DERIVE_VALUES, 0, words({0xB0, 0xB1}), RC_OK, UNTOUCHED, UNTOUCHED, UNTOUCHED},
    // The top bit of the status word is not part of the status.
    {"status_zero_with_top_bit", DERIVE_VALUES_WITH_STATUS, 3, words({0x80000000, 0xB0, 0xB1}), RC_OK,
     0xB0, 0xB1, 0},
    {"status_zero_bit1_only", DERIVE_VALUES_WITH_STATUS, 2, words({0, 0xB0, 0xB1}), RC_OK,
     UNTOUCHED, 0xB1, 0},
    {"status_not_zero", DERIVE_VALUES_WITH_STATUS, 3, words({0x80000005, 0xB0, 0xB1}),
     DERIVE_STATUS_FAILED, UNTOUCHED, UNTOUCHED, 5},
};
// clang-format on

class SpecialDeriveTest : public KeyCreateTest,
                          public ::testing::WithParamInterface<special_case_t> {};

// Special derivations pass no template and a count of 9, and never write a handle. For example, in
// status_not_zero the first word 0x80000005 loses its top bit and leaves status 5, so the result
// is DERIVE_STATUS_FAILED and neither value is written.
TEST_P(SpecialDeriveTest, AnswersInTheMechanismWithoutATemplate) {
    const auto& c = GetParam();
    answer_body(ORVA_DERIVE_KEY, c.reply);
    EXPECT_THAT(
        derive_key(nullptr, SESSION, out_.with(c.type, c.out_flags), KEY, nullptr, 9, &out_.handle),
        IsRc(c.expected));
    EXPECT_EQ(out_.mechanism.value_bit0, c.bit0);
    EXPECT_EQ(out_.mechanism.value_bit1, c.bit1);
    EXPECT_EQ(out_.mechanism.out_status, c.status);
    EXPECT_EQ(out_.handle, UNTOUCHED);
    // No parameters, no template: the count follows the base key directly.
    const sent_t cmd = sent(ORVA_DERIVE_KEY).at(0);
    // The twelve bytes at offset 196 are three words: the mechanism type, the base key and the
    // count 9.
    EXPECT_EQ(cmd.at(196, 12), words({c.type, KEY, 9}));
}

// Names each instance after its case, so a failure report shows which reply layout broke.
INSTANTIATE_TEST_SUITE_P(Keys, SpecialDeriveTest, ::testing::ValuesIn(SPECIAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies that lack a field the host asked for: refused, nothing written.
struct short_case_t {
    const char* name;
    std::uint32_t code;
    bytes_t reply;
    // Runs one operation against the given outputs and returns its result code.
    std::function<std::uint32_t(outputs_t&)> call;
};

void PrintTo(const short_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const short_case_t SHORT_CASES[] = {
    {"generate_key_without_handle", ORVA_GENERATE_KEY, {}, [](outputs_t& out) {
         // An empty reply has no room even for the handle.
         return generate_key(nullptr, SESSION, out.with(MECHANISM), &g_template, 1, &out.handle); }},
    {"generate_key_without_value", ORVA_GENERATE_KEY, words({0x1234, 5}), [](outputs_t& out) {
         // Asking for the value means eight bytes must follow the handle, and this reply has only
         // four.
         out.mechanism.value_out = &out.value;
         return generate_key(nullptr, SESSION, out.with(MECHANISM), &g_template, 1, &out.handle); }},
    {"key_pair_without_first_handle", ORVA_GENERATE_KEY_PAIR, u32_bytes(0x22), [](outputs_t& out) {
         // A single word gives the second object's handle but not the first's.
         return generate_key_pair(nullptr, SESSION, out.with(MECHANISM), &g_template, &g_template, 1,
                                  &out.handle, &out.second); }},
    {"unwrap_without_handle", ORVA_UNWRAP_KEY, {1, 2}, [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_template, &g_template, 1,
                           &out.handle); }},
    {"derive_without_handle", ORVA_DERIVE_KEY, {}, [](outputs_t& out) {
         return derive_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_template, 1, &out.handle); }},
    {"derive_values_without_bit1", ORVA_DERIVE_KEY, u32_bytes(0xB0), [](outputs_t& out) {
         // The default out_flags 3 asks for both values, but the reply holds only the first.
         return derive_key(nullptr, SESSION, out.with(DERIVE_VALUES), KEY, nullptr, 1, &out.handle); }},
    {"derive_status_without_values", ORVA_DERIVE_KEY, words({0, 0xB0}), [](outputs_t& out) {
         // The status word is present, but the value for bit1 is missing.
         return derive_key(nullptr, SESSION, out.with(DERIVE_VALUES_WITH_STATUS), KEY, nullptr, 1,
                           &out.handle); }},
    {"derive_status_missing", ORVA_DERIVE_KEY, {}, [](outputs_t& out) {
         // Not even the status word is present.
         return derive_key(nullptr, SESSION, out.with(DERIVE_VALUES_WITH_STATUS), KEY, nullptr, 1,
                           &out.handle); }},
};
// clang-format on

class ShortReplyTest : public KeyCreateTest, public ::testing::WithParamInterface<short_case_t> {};

TEST_P(ShortReplyTest, IsRefusedAndNothingIsWritten) {
    const auto& c = GetParam();
    // Every output still holds its marker even when earlier fields of the reply were present, so a
    // short reply leads to no partial writes.
    answer_body(c.code, c.reply);
    EXPECT_THAT(c.call(out_), IsRc(REPLY_TOO_SHORT));
    EXPECT_TRUE(out_.untouched());
}

INSTANTIATE_TEST_SUITE_P(Keys, ShortReplyTest, ::testing::ValuesIn(SHORT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Arguments refused before anything is sent, not even an open-context command.
struct argument_case_t {
    const char* name;
    std::function<std::uint32_t(outputs_t&)> call;
    std::uint32_t expected;
};

void PrintTo(const argument_case_t& c, std::ostream* os) {
    *os << c.name;
}

// A parameter block that claims four bytes but has a null pointer; it is refused as
// RC_POINTER_INVALID.
api_mechanism g_dangling_params{MECHANISM, 4, nullptr, nullptr, 0, 0, 0, 0};
// Real parameter bytes with a length no transport can carry.
api_mechanism g_huge_params{MECHANISM, HUGE_LENGTH, g_bytes.data(), nullptr, 0, 0, 0, 0};

// clang-format off
const argument_case_t ARGUMENT_CASES[] = {
    {"generate_key_without_mechanism", [](outputs_t& out) {
         return generate_key(nullptr, SESSION, nullptr, &g_template, 1, &out.handle); }, RC_POINTER_INVALID},
    {"generate_key_without_template", [](outputs_t& out) {
         return generate_key(nullptr, SESSION, out.with(MECHANISM), nullptr, 1, &out.handle); }, RC_POINTER_INVALID},
    {"generate_key_with_dangling_template", [](outputs_t& out) {
         return generate_key(nullptr, SESSION, out.with(MECHANISM), &g_dangling, 1, &out.handle); }, RC_POINTER_INVALID},
    {"generate_key_with_dangling_parameters", [](outputs_t& out) {
         return generate_key(nullptr, SESSION, &g_dangling_params, &g_template, 1, &out.handle); }, RC_POINTER_INVALID},
    {"generate_key_unknown_session", [](outputs_t& out) {
         // An unknown session is refused with the HSM's session-handle-invalid code, and no
         // command is sent.
         return generate_key(nullptr, UNKNOWN_SESSION, out.with(MECHANISM), &g_template, 1, &out.handle); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"generate_key_template_beyond_the_transport", [](outputs_t& out) {
         return generate_key(nullptr, SESSION, out.with(MECHANISM), &g_huge, 1, &out.handle); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"key_pair_without_mechanism", [](outputs_t& out) {
         return generate_key_pair(nullptr, SESSION, nullptr, &g_template, &g_template, 1, &out.handle,
                                  &out.second); }, RC_POINTER_INVALID},
    {"key_pair_without_first_template", [](outputs_t& out) {
         return generate_key_pair(nullptr, SESSION, out.with(MECHANISM), nullptr, &g_template, 1, &out.handle,
                                  &out.second); }, RC_POINTER_INVALID},
    {"key_pair_without_second_template", [](outputs_t& out) {
         return generate_key_pair(nullptr, SESSION, out.with(MECHANISM), &g_template, nullptr, 1, &out.handle,
                                  &out.second); }, RC_POINTER_INVALID},
    {"key_pair_unknown_session", [](outputs_t& out) {
         return generate_key_pair(nullptr, UNKNOWN_SESSION, out.with(MECHANISM), &g_template, &g_template, 1,
                                  &out.handle, &out.second); }, ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"key_pair_templates_beyond_the_transport", [](outputs_t& out) {
         return generate_key_pair(nullptr, SESSION, out.with(MECHANISM), &g_template, &g_huge, 1, &out.handle,
                                  &out.second); }, ops::INPUT_BEYOND_TRANSPORT},
    {"unwrap_without_mechanism", [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, nullptr, KEY, &g_template, &g_template, 1, &out.handle); },
     RC_POINTER_INVALID},
    {"unwrap_without_wrapped_key", [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, out.with(MECHANISM), KEY, nullptr, &g_template, 1, &out.handle); },
     RC_POINTER_INVALID},
    {"unwrap_without_template", [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_template, nullptr, 1, &out.handle); },
     RC_POINTER_INVALID},
    {"unwrap_unknown_session", [](outputs_t& out) {
         return unwrap_key(nullptr, UNKNOWN_SESSION, out.with(MECHANISM), KEY, &g_template, &g_template, 1,
                           &out.handle); }, ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"unwrap_wrapped_key_beyond_the_transport", [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_huge, &g_template, 1, &out.handle); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"derive_without_mechanism", [](outputs_t& out) {
         return derive_key(nullptr, SESSION, nullptr, KEY, &g_template, 1, &out.handle); }, RC_POINTER_INVALID},
    {"ordinary_derive_without_template", [](outputs_t& out) {
         // An ordinary mechanism needs a template, unlike the special derivations, which are
         // called without one.
         return derive_key(nullptr, SESSION, out.with(MECHANISM), KEY, nullptr, 1, &out.handle); },
     RC_POINTER_INVALID},
    {"derive_unknown_session", [](outputs_t& out) {
         // The session check also applies to special derivations, which take no template.
         return derive_key(nullptr, UNKNOWN_SESSION, out.with(DERIVE_VALUES), KEY, nullptr, 1, &out.handle); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"derive_parameters_beyond_the_transport", [](outputs_t& out) {
         return derive_key(nullptr, SESSION, &g_huge_params, KEY, &g_template, 1, &out.handle); },
     ops::INPUT_BEYOND_TRANSPORT},
};
// clang-format on

class KeyArgumentTest : public KeyCreateTest,
                        public ::testing::WithParamInterface<argument_case_t> {};

TEST_P(KeyArgumentTest, IsRefusedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    EXPECT_THAT(c.call(out_), IsRc(c.expected));
    EXPECT_TRUE(sent().empty());
    // No context was opened either, so every one of these checks comes before the open-context
    // step.
    EXPECT_EQ(hsm_.opens(), 0);
    EXPECT_TRUE(out_.untouched());
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyArgumentTest, ::testing::ValuesIn(ARGUMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each context-bound operation, with a reply that gives every output a value.
struct bound_case_t {
    const char* name;
    std::uint32_t code;
    std::function<std::uint32_t(outputs_t&)> call;
};

void PrintTo(const bound_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const bound_case_t BOUND_CASES[] = {
    {"generate_key", ORVA_GENERATE_KEY, [](outputs_t& out) {
         return generate_key(nullptr, SESSION, out.with(MECHANISM), &g_template, 1, &out.handle); }},
    {"generate_key_pair", ORVA_GENERATE_KEY_PAIR, [](outputs_t& out) {
         return generate_key_pair(nullptr, SESSION, out.with(MECHANISM), &g_template, &g_template, 1,
                                  &out.handle, &out.second); }},
    {"unwrap_key", ORVA_UNWRAP_KEY, [](outputs_t& out) {
         return unwrap_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_template, &g_template, 1,
                           &out.handle); }},
    {"derive_key", ORVA_DERIVE_KEY, [](outputs_t& out) {
         return derive_key(nullptr, SESSION, out.with(MECHANISM), KEY, &g_template, 1, &out.handle); }},
    {"derive_key_values", ORVA_DERIVE_KEY, [](outputs_t& out) {
         // A special derivation goes through the same context-bound sequence as the ordinary
         // operations.
         return derive_key(nullptr, SESSION, out.with(DERIVE_VALUES), KEY, nullptr, 1, &out.handle); }},
};
// clang-format on

class ContextBoundTest : public KeyCreateTest, public ::testing::WithParamInterface<bound_case_t> {
  protected:
    // The command fails with `code` for its first `failures` runs, then succeeds.
    void fail_first(std::uint32_t code, int failures) {
        // Counts each run in runs_. With failures set to 4, runs 1 to 4 answer `code` and run 5
        // gets a reply with three words.
        answer(GetParam().code, [this, code, failures](const fake::received_t& received) {
            return ++runs_ <= failures ? fake::result(code)
                                       : fake::with_body(fitting(received, words({7, 8, 9})));
        });
    }
    // Number of times the operation's command reached the fake HSM.
    int runs_ = 0;
};

TEST_P(ContextBoundTest, ALostContextFourTimesThenSuccessOpensFiveContexts) {
    // Each rerun opens a new context, so four lost contexts and then a success make five runs and
    // five open-context commands.
    fail_first(ORVA_RET_CONTEXT_INVALID, 4);
    EXPECT_THAT(GetParam().call(out_), IsRc(RC_OK));
    EXPECT_EQ(runs_, 5);
    EXPECT_EQ(sent(ORVA_OPEN_CONTEXT_SESSION).size(), 5u);
    // The successful fifth reply wrote at least one output.
    EXPECT_FALSE(out_.untouched());
}

TEST_P(ContextBoundTest, ALostContextFiveTimesGivesUpWithNothingWritten) {
    // Five runs is the limit: the fifth failure's code is returned and no output is written.
    fail_first(ORVA_RET_CONTEXT_INVALID, 5);
    EXPECT_THAT(GetParam().call(out_), IsRc(ORVA_RET_CONTEXT_INVALID));
    EXPECT_EQ(runs_, 5);
    EXPECT_TRUE(out_.untouched());
}

TEST_P(ContextBoundTest, ABusyServiceFiveTimesIsReportedBusy) {
    // After five busy answers the caller gets RC_BUSY, not the retry code itself.
    fail_first(RC_RETRY, 5);
    EXPECT_THAT(GetParam().call(out_), IsRc(RC_BUSY));
    EXPECT_EQ(runs_, 5);
}

TEST_P(ContextBoundTest, AFailedOpenContextIsTheResultAndTheCommandIsNotSent) {
    // When opening the context fails, its code is the result and the operation's own command never
    // goes out.
    answer_result(ORVA_OPEN_CONTEXT_SESSION, ORVA_RET_SM_ACCESS_ID_INVALID);
    EXPECT_THAT(GetParam().call(out_), IsRc(ORVA_RET_SM_ACCESS_ID_INVALID));
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSION});
    EXPECT_TRUE(out_.untouched());
}

TEST_P(ContextBoundTest, ThePartitionsCodeIsNotRetried) {
    // A code about the partition's objects ends the sequence after one run and becomes the result.
    fail_first(ORVA_RET_KEY_HANDLE_INVALID, 5);
    EXPECT_THAT(GetParam().call(out_), IsRc(ORVA_RET_KEY_HANDLE_INVALID));
    EXPECT_EQ(runs_, 1);
    EXPECT_TRUE(out_.untouched());
}

// Each context-bound operation is run through all five retry and failure scenarios.
INSTANTIATE_TEST_SUITE_P(Keys, ContextBoundTest, ::testing::ValuesIn(BOUND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
