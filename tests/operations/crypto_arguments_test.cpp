// Argument checks of the cryptographic operations come first: a missing pointer, an unknown
// session, or a host length that would size a buffer beyond what the transport carries is
// answered before anything is sent and before a sequence number is used up. Codes from the
// partition come back unchanged after one send: nothing here is retried.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/common.h"
#include "operations/crypto.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// An arbitrary key handle shared by every keyed call in this file.
constexpr std::uint32_t KEY = 0x777;
// The largest 32-bit value, used as a parameter, data and signature length that no command could
// carry.
constexpr std::uint32_t HUGE_LENGTH = 0xFFFFFFFF;

// The backing store for inputs: in_block claims 16 of its 64 bytes, while huge() claims far more
// than exist, so those cases pass only if the length is refused before anything is read.
std::uint8_t g_bytes[64];
// A mechanism with no parameters, valid on its own, so a case fails only on the other argument it
// varies.
api_mechanism g_mechanism{0x1082, 0, nullptr, nullptr, 0, 0, 0, 0};
// It claims four parameter bytes but has no pointer, so it must be refused as an invalid pointer
// rather than read.
api_mechanism g_dangling_mechanism{0x1082, 4, nullptr, nullptr, 0, 0, 0, 0};
// It has a real pointer but a parameter length beyond the transport, so it must be refused for its
// length, not its pointer.
api_mechanism g_huge_mechanism{0x1082, HUGE_LENGTH, g_bytes, nullptr, 0, 0, 0, 0};
// Block size 0; the same mode is valid in the once cases, which reach the partition.
const api_cipher_mode BYTEWISE{0, 0, 0};
// Block size 0x80000000: a data area rounded up to a multiple of it would exceed what the
// transport carries.
const api_cipher_mode HUGE_BLOCK{0x80000000, 0, 0};
std::uint8_t g_output[64];
// A non-zero length on a null pointer is checked as an invalid pointer, not treated as empty
// input.
api_memory_block g_dangling{nullptr, 8};  // claims bytes but points nowhere

// Fresh blocks for every call, since operations write an output's length back.
api_memory_block* in_block() {
    // Each helper has one static block, and each call resets it and returns the same address, so
    // two calls of the same helper in one argument list would alias.
    static api_memory_block block;
    block = {g_bytes, 16};
    return &block;
}
api_memory_block* out_block() {
    // Sixteen bytes of output room, enough that no case here is refused for a short output.
    static api_memory_block block;
    block = {g_output, 16};
    return &block;
}
// A length no command could carry.
api_memory_block* huge() {
    // It points at the 64-byte g_bytes yet claims 0xFFFFFFFF bytes.
    static api_memory_block block;
    block = {g_bytes, HUGE_LENGTH};
    return &block;
}

// The init for cases that need no earlier operation; RC_OK lets the test's init assertion pass
// without sending anything.
std::uint32_t no_init() {
    return RC_OK;
}

// init runs first and must succeed; call must then return expected with nothing sent.
struct argument_case_t {
    const char* name;
    std::function<std::uint32_t()> init;
    std::function<std::uint32_t()> call;
    std::uint32_t expected;
};

