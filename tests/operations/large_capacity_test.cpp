// Host capacities beyond what one reply can carry: no reply is longer than the transport's
// body limit, so the response buffer is capped there and the call goes out, with the host's
// own figure wherever the request carries it, and the output lands within the host's buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include "config/cmd.h"
#include "config/codes.h"
#include "operations/admin.h"
#include "operations/common.h"
#include "operations/crypto.h"
#include "operations/keys.h"
#include "operations/login.h"
#include "operations/objects.h"
#include "operations/queries.h"
#include "operations/search.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

constexpr std::size_t LIMIT = MAX_RESPONSE_SIZE;
constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t MOST_SIZE = std::numeric_limits<std::size_t>::max();

struct capped_case_t {
    std::size_t fixed;
    std::uint64_t count;
    std::size_t item_size;
    std::size_t expected;
};

// clang-format off
const capped_case_t CAPPED_CASES[] = {
    {80, 16, 4, 144},                        // below the limit: exactly what was asked for
    {80, (LIMIT - 80) / 4, 4, LIMIT},        // exactly the limit
    {80, (LIMIT - 80) / 4 + 1, 4, LIMIT},    // one item beyond
    {84, 0xFFFFFFFF, 1, LIMIT},
    {80, MOST, 4, LIMIT},                    // a count whose product wraps
    {80, 2, MOST_SIZE, LIMIT},               // an item size whose product wraps
    {MOST_SIZE, 1, 1, LIMIT},                // a fixed part whose sum wraps
    {LIMIT + 1, 0, 1, LIMIT},
    {76, 5, 0, 76},                          // items of no size take no room
};
// clang-format on

TEST(CappedResponseSizeTest, IsWhatWasAskedForUpToTheTransportsLimit) {
    for (const auto& c : CAPPED_CASES) {
        EXPECT_EQ(ops::capped_response_size(c.fixed, c.count, c.item_size), c.expected)
            << c.fixed << " + " << c.count << " x " << c.item_size;
    }
}

// The capacities around the limit, twice it, and the "all" a host may offer.
constexpr std::uint32_t MIB = 1024 * 1024;
constexpr std::uint32_t CAPACITIES[] = {8 * MIB - 1, 8 * MIB, 8 * MIB + 1, 16 * MIB, 0xFFFFFFFF};
// Capacities up to this are real host buffers; beyond it the host's data pointer is null, or
// where a slot needs one, a small buffer the reply's output fits: every copy is bounded by the
// output the reply carries as well as by the capacity.
constexpr std::uint32_t LARGEST_BUFFER = 16 * MIB;
constexpr std::size_t SMALL_BUFFER = 64;

constexpr std::uint8_t UNTOUCHED = 0xEE;
// What every family's reply carries for the host: eight bytes, or two handles.
const bytes_t OUTPUT = {0xC1, 0xC2, 0xC3, 0xC4, 0xD1, 0xD2, 0xD3, 0xD4};
const auto OUTPUT_LENGTH = static_cast<std::uint32_t>(OUTPUT.size());

// The output of a call as the host holds it afterwards.
struct landed_t {
    std::uint32_t rc;
    std::uint32_t length;
    bytes_t bytes;  // what the host's buffer, or the array handed over, begins with
};

// The first bytes of the host's buffer: the output and as many behind it, which must stay
// untouched. Nothing for a null buffer.
bytes_t held(const std::uint8_t* data) {
    return data != nullptr ? bytes_t(data, data + 2 * OUTPUT.size()) : bytes_t{};
}

landed_t block_landed(std::uint32_t rc, const api_memory_block& block) {
    return {rc, block.length, held(block.data)};
}

struct family_t {
    const char* name;
    std::uint32_t code;  // the command whose response buffer the capacity sizes
    bytes_t reply;
    // Runs the call with the host's capacity and buffer (null where it has none).
    std::function<landed_t(std::uint32_t capacity, std::uint8_t* data)> call;
    // Request offset of a field that carries the host's capacity, 0 for none.
    std::size_t capacity_at = 0;
    // The output goes to an array the plug-in allocates rather than to the host's buffer.
    bool handed_over = false;
    // A null buffer would ask for the length only, whatever the capacity.
    bool needs_buffer = false;
    // Where the capacity sizes the request rather than the reply.
    std::size_t response_capacity = LIMIT;
    std::size_t request_size = 0;  // checked when not 0
};

