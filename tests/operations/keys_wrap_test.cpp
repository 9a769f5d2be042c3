// Wrapping and derive-and-wrap: the wrapped key reaches the host's buffer and nothing beyond
// it, the derivation's status comes back in the mechanism, arguments are refused before
// anything is sent, and each command is sent once whatever it is answered.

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

// Written into derive_ so the tests can tell whether a call stored anything into the mechanism.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;
constexpr std::uint8_t GUARD = 0xEE;
constexpr std::size_t GUARD_SIZE = 8;
constexpr std::uint32_t MECHANISM = 0x1081;
constexpr std::uint32_t KEY = 0x777;
constexpr std::uint32_t DERIVE_VALUES = 0x80000E00;
constexpr std::uint32_t DERIVE_VALUES_WITH_STATUS = 0x80000E01;
constexpr std::uint32_t DERIVE_STATUS_FAILED = 0x80000F00;

// Consecutive byte values from first, wrapping through the cast, so any shift in the copied output
// shows.
bytes_t counting(std::size_t size, std::uint8_t first) {
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// A reply carrying `output` behind its length word, which may claim otherwise.
bytes_t output_reply(const bytes_t& output, std::size_t claimed) {
    // A claimed length of 17 over 16 real bytes makes a reply that says it holds more than it
    // does.
    return concat({u32_bytes(static_cast<std::uint32_t>(claimed)), output});
}

// Sixteen bytes of 0x5A, of which the template uses the first four.
bytes_t g_bytes(16, 0x5A);
api_memory_block g_template{g_bytes.data(), 4};

// The host's side: a derive and a wrap mechanism, and an output of `capacity` bytes followed
// by guard bytes that must stay untouched.
class WrapTest : public OperationsTest {
  protected:
    // The buffer is capacity plus eight guard bytes; the block exposes only the capacity.
    api_memory_block* output(std::uint32_t capacity) {
        buffer_.assign(capacity + GUARD_SIZE, GUARD);
        block_ = {buffer_.data(), capacity};
        return &block_;
    }
    // The first length bytes of the buffer, to compare with what the reply delivered.
    bytes_t written(std::size_t length) const {
        return {buffer_.begin(), buffer_.begin() + length};
    }
    bytes_t after(std::size_t offset) const { return {buffer_.begin() + offset, buffer_.end()}; }
    // True only if every byte still holds GUARD, so a partial copy fails it.
    bool untouched() const { return buffer_ == bytes_t(buffer_.size(), GUARD); }

  public:
    // The cases of the tables below call these.
    std::uint32_t wrap(api_memory_block* out) {
        // The wrapped key and the wrapping key differ by one, so swapped handles cannot go
        // unnoticed.
        return wrap_key(nullptr, SESSION, &wrap_, KEY, KEY + 1, out);
    }
    std::uint32_t derive_wrap(std::uint32_t type, api_memory_block* out) {
        // Only the type changes from call to call; the fields preset to UNTOUCHED keep their
        // values unless the call writes them.
        derive_.type = type;
        return derive_and_wrap(nullptr, SESSION, &derive_, KEY, &g_template, &wrap_, KEY + 1, out);
    }

  protected:
    bytes_t buffer_;
    api_memory_block block_{};
    // No parameters, so the wrap mechanism adds no parameter bytes to the request.
    api_mechanism wrap_{0x1091, 0, nullptr, nullptr, 0, 0, 0, 0};
    // The fields preset to UNTOUCHED are the ones the tests read as out_status, value_bit0 and
    // value_bit1, so any write by the call shows.
    api_mechanism derive_{MECHANISM, 0, nullptr, nullptr, 3, UNTOUCHED, UNTOUCHED, UNTOUCHED};
};

// Both commands deliver their output the same way; derive-and-wrap with status puts the
// status in front.
struct output_case_t {
    const char* name;
    std::uint32_t code;
    bytes_t status;  // in front of the length word, or empty
    // Takes the fixture so that a row can reach wrap and derive_wrap, which use its mechanisms.
    std::function<std::uint32_t(WrapTest&, api_memory_block*)> call;
};

void PrintTo(const output_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const output_case_t OUTPUT_CASES[] = {
    {"wrap_key", ORVA_WRAP_KEY, {}, [](WrapTest& t, api_memory_block* out) { return t.wrap(out); }},
    {"derive_and_wrap", ORVA_DERIVE_KEY_AND_WRAP, {},
     [](WrapTest& t, api_memory_block* out) { return t.derive_wrap(MECHANISM, out); }},
    {"derive_values_and_wrap", ORVA_DERIVE_KEY_AND_WRAP, {},
     [](WrapTest& t, api_memory_block* out) { return t.derive_wrap(DERIVE_VALUES, out); }},
    {"derive_values_with_status_and_wrap", ORVA_DERIVE_KEY_AND_WRAP, u32_bytes(0x80000000),
     [](WrapTest& t, api_memory_block* out) { return t.derive_wrap(DERIVE_VALUES_WITH_STATUS, out); }},
};
// clang-format on

class WrapOutputTest : public WrapTest, public ::testing::WithParamInterface<output_case_t> {
  protected:
    // A service sends as much of the output as the reply buffer holds.
    void answer_output(const bytes_t& output, std::size_t claimed) {
        // The row's status, if any, goes in front of the length word and the output; trace the
        // status row: 0x80000000, then 16, then the 16 bytes.
        answer_fitting(GetParam().code, concat({GetParam().status, output_reply(output, claimed)}));
    }
    // Sixteen bytes from 0x60, more than the capacity of 10 used below, so truncation can be
    // tested.
    const bytes_t wrapped_ = counting(16, 0x60);
};

// Capacity 24 holds all 16 bytes; length becomes 16 and the 8 unused capacity bytes keep their
// GUARD value like the guard itself.
TEST_P(WrapOutputTest, FitsTheCapacityWhole) {
    answer_output(wrapped_, 16);
    EXPECT_THAT(GetParam().call(*this, output(24)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(16), wrapped_);
    EXPECT_EQ(after(16), bytes_t(8 + GUARD_SIZE, GUARD));
}

// Capacity 10 against 16 bytes: still RC_OK, length reports the full 16, only the first 10 bytes
// are copied and the guard right after them is untouched.
TEST_P(WrapOutputTest, BeyondTheCapacityReportsTheFullLengthAndCopiesWhatFits) {
    answer_output(wrapped_, 16);
    EXPECT_THAT(GetParam().call(*this, output(10)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(10), counting(10, 0x60));
    EXPECT_EQ(after(10), bytes_t(GUARD_SIZE, GUARD));
}

// With no data pointer the call only reports the length, 16, even though the capacity given was
// 10.
TEST_P(WrapOutputTest, ANullDataPointerSetsOnlyTheLength) {
    answer_output(wrapped_, 16);
    api_memory_block out{nullptr, 10};
    EXPECT_THAT(GetParam().call(*this, &out), IsRc(RC_OK));
    EXPECT_EQ(out.length, 16u);
}

// The check happens before any write: length stays 32, no byte changes, and in the status row
// out_status keeps UNTOUCHED.
TEST_P(WrapOutputTest, AReplyClaimingMoreThanItHoldsIsRefusedAndNothingIsWritten) {
    answer_output(wrapped_, 17);
    EXPECT_THAT(GetParam().call(*this, output(32)), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(block_.length, 32u);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(derive_.out_status, UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(Keys, WrapOutputTest, ::testing::ValuesIn(OUTPUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The body is the status word 0x80000000, then length 4, then four bytes; out_status becomes 0 and
// the four bytes are delivered.
TEST_F(WrapTest, DeriveWithStatusStoresAZeroStatusBeforeDeliveringTheKey) {
    answer_body(ORVA_DERIVE_KEY_AND_WRAP, concat({words({0x80000000, 4}), counting(4, 0x30)}));
    EXPECT_THAT(derive_wrap(DERIVE_VALUES_WITH_STATUS, output(8)), IsRc(RC_OK));
    EXPECT_EQ(derive_.out_status, 0u);
    EXPECT_EQ(written(4), counting(4, 0x30));
}

// Status word 0x80000005: out_status becomes 5 and the call returns DERIVE_STATUS_FAILED, while
// the output block keeps length 8 and every byte.
TEST_F(WrapTest, DeriveWithANonZeroStatusFailsAndLeavesTheOutput) {
    answer_body(ORVA_DERIVE_KEY_AND_WRAP, concat({words({0x80000005, 4}), counting(4, 0x30)}));
    EXPECT_THAT(derive_wrap(DERIVE_VALUES_WITH_STATUS, output(8)), IsRc(DERIVE_STATUS_FAILED));
    EXPECT_EQ(derive_.out_status, 5u);
    EXPECT_EQ(block_.length, 8u);
    EXPECT_TRUE(untouched());
}

// For DERIVE_VALUES the body starts directly with the length word, since there is no status, and
// none of the preset fields are written.
TEST_F(WrapTest, OtherDerivationsLeaveTheMechanismAlone) {
    answer_body(ORVA_DERIVE_KEY_AND_WRAP, concat({words({4}), counting(4, 0x30)}));
    EXPECT_THAT(derive_wrap(DERIVE_VALUES, output(8)), IsRc(RC_OK));
    EXPECT_EQ(derive_.out_status, UNTOUCHED);
    EXPECT_EQ(derive_.value_bit0, UNTOUCHED);
    EXPECT_EQ(derive_.value_bit1, UNTOUCHED);
}

// Arguments refused before anything is sent.
struct argument_case_t {
    const char* name;
    std::function<std::uint32_t(WrapTest&)> call;
    std::uint32_t expected;
};

void PrintTo(const argument_case_t& c, std::ostream* os) {
    *os << c.name;
}

bytes_t g_output(16);
api_memory_block* out_block() {
    // Static so the returned pointer stays valid; it is reset on every call, so each case sees a
    // capacity of 16.
    static api_memory_block block;
    block = {g_output.data(), 16};
    return &block;
}
api_mechanism g_mechanism{MECHANISM, 0, nullptr, nullptr, 0, 0, 0, 0};
// A parameter length of 4 with no parameter pointer, refused as an invalid pointer.
api_mechanism g_dangling_params{MECHANISM, 4, nullptr, nullptr, 0, 0, 0, 0};
// Parameters no request could carry; never read, since the request is refused first.
api_mechanism g_huge_params{MECHANISM, 0xFFFFFFFF, g_output.data(), nullptr, 0, 0, 0, 0};
// Derive types refused with RC_UNEXPECTED; the rows pass UNKNOWN_SESSION and still get that code,
// so this check comes before the session lookup.
api_mechanism g_refused_830b{0x830B, 0, nullptr, nullptr, 0, 0, 0, 0};
api_mechanism g_refused_830c{0x830C, 0, nullptr, nullptr, 0, 0, 0, 0};
// Accepted without a template, so with an unknown session it is the session lookup that refuses
// the call.
api_mechanism g_values_with_status{DERIVE_VALUES_WITH_STATUS, 0, nullptr, nullptr, 0, 0, 0, 0};

// Fixes the keys so that each argument row varies only the session, mechanisms, template and
// output.
std::uint32_t derive_wrap_with(std::uint32_t session, api_mechanism* derive,
                               const api_memory_block* tmpl, const api_mechanism* wrap,
                               api_memory_block* out) {
    return derive_and_wrap(nullptr, session, derive, KEY, tmpl, wrap, KEY + 1, out);
}

// clang-format off
const argument_case_t ARGUMENT_CASES[] = {
    {"wrap_without_mechanism", [](WrapTest&) {
         return wrap_key(nullptr, SESSION, nullptr, KEY, KEY, out_block()); }, RC_POINTER_INVALID},
    {"wrap_with_dangling_parameters", [](WrapTest&) {
         // The parameter pointer is null while the length is 4.
         return wrap_key(nullptr, SESSION, &g_dangling_params, KEY, KEY, out_block()); }, RC_POINTER_INVALID},
    {"wrap_without_output", [](WrapTest&) {
         return wrap_key(nullptr, SESSION, &g_mechanism, KEY, KEY, nullptr); }, RC_POINTER_INVALID},
    {"wrap_unknown_session", [](WrapTest&) {
         return wrap_key(nullptr, UNKNOWN_SESSION, &g_mechanism, KEY, KEY, out_block()); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"wrap_parameters_beyond_the_transport", [](WrapTest&) {
         // The pointer is valid but the length cannot fit in a request, so the code is
         // INPUT_BEYOND_TRANSPORT instead of RC_POINTER_INVALID.
         return wrap_key(nullptr, SESSION, &g_huge_params, KEY, KEY, out_block()); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"derive_wrap_without_derive_mechanism", [](WrapTest&) {
         return derive_wrap_with(SESSION, nullptr, &g_template, &g_mechanism, out_block()); }, RC_POINTER_INVALID},
    {"derive_wrap_without_wrap_mechanism", [](WrapTest&) {
         return derive_wrap_with(SESSION, &g_mechanism, &g_template, nullptr, out_block()); }, RC_POINTER_INVALID},
    {"derive_wrap_without_output", [](WrapTest&) {
         return derive_wrap_with(SESSION, &g_mechanism, &g_template, &g_mechanism, nullptr); }, RC_POINTER_INVALID},
    {"derive_wrap_with_dangling_wrap_parameters", [](WrapTest&) {
         return derive_wrap_with(SESSION, &g_mechanism, &g_template, &g_dangling_params, out_block()); },
     RC_POINTER_INVALID},
    {"ordinary_derive_wrap_without_template", [](WrapTest&) {
         // An ordinary derive mechanism needs a template; compare the unknown-session row, where
         // the status type goes without one.
         return derive_wrap_with(SESSION, &g_mechanism, nullptr, &g_mechanism, out_block()); }, RC_POINTER_INVALID},
    // Refused before the session is looked at.
    {"derive_wrap_830b", [](WrapTest&) {
         return derive_wrap_with(UNKNOWN_SESSION, &g_refused_830b, &g_template, &g_mechanism, out_block()); },
     RC_UNEXPECTED},
    {"derive_wrap_830c", [](WrapTest&) {
         return derive_wrap_with(UNKNOWN_SESSION, &g_refused_830c, nullptr, &g_mechanism, out_block()); },
     RC_UNEXPECTED},
    {"derive_wrap_unknown_session", [](WrapTest&) {
         // The status type passes the argument checks without a template, so the unknown session
         // decides the result.
         return derive_wrap_with(UNKNOWN_SESSION, &g_values_with_status, nullptr, &g_mechanism, out_block()); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"derive_wrap_parameters_beyond_the_transport", [](WrapTest&) {
         return derive_wrap_with(SESSION, &g_huge_params, &g_template, &g_mechanism, out_block()); },
     ops::INPUT_BEYOND_TRANSPORT},
};
// clang-format on

class WrapArgumentTest : public WrapTest, public ::testing::WithParamInterface<argument_case_t> {};

TEST_P(WrapArgumentTest, IsRefusedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    EXPECT_THAT(c.call(*this), IsRc(c.expected));
    // Nothing sent and hsm_ reports no opens: each refusal happens before any contact.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(hsm_.opens(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, WrapArgumentTest, ::testing::ValuesIn(ARGUMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A busy service or a lost context is the result of a single command: nothing is rerun.
class WrapOnceTest
    : public WrapTest,
      public ::testing::WithParamInterface<std::tuple<output_case_t, std::uint32_t>> {};

// The partition answers only with the code; the same code comes back after exactly one send, and
// the output keeps its length and every byte.
TEST_P(WrapOnceTest, ThePartitionsCodeIsTheResultAfterOneSend) {
    const auto& [c, code] = GetParam();
    answer_result(c.code, code);
    EXPECT_THAT(c.call(*this, output(8)), IsRc(code));
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{c.code});
    EXPECT_EQ(block_.length, 8u);
    EXPECT_TRUE(untouched());
}

// Four output rows times three codes make twelve instances.
INSTANTIATE_TEST_SUITE_P(Keys, WrapOnceTest,
                         ::testing::Combine(::testing::ValuesIn(OUTPUT_CASES),
                                            ::testing::Values(RC_RETRY, ORVA_RET_CONTEXT_INVALID,
                                                              ORVA_RET_KEY_HANDLE_INVALID)),
                         [](const auto& info) {
                             // The row name alone would repeat across the three codes, so the code
                             // in decimal is appended to keep every name unique.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace optest
