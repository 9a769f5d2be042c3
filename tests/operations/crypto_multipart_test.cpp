// Saved contexts of the multi-part operations against the scripted partition: chunking and
// sequence numbers, a step without an init, a second init, cancel, a closed session, and
// concurrent steps of one context.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/crypto.h"
#include "operations/sessions.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Key handle passed to every init that takes a key; no test here looks at what the service does
// with it.
constexpr std::uint32_t KEY = 0x777;
// The largest data length of one step command. An update of CHUNK + 1 bytes therefore goes out as
// two steps, one of 65536 bytes and one of 1.
constexpr std::size_t CHUNK = 65536;
// Context ids the scripted partition answers an init with. Their distinct fill bytes show in a
// step's id field which init the step continues.
const bytes_t FIRST_ID(16, 0xA1);
const bytes_t SECOND_ID(16, 0xB2);

// The mechanism every init in this file is called with; only its first field is set.
api_mechanism g_mechanism{0x1082, 0, nullptr, nullptr, 0, 0, 0, 0};
// An all-zero cipher mode keeps encrypt and decrypt updates on the normal path, unlike KEYSTREAM
// further down.
const api_cipher_mode BYTEWISE{0, 0, 0};

// An output large enough for anything these tests produce.
std::vector<std::uint8_t> g_output(2 * CHUNK);

// Gives the encrypt and decrypt updates the same one-argument shape as the digest, sign and verify
// updates, so a kind_t update slot can hold any of them. The output block is rebuilt on each call,
// pointing at the shared 2 * CHUNK buffer, because the update writes its output length back into
// it.
std::uint32_t cipher_update(decltype(&encrypt_update) update, const api_memory_block* in) {
    api_memory_block out{g_output.data(), static_cast<std::uint32_t>(g_output.size())};
    return update(nullptr, SESSION, &BYTEWISE, 0, in, &out);
}

// One kind of multi-part operation, driven through its slots.
struct kind_t {
    // Shown in test names and failure messages through PrintTo and the instantiation's name
    // generator.
    const char* name;
    // Command whose scripted answer carries the context id, set through answer_init_with.
    std::uint32_t init_code;
    // Command code of each step, used to collect the steps the kind sent.
    std::uint32_t update_code;
    // Value the cancel command must carry in its first parameter word for this kind.
    std::uint32_t cancel_kind;
    std::function<std::uint32_t()> init;
    std::function<std::uint32_t(const api_memory_block*)> update;
    std::function<std::uint32_t()> cancel;
    // Session-keyed table where this kind keeps its saved context. It is checked after a close and
    // seeded for another session in StepWithoutInitTest.
    saved_context_table* contexts;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const kind_t& k, std::ostream* os) {
    *os << k.name;
}

// clang-format off
const kind_t KINDS[] = {
    {"encrypt", ORVA_ENCRYPT_INIT, ORVA_ENCRYPT, 0x100,
     [] { return encrypt_init(nullptr, SESSION, &g_mechanism, KEY); },
     [](const api_memory_block* in) { return cipher_update(encrypt_update, in); },
     [] { return encrypt_cancel(nullptr, SESSION); }, &s_encrypt_context_map},
    {"decrypt", ORVA_DECRYPT_INIT, ORVA_DECRYPT, 0x200,
     [] { return decrypt_init(nullptr, SESSION, &g_mechanism, KEY); },
     [](const api_memory_block* in) { return cipher_update(decrypt_update, in); },
     [] { return decrypt_cancel(nullptr, SESSION); }, &s_decrypt_context_map},
    {"digest", ORVA_DIGEST_INIT, ORVA_DIGEST, 0x400,
     [] { return digest_init(nullptr, SESSION, &g_mechanism); },
     [](const api_memory_block* in) { return digest_update(nullptr, SESSION, in); },
     [] { return digest_cancel(nullptr, SESSION); }, &s_digest_context_map},
    {"sign", ORVA_SIGN_INIT, ORVA_SIGN, 0x800,
     [] { return sign_init(nullptr, SESSION, &g_mechanism, KEY); },
     [](const api_memory_block* in) { return sign_update(nullptr, SESSION, in); },
     [] { return sign_cancel(nullptr, SESSION); }, &s_sign_context_map},
    {"verify", ORVA_VERIFY_INIT, ORVA_VERIFY, 0x2000,
     [] { return verify_init(nullptr, SESSION, &g_mechanism, KEY); },
     [](const api_memory_block* in) { return verify_update(nullptr, SESSION, in); },
     [] { return verify_cancel(nullptr, SESSION); }, &s_verify_context_map},
};
// clang-format on