// Prints only the name, so failure messages do not try to print the std::function members.
void PrintTo(const argument_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const std::function<std::uint32_t()> ENCRYPT_INIT = [] { return encrypt_init(nullptr, SESSION, &g_mechanism, KEY); };
// These inits leave SESSION with an operation under way, so a later update, final or cancel gets
// past the state it needs and is answered by its own argument check.
const std::function<std::uint32_t()> DECRYPT_INIT = [] { return decrypt_init(nullptr, SESSION, &g_mechanism, KEY); };
const std::function<std::uint32_t()> DIGEST_INIT = [] { return digest_init(nullptr, SESSION, &g_mechanism); };
const std::function<std::uint32_t()> SIGN_INIT = [] { return sign_init(nullptr, SESSION, &g_mechanism, KEY); };
const std::function<std::uint32_t()> VERIFY_INIT = [] { return verify_init(nullptr, SESSION, &g_mechanism, KEY); };

// Grouped by the check expected to answer: missing pointers, unknown sessions, then lengths beyond
// the transport.
const argument_case_t ARGUMENT_CASES[] = {
    // Missing pointers.
    {"init_without_mechanism", no_init, [] { return encrypt_init(nullptr, SESSION, nullptr, KEY); },
     RC_POINTER_INVALID},
    {"init_with_dangling_parameters", no_init,
     [] { return sign_init(nullptr, SESSION, &g_dangling_mechanism, KEY); }, RC_POINTER_INVALID},
    {"digest_init_without_mechanism", no_init, [] { return digest_init(nullptr, SESSION, nullptr); },
     RC_POINTER_INVALID},
    {"update_without_mode", ENCRYPT_INIT,
     [] { return encrypt_update(nullptr, SESSION, nullptr, 0, in_block(), out_block()); }, RC_POINTER_INVALID},
    {"update_without_input", ENCRYPT_INIT,
     [] { return encrypt_update(nullptr, SESSION, &BYTEWISE, 0, nullptr, out_block()); }, RC_POINTER_INVALID},
    {"update_with_dangling_input", DECRYPT_INIT,
     [] { return decrypt_update(nullptr, SESSION, &BYTEWISE, 0, &g_dangling, out_block()); }, RC_POINTER_INVALID},
    {"update_without_output", DECRYPT_INIT,
     [] { return decrypt_update(nullptr, SESSION, &BYTEWISE, 0, in_block(), nullptr); }, RC_POINTER_INVALID},
    {"digest_update_without_input", DIGEST_INIT, [] { return digest_update(nullptr, SESSION, nullptr); },
     RC_POINTER_INVALID},
    {"sign_update_with_dangling_input", SIGN_INIT, [] { return sign_update(nullptr, SESSION, &g_dangling); },
     RC_POINTER_INVALID},
    {"final_without_output", ENCRYPT_INIT, [] { return encrypt_final(nullptr, SESSION, nullptr); },
     RC_POINTER_INVALID},
    {"sign_final_without_output", SIGN_INIT, [] { return sign_final(nullptr, SESSION, 0, nullptr); },
     RC_POINTER_INVALID},
    {"verify_final_without_signature", VERIFY_INIT, [] { return verify_final(nullptr, SESSION, nullptr); },
     RC_POINTER_INVALID},
    {"single_part_without_mechanism", no_init,
     [] { return encrypt_single_part(nullptr, SESSION, nullptr, &BYTEWISE, KEY, in_block(), out_block()); },
     RC_POINTER_INVALID},
    {"single_part_without_mode", no_init,
     [] { return decrypt_single_part(nullptr, SESSION, &g_mechanism, nullptr, KEY, in_block(), out_block()); },
     RC_POINTER_INVALID},
    {"single_part_without_output", no_init,
     [] { return encrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, in_block(), nullptr); },
     RC_POINTER_INVALID},
    {"sign_single_part_without_data", no_init,
     [] { return sign_single_part(nullptr, SESSION, &g_mechanism, KEY, nullptr, 0, out_block()); },
     RC_POINTER_INVALID},
    {"verify_single_part_without_signature", no_init,
     [] { return verify_single_part(nullptr, SESSION, &g_mechanism, KEY, in_block(), nullptr); },
     RC_POINTER_INVALID},
    // Unknown sessions.
    {"init_unknown_session", no_init, [] { return encrypt_init(nullptr, UNKNOWN_SESSION, &g_mechanism, KEY); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"update_unknown_session", no_init,
     [] { return encrypt_update(nullptr, UNKNOWN_SESSION, &BYTEWISE, 0, in_block(), out_block()); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"digest_key_unknown_session", no_init, [] { return digest_key(nullptr, UNKNOWN_SESSION, KEY); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"cancel_unknown_session", no_init, [] { return verify_cancel(nullptr, UNKNOWN_SESSION); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    {"single_part_unknown_session", no_init,
     [] { return sign_single_part(nullptr, UNKNOWN_SESSION, &g_mechanism, KEY, in_block(), 0, out_block()); },
     ORVA_RET_SM_SESSION_HANDLE_INVALID},
    // Lengths that would size a buffer beyond the transport.
    {"init_parameters", no_init, [] { return verify_init(nullptr, SESSION, &g_huge_mechanism, KEY); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"update_block_size", ENCRYPT_INIT,
     [] { return encrypt_update(nullptr, SESSION, &HUGE_BLOCK, 0, in_block(), out_block()); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"verify_final_signature_length", VERIFY_INIT, [] { return verify_final(nullptr, SESSION, huge()); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"single_part_input_length", no_init,
     [] { return decrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, huge(), out_block()); },
     ops::INPUT_BEYOND_TRANSPORT},
    {"verify_single_part_signature_length", no_init,
     [] { return verify_single_part(nullptr, SESSION, &g_mechanism, KEY, in_block(), huge()); },
     ops::INPUT_BEYOND_TRANSPORT},
};
// clang-format on

class CryptoArgumentTest : public OperationsTest,
                           public ::testing::WithParamInterface<argument_case_t> {};

TEST_P(CryptoArgumentTest, IsAnsweredBeforeAnythingIsSent) {
    const auto& c = GetParam();
    // The init may send commands of its own; they are forgotten next, so only the call under test
    // is examined.
    ASSERT_THAT(c.init(), IsRc(RC_OK));
    forget_sent();
    EXPECT_THAT(c.call(), IsRc(c.expected));
    // The refusal must come before the transport: no command at all reaches the script.
    EXPECT_TRUE(sent().empty());
    // No sequence number was used up.
    for (auto* contexts : saved_context_tables()) {
        // Tables with no entry for SESSION, such as after no_init, are skipped.
        if (auto context = contexts->find(SESSION)) {
            EXPECT_EQ(context->sequence, 0u);
        }
    }
}

// Test names come from each case's name, so every name in ARGUMENT_CASES must be unique.
INSTANTIATE_TEST_SUITE_P(Crypto, CryptoArgumentTest, ::testing::ValuesIn(ARGUMENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each command goes out once; its partition's code is the result.
struct once_case_t {
    const char* name;
    std::function<std::uint32_t()> init;
    // The command the call sends, which the script answers with the code under test.
    std::uint32_t code;
    // When init is not no_init, this runs after it, so the command continues an operation in
    // progress.
    std::function<std::uint32_t()> call;
};

// Prints only the name, so failure messages do not try to print the std::function members.
void PrintTo(const once_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const once_case_t ONCE_CASES[] = {
    {"init", no_init, ORVA_DECRYPT_INIT, DECRYPT_INIT},
    {"update", ENCRYPT_INIT, ORVA_ENCRYPT,
     [] { return encrypt_update(nullptr, SESSION, &BYTEWISE, 0, in_block(), out_block()); }},
    {"digest_update", DIGEST_INIT, ORVA_DIGEST, [] { return digest_update(nullptr, SESSION, in_block()); }},
    {"final", DECRYPT_INIT, ORVA_DECRYPT_END, [] { return decrypt_final(nullptr, SESSION, out_block()); }},
    {"verify_final", VERIFY_INIT, ORVA_VERIFY_END, [] { return verify_final(nullptr, SESSION, in_block()); }},
    {"digest_key", DIGEST_INIT, ORVA_DIGEST_KEY, [] { return digest_key(nullptr, SESSION, KEY); }},
    {"cancel", SIGN_INIT, ORVA_CANCEL_CRYPTO_OPERATION, [] { return sign_cancel(nullptr, SESSION); }},
    {"encrypt_single_part", no_init, ORVA_ENCRYPT_SINGLEPART,
     [] { return encrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, in_block(), out_block()); }},
    {"sign_single_part", no_init, ORVA_SIGN_SINGLEPART,
     [] { return sign_single_part(nullptr, SESSION, &g_mechanism, KEY, in_block(), 0, out_block()); }},
    {"verify_single_part", no_init, ORVA_VERIFY_SINGLEPART,
     [] { return verify_single_part(nullptr, SESSION, &g_mechanism, KEY, in_block(), out_block()); }},
};
// clang-format on

class CryptoOnceTest
    : public OperationsTest,
      public ::testing::WithParamInterface<std::tuple<once_case_t, std::uint32_t>> {};

// Every case runs against each of the three partition codes listed at the instantiation.
TEST_P(CryptoOnceTest, ThePartitionsCodeIsTheResultAfterOneSend) {
    const auto& [c, code] = GetParam();
    // The init's own command is answered normally; only c.code is scripted to fail.
    ASSERT_THAT(c.init(), IsRc(RC_OK));
    answer_result(c.code, code);
    // The code comes back unchanged, not mapped to another code, even RC_RETRY and a lost context.
    EXPECT_THAT(c.call(), IsRc(code));
    // Exactly one send of the command shows that neither a busy service nor a lost context caused
    // a retry.
    EXPECT_EQ(sent(c.code).size(), 1u);
}

// A busy service, a lost context, and a verdict on a signature.
INSTANTIATE_TEST_SUITE_P(Crypto, CryptoOnceTest,
                         ::testing::Combine(::testing::ValuesIn(ONCE_CASES),
                                            ::testing::Values(RC_RETRY, ORVA_RET_CONTEXT_INVALID,
                                                              ORVA_RET_SIGNATURE_INVALID)),
                         [](const auto& info) {
                             // The code is printed in decimal, giving names such as init_ followed
                             // by the number.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace optest
