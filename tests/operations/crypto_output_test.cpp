// Output of the cryptographic operations reaches the host's buffer and nothing beyond it: the
// capacity rules of updates, finals and single-part operations, keystream mode, and replies
// whose length word claims more than they hold.

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/crypto.h"
#include "operations/sessions.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Key handle passed to every init that takes a key.
constexpr std::uint32_t KEY = 0x777;
// Fill byte of the whole buffer before a call; any byte that changes past the capacity shows a
// write beyond it.
constexpr std::uint8_t GUARD = 0xEE;
constexpr std::size_t GUARD_SIZE = 8;
constexpr std::size_t CHUNK = 65536;
// A result code the scripted service fails a step with; the tests expect it to come back to the
// caller unchanged.
constexpr std::uint32_t HARD_FAILURE = 0x50000;

api_mechanism g_mechanism{0x1082, 0, nullptr, nullptr, 0, 0, 0, 0};
const api_cipher_mode BYTEWISE{0, 0, 0};
// A non-zero mode selects keystream handling, where the reply carries keystream that is XORed into
// the output.
const api_cipher_mode KEYSTREAM{16, 1, 0};

// Consecutive bytes wrapping at 256: counting(8, 0x40) is 0x40 through 0x47. Different first
// values let a test tell which reply a written byte came from.
bytes_t counting(std::size_t length, std::uint8_t first) {
    bytes_t bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// A reply carrying `output` behind its length word (which may claim otherwise).
bytes_t output_reply(const bytes_t& output, std::size_t claimed) {
    // The body is a u32 length word followed by the output bytes. For example, claimed 9 with 8
    // bytes makes the reply claim one byte more than it holds.
    return concat({u32_bytes(static_cast<std::uint32_t>(claimed)), output});
}
bytes_t output_reply(const bytes_t& output) {
    return output_reply(output, output.size());
}

// A received command lacks the first COMMAND_HEADER bytes of the sent layout, so the sequence at
// sent offset 192 sits COMMAND_HEADER bytes earlier here.
std::uint64_t sequence_of(const fake::received_t& r) {
    return *wire::get_u64(std::span(r.command).subspan(192 - COMMAND_HEADER), 0);
}

// Session handle at sent offset 172, shifted the same way. It lets a scripted reply depend on
// which session sent the command.
std::uint32_t session_of(const fake::received_t& r) {
    return *wire::get_u32(std::span(r.command).subspan(172 - COMMAND_HEADER), 0);
}

// The host's output: `capacity` bytes followed by guard bytes that must stay untouched.
class OutputTest : public OperationsTest {
  protected:
    // Each call replaces buffer_ and reuses block_, so a block or pointer from an earlier output()
    // call must not be used afterwards.
    api_memory_block* output(std::uint32_t capacity) {
        buffer_.assign(capacity + GUARD_SIZE, GUARD);
        block_ = {buffer_.data(), capacity};
        return &block_;
    }
    bytes_t written(std::size_t length) const {
        return {buffer_.begin(), buffer_.begin() + length};
    }
    bytes_t after(std::size_t offset) const { return {buffer_.begin() + offset, buffer_.end()}; }
    // True only if no byte of the capacity or the guard changed.
    bool untouched() const { return buffer_ == bytes_t(buffer_.size(), GUARD); }

    // Capacity bytes followed by GUARD_SIZE guard bytes.
    bytes_t buffer_;
    // Kept as a member so tests can read the length the operation wrote back.
    api_memory_block block_{};
};

// Encrypt and decrypt updates in keystream mode take the output from the reply.
struct cipher_kind_t {
    const char* name;
    // Command code of an update step.
    std::uint32_t code;
    decltype(&encrypt_init) init;
    decltype(&encrypt_update) update;
};

void PrintTo(const cipher_kind_t& k, std::ostream* os) {
    *os << k.name;
}

const cipher_kind_t CIPHER_KINDS[] = {
    {"encrypt", ORVA_ENCRYPT, encrypt_init, encrypt_update},
    {"decrypt", ORVA_DECRYPT, decrypt_init, decrypt_update},
};

class KeystreamUpdateTest : public OutputTest,
                            public ::testing::WithParamInterface<cipher_kind_t> {};

// The update sends length 20 at offset 200 and 32 zero bytes at 208 in place of the input, for a
// request of 208 + 32 = 240 bytes. The reply's 32 keystream bytes are XORed with the 20 input
// bytes, for example 0x10 ^ 0x80 = 0x90 for the first. Only 20 bytes are written, and the guard
// stays.
TEST_P(KeystreamUpdateTest, SendsAZeroDataAreaAndXorsTheReplyIntoTheOutput) {
    const auto& k = GetParam();
    const bytes_t keystream = counting(32, 0x80);
    // The length word is not read in keystream mode.
    answer_body(k.code, output_reply(keystream, 0xFFFFFFFF));
    const bytes_t input = counting(20, 0x10);
    const api_memory_block in{const_cast<std::uint8_t*>(input.data()), 20};
    ASSERT_THAT(k.init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));

    ASSERT_THAT(k.update(nullptr, SESSION, &KEYSTREAM, 0, &in, output(20)), IsRc(RC_OK));
    const auto steps = sent(k.code);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].at(200, 4), u32_bytes(20));
    EXPECT_EQ(steps[0].at(208, 32), bytes_t(32, 0));
    EXPECT_EQ(steps[0].request_size(), 240u);
    bytes_t expected(20);
    for (std::size_t i = 0; i < 20; ++i) {
        expected[i] = input[i] ^ keystream[i];
    }
    EXPECT_EQ(written(20), expected);
    EXPECT_EQ(block_.length, 20u);
    EXPECT_EQ(after(20), bytes_t(GUARD_SIZE, GUARD));
}