void PrintTo(const family_t& family, std::ostream* os) {
    *os << family.name;
}

bytes_t length_and_output() {
    return concat({u32_bytes(OUTPUT_LENGTH), OUTPUT});
}

constexpr std::uint32_t PLAIN_VALUE = 0;  // the value kind of an ordinary attribute
constexpr std::uint32_t KEY = 0x777;
const api_cipher_mode BYTEWISE{0, 0, 0};
api_mechanism g_mechanism{0x1082, 0, nullptr, nullptr, 0, 0, 0, 0};
std::uint8_t g_input[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <auto single_part>
landed_t cipher(std::uint32_t capacity, std::uint8_t* data) {
    api_memory_block in{g_input, sizeof g_input};
    api_memory_block out{data, capacity};
    const std::uint32_t rc = single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, &in, &out);
    return block_landed(rc, out);
}

// A final after the init it needs.
template <auto init, auto final_step>
landed_t final_after_init(std::uint32_t capacity, std::uint8_t* data) {
    if (std::uint32_t rc = init(); rc != RC_OK) {
        return landed_t{rc, 0, {}};
    }
    api_memory_block out{data, capacity};
    const std::uint32_t rc = final_step(&out);
    return block_landed(rc, out);
}

// clang-format off
constexpr auto ENCRYPT_INIT = [] { return encrypt_init(nullptr, SESSION, &g_mechanism, KEY); };
constexpr auto DECRYPT_INIT = [] { return decrypt_init(nullptr, SESSION, &g_mechanism, KEY); };
constexpr auto DIGEST_INIT = [] { return digest_init(nullptr, SESSION, &g_mechanism); };
constexpr auto SIGN_INIT = [] { return sign_init(nullptr, SESSION, &g_mechanism, KEY); };
constexpr auto ENCRYPT_FINAL = [](api_memory_block* out) { return encrypt_final(nullptr, SESSION, out); };
constexpr auto DECRYPT_FINAL = [](api_memory_block* out) { return decrypt_final(nullptr, SESSION, out); };
constexpr auto DIGEST_FINAL = [](api_memory_block* out) { return digest_final(nullptr, SESSION, out); };
constexpr auto SIGN_FINAL = [](api_memory_block* out) { return sign_final(nullptr, SESSION, 0, out); };
// clang-format on

