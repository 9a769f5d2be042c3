// Outputs larger than the host's room: a final step, a single-part command or a wrap whose output
// does not fit answers the whole length and only the bytes that fit, and the host sees RC_OK, the
// needed length and at most its room written. A length query (no data pointer) is the same with
// a room of nothing. The host can ask again: a final whose reply could carry only what fits
// leaves the operation running, and one whose reply brought all of it leaves it with the plug-in.
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "config/codes.h"
#include "tests/e2e/crypto_fixture.h"

namespace {

using namespace e2e;  // the host's structures, slots and numbers of the crypto fixture

constexpr std::uint8_t GUARD = 0xA5;
constexpr u32 ROOM = 8;
const bytes HMAC_KEY = pattern(48, 21);
const bytes DATA = pattern(1'000, 22);
const bytes AES_KEY = pattern(32, 25);
const bytes IV = pattern(16, 26);

enum class step_t { encrypt_final, digest_final, sign_final, sign_single_part, wrap_key };

struct room_case_t {
    const char* name;
    step_t step;
    u32 command;        // the HSM command the step sends
    bool length_query;  // no data pointer and no room; else ROOM bytes
};

void PrintTo(const room_case_t& c, std::ostream* out) {
    *out << c.name;
}

// Each case runs against a service that keeps an operation running after a final whose output
// did not fit, and against one that ends it on every final.
using room_param_t = std::tuple<room_case_t, bool>;

class OutputRoomTest : public CryptoFixture, public ::testing::WithParamInterface<room_param_t> {
  protected:
    options_t options() const override {
        options_t o;
        o.server.engine.hsm.final_ends_operation = std::get<1>(GetParam());
        return o;
    }
    // Readies the step (keys, init, update) and tells its whole output.
    void prepare(step_t step, bytes& expected) {
        const std::vector<host::attribute_t> none;
        switch (step) {
            case step_t::encrypt_final: {
                // The updates take all whole blocks; the final brings the last one and padding.
                const bytes all = reference::cipher("AES-256-CBC", AES_KEY, IV, DATA, true);
                expected.assign(all.end() - 16, all.end());
                ASSERT_RC(create_secret(session(), CKK_AES, AES_KEY, key_), RC_OK);
                ASSERT_RC(
                    init(slots::ENCRYPT_INIT, session(), mechanism_of(CKM_AES_CBC_PAD, IV), key_),
                    RC_OK);
                bytes updated;
                ASSERT_RC(
                    cipher_update(slots::ENCRYPT_UPDATE, session(), {16, 0, 0}, DATA, updated),
                    RC_OK);
                ASSERT_EQ(updated, bytes(all.begin(), all.end() - 16));
                return;
            }
            case step_t::digest_final:
                expected = reference::sha256(DATA);
                ASSERT_RC(init(slots::DIGEST_INIT, session(), mechanism_of(CKM_SHA256), 0), RC_OK);
                ASSERT_RC(data_update(slots::DIGEST_UPDATE, session(), DATA), RC_OK);
                return;
            case step_t::sign_final:
            case step_t::sign_single_part:
                expected = reference::mac("HMAC", "SHA256", HMAC_KEY, DATA);
                ASSERT_RC(create_secret(session(), CKK_GENERIC_SECRET, HMAC_KEY, key_), RC_OK);
                if (step == step_t::sign_final) {
                    ASSERT_RC(
                        init(slots::SIGN_INIT, session(), mechanism_of(CKM_SHA256_HMAC), key_),
                        RC_OK);
                    ASSERT_RC(data_update(slots::SIGN_UPDATE, session(), DATA), RC_OK);
                }
                return;
            case step_t::wrap_key:
                ASSERT_RC(create_secret(session(), CKK_AES, pattern(32, 23), kek_), RC_OK);
                ASSERT_RC(create_secret(session(), CKK_AES, pattern(32, 24), key_), RC_OK);
                expected =
                    reference::cipher("AES-256-WRAP", pattern(32, 23), {}, pattern(32, 24), true);
                return;
        }
    }
    u32 run(step_t step, api_memory_block& out) {
        const auto data =
            api_memory_block{const_cast<std::uint8_t*>(DATA.data()), static_cast<u32>(DATA.size())};
        switch (step) {
            case step_t::encrypt_final:
                return slot<slots::final_fn>(slots::ENCRYPT_FINAL)(nullptr, session(), &out);
            case step_t::digest_final:
                return slot<slots::final_fn>(slots::DIGEST_FINAL)(nullptr, session(), &out);
            case step_t::sign_final:
                return slot<slots::sign_final_fn>(slots::SIGN_FINAL)(nullptr, session(), 0, &out);
            case step_t::sign_single_part: {
                const auto hmac = mechanism_of(CKM_SHA256_HMAC);
                return slot<slots::sign_single_part_fn>(slots::SIGN_SINGLE_PART)(
                    nullptr, session(), &hmac, key_, &data, 0, &out);
            }
            case step_t::wrap_key: {
                const auto wrap = mechanism_of(CKM_AES_KEY_WRAP);
                return slot<slots::wrap_key_fn>(slots::WRAP_KEY)(nullptr, session(), &wrap, kek_,
                                                                 key_, &out);
            }
        }
        return RC_GENERAL_ERROR;
    }

  private:
    u32 key_ = 0;
    u32 kek_ = 0;
};

TEST_P(OutputRoomTest, TellsTheWholeLengthAndWritesOnlyTheRoom) {
    const auto& c = std::get<0>(GetParam());
    bytes expected;
    ASSERT_NO_FATAL_FAILURE(prepare(c.step, expected));
    ASSERT_GT(expected.size(), ROOM);

    bytes buffer(2 * ROOM, GUARD);
    api_memory_block out{c.length_query ? nullptr : buffer.data(), c.length_query ? 0 : ROOM};
    const u32 rc = run(c.step, out);
    const auto sent = requests_for(engine(), c.command);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().result, std::optional<u32>(RC_OK)) << "the service answered the step";
    ASSERT_RC(rc, RC_OK);
    EXPECT_EQ(out.length, expected.size());
    const std::size_t written = c.length_query ? 0 : ROOM;
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + written),
              bytes(expected.begin(), expected.begin() + written));
    EXPECT_EQ(bytes(buffer.begin() + written, buffer.end()), bytes(2 * ROOM - written, GUARD))
        << "written past the room";

    bytes whole(out.length, 0);
    out = {whole.data(), static_cast<u32>(whole.size())};
    ASSERT_RC(run(c.step, out), RC_OK) << "asked again with room for all of it";
    EXPECT_EQ(whole, expected);
    expect_no_violations();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, OutputRoomTest,
    ::testing::Combine(
        ::testing::Values(
            // The finals' replies have room for the whole output, so the service ends the
            // operation and the plug-in holds the output.
            room_case_t{"EncryptFinalLengthQuery", step_t::encrypt_final, ORVA_ENCRYPT_END, true},
            room_case_t{"EncryptFinalSmallRoom", step_t::encrypt_final, ORVA_ENCRYPT_END, false},
            room_case_t{"DigestFinalLengthQuery", step_t::digest_final, ORVA_DIGEST_END, true},
            room_case_t{"DigestFinalSmallRoom", step_t::digest_final, ORVA_DIGEST_END, false},
            room_case_t{"SignFinalLengthQuery", step_t::sign_final, ORVA_SIGN_END, true},
            room_case_t{"SignFinalSmallRoom", step_t::sign_final, ORVA_SIGN_END, false},
            room_case_t{"SignSinglePartLengthQuery", step_t::sign_single_part, ORVA_SIGN_SINGLEPART, true},
            room_case_t{"WrapKeyLengthQuery", step_t::wrap_key, ORVA_WRAP_KEY, true},
            room_case_t{"WrapKeySmallRoom", step_t::wrap_key, ORVA_WRAP_KEY, false}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "ServiceEndsEveryFinal" : "");
    });