// The input is taken once: writing the output's length into the shared block does not end the
// update early.
TEST_P(KeystreamUpdateTest, TheSameBlockMayBeInputAndOutput) {
    const auto& k = GetParam();
    const bytes_t keystream = counting(32, 0x80);
    answer_body(k.code, output_reply(keystream));
    const bytes_t input = counting(20, 0x10);
    bytes_t data = input;
    api_memory_block block{data.data(), 20};
    ASSERT_THAT(k.init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));

    // One block serves as input and output; its length must come back as 20 and its data must be
    // XORed in place.
    ASSERT_THAT(k.update(nullptr, SESSION, &KEYSTREAM, 0, &block, &block), IsRc(RC_OK));
    EXPECT_EQ(block.length, 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(data[i], input[i] ^ keystream[i]) << i;
    }
}

// A capacity of 19 for 20 input bytes fails before sending. The block's length stays 19, and no
// byte of the buffer changes.
TEST_P(KeystreamUpdateTest, ACapacityBelowTheInputIsRefusedBeforeAnythingIsSent) {
    const auto& k = GetParam();
    ASSERT_THAT(k.init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));
    bytes_t input(20, 1);
    const api_memory_block in{input.data(), 20};
    EXPECT_THAT(k.update(nullptr, SESSION, &KEYSTREAM, 0, &in, output(19)),
                IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 19u);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(sent(k.code).empty());
}

// Keystream the host would never see is not drawn from the service: the length is the input's.
TEST_P(KeystreamUpdateTest, ALengthOnlyRequestIsAnsweredWithoutSending) {
    // A null output with capacity 20 gets length 20 back, and no step is sent.
    const auto& k = GetParam();
    ASSERT_THAT(k.init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));
    bytes_t input(20, 1);
    const api_memory_block in{input.data(), 20};
    api_memory_block out{nullptr, 20};
    EXPECT_THAT(k.update(nullptr, SESSION, &KEYSTREAM, 0, &in, &out), IsRc(RC_OK));
    EXPECT_EQ(out.length, 20u);
    EXPECT_TRUE(sent(k.code).empty());
}

// 19 keystream bytes cannot cover 20 input bytes, so the update fails with REPLY_TOO_SHORT and
// writes nothing.
TEST_P(KeystreamUpdateTest, AReplyShorterThanTheChunkIsRefused) {
    const auto& k = GetParam();
    answer_body(k.code, output_reply(counting(19, 0x80)));
    ASSERT_THAT(k.init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));
    bytes_t input(20, 1);
    const api_memory_block in{input.data(), 20};
    EXPECT_THAT(k.update(nullptr, SESSION, &KEYSTREAM, 0, &in, output(20)), IsRc(REPLY_TOO_SHORT));
    EXPECT_TRUE(untouched());
}

