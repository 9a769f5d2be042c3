// Every command of the cryptographic operations, byte for byte: code, request size, response
// buffer, transport flags, the session the transport names and each body field at its offset;
// every byte not named is zero.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/crypto.h"
#include "plugin/command.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// The saved context every init reply hands out here.
const bytes_t CONTEXT_ID = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                            0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
// All five init codes answer with CONTEXT_ID as the body, so any continuing step finds a saved
// context to carry.
const std::uint32_t INIT_CODES[] = {ORVA_ENCRYPT_INIT, ORVA_DECRYPT_INIT, ORVA_DIGEST_INIT,
                                    ORVA_SIGN_INIT, ORVA_VERIFY_INIT};

constexpr std::uint32_t MECHANISM = 0x1082;
constexpr std::uint32_t KEY = 0x777;
constexpr std::uint32_t SIGN_PARAMETER = 0x5A5A;
// Expected in the word right after the data length, sign parameter, key or cancel kind, as the
// case fields show.
constexpr std::uint32_t MARKER = 0x11223344;

// Five parameter bytes and five signature bytes, so that every size with them is rounded up;
// twenty data bytes, so that a 16-byte block rounds the data area up to 32.
bytes_t g_params = {1, 2, 3, 4, 5};
// Every init and single-part call here uses this mechanism. In the digest init, its five bytes at
// 184 end at 189, which rounds to the 192-byte request.
api_mechanism g_mechanism{MECHANISM, 5, g_params.data(), nullptr, 0, 0, 0, 0};
// The data counts up from 0x30, so a shifted or misplaced byte shows in the field comparison.
bytes_t g_data = [] {
    bytes_t data(20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(0x30 + i);
    }
    return data;
}();
// Twenty bytes starting at body offset 208 end at 228, so the data area's size decides the
// request: 240 with a 32-byte area, 232 with 24.
api_memory_block g_in{g_data.data(), 20};
bytes_t g_signature = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
// Its five bytes at 204 in verify_final end at 209, which rounds to 216. In verify_single_part the
// length sits at 224 and the bytes end at 233, which rounds to 240.
api_memory_block g_signature_block{g_signature.data(), 5};
std::uint8_t g_output[64];
// Its capacity is set per call by output(), so the digest final can be tried with 10 and with 100
// bytes of room.
api_memory_block g_out{g_output, 0};

// With block 16, twenty data bytes take a 32-byte area: encrypt_update asks for 208 + 32 = 240,
// and a single-part encrypt for 200 + 32 = 232.
const api_cipher_mode BLOCK_16{16, 0, 0};
// With block size 0, the data area only rounds to 8, so 20 bytes become 24: 232 for encrypt_update
// and 224 for a single-part decrypt.
const api_cipher_mode BLOCK_0{0, 0, 0};
// Not a power of two: the data area is a multiple of it, not a mask of it.
const api_cipher_mode BLOCK_24{24, 0, 0};
// Third mode field set: encrypt_update then asks for a 1104-byte response, while decrypt_update
// keeps a 136-byte one with the same mode.
const api_cipher_mode SMALL_OUTPUT{16, 0, 1};
// Second mode field set: encrypt_update still reserves the 32-byte data area but leaves it zero,
// and the single-part encrypt drops the data area, ending its request at 200.
const api_cipher_mode KEYSTREAM{16, 1, 0};

// An output block of `capacity` bytes, fresh for each call.
api_memory_block* output(std::uint32_t capacity) {
    // The shared g_out is reset on every call, so a length written back by the previous operation
    // does not carry over as capacity.
    g_out = {g_output, capacity};
    return &g_out;
}

// The init's command is the one the case's before value of 1 counts.
std::uint32_t encrypt_update_with(const api_cipher_mode& mode) {
    if (std::uint32_t rc = encrypt_init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) {
        return rc;
    }
    return encrypt_update(nullptr, SESSION, &mode, 0, &g_in, output(64));
}