// clang-format on

// Updates of a chained cipher whose output the host had no room for, or only asked the length
// of: the service consumed the data, so the host's next call with the same input and room gets
// that output, and the service sees every piece of the data once.
enum class first_call_t { length_query, too_small };

struct update_case_t {
    const char* name;
    first_call_t first;
    std::size_t data_size;
};

void PrintTo(const update_case_t& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::size_t MAX_CHUNK = 0x10000;

class UpdateRetryTest : public CryptoFixture, public ::testing::WithParamInterface<update_case_t> {
  protected:
    u32 update(bool encrypt, const bytes& in, api_memory_block& out) {
        const api_cipher_mode cbc{16, 0, 0};
        const auto input =
            api_memory_block{const_cast<std::uint8_t*>(in.data()), static_cast<u32>(in.size())};
        return slot<slots::cipher_update_fn>(encrypt ? slots::ENCRYPT_UPDATE
                                                     : slots::DECRYPT_UPDATE)(
            nullptr, session(), &cbc, 0, &input, &out);
    }
    // The first call as the case says, then the same call with room for all of it.
    bytes first_then_retry(bool encrypt, const bytes& in) {
        bytes small(ROOM, GUARD);
        api_memory_block out{nullptr, static_cast<u32>(2 * in.size())};
        if (GetParam().first == first_call_t::too_small) {
            out = {small.data(), ROOM};
        }
        const u32 rc = update(encrypt, in, out);
        EXPECT_EQ(rc, GetParam().first == first_call_t::too_small ? RC_BUFFER_TOO_SMALL : RC_OK);
        // Each too-small call learns the length needed so far, so a host may need a few.
        bytes whole;
        u32 retry = RC_BUFFER_TOO_SMALL;
        for (int call = 0; call < 8 && retry == RC_BUFFER_TOO_SMALL; ++call) {
            whole.assign(std::max<std::size_t>(out.length, 1), 0);
            out = {whole.data(), static_cast<u32>(whole.size())};
            retry = update(encrypt, in, out);
        }
        EXPECT_EQ(retry, RC_OK);
        whole.resize(std::min<std::size_t>(out.length, whole.size()));
        return whole;
    }
};

TEST_P(UpdateRetryTest, TheRetryGetsWhatOneCallWithRoomGetsAndTheServiceSeesTheDataOnce) {
    const auto& c = GetParam();
    const bytes data = pattern(c.data_size, 27);
    const bytes all = reference::cipher("AES-256-CBC", AES_KEY, IV, data, true);  // padded
    u32 key = 0;
    ASSERT_RC(create_secret(session(), CKK_AES, AES_KEY, key), RC_OK);
    const std::size_t chunks = (data.size() + MAX_CHUNK - 1) / MAX_CHUNK;

    ASSERT_RC(init(slots::ENCRYPT_INIT, session(), mechanism_of(CKM_AES_CBC_PAD, IV), key), RC_OK);
    const bytes encrypted = first_then_retry(true, data);
    bytes last;
    ASSERT_RC(final_step(slots::ENCRYPT_FINAL, session(), last), RC_OK);
    bytes ciphertext = encrypted;
    ciphertext.insert(ciphertext.end(), last.begin(), last.end());
    EXPECT_EQ(ciphertext, all);
    EXPECT_EQ(requests_for(engine(), ORVA_ENCRYPT).size(), chunks);

    ASSERT_RC(init(slots::DECRYPT_INIT, session(), mechanism_of(CKM_AES_CBC_PAD, IV), key), RC_OK);
    bytes plaintext = first_then_retry(false, all);
    ASSERT_RC(final_step(slots::DECRYPT_FINAL, session(), last), RC_OK);
    plaintext.insert(plaintext.end(), last.begin(), last.end());
    EXPECT_EQ(plaintext, data);
    EXPECT_EQ(requests_for(engine(), ORVA_DECRYPT).size(),
              (all.size() + MAX_CHUNK - 1) / MAX_CHUNK);
    expect_no_violations();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateRetryTest,
    ::testing::Values(
        update_case_t{"LengthQueryOneChunk", first_call_t::length_query, 1'000},
        update_case_t{"LengthQueryThreeChunks", first_call_t::length_query, 2 * MAX_CHUNK + 100},
        update_case_t{"TooSmallOneChunk", first_call_t::too_small, 1'000},
        update_case_t{"TooSmallThreeChunks", first_call_t::too_small, 2 * MAX_CHUNK + 100}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