INSTANTIATE_TEST_SUITE_P(Crypto, KeystreamUpdateTest, ::testing::ValuesIn(CIPHER_KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

// Normal-mode updates over two chunks whose replies carry 8 bytes each.
class UpdateOutputTest : public OutputTest {
  protected:
    // The encrypt answer depends on the step's sequence number: sequence 0 yields 0x40 to 0x47, 1
    // yields 0x50 to 0x57, and 2 yields 0x60 to 0x67. Written bytes therefore show which step
    // produced them and in what order.
    void SetUp() override {
        OutputTest::SetUp();
        answer(ORVA_ENCRYPT, [](const fake::received_t& r) {
            const auto first = static_cast<std::uint8_t>(0x40 + 0x10 * sequence_of(r));
            return fake::with_body(output_reply(counting(8, first)));
        });
        ASSERT_THAT(encrypt_init(nullptr, SESSION, &g_mechanism, KEY), IsRc(RC_OK));
    }

  public:
    // Reads input_ at call time, so a test or drop case that resizes or edits it changes what the
    // next update sends.
    std::uint32_t update_two_chunks(api_memory_block* out) {
        const api_memory_block in{input_.data(), static_cast<std::uint32_t>(input_.size())};
        return encrypt_update(nullptr, SESSION, &BYTEWISE, 0, &in, out);
    }
    // Public so drop cases can change it; CHUNK + 1 bytes make two steps.
    bytes_t input_ = bytes_t(CHUNK + 1, 3);
};

// Both steps' 8 bytes land in order in a capacity of exactly 16.
TEST_F(UpdateOutputTest, CollectsTheOutputOfEveryChunk) {
    ASSERT_THAT(update_two_chunks(output(16)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(16), concat({counting(8, 0x40), counting(8, 0x50)}));
    EXPECT_EQ(after(16), bytes_t(GUARD_SIZE, GUARD));
}

// After the first step, 8 bytes fit in 12, so the second step is sent. Its 8 bytes would pass 12,
// so only the first 8 are copied. The length reports the 16 needed, and the 4 unused bytes plus
// the guard keep GUARD.
TEST_F(UpdateOutputTest, OutgrowingTheCapacityReportsTheLengthNeededSoFar) {
    EXPECT_THAT(update_two_chunks(output(12)), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(8), counting(8, 0x40));
    EXPECT_EQ(after(8), bytes_t(4 + GUARD_SIZE, GUARD));
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 2u);  // the second chunk was consumed all the same
}

// Null data counts both steps' output, 8 + 8 = 16, without a capacity check.
TEST_F(UpdateOutputTest, ANullOutputCountsTheLength) {
    api_memory_block out{nullptr, 100};
    EXPECT_THAT(update_two_chunks(&out), IsRc(RC_OK));
    EXPECT_EQ(out.length, 16u);
}

// The service consumed what it answered, so the host's usual next step, the same update again
// with room, is answered with that output rather than feeding the service the data twice.
TEST_F(UpdateOutputTest, ALengthQueryThenTheUpdateSendsEachChunkOnce) {
    // The query sends both steps and holds their 16 bytes. The repeat with room 16 is answered
    // from that, so the send count stays at 2.
    api_memory_block query{nullptr, 100};
    ASSERT_THAT(update_two_chunks(&query), IsRc(RC_OK));
    ASSERT_EQ(query.length, 16u);

    EXPECT_THAT(update_two_chunks(output(16)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(16), concat({counting(8, 0x40), counting(8, 0x50)}));
    EXPECT_EQ(after(16), bytes_t(GUARD_SIZE, GUARD));
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 2u);
}

TEST_F(UpdateOutputTest, TooLittleRoomThenTheRetrySendsOnlyWhatTheServiceHasNotSeen) {
    // With capacity 4, the first step's 8 bytes already outgrow it, so sending stops after one
    // step with length 8. With capacity 8, the held 8 fit, the second step is sent, and its output
    // makes 16. Capacity 15 cannot take the held 16, so nothing is sent or written. Capacity 24
    // takes the held 16 plus the third step's 8.
    input_.resize(2 * CHUNK + 1, 3);  // three chunks of 8 output bytes each
    EXPECT_THAT(update_two_chunks(output(4)), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 8u);
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 1u);
    // Room for what was needed so far: the held output fits, the next chunk does not.
    EXPECT_THAT(update_two_chunks(output(8)), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 2u);
    // Too little room for the held output alone: nothing is sent.
    EXPECT_THAT(update_two_chunks(output(15)), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 2u);

    ASSERT_THAT(update_two_chunks(output(24)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 24u);
    EXPECT_EQ(written(24), concat({counting(8, 0x40), counting(8, 0x50), counting(8, 0x60)}));
    EXPECT_EQ(after(24), bytes_t(GUARD_SIZE, GUARD));
    const auto steps = sent(ORVA_ENCRYPT);
    ASSERT_EQ(steps.size(), 3u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].at(192, 8), u64_bytes(i)) << "each chunk once, in order";
    }
    // Delivered once: the next update is new data.
    ASSERT_THAT(update_two_chunks(output(24)), IsRc(RC_OK));
    // The held output was delivered, so the same input now counts as new data and sends three more
    // steps.
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 6u);
}

// A step that fails part-way (the service was busy, say) leaves the chunks before it consumed:
// the host's retry sends only the rest.
TEST_F(UpdateOutputTest, AFailurePartWayHoldsWhatTheChunksBeforeItProduced) {
    // The handler answers busy whenever the sequence is 1. The retry can succeed only because the
    // resent second chunk carries a later number. processed counts successful answers, so the
    // three outputs still read 0x40, 0x50 and 0x60.
    input_.resize(2 * CHUNK + 1, 3);
    int processed = 0;
    answer(ORVA_ENCRYPT, [&processed](const fake::received_t& r) {
        if (sequence_of(r) == 1) {
            fake::reply_t busy;
            busy.transport_failure = RC_RETRY;
            return busy;
        }
        const auto first = static_cast<std::uint8_t>(0x40 + 0x10 * processed++);
        return fake::with_body(output_reply(counting(8, first)));
    });
    EXPECT_THAT(update_two_chunks(output(24)), IsRc(RC_RETRY));
    // The failing call still reports the 8 bytes the first step produced.
    EXPECT_EQ(block_.length, 8u);

    ASSERT_THAT(update_two_chunks(output(24)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 24u);
    EXPECT_EQ(written(24), concat({counting(8, 0x40), counting(8, 0x50), counting(8, 0x60)}));
    std::vector<bytes_t> chunks;
    for (const auto& step : sent(ORVA_ENCRYPT)) {
        chunks.push_back(step.at(200, 4));
    }
    EXPECT_EQ(chunks, (std::vector<bytes_t>{u32_bytes(CHUNK), u32_bytes(CHUNK), u32_bytes(CHUNK),
                                            u32_bytes(1)}))
        << "the first chunk once, the second again after the busy answer, then the last";
}

// Input the service buffers produces no output yet, but it was consumed all the same.
TEST_F(UpdateOutputTest, AnInputThatProducedNothingIsNotSentAgain) {
    // Every step answers with no output. The query reports 0, and the update after it reuses that
    // result instead of resending, leaving 2 sends.
    answer_body(ORVA_ENCRYPT, output_reply({}));
    api_memory_block query{nullptr, 0};
    ASSERT_THAT(update_two_chunks(&query), IsRc(RC_OK));
    EXPECT_EQ(query.length, 0u);
    ASSERT_THAT(update_two_chunks(output(16)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 0u);
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), 2u);
}