const family_t FAMILIES[] = {
    {"encrypt_final", ORVA_ENCRYPT_END, length_and_output(),
     final_after_init<ENCRYPT_INIT, ENCRYPT_FINAL>},
    {"decrypt_final", ORVA_DECRYPT_END, length_and_output(),
     final_after_init<DECRYPT_INIT, DECRYPT_FINAL>},
    {"digest_final", ORVA_DIGEST_END, length_and_output(),
     final_after_init<DIGEST_INIT, DIGEST_FINAL>},
    {"sign_final", ORVA_SIGN_END, length_and_output(), final_after_init<SIGN_INIT, SIGN_FINAL>},
    {"attribute_value", ORVA_GET_ATTRIBUTE_VALUE,
     concat({u32_bytes(OUTPUT_LENGTH), u32_bytes(PLAIN_VALUE), OUTPUT}),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_memory_block value{data, capacity};
         const std::uint32_t rc = get_attribute_value(nullptr, SESSION, 0x21, 0x11, &value);
         return block_landed(rc, value);
     }},
    {"find_objects_max_count", ORVA_FIND_OBJECTS_UPDATE, concat({u32_bytes(2), OUTPUT}),
     [](std::uint32_t capacity, std::uint8_t*) {
         if (std::uint32_t rc = find_objects_init(nullptr, SESSION, nullptr); rc != RC_OK) {
             return landed_t{rc, 0, {}};
         }
         api_integer_block found{nullptr, 0};
         const std::uint32_t rc = find_objects_update(nullptr, SESSION, &found, capacity);
         const auto* bytes = reinterpret_cast<const std::uint8_t*>(found.data);
         landed_t landed{rc, found.count * 4, bytes_t(bytes, bytes + found.count * 4)};
         std::free(found.data);
         return landed;
     },
     200, true},
    {"encrypt_single_part", ORVA_ENCRYPT_SINGLEPART, length_and_output(),
     cipher<encrypt_single_part>},
    {"decrypt_single_part", ORVA_DECRYPT_SINGLEPART, length_and_output(),
     cipher<decrypt_single_part>},
    {"sign_single_part", ORVA_SIGN_SINGLEPART, length_and_output(),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_memory_block in{g_input, sizeof g_input};
         api_memory_block signature{data, capacity};
         const std::uint32_t rc =
             sign_single_part(nullptr, SESSION, &g_mechanism, KEY, &in, 0, &signature);
         return block_landed(rc, signature);
     }},
    {"wrap_key", ORVA_WRAP_KEY, length_and_output(),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_memory_block wrapped{data, capacity};
         const std::uint32_t rc = wrap_key(nullptr, SESSION, &g_mechanism, KEY, KEY + 1, &wrapped);
         return block_landed(rc, wrapped);
     }},
    {"derive_and_wrap", ORVA_DERIVE_KEY_AND_WRAP, length_and_output(),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_mechanism derive = g_mechanism;
         api_memory_block tmpl{g_input, sizeof g_input};
         api_memory_block wrapped{data, capacity};
         const std::uint32_t rc = derive_and_wrap(nullptr, SESSION, &derive, KEY, &tmpl,
                                                  &g_mechanism, KEY + 1, &wrapped);
         return block_landed(rc, wrapped);
     }},
    {"clone_as_source", ORVA_CLONE_AS_SOURCE, length_and_output(),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_memory_block input{g_input, sizeof g_input};
         api_memory_block blob{data, capacity};
         const std::uint32_t rc = clone_as_source(nullptr, SESSION, 1, 2, &input, &blob, 0);
         return block_landed(rc, blob);
     }},
    {"get_command2", ORVA_GET, length_and_output(),
     [](std::uint32_t capacity, std::uint8_t* data) {
         const std::uint32_t params[] = {1};
         std::uint32_t length = capacity;
         const std::uint32_t rc = get_command2(nullptr, 5, params, 1, data, &length);
         return landed_t{rc, length, held(data)};
     },
     0, false, true, 65616, LIMIT},
    {"challenge", ORVA_REQUEST_CHALLENGE, concat({u32_bytes(0xF1), length_and_output()}),
     [](std::uint32_t capacity, std::uint8_t* data) {
         api_memory_block challenge{data, capacity};
         std::uint32_t first = 0;
         const std::uint32_t rc =
             request_challenge(nullptr, SESSION, FIRST_CONTAINER, 0, &first, &challenge);
         return block_landed(rc == RC_OK && first != 0xF1 ? RC_GENERAL_ERROR : rc, challenge);
     }},
};

// What the host holds afterwards: the output, with the bytes behind it in its buffer untouched.
bytes_t expected_bytes(const family_t& family, bool has_buffer) {
    if (family.handed_over) {
        return OUTPUT;
    }
    return has_buffer ? concat({OUTPUT, bytes_t(OUTPUT.size(), UNTOUCHED)}) : bytes_t{};
}

class LargeCapacityTest
    : public OperationsTest,
      public ::testing::WithParamInterface<std::tuple<family_t, std::uint32_t>> {};

TEST_P(LargeCapacityTest, IsSentWithTheResponseBufferCappedAndTheOutputLands) {
    const auto& [family, capacity] = GetParam();
    answer_body(family.code, family.reply);
    bytes_t buffer;
    if (capacity <= LARGEST_BUFFER) {
        buffer.assign(capacity, UNTOUCHED);
    } else if (family.needs_buffer) {
        buffer.assign(SMALL_BUFFER, UNTOUCHED);
    }

    const landed_t landed = family.call(capacity, buffer.empty() ? nullptr : buffer.data());

    EXPECT_THAT(landed.rc, IsRc(RC_OK));
    const auto commands = sent(family.code);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].response_capacity, family.response_capacity);
    if (family.request_size != 0) {
        EXPECT_EQ(commands[0].request_size(), family.request_size);
    }
    if (family.capacity_at != 0) {
        EXPECT_EQ(commands[0].at(family.capacity_at, 4), u32_bytes(capacity));
    }
    EXPECT_EQ(landed.length, OUTPUT_LENGTH);
    EXPECT_EQ(landed.bytes, expected_bytes(family, !buffer.empty()));
}