bytes_t pattern(std::size_t length) {
    // Each byte depends on its position. The i / 251 term keeps bytes 256 apart from matching: i =
    // 0 gives 0, and i = 256 gives (1792 + 1) mod 256 = 1, so a misplaced chunk would not compare
    // equal.
    bytes_t bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// A step's sequence number is the u64 at offset 192 of the sent command; the read is dereferenced
// unchecked.
std::uint64_t sequence_of(const sent_t& cmd) {
    return *wire::get_u64(cmd.at(192, 8), 0);
}

// Parameterised over KINDS, so each test runs once for encrypt, decrypt, digest, sign and verify.
class SavedContextTest : public OperationsTest, public ::testing::WithParamInterface<kind_t> {
  protected:
    void answer_init_with(const bytes_t& id) { answer_body(GetParam().init_code, id); }

    // The data lives only for this call and holds the same pattern a test can rebuild with
    // pattern(length) to compare payloads.
    std::uint32_t update_bytes(std::size_t length) {
        bytes_t data = pattern(length);
        const api_memory_block in{data.data(), static_cast<std::uint32_t>(length)};
        return GetParam().update(&in);
    }
};

// 65537 bytes give two steps. The first carries length word CHUNK at offset 200 and sequence 0,
// the second carries length 1 and sequence 1. Both carry the context id at 176, and the data at
// 208.
TEST_P(SavedContextTest, UpdateIsCutIntoChunksWithConsecutiveSequenceNumbers) {
    const auto& k = GetParam();
    answer_init_with(FIRST_ID);
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    // Rebuilt with the same pattern update_bytes sends, so the sent payloads can be compared byte
    // for byte.
    const bytes_t data = pattern(CHUNK + 1);
    ASSERT_THAT(update_bytes(CHUNK + 1), IsRc(RC_OK));

    const auto steps = sent(k.update_code);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].at(200, 4), u32_bytes(CHUNK));
    EXPECT_EQ(steps[1].at(200, 4), u32_bytes(1));
    EXPECT_EQ(sequence_of(steps[0]), 0u);
    EXPECT_EQ(sequence_of(steps[1]), 1u);
    EXPECT_EQ(steps[0].at(176, 16), FIRST_ID);
    EXPECT_EQ(steps[0].at(208, CHUNK), bytes_t(data.begin(), data.begin() + CHUNK));
    EXPECT_EQ(steps[1].at(208, 1), bytes_t(data.end() - 1, data.end()));
    // A step's request is padded to a multiple of 8: 208 + 1 = 209 rounds up to 216.
    EXPECT_EQ(steps[1].request_size(), wire::round_up_8(208 + 1));
}

TEST_P(SavedContextTest, AnEmptyUpdateSendsNothing) {
    const auto& k = GetParam();
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    EXPECT_THAT(update_bytes(0), IsRc(RC_OK));
    EXPECT_TRUE(sent(k.update_code).empty());
}