// Anything but the same update again leaves the held output behind, as it was never taken.
struct drop_case_t {
    // Rule enforced by the cases below: only the same update again takes the held output.
    const char* name;
    std::function<std::uint32_t(UpdateOutputTest&)> call;
    std::size_t encrypt_steps;  // ORVA_ENCRYPT commands sent by the query and the update after
};

void PrintTo(const drop_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const drop_case_t DROP_CASES[] = {
    {"other_input", [](UpdateOutputTest& t) { t.input_[0] ^= 1; return RC_OK; }, 4},
    {"shorter_input", [](UpdateOutputTest& t) { t.input_.pop_back(); return RC_OK; }, 3},
    {"empty_update", [](UpdateOutputTest&) {
         const api_memory_block in{nullptr, 0};
         api_memory_block out{nullptr, 0};
         // Null data and zero length on both sides: an empty update that is not the held one.
         return encrypt_update(nullptr, SESSION, &BYTEWISE, 0, &in, &out); }, 4},
    {"final", [](UpdateOutputTest&) {
         api_memory_block out{nullptr, 64};
         return encrypt_final(nullptr, SESSION, &out); }, 4},
    {"cancel", [](UpdateOutputTest&) { return encrypt_cancel(nullptr, SESSION); }, 4},
    {"init", [](UpdateOutputTest&) { return encrypt_init(nullptr, SESSION, &g_mechanism, KEY); }, 4},
    {"other_kind", [](UpdateOutputTest&) { return decrypt_init(nullptr, SESSION, &g_mechanism, KEY); }, 2},
};
// clang-format on

class HeldUpdateDropTest : public UpdateOutputTest,
                           public ::testing::WithParamInterface<drop_case_t> {};

// The END and CANCEL answers are scripted so the final and cancel cases return RC_OK. The query
// holds both steps' output before the case's call runs.
TEST_P(HeldUpdateDropTest, OnlyTheSameUpdateTakesTheHeldOutput) {
    answer_body(ORVA_ENCRYPT_END, output_reply({}));
    answer_result(ORVA_CANCEL_CRYPTO_OPERATION, RC_OK);
    api_memory_block query{nullptr, 100};
    ASSERT_THAT(update_two_chunks(&query), IsRc(RC_OK));
    ASSERT_THAT(GetParam().call(*this), IsRc(RC_OK));
    EXPECT_THAT(update_two_chunks(output(16)), IsRc(RC_OK));
    EXPECT_EQ(sent(ORVA_ENCRYPT).size(), GetParam().encrypt_steps);
}

INSTANTIATE_TEST_SUITE_P(Crypto, HeldUpdateDropTest, ::testing::ValuesIn(DROP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Sequence 0 succeeds and every later step fails with HARD_FAILURE. The call returns that code,
// yet reports and writes the first step's 8 bytes.
TEST_F(UpdateOutputTest, AFailedChunkKeepsWhatEarlierChunksProduced) {
    answer(ORVA_ENCRYPT, [](const fake::received_t& r) {
        return sequence_of(r) == 0 ? fake::with_body(output_reply(counting(8, 0x40)))
                                   : fake::result(HARD_FAILURE);
    });
    EXPECT_THAT(update_two_chunks(output(16)), IsRc(HARD_FAILURE));
    EXPECT_EQ(block_.length, 8u);
    EXPECT_EQ(written(8), counting(8, 0x40));
}

// Every step's reply claims 9 bytes while holding 8. The first step is refused already, so not one
// byte is written.
TEST_F(UpdateOutputTest, AReplyClaimingMoreThanItHoldsIsRefused) {
    answer_body(ORVA_ENCRYPT, output_reply(counting(8, 0x40), 9));
    EXPECT_THAT(update_two_chunks(output(64)), IsRc(REPLY_TOO_SHORT));
    EXPECT_TRUE(untouched());
}

// Zero input length sends no step and reports 0 output bytes.
TEST_F(UpdateOutputTest, AnEmptyInputSendsNothingAndProducesNothing) {
    const api_memory_block in{nullptr, 0};
    EXPECT_THAT(encrypt_update(nullptr, SESSION, &BYTEWISE, 0, &in, output(10)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 0u);
    EXPECT_TRUE(sent(ORVA_ENCRYPT).empty());
}

// Finals and single-part operations report the full length and copy what fits.
struct output_case_t {
    const char* name;
    std::uint32_t code;
    std::function<std::uint32_t(api_memory_block*)> call;  // runs the init it needs first
};

void PrintTo(const output_case_t& c, std::ostream* os) {
    *os << c.name;
}

// Shared input for the single-part cases: 20 bytes, 0x10 to 0x23.
bytes_t g_input = counting(20, 0x10);
api_memory_block g_in{g_input.data(), 20};

// clang-format off
const output_case_t OUTPUT_CASES[] = {
    {"encrypt_final", ORVA_ENCRYPT_END, [](api_memory_block* out) {
         // A failed init is returned before the final runs.
         if (std::uint32_t rc = encrypt_init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) return rc;
         return encrypt_final(nullptr, SESSION, out); }},
    {"decrypt_final", ORVA_DECRYPT_END, [](api_memory_block* out) {
         if (std::uint32_t rc = decrypt_init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) return rc;
         return decrypt_final(nullptr, SESSION, out); }},
    {"digest_final", ORVA_DIGEST_END, [](api_memory_block* out) {
         if (std::uint32_t rc = digest_init(nullptr, SESSION, &g_mechanism); rc != RC_OK) return rc;
         return digest_final(nullptr, SESSION, out); }},
    {"sign_final", ORVA_SIGN_END, [](api_memory_block* out) {
         if (std::uint32_t rc = sign_init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) return rc;
         return sign_final(nullptr, SESSION, 0, out); }},
    {"encrypt_single_part", ORVA_ENCRYPT_SINGLEPART, [](api_memory_block* out) {
         return encrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, &g_in, out); }},
    {"decrypt_single_part", ORVA_DECRYPT_SINGLEPART, [](api_memory_block* out) {
         return decrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, &g_in, out); }},
    {"sign_single_part", ORVA_SIGN_SINGLEPART, [](api_memory_block* out) {
         return sign_single_part(nullptr, SESSION, &g_mechanism, KEY, &g_in, 0, out); }},
};
// clang-format on

class WholeOutputTest : public OutputTest, public ::testing::WithParamInterface<output_case_t> {
  protected:
    // 16 bytes, 0x60 to 0x6F, for each case's reply.
    const bytes_t reply_output_ = counting(16, 0x60);
};

// Unlike updates, these return RC_OK when the output outgrows a capacity of 10. They report the
// full 16, copy the first 10 bytes (0x60 to 0x69), and leave the guard intact.
TEST_P(WholeOutputTest, OutputBeyondTheCapacityReportsTheFullLengthAndCopiesWhatFits) {
    answer_body(GetParam().code, output_reply(reply_output_));
    EXPECT_THAT(GetParam().call(output(10)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(10), counting(10, 0x60));
    EXPECT_EQ(after(10), bytes_t(GUARD_SIZE, GUARD));
}

// Null data reports 16 whatever capacity is given.
TEST_P(WholeOutputTest, ANullDataPointerAsksForTheLengthOnly) {
    answer_body(GetParam().code, output_reply(reply_output_));
    api_memory_block out{nullptr, 10};
    EXPECT_THAT(GetParam().call(&out), IsRc(RC_OK));
    EXPECT_EQ(out.length, 16u);
}

// A reply claiming 17 bytes while holding 16 is refused. The length stays at the capacity of 32,
// and the buffer is not touched.
TEST_P(WholeOutputTest, AReplyClaimingMoreThanItHoldsIsRefusedAndNothingIsWritten) {
    answer_body(GetParam().code, output_reply(reply_output_, 17));
    EXPECT_THAT(GetParam().call(output(32)), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(block_.length, 32u);
    EXPECT_TRUE(untouched());
}

// A reply that carries only the 10 bytes fitting the capacity is enough: the length still reports
// the claimed 16.
TEST_P(WholeOutputTest, AReplyMayCarryOnlyTheBytesThatFit) {
    bytes_t fitting(reply_output_.begin(), reply_output_.begin() + 10);
    answer_body(GetParam().code, output_reply(fitting, 16));  // reports 16, carries 10
    EXPECT_THAT(GetParam().call(output(10)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 16u);
    EXPECT_EQ(written(10), counting(10, 0x60));
    EXPECT_EQ(after(10), bytes_t(GUARD_SIZE, GUARD));
}

INSTANTIATE_TEST_SUITE_P(Crypto, WholeOutputTest, ::testing::ValuesIn(OUTPUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A final whose reply carries the whole output while the host has no room for it: the service
// has ended the operation, so the output waits for the session's next final.
struct final_case_t {
    // Used in test names and failure messages.
    const char* name;
    std::uint32_t end_code;
    saved_context_table* contexts;  // where the session's output is held
    // The calls take a session handle so one test can drive several sessions at once.
    std::function<std::uint32_t(std::uint32_t session)> init;
    std::function<std::uint32_t(std::uint32_t session, api_memory_block*)> final;
    std::function<std::uint32_t(std::uint32_t session)> cancel;
};

void PrintTo(const final_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const final_case_t FINAL_CASES[] = {
    {"encrypt_final", ORVA_ENCRYPT_END, &s_encrypt_context_map,
     [](std::uint32_t s) { return encrypt_init(nullptr, s, &g_mechanism, KEY); },
     [](std::uint32_t s, api_memory_block* out) { return encrypt_final(nullptr, s, out); },
     [](std::uint32_t s) { return encrypt_cancel(nullptr, s); }},
    {"decrypt_final", ORVA_DECRYPT_END, &s_decrypt_context_map,
     [](std::uint32_t s) { return decrypt_init(nullptr, s, &g_mechanism, KEY); },
     [](std::uint32_t s, api_memory_block* out) { return decrypt_final(nullptr, s, out); },
     [](std::uint32_t s) { return decrypt_cancel(nullptr, s); }},
    {"digest_final", ORVA_DIGEST_END, &s_digest_context_map,
     [](std::uint32_t s) { return digest_init(nullptr, s, &g_mechanism); },
     [](std::uint32_t s, api_memory_block* out) { return digest_final(nullptr, s, out); },
     [](std::uint32_t s) { return digest_cancel(nullptr, s); }},
    {"sign_final", ORVA_SIGN_END, &s_sign_context_map,
     [](std::uint32_t s) { return sign_init(nullptr, s, &g_mechanism, KEY); },
     [](std::uint32_t s, api_memory_block* out) { return sign_final(nullptr, s, 0, out); },
     [](std::uint32_t s) { return sign_cancel(nullptr, s); }},
};
// clang-format on

// The whole output every final of these tests is answered with.
constexpr std::size_t WHOLE = 16;

class HeldFinalOutputTest : public OutputTest, public ::testing::WithParamInterface<final_case_t> {
  protected:
    // Every test starts with an operation of the parameter's kind begun on SESSION.
    void SetUp() override {
        OutputTest::SetUp();
        ASSERT_THAT(GetParam().init(SESSION), IsRc(RC_OK));
    }
    std::uint32_t finish(api_memory_block* out) { return GetParam().final(SESSION, out); }
    const bytes_t whole_ = counting(WHOLE, 0x60);
};

TEST_P(HeldFinalOutputTest, AReplyCarryingOnlyWhatFitsKeepsNothing) {
    // The reply claims 16 but carries 10, which fits the room, so nothing is held. The next final
    // goes to the service again, for 2 sends.
    bytes_t fitting(whole_.begin(), whole_.begin() + 10);
    answer_body(GetParam().end_code, output_reply(fitting, 16));  // the operation goes on
    ASSERT_THAT(finish(output(10)), IsRc(RC_OK));
    answer_body(GetParam().end_code, output_reply(whole_));
    EXPECT_THAT(finish(output(16)), IsRc(RC_OK));
    EXPECT_EQ(sent(GetParam().end_code).size(), 2u);
}

TEST_P(HeldFinalOutputTest, ANewOperationDropsTheKeptOutput) {
    // The query holds the whole output. A new init drops it, so the next final is sent, for 2
    // sends.
    answer_body(GetParam().end_code, output_reply(whole_));
    api_memory_block query{nullptr, 0};
    ASSERT_THAT(finish(&query), IsRc(RC_OK));
    ASSERT_THAT(GetParam().init(SESSION), IsRc(RC_OK));
    EXPECT_THAT(finish(output(16)), IsRc(RC_OK));
    EXPECT_EQ(sent(GetParam().end_code).size(), 2u);
}

TEST_P(HeldFinalOutputTest, ACancelDropsTheKeptOutput) {
    // The query holds the whole output; the cancel answer is scripted so the cancel succeeds.
    answer_body(GetParam().end_code, output_reply(whole_));
    api_memory_block query{nullptr, 0};
    ASSERT_THAT(finish(&query), IsRc(RC_OK));
    answer_result(ORVA_CANCEL_CRYPTO_OPERATION, RC_OK);
    ASSERT_THAT(GetParam().cancel(SESSION), IsRc(RC_OK));
    EXPECT_THAT(finish(output(16)), IsRc(RC_OK));
    EXPECT_EQ(sent(GetParam().end_code).size(), 2u);  // asked the service, not the kept output
}

// Sessions finishing at once each hold their own output until their next final: eight sessions
// on two partitions, each answered with bytes of its own.
TEST_P(HeldFinalOutputTest, SessionsFinishingAtOnceEachGetTheirOwnOutput) {
    // Handles 0x200 to 0x207. output_of keeps the low byte of session << 4, so 0x203 starts at
    // 0x30 and each session's bytes differ.
    constexpr std::uint32_t FIRST_HANDLE = 0x200;
    constexpr std::size_t SESSIONS = 8;
    auto output_of = [](std::uint32_t session) {
        return counting(WHOLE, static_cast<std::uint8_t>(session << 4));
    };
    answer(GetParam().end_code, [output_of](const fake::received_t& r) {
        return fake::with_body(output_reply(output_of(session_of(r))));
    });
    for (std::uint32_t i = 0; i < SESSIONS; ++i) {
        // Even handles go to FIRST and odd handles to SECOND.
        s_session_partition_map.insert_or_assign(FIRST_HANDLE + i, i % 2 == 0 ? FIRST : SECOND);
    }
    struct landed_t {
        // Each thread's results are collected here and checked after the join, under a trace
        // naming the session.
        std::uint32_t init = 0, query = 0, final = 0;
        std::uint32_t query_length = 0;
        bytes_t room = bytes_t(WHOLE + GUARD_SIZE, GUARD);
    };
    std::vector<landed_t> landed(SESSIONS);
    // all_started makes the length queries run together; all_held makes every session hold its
    // output before any session asks for it.
    std::latch all_started(SESSIONS);
    std::latch all_held(SESSIONS);
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < SESSIONS; ++i) {
        threads.emplace_back([&, i] {
            const std::uint32_t session = FIRST_HANDLE + i;
            landed_t& l = landed[i];
            l.init = GetParam().init(session);
            all_started.arrive_and_wait();  // the finals that hold their output run at once
            api_memory_block query{nullptr, 0};
            l.query = GetParam().final(session, &query);
            l.query_length = query.length;
            all_held.arrive_and_wait();
            // Room for exactly WHOLE bytes, with the guard after it in l.room, so any write past
            // the capacity shows in the comparison.
            api_memory_block out{l.room.data(), static_cast<std::uint32_t>(WHOLE)};
            l.final = GetParam().final(session, &out);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint32_t i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE(::testing::Message() << "session " << FIRST_HANDLE + i);
        EXPECT_THAT(landed[i].init, IsRc(RC_OK));
        EXPECT_THAT(landed[i].query, IsRc(RC_OK));
        EXPECT_THAT(landed[i].final, IsRc(RC_OK));
        EXPECT_EQ(landed[i].query_length, WHOLE);
        EXPECT_EQ(landed[i].room,
                  concat({output_of(FIRST_HANDLE + i), bytes_t(GUARD_SIZE, GUARD)}));
    }
    // Each session sent one end command for its query; the final after it was answered from its
    // own held output.
    EXPECT_EQ(sent(GetParam().end_code).size(), SESSIONS) << "each output asked for once";
}

INSTANTIATE_TEST_SUITE_P(Crypto, HeldFinalOutputTest, ::testing::ValuesIn(FINAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The finals of one operation, in turn: each either goes to the service, whose reply carries the
// whole output, or is answered from the output held since.
struct final_call_t {
    std::optional<std::uint32_t> room;  // none: a length query
    bool sent;                          // false: answered from the held output
};
// Names for final_call_t::sent, so the lifecycle table reads as sent or from held.
constexpr bool SENT = true;
constexpr bool FROM_HELD = false;

struct lifecycle_t {
    const char* name;
    std::vector<final_call_t> finals;
};

void PrintTo(const lifecycle_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const lifecycle_t LIFECYCLES[] = {
    {"length_query_holds_it_for_the_next_final", {{std::nullopt, SENT}, {16, FROM_HELD}, {16, SENT}}},
    {"room_15_holds_it", {{15, SENT}, {16, FROM_HELD}, {16, SENT}}},
    {"room_16_holds_nothing", {{16, SENT}, {16, SENT}}},
    {"too_little_room_again_keeps_it_until_it_fits",
     {{10, SENT}, {15, FROM_HELD}, {20, FROM_HELD}, {16, SENT}}},
};
// clang-format on

class HeldFinalLifecycleTest
    : public OutputTest,
      public ::testing::WithParamInterface<std::tuple<final_case_t, lifecycle_t>> {};

// Each final reports 16 and copies min(room, 16) bytes. Room 15 copies 0x60 to 0x6E and leaves 0 +
// 8 guard bytes; room 20 copies all 16 and leaves 4 + 8. The send count must grow only on the
// calls marked SENT.
TEST_P(HeldFinalLifecycleTest, EachFinalReportsTheWholeLengthAndCopiesWhatFits) {
    const auto& [kind, lifecycle] = GetParam();
    ASSERT_THAT(kind.init(SESSION), IsRc(RC_OK));
    answer_body(kind.end_code, output_reply(counting(WHOLE, 0x60)));
    std::size_t sent_finals = 0;
    for (std::size_t i = 0; i < lifecycle.finals.size(); ++i) {
        const final_call_t& call = lifecycle.finals[i];
        SCOPED_TRACE(::testing::Message() << "final " << i);
        api_memory_block query{nullptr, 0};
        // query is declared inside the loop, so a length query gets a fresh block each time.
        api_memory_block* out = call.room ? output(*call.room) : &query;
        ASSERT_THAT(kind.final(SESSION, out), IsRc(RC_OK));
        EXPECT_EQ(out->length, WHOLE);
        sent_finals += call.sent ? 1 : 0;
        EXPECT_EQ(sent(kind.end_code).size(), sent_finals);
        if (call.room) {
            const std::size_t copied = std::min<std::size_t>(*call.room, WHOLE);
            EXPECT_EQ(written(copied), counting(copied, 0x60));
            EXPECT_EQ(after(copied), bytes_t(*call.room - copied + GUARD_SIZE, GUARD));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crypto, HeldFinalLifecycleTest,
                         ::testing::Combine(::testing::ValuesIn(FINAL_CASES),
                                            ::testing::ValuesIn(LIFECYCLES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A session that ends takes its held output with it: a later final on its handle finds none,
// and nothing of it is left in memory.
struct ending_t {
    const char* name;
    std::function<std::uint32_t()> end;
};

void PrintTo(const ending_t& c, std::ostream* os) {
    *os << c.name;
}

// Two ways to end SESSION: closing it alone, or closing every session of FIRST_CONTAINER.
const ending_t ENDINGS[] = {
    {"close_session", [] { return close_session(nullptr, SESSION); }},
    {"close_all_sessions", [] { return close_all_sessions(nullptr, FIRST_CONTAINER, nullptr); }},
};

class HeldFinalEndedSessionTest
    : public OutputTest,
      public ::testing::WithParamInterface<std::tuple<final_case_t, ending_t>> {};

// After the session ends, a final on its handle fails with ORVA_RET_SM_SESSION_HANDLE_INVALID and
// writes nothing. Asking the table directly for held output returns none and leaves the
// zero-filled room as it was.
TEST_P(HeldFinalEndedSessionTest, TheHeldOutputEndsWithTheSession) {
    const auto& [kind, ending] = GetParam();
    ASSERT_THAT(kind.init(SESSION), IsRc(RC_OK));
    answer_body(kind.end_code, output_reply(counting(WHOLE, 0x60)));
    api_memory_block query{nullptr, 0};
    ASSERT_THAT(kind.final(SESSION, &query), IsRc(RC_OK));
    ASSERT_THAT(ending.end(), IsRc(RC_OK));

    EXPECT_THAT(kind.final(SESSION, output(WHOLE)), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    EXPECT_TRUE(untouched());
    bytes_t room(WHOLE, 0);
    EXPECT_FALSE(kind.contexts->deliver_held_output(SESSION, room).has_value());
    EXPECT_EQ(room, bytes_t(WHOLE, 0));
}

INSTANTIATE_TEST_SUITE_P(Crypto, HeldFinalEndedSessionTest,
                         ::testing::Combine(::testing::ValuesIn(FINAL_CASES),
                                            ::testing::ValuesIn(ENDINGS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Single-part keystream: the reply carries keystream, the host receives input XOR keystream.
class SinglePartKeystreamTest : public OutputTest,
                                public ::testing::WithParamInterface<cipher_kind_t> {
  protected:
    // Maps the parameter's update code to the matching single-part command.
    std::uint32_t code() const {
        return GetParam().code == ORVA_ENCRYPT ? ORVA_ENCRYPT_SINGLEPART : ORVA_DECRYPT_SINGLEPART;
    }
    std::uint32_t call(const api_memory_block* in, api_memory_block* out) {
        auto single_part =
            GetParam().code == ORVA_ENCRYPT ? encrypt_single_part : decrypt_single_part;
        return single_part(nullptr, SESSION, &g_mechanism, &KEYSTREAM, KEY, in, out);
    }
    // XORs over the shorter of the two inputs: 20 bytes for input_ and a 28-byte keystream.
    static bytes_t xored(const bytes_t& a, const bytes_t& b) {
        bytes_t out(std::min(a.size(), b.size()));
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = a[i] ^ b[i];
        }
        return out;
    }
    const bytes_t input_ = counting(20, 0x10);
    const bytes_t keystream_ = counting(20, 0x80);
};

TEST_P(SinglePartKeystreamTest, TheOutputIsTheInputXorTheKeystream) {
    // The reply carries 20 keystream bytes for 20 input bytes; output byte 0 is 0x10 ^ 0x80 =
    // 0x90.
    answer_body(code(), output_reply(keystream_));
    const api_memory_block in{const_cast<std::uint8_t*>(input_.data()), 20};
    ASSERT_THAT(call(&in, output(20)), IsRc(RC_OK));
    EXPECT_EQ(sent(code())[0].request_size(), 192u);  // no parameters, no data area
    EXPECT_EQ(block_.length, 20u);
    EXPECT_EQ(written(20), xored(input_, keystream_));
    EXPECT_EQ(after(20), bytes_t(GUARD_SIZE, GUARD));
}

TEST_P(SinglePartKeystreamTest, InputAndOutputMayBeTheSameBuffer) {
    answer_body(code(), output_reply(keystream_));
    bytes_t data = input_;
    api_memory_block block{data.data(), 20};
    // The same block is both input and output; data must end up XORed in place.
    ASSERT_THAT(call(&block, &block), IsRc(RC_OK));
    EXPECT_EQ(data, xored(input_, keystream_));
}

TEST_P(SinglePartKeystreamTest, KeystreamBeyondTheCapacityIsNotWritten) {
    // The reply claims 28 and carries 24, more than the 20 input bytes, so the call succeeds. It
    // reports 28 and writes only 20 XORed bytes.
    const bytes_t keystream = counting(28, 0x80);
    // The reply buffer has room for 24 of the 28 bytes.
    answer_body(code(), output_reply(bytes_t(keystream.begin(), keystream.begin() + 24), 28));
    const api_memory_block in{const_cast<std::uint8_t*>(input_.data()), 20};
    ASSERT_THAT(call(&in, output(20)), IsRc(RC_OK));
    EXPECT_EQ(block_.length, 28u);
    EXPECT_EQ(written(20), xored(input_, keystream));
    EXPECT_EQ(after(20), bytes_t(GUARD_SIZE, GUARD));
}

// A capacity of 19 for 20 input bytes is refused before sending, and here the length is set to the
// 20 needed.
TEST_P(SinglePartKeystreamTest, ACapacityBelowTheInputIsRefusedWithTheLengthItNeeds) {
    const api_memory_block in{const_cast<std::uint8_t*>(input_.data()), 20};
    EXPECT_THAT(call(&in, output(19)), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(block_.length, 20u);
    EXPECT_EQ(buffer_, bytes_t(buffer_.size(), GUARD));  // not a byte written
    EXPECT_TRUE(sent().empty());
}

// Whatever capacity a length query states, it learns the length and nothing is sent.
TEST_P(SinglePartKeystreamTest, ALengthOnlyRequestIsAnsweredWithoutSending) {
    // Capacities 0, 19 and 20 all get length 20 with null data, and no command is sent.
    const api_memory_block in{const_cast<std::uint8_t*>(input_.data()), 20};
    for (std::uint32_t capacity : {0u, 19u, 20u}) {
        api_memory_block out{nullptr, capacity};
        EXPECT_THAT(call(&in, &out), IsRc(RC_OK)) << capacity;
        EXPECT_EQ(out.length, 20u) << capacity;
    }
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Crypto, SinglePartKeystreamTest, ::testing::ValuesIn(CIPHER_KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