INSTANTIATE_TEST_SUITE_P(Operations, LargeCapacityTest,
                         ::testing::Combine(::testing::ValuesIn(FAMILIES),
                                            ::testing::ValuesIn(CAPACITIES)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// An input is not a capacity: what does not fit one request cannot be sent in part, and is
// refused as a length out of range.
TEST_F(OperationsTest, AnInputNoRequestCarriesIsRefusedAsALengthOutOfRange) {
    bytes_t input(16 * MIB, 0x5A);
    api_memory_block in{input.data(), 16 * MIB};
    std::uint8_t output[16];
    api_memory_block out{output, sizeof output};
    EXPECT_THAT(decrypt_single_part(nullptr, SESSION, &g_mechanism, &BYTEWISE, KEY, &in, &out),
                IsRc(ORVA_RET_DATA_LEN_RANGE));
    EXPECT_THAT(clone_as_source(nullptr, SESSION, 1, 2, &in, &out, 0),
                IsRc(ORVA_RET_DATA_LEN_RANGE));
    EXPECT_THAT(verify_single_part(nullptr, SESSION, &g_mechanism, KEY, &out, &in),
                IsRc(ORVA_RET_DATA_LEN_RANGE));
    EXPECT_TRUE(sent().empty());
}

// Random bytes come whole and without a length, so a count is not a capacity a buffer may
// stop short of: the most one reply carries is sent, and any more is refused before anything is
// sent with the code the transport gives a reply beyond the buffer.
struct random_case_t {
    std::uint32_t count;
    std::uint32_t expected;
};

void PrintTo(const random_case_t& c, std::ostream* os) {
    *os << c.count;
}

constexpr std::uint32_t MOST_RANDOM = LIMIT - 76;  // behind the reply's fixed part

// clang-format off
const random_case_t RANDOM_CASES[] = {
    {MOST_RANDOM, RC_OK},
    {MOST_RANDOM + 1, ORVA_RET_BUFFER_TOO_SMALL},
    {8 * MIB, ORVA_RET_BUFFER_TOO_SMALL},
    {16 * MIB, ORVA_RET_BUFFER_TOO_SMALL},
    {0xFFFFFFFF, ORVA_RET_BUFFER_TOO_SMALL},
};
// clang-format on

class LargeRandomTest : public OperationsTest,
                        public ::testing::WithParamInterface<random_case_t> {};

TEST_P(LargeRandomTest, IsSentOnlyWhenOneReplyCarriesEveryByte) {
    const auto& c = GetParam();
    // Never written beyond its size: a refused count writes nothing, and a reply that lacks
    // bytes asked for is refused before any is copied.
    bytes_t buffer(c.count <= LARGEST_BUFFER ? c.count : SMALL_BUFFER, UNTOUCHED);
    bytes_t random(buffer.size(), 0x5A);
    std::copy(OUTPUT.begin(), OUTPUT.end(), random.end() - OUTPUT.size());  // the last bytes
    answer(ORVA_GET_RANDOM, [&random](const fake::received_t&) { return fake::with_body(random); });
    api_memory_block out{buffer.data(), c.count};

    EXPECT_THAT(generate_random(nullptr, SESSION, &out), IsRc(c.expected));

    if (c.expected == RC_OK) {
        ASSERT_EQ(sent(ORVA_GET_RANDOM).size(), 1u);
        EXPECT_EQ(sent(ORVA_GET_RANDOM)[0].response_capacity, LIMIT);
        EXPECT_EQ(buffer, random);
    } else {
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(buffer, bytes_t(buffer.size(), UNTOUCHED));
    }
    EXPECT_EQ(out.length, c.count);
}

INSTANTIATE_TEST_SUITE_P(Keys, LargeRandomTest, ::testing::ValuesIn(RANDOM_CASES),
                         [](const auto& info) { return std::to_string(info.param.count); });

}  // namespace
}  // namespace optest