// Two steps with FIRST_ID take sequences 0 and 1. After the second init, the next step carries
// SECOND_ID and starts again at 0.
TEST_P(SavedContextTest, ASecondInitReplacesTheContextAndStartsAgainAtZero) {
    const auto& k = GetParam();
    answer_init_with(FIRST_ID);
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));
    answer_init_with(SECOND_ID);
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));

    const auto steps = sent(k.update_code);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(sequence_of(steps[1]), 1u);
    EXPECT_EQ(steps[2].at(176, 16), SECOND_ID);
    EXPECT_EQ(sequence_of(steps[2]), 0u);
}

// The failed second init leaves FIRST_ID in place. The next step continues at sequence 1, right
// after the step made before the failure.
TEST_P(SavedContextTest, AFailedInitKeepsTheEarlierContext) {
    const auto& k = GetParam();
    answer_init_with(FIRST_ID);
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));
    answer_result(k.init_code, ORVA_RET_GENERAL_ERROR);
    EXPECT_THAT(k.init(), IsRc(ORVA_RET_GENERAL_ERROR));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));

    const auto steps = sent(k.update_code);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].at(176, 16), FIRST_ID);
    EXPECT_EQ(sequence_of(steps[1]), 1u);
}

// The cancel carries the kind at 176, the context id at 184 and sequence 0 at 200. The update
// after it gets sequence 1, so a cancel takes a number from the same counter, and the context
// stays usable after it.
TEST_P(SavedContextTest, CancelSendsItsKindAndKeepsTheContext) {
    const auto& k = GetParam();
    answer_init_with(FIRST_ID);
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    ASSERT_THAT(k.cancel(), IsRc(RC_OK));
    ASSERT_THAT(update_bytes(1), IsRc(RC_OK));

    const auto cancels = sent(ORVA_CANCEL_CRYPTO_OPERATION);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].at(176, 4), u32_bytes(k.cancel_kind));
    EXPECT_EQ(cancels[0].at(184, 16), FIRST_ID);
    EXPECT_EQ(*wire::get_u64(cancels[0].at(200, 8), 0), 0u);
    const auto steps = sent(k.update_code);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].at(176, 16), FIRST_ID);
    EXPECT_EQ(sequence_of(steps[0]), 1u);
}

// Once the session is closed, its context is gone. The handle, mapped to a partition again, must
// not reach the old context: the update and cancel both fail with RC_GENERAL_ERROR and send
// nothing.
TEST_P(SavedContextTest, AClosedSessionForgetsItsContext) {
    const auto& k = GetParam();
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    ASSERT_THAT(close_session(nullptr, SESSION), IsRc(RC_OK));
    EXPECT_FALSE(k.contexts->find(SESSION));
    // The HSM hands the same handle to a new session.
    s_session_partition_map.insert_or_assign(SESSION, FIRST);
    EXPECT_THAT(update_bytes(1), IsRc(RC_GENERAL_ERROR));
    EXPECT_THAT(k.cancel(), IsRc(RC_GENERAL_ERROR));
    EXPECT_TRUE(sent(k.update_code).empty());
    EXPECT_TRUE(sent(ORVA_CANCEL_CRYPTO_OPERATION).empty());
}

// 8 threads of 25 four-byte updates give 200 steps. 200 distinct sequence numbers whose largest is
// 199 means the numbers are exactly 0 to 199, each used once.
TEST_P(SavedContextTest, ConcurrentUpdatesNeverShareASequenceNumber) {
    const auto& k = GetParam();
    ASSERT_THAT(k.init(), IsRc(RC_OK));
    constexpr int THREADS = 8;
    constexpr int UPDATES = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < UPDATES; ++i) {
                // A buffer per iteration, so no two threads read the same input storage.
                bytes_t data(4, 0x44);
                const api_memory_block in{data.data(), 4};
                EXPECT_THAT(k.update(&in), IsRc(RC_OK));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A set collapses repeats, so two steps sharing a number would show as a size below 200.
    std::set<std::uint64_t> sequences;
    for (const auto& step : sent(k.update_code)) {
        sequences.insert(sequence_of(step));
    }
    EXPECT_EQ(sequences.size(), std::size_t{THREADS * UPDATES});
    EXPECT_EQ(*sequences.rbegin(), std::uint64_t{THREADS * UPDATES - 1});
}