std::uint32_t decrypt_update_with(const api_cipher_mode& mode) {
    if (std::uint32_t rc = decrypt_init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) {
        return rc;
    }
    return decrypt_update(nullptr, SESSION, &mode, 0, &g_in, output(64));
}

// The init of the kind that `step` continues, then the step.
std::uint32_t after(std::uint32_t (*init)(void*, std::uint32_t, const api_mechanism*,
                                          std::uint32_t),
                    const std::function<std::uint32_t()>& step) {
    // A failing init returns its own code and the step never runs, so the test's RC_OK assertion
    // catches a broken init rather than checking a missing command.
    if (std::uint32_t rc = init(nullptr, SESSION, &g_mechanism, KEY); rc != RC_OK) {
        return rc;
    }
    return step();
}

std::uint32_t after_digest_init(const std::function<std::uint32_t()>& step) {
    // digest_init takes no key, so it cannot be passed to after() and has its own wrapper.
    if (std::uint32_t rc = digest_init(nullptr, SESSION, &g_mechanism); rc != RC_OK) {
        return rc;
    }
    return step();
}

struct layout_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    // Counted from byte 0 of the request; every body field here starts at 176 or later.
    std::size_t request_size;
    // The response buffer the command offers. A digest final offers 144 with 10 bytes of host room
    // and 184 with 100, since 80 plus 100 rounded to 104 gives 184.
    std::size_t response_capacity;
    // True for init, step, final and cancel commands; false for the single-part ones.
    bool multipart;
    // Each field is an offset and its expected bytes; every byte not covered must be zero.
    std::vector<field_t> fields;
    std::size_t before = 0;  // the init the step continues, sent first
};

// Prints only the name, so failure messages do not try to print the std::function or field
// members.
void PrintTo(const layout_case_t& c, std::ostream* os) {
    *os << c.name;
}

// A step's call runs the init it continues first.
constexpr std::size_t AFTER_INIT = 1;

// The saved context of a continuing step at its usual place, with sequence number 0.
field_t step_context() {
    // 24 bytes: the 16-byte context id and then a 64-bit sequence of 0, filling 176 to 199, which
    // is why the step fields resume at 200.
    return {176, concat({CONTEXT_ID, u64_bytes(0)})};
}

std::vector<field_t> keyed_init_fields() {
    // Mechanism, key and parameter length fill 176 to 187, and the five parameter bytes end at
    // 193, which rounds up to the 200-byte request.
    return {{176, words({MECHANISM, KEY, 5})}, {188, g_params}};
}

std::vector<field_t> cancel_fields(std::uint32_t kind) {
    // A cancel puts the kind and MARKER first, so its saved context starts at 184 rather than 176
    // and ends at 208, the request size.
    return {{176, words({kind, MARKER})}, {184, concat({CONTEXT_ID, u64_bytes(0)})}};
}

