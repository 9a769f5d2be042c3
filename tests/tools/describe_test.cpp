// The partition queries' answers in words: every bit named or kept as a number, the role
// descriptors cut at their 44-byte elements, and the firmware version's bytes in order.
#include "tools/host/describe.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;

struct words_case_t {
    const char* name;
    // describe points at one of the host functions that turn a 32-bit word into text.
    std::string (*describe)(std::uint32_t);
    std::uint32_t word;
    const char* expected;
};

void PrintTo(const words_case_t& c, std::ostream* out) {
    *out << c.name;
}

class WordsTest : public ::testing::TestWithParam<words_case_t> {};

// The rows show that known bits are named and the rest are kept together as one hex number:
// 0x80000801 gives sign plus 0x80000001. The role state carries its failure count in the high 16
// bits, so 0x000A0003 reports 10.
TEST_P(WordsTest, NamesEveryBitAndKeepsTheRestAsANumber) {
    const auto& c = GetParam();
    EXPECT_EQ(c.describe(c.word), c.expected);
}

// Two sizes are packed into one word so key_sizes fits the same row type: the minimum in the high
// 16 bits, the maximum in the low. (16 << 16) | 32 gives "16 to 32", equal halves give one number,
// and 0 gives "-".
std::string key_range(std::uint32_t packed) {
    return host::key_sizes(packed >> 16, packed & 0xFFFF);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WordsTest,
    ::testing::Values(
        words_case_t{"CipherFunctions", host::mechanism_functions, 0x300, "encrypt, decrypt"},
        words_case_t{"AllFunctions", host::mechanism_functions, 0xFFF00,
                     "encrypt, decrypt, digest, sign, sign-recover, verify, verify-recover, "
                     "generate, generate-key-pair, wrap, unwrap, derive"},
        words_case_t{"UnknownFunctionBits", host::mechanism_functions, 0x80000801, "sign, 0x80000001"},
        words_case_t{"NoFunctions", host::mechanism_functions, 0, "-"},
        words_case_t{"NullState", host::partition_status_text, 0, "null state"},
        words_case_t{"Initialised", host::partition_status_text, 0x1, "initialised"},
        words_case_t{"LockedUser", host::partition_status_text, 0x7, "initialised, user PIN set, user locked"},
        words_case_t{"UnknownStatusBit", host::partition_status_text, 0x11, "initialised, 0x10"},
        words_case_t{"NoSecret", host::role_state_text, 0, "no secret"},
        words_case_t{"SecretSet", host::role_state_text, 0x1, "secret set"},
        words_case_t{"LockedAfterAttempts", host::role_state_text, 0x000A0003, "secret set, locked, 10 failed attempt(s)"},
        words_case_t{"AttemptsWithoutSecret", host::role_state_text, 0x00020000, "no secret, 2 failed attempt(s)"},
        words_case_t{"NoKey", key_range, 0, "-"},
        words_case_t{"KeyRange", key_range, (16 << 16) | 32, "16 to 32"},
        words_case_t{"OneKeySize", key_range, (256 << 16) | 256, "256"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(DescribeTest, NamesTheDocumentedMechanismsAndNoOther) {
    // A number outside the table, such as 0x1081, gives an empty name, not a made-up one.
    EXPECT_EQ(host::mechanism_name(0x1085), "CKM_AES_CBC_PAD");
    EXPECT_EQ(host::mechanism_name(0x0000), "CKM_RSA_PKCS_KEY_PAIR_GEN");
    EXPECT_EQ(host::mechanism_name(0x80000E01), "XM_KEY_CHECK_STATUS");
    EXPECT_EQ(host::mechanism_name(0x1081), "");
}

// A 44-byte element: role, state, a zero-padded name of 32 bytes, failed attempts.
bytes descriptor(std::uint32_t role, std::uint32_t state, const std::string& name,
                 std::uint32_t failures) {
    bytes element(44, 0);
    // Writes each word least significant byte first, at the given offset.
    auto put = [&element](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            element[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(0, role);
    put(4, state);
    // The name starts at offset 8, and the bytes after it stay zero; a 32-byte name fills the
    // field with no zero after it.
    std::copy(name.begin(), name.end(), element.begin() + 8);
    put(40, failures);
    return element;
}

TEST(DescribeTest, ReadsRoleDescriptorsElementByElementAndIgnoresAPartialOne) {
    bytes item = descriptor(0, 1, "Security Officer", 0);
    const bytes user = descriptor(1, 0x00030003, std::string(32, 'u'), 3);
    item.insert(item.end(), user.begin(), user.end());
    // Forty-three trailing bytes make an element one byte short, which the parser must skip.
    item.insert(item.end(), 43, 0xFF);

    const auto roles = host::parse_role_descriptors(item);
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0].role, 0u);
    EXPECT_EQ(roles[0].state, 1u);
    EXPECT_EQ(roles[0].name, "Security Officer");
    EXPECT_EQ(roles[1].role, 1u);
    EXPECT_EQ(roles[1].state, 0x00030003u);
    EXPECT_EQ(roles[1].name, std::string(32, 'u')) << "a name of 32 bytes has no zero after it";
    EXPECT_EQ(roles[1].failures, 3u);
    // Less than one whole element gives no roles.
    EXPECT_TRUE(host::parse_role_descriptors(bytes(43, 0)).empty());
}

TEST(DescribeTest, ShowsTheFirmwareVersionPartsInOrder) {
    // Each byte is shown as a decimal number and joined with dots; an empty version gives "-".
    EXPECT_EQ(host::firmware_text(bytes{7, 8, 4}), "7.8.4");
    EXPECT_EQ(host::firmware_text(bytes{1, 200}), "1.200");
    EXPECT_EQ(host::firmware_text(bytes{}), "-");
}

}  // namespace