INSTANTIATE_TEST_SUITE_P(Crypto, SavedContextTest, ::testing::ValuesIn(KINDS),
                         [](const auto& info) { return std::string(info.param.name); });

// Every step that continues an operation, in a session that never started one.
struct step_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
};

void PrintTo(const step_case_t& c, std::ostream* os) {
    *os << c.name;
}

// One 16-byte buffer serves as both input and output for every step case; its contents do not
// matter, because no case gets past the missing context.
std::uint8_t g_bytes[16];

// Fresh blocks for every call, since operations write an output's length back.
api_memory_block* in_block() {
    // A function-local static, so the returned pointer stays valid after the call; it is reset to
    // capacity 16 on each call.
    static api_memory_block block;
    block = {g_bytes, 16};
    return &block;
}
api_memory_block* out_block() {
    static api_memory_block block;
    block = {g_bytes, 16};
    return &block;
}
// Null data with capacity 16 asks only for the output length.
api_memory_block* length_only() {
    static api_memory_block block;
    block = {nullptr, 16};
    return &block;
}
// A non-zero mode selects the keystream path. It is listed so that the keystream length-only
// update, which elsewhere is answered without sending, is also shown to need a context.
const api_cipher_mode KEYSTREAM{16, 1, 0};

// clang-format off
const step_case_t STEP_CASES[] = {
    {"encrypt_update", [] { return encrypt_update(nullptr, SESSION, &BYTEWISE, 0, in_block(), out_block()); }},
    {"encrypt_update_keystream_length_only",
     [] { return encrypt_update(nullptr, SESSION, &KEYSTREAM, 0, in_block(), length_only()); }},
    {"decrypt_update", [] { return decrypt_update(nullptr, SESSION, &BYTEWISE, 0, in_block(), out_block()); }},
    {"digest_update", [] { return digest_update(nullptr, SESSION, in_block()); }},
    {"sign_update", [] { return sign_update(nullptr, SESSION, in_block()); }},
    {"verify_update", [] { return verify_update(nullptr, SESSION, in_block()); }},
    {"encrypt_final", [] { return encrypt_final(nullptr, SESSION, out_block()); }},
    {"decrypt_final", [] { return decrypt_final(nullptr, SESSION, out_block()); }},
    {"digest_final", [] { return digest_final(nullptr, SESSION, out_block()); }},
    {"sign_final", [] { return sign_final(nullptr, SESSION, 0, out_block()); }},
    {"verify_final", [] { return verify_final(nullptr, SESSION, in_block()); }},
    {"digest_key", [] { return digest_key(nullptr, SESSION, KEY); }},
    {"encrypt_cancel", [] { return encrypt_cancel(nullptr, SESSION); }},
    {"decrypt_cancel", [] { return decrypt_cancel(nullptr, SESSION); }},
    {"digest_cancel", [] { return digest_cancel(nullptr, SESSION); }},
    {"sign_cancel", [] { return sign_cancel(nullptr, SESSION); }},
    {"verify_cancel", [] { return verify_cancel(nullptr, SESSION); }},
};
// clang-format on

class StepWithoutInitTest : public OperationsTest,
                            public ::testing::WithParamInterface<step_case_t> {};

// Each kind gets a context under OTHER_SESSION, with a default id, so a lookup that ignored the
// session would find one. sent() with no code checks that no command of any kind went out.
TEST_P(StepWithoutInitTest, FailsWithoutSendingAnything) {
    // Another session's contexts do not count.
    for (const auto& k : KINDS) {
        k.contexts->start(OTHER_SESSION, context_id_t{});
    }
    EXPECT_THAT(GetParam().call(), IsRc(RC_GENERAL_ERROR));
    EXPECT_TRUE(sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Crypto, StepWithoutInitTest, ::testing::ValuesIn(STEP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