// clang-format off
const layout_case_t LAYOUT_CASES[] = {
    {"encrypt_init", [] { return encrypt_init(nullptr, SESSION, &g_mechanism, KEY); },
     ORVA_ENCRYPT_INIT, 200, 96, true, keyed_init_fields()},
    {"decrypt_init", [] { return decrypt_init(nullptr, SESSION, &g_mechanism, KEY); },
     ORVA_DECRYPT_INIT, 200, 96, true, keyed_init_fields()},
    {"sign_init", [] { return sign_init(nullptr, SESSION, &g_mechanism, KEY); },
     ORVA_SIGN_INIT, 200, 96, true, keyed_init_fields()},
    {"verify_init", [] { return verify_init(nullptr, SESSION, &g_mechanism, KEY); },
     ORVA_VERIFY_INIT, 200, 96, true, keyed_init_fields()},
    {"digest_init", [] { return digest_init(nullptr, SESSION, &g_mechanism); },
     ORVA_DIGEST_INIT, 192, 96, true, {{176, words({MECHANISM, 5})}, {184, g_params}}},
    {"encrypt_update", [] { return encrypt_update_with(BLOCK_16); },
     ORVA_ENCRYPT, 240, 144, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"encrypt_update_block_size_0", [] { return encrypt_update_with(BLOCK_0); },
     ORVA_ENCRYPT, 232, 104, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"encrypt_update_block_size_24", [] { return encrypt_update_with(BLOCK_24); },
     ORVA_ENCRYPT, 232, 152, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"encrypt_update_small_output", [] { return encrypt_update_with(SMALL_OUTPUT); },
     ORVA_ENCRYPT, 240, 1104, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"encrypt_update_keystream", [] { return encrypt_update_with(KEYSTREAM); },
     ORVA_ENCRYPT, 240, 144, true, {step_context(), {200, words({20, MARKER})}}, AFTER_INIT},
    {"decrypt_update_ignores_small_output", [] { return decrypt_update_with(SMALL_OUTPUT); },
     ORVA_DECRYPT, 240, 136, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"sign_update", [] { return after(sign_init, [] { return sign_update(nullptr, SESSION, &g_in); }); },
     ORVA_SIGN, 232, 80, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"verify_update", [] { return after(verify_init, [] { return verify_update(nullptr, SESSION, &g_in); }); },
     ORVA_VERIFY, 232, 80, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"digest_update", [] { return after_digest_init([] { return digest_update(nullptr, SESSION, &g_in); }); },
     ORVA_DIGEST, 232, 80, true, {step_context(), {200, words({20, MARKER})}, {208, g_data}}, AFTER_INIT},
    {"encrypt_final", [] { return after(encrypt_init, [] { return encrypt_final(nullptr, SESSION, output(10)); }); },
     ORVA_ENCRYPT_END, 200, 128, true, {step_context()}, AFTER_INIT},
    {"decrypt_final", [] { return after(decrypt_init, [] { return decrypt_final(nullptr, SESSION, output(10)); }); },
     ORVA_DECRYPT_END, 200, 128, true, {step_context()}, AFTER_INIT},
    // Digest and sign finals have room for the longest output whatever the host offers, so the
    // output is never cut short by the reply.
    {"digest_final", [] { return after_digest_init([] { return digest_final(nullptr, SESSION, output(10)); }); },
     ORVA_DIGEST_END, 200, 144, true, {step_context()}, AFTER_INIT},
    {"digest_final_with_more_room", [] { return after_digest_init([] { return digest_final(nullptr, SESSION, output(100)); }); },
     ORVA_DIGEST_END, 200, 184, true, {step_context()}, AFTER_INIT},
    {"sign_final",
     [] { return after(sign_init, [] { return sign_final(nullptr, SESSION, SIGN_PARAMETER, output(10)); }); },
     ORVA_SIGN_END, 208, 80 + 65536, true, {step_context(), {200, words({SIGN_PARAMETER, MARKER})}}, AFTER_INIT},
    {"verify_final",
     [] { return after(verify_init, [] { return verify_final(nullptr, SESSION, &g_signature_block); }); },
     ORVA_VERIFY_END, 216, 80, true, {step_context(), {200, u32_bytes(5)}, {204, g_signature}}, AFTER_INIT},
    {"digest_key", [] { return after_digest_init([] { return digest_key(nullptr, SESSION, KEY); }); },
     ORVA_DIGEST_KEY, 208, 80, true, {step_context(), {200, words({KEY, MARKER})}}, AFTER_INIT},
    {"encrypt_cancel", [] { return after(encrypt_init, [] { return encrypt_cancel(nullptr, SESSION); }); },
     ORVA_CANCEL_CRYPTO_OPERATION, 208, 88, true, cancel_fields(0x100), AFTER_INIT},
    {"decrypt_cancel", [] { return after(decrypt_init, [] { return decrypt_cancel(nullptr, SESSION); }); },
     ORVA_CANCEL_CRYPTO_OPERATION, 208, 88, true, cancel_fields(0x200), AFTER_INIT},
    {"digest_cancel", [] { return after_digest_init([] { return digest_cancel(nullptr, SESSION); }); },
     ORVA_CANCEL_CRYPTO_OPERATION, 208, 88, true, cancel_fields(0x400), AFTER_INIT},
    {"sign_cancel", [] { return after(sign_init, [] { return sign_cancel(nullptr, SESSION); }); },
     ORVA_CANCEL_CRYPTO_OPERATION, 208, 88, true, cancel_fields(0x800), AFTER_INIT},
    {"verify_cancel", [] { return after(verify_init, [] { return verify_cancel(nullptr, SESSION); }); },
     ORVA_CANCEL_CRYPTO_OPERATION, 208, 88, true, cancel_fields(0x2000), AFTER_INIT},
    {"encrypt_single_part",
     [] { return encrypt_single_part(nullptr, SESSION, &g_mechanism, &BLOCK_16, KEY, &g_in, output(30)); },
     ORVA_ENCRYPT_SINGLEPART, 232, 112, false,
     {{176, words({MECHANISM, KEY, 20, 5})}, {192, g_params}, {200, g_data}}},
    {"encrypt_single_part_keystream",
     [] { return encrypt_single_part(nullptr, SESSION, &g_mechanism, &KEYSTREAM, KEY, &g_in, output(30)); },
     ORVA_ENCRYPT_SINGLEPART, 200, 112, false, {{176, words({MECHANISM, KEY, 20, 5})}, {192, g_params}}},
    {"decrypt_single_part",
     [] { return decrypt_single_part(nullptr, SESSION, &g_mechanism, &BLOCK_0, KEY, &g_in, output(30)); },
     ORVA_DECRYPT_SINGLEPART, 224, 112, false,
     {{176, words({MECHANISM, KEY, 20, 5})}, {192, g_params}, {200, g_data}}},
    {"sign_single_part",
     [] { return sign_single_part(nullptr, SESSION, &g_mechanism, KEY, &g_in, SIGN_PARAMETER, output(30)); },
     ORVA_SIGN_SINGLEPART, 232, 112, false,
     {{176, words({MECHANISM, KEY, 20, 5})}, {192, g_params}, {200, g_data}, {224, u32_bytes(SIGN_PARAMETER)}}},
    {"verify_single_part",
     [] { return verify_single_part(nullptr, SESSION, &g_mechanism, KEY, &g_in, &g_signature_block); },
     ORVA_VERIFY_SINGLEPART, 240, 80, false,
     {{176, words({MECHANISM, KEY, 20, 5})}, {192, g_params}, {200, g_data}, {224, u32_bytes(5)},
      {228, g_signature}}},
};
// clang-format on

class CryptoLayoutTest : public LaidOutTest, public ::testing::WithParamInterface<layout_case_t> {
  protected:
    void SetUp() override {
        LaidOutTest::SetUp();
        // Registered after the base SetUp, so every init the cases run receives CONTEXT_ID.
        for (std::uint32_t code : INIT_CODES) {
            answer_body(code, CONTEXT_ID);
        }
    }
};

TEST_P(CryptoLayoutTest, SendsTheCommandExactlyAsLaidOut) {
    const auto& c = GetParam();
    // For a step, this call also runs its init; both must succeed before the layout is checked.
    ASSERT_THAT(c.call(), IsRc(RC_OK));
    // before skips the init's command, so the checked command is the step that follows. SESSION is
    // both the transport's session and the first body word.
    expect_laid_out({.code = c.code,
                     .partition = FIRST,
                     .session = SESSION,
                     .first_word = SESSION,
                     .request_size = c.request_size,
                     .response_capacity = c.response_capacity,
                     .multipart = c.multipart,
                     .mutates = false,
                     .before = c.before,
                     .fields = c.fields});
}

// Test names come from each case's name, so every name in LAYOUT_CASES must be unique.
INSTANTIATE_TEST_SUITE_P(Operations, CryptoLayoutTest, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
