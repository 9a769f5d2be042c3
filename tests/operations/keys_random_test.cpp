// Random bytes: exactly the bytes asked for reach the host's buffer and nothing beyond it, a
// block that points nowhere or asks for more than a reply can carry is refused before anything
// is sent, and a reply shorter than the request writes nothing.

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

// Bytes placed after the requested length; any write past the block changes them.
constexpr std::uint8_t GUARD = 0xEE;
constexpr std::size_t GUARD_SIZE = 8;

// Consecutive byte values from first, wrapping past 255 through the cast, so a copy shifted by
// even one byte no longer matches.
bytes_t counting(std::size_t size, std::uint8_t first) {
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

class RandomTest : public OperationsTest {
  protected:
    // The buffer is length plus eight guard bytes, all GUARD, while the block exposes only length
    // of them.
    api_memory_block* output(std::uint32_t length) {
        buffer_.assign(length + GUARD_SIZE, GUARD);
        block_ = {buffer_.data(), length};
        return &block_;
    }
    // True only if no byte changed, requested part included, so it also catches a partial copy.
    bool untouched() const { return buffer_ == bytes_t(buffer_.size(), GUARD); }

    bytes_t buffer_;
    api_memory_block block_{};
};

TEST_F(RandomTest, ThirtyTwoBytesAreAskedForAndReadFromTheStartOfTheReplyBody) {
    answer_body(ORVA_GET_RANDOM, counting(32, 0x40));
    ASSERT_THAT(generate_random(nullptr, SESSION, output(32)), IsRc(RC_OK));
    // The 32 random bytes are taken from the start of the reply body and the guard after them
    // stays intact.
    EXPECT_EQ(bytes_t(buffer_.begin(), buffer_.begin() + 32), counting(32, 0x40));
    EXPECT_EQ(bytes_t(buffer_.begin() + 32, buffer_.end()), bytes_t(GUARD_SIZE, GUARD));
    EXPECT_EQ(block_.length, 32u);
    const sent_t cmd = sent(ORVA_GET_RANDOM).at(0);
    // 176 plus the four-byte count word makes 180, rounded up to 184.
    EXPECT_EQ(cmd.request_size(), 184u);
    EXPECT_EQ(cmd.at(176, 4), u32_bytes(32));
}

TEST_F(RandomTest, AReplyLongerThanAskedForFillsOnlyTheLengthAskedFor) {
    answer_fitting(ORVA_GET_RANDOM, counting(40, 0x40));  // the reply buffer holds a few more
    ASSERT_THAT(generate_random(nullptr, SESSION, output(5)), IsRc(RC_OK));
    EXPECT_EQ(buffer_, concat({counting(5, 0x40), bytes_t(GUARD_SIZE, GUARD)}));
}

TEST_F(RandomTest, AReplyShorterThanAskedForIsRefusedAndNothingIsWritten) {
    answer_body(ORVA_GET_RANDOM, counting(31, 0x40));
    // One byte short of the 32 asked for: the whole reply is refused, with no partial copy into
    // the buffer.
    EXPECT_THAT(generate_random(nullptr, SESSION, output(32)), IsRc(REPLY_TOO_SHORT));
    EXPECT_TRUE(untouched());
}

// A null pointer is accepted here because the length is zero; with a length of 8 it is refused
// (see the argument table).
TEST_F(RandomTest, NoBytesWithoutABufferIsSentAndSucceeds) {
    api_memory_block nothing{nullptr, 0};
    EXPECT_THAT(generate_random(nullptr, SESSION, &nothing), IsRc(RC_OK));
    EXPECT_EQ(sent(ORVA_GET_RANDOM).size(), 1u);
}

TEST_F(RandomTest, ThePartitionsCodeIsTheResultAfterOneSendWithNothingWritten) {
    answer_result(ORVA_GET_RANDOM, RC_RETRY);
    EXPECT_THAT(generate_random(nullptr, SESSION, output(8)), IsRc(RC_RETRY));
    // RC_RETRY comes back to the caller as is; the command is not sent a second time.
    EXPECT_EQ(sent_codes(), std::vector<std::uint32_t>{ORVA_GET_RANDOM});
    EXPECT_TRUE(untouched());
}

struct argument_case_t {
    const char* name;
    std::uint32_t session;
    api_memory_block block;
    // When set, the call gets a null block pointer and block is ignored.
    bool null_block;
    std::uint32_t expected;
};

void PrintTo(const argument_case_t& c, std::ostream* os) {
    *os << c.name;
}

// Target of the refused blocks; the oversized row points its huge length here, yet nothing is
// written because the call stops before sending.
std::uint8_t g_bytes[8];

// clang-format off
const argument_case_t ARGUMENT_CASES[] = {
    {"no_output_block", SESSION, {g_bytes, 8}, true, RC_POINTER_INVALID},
    // The host would have the bytes written to nowhere.
    {"bytes_without_a_buffer", SESSION, {nullptr, 8}, false, RC_POINTER_INVALID},
    {"unknown_session", UNKNOWN_SESSION, {g_bytes, 8}, false, ORVA_RET_SM_SESSION_HANDLE_INVALID},
    // The reply could only be refused on arrival.
    {"more_than_a_reply_can_carry", SESSION, {g_bytes, 0xFFFFFFFF}, false,
     ORVA_RET_BUFFER_TOO_SMALL},
};
// clang-format on

class RandomArgumentTest : public RandomTest,
                           public ::testing::WithParamInterface<argument_case_t> {};

TEST_P(RandomArgumentTest, IsRefusedBeforeAnythingIsSent) {
    const auto& c = GetParam();
    api_memory_block block = c.block;
    EXPECT_THAT(generate_random(nullptr, c.session, c.null_block ? nullptr : &block),
                IsRc(c.expected));
    EXPECT_TRUE(sent().empty());
    // hsm_ must report no opens: a refused call reaches nothing at all.
    EXPECT_EQ(hsm_.opens(), 0);
    // A refused call leaves the caller's length as it was.
    EXPECT_EQ(block.length, c.block.length);
}

INSTANTIATE_TEST_SUITE_P(Keys, RandomArgumentTest, ::testing::ValuesIn(ARGUMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
