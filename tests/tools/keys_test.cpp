// The keys the host generates and finds: each kind's mechanism and templates as the stand-in
// service reads them, and the classes an operation's key is looked for in.
#include "tools/host/keys.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;
using host::key_kind_t;

constexpr std::uint32_t CKA_KEY_TYPE = 0x100;
constexpr std::uint32_t CKA_MODULUS_BITS = 0x121;
constexpr std::uint32_t CKA_VALUE_LEN = 0x161;
constexpr std::uint32_t CKA_EC_PARAMS = 0x180;
const bytes P256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const bytes P384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

// Encodes a 32-bit value lowest byte first, the byte form these tests expect for attribute values.
// For example, u32(3072) is {0x00, 0x0C, 0x00, 0x00}.
bytes u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Returns the first attribute of the given type, or nullopt, so a test can tell an absent
// attribute from one with an empty value.
std::optional<bytes> value_of(const std::vector<host::attribute_t>& tmpl, std::uint32_t type) {
    const auto it = std::ranges::find(tmpl, type, &host::attribute_t::type);
    return it == tmpl.end() ? std::nullopt : std::optional(it->value);
}

struct generation_case_t {
    const char* name;
    key_kind_t kind;
    std::uint32_t size;
    std::uint32_t mechanism;
    std::uint32_t key_type;
    // Looked for only on the first template, since a pair's private template must not carry it.
    std::uint32_t size_attribute;  // on the secret or public template
    bytes size_value;
};

void PrintTo(const generation_case_t& c, std::ostream* out) {
    *out << c.name;
}

class KeyGenerationTest : public ::testing::TestWithParam<generation_case_t> {};

TEST_P(KeyGenerationTest, NamesTheMechanismClassTypeLabelAndSize) {
    const auto& c = GetParam();
    // Every case uses the same label, so the label check below compares against "my key" as bytes,
    // with no terminating zero.
    const auto generation = host::key_generation({c.kind, "my key", c.size});
    EXPECT_EQ(generation.mechanism, c.mechanism);
    // Only the EC and RSA kinds produce a key pair. For them, first is the public template and
    // second the private one; other kinds put the secret key in first and leave second empty.
    const bool pair = c.kind == key_kind_t::ec || c.kind == key_kind_t::rsa;
    EXPECT_EQ(generation.pair, pair);
    EXPECT_EQ(generation.second.empty(), !pair);
    EXPECT_EQ(value_of(generation.first, c.size_attribute), c.size_value);
    EXPECT_EQ(value_of(generation.first, host::CKA_CLASS),
              u32(pair ? host::CKO_PUBLIC_KEY : host::CKO_SECRET_KEY));
    // Both templates must carry the label and the key type. The empty second template of a secret
    // kind is skipped.
    for (const auto* tmpl : {&generation.first, &generation.second}) {
        if (tmpl->empty()) {
            continue;
        }
        EXPECT_EQ(value_of(*tmpl, host::CKA_LABEL), bytes({'m', 'y', ' ', 'k', 'e', 'y'}));
        EXPECT_EQ(value_of(*tmpl, CKA_KEY_TYPE), u32(c.key_type));
    }
    if (pair) {
        EXPECT_EQ(value_of(generation.second, host::CKA_CLASS), u32(host::CKO_PRIVATE_KEY));
        EXPECT_FALSE(value_of(generation.second, c.size_attribute)) << "the size is public";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyGenerationTest,
    ::testing::Values(
        generation_case_t{"Aes", key_kind_t::aes, 16, 0x1080, 0x1F, CKA_VALUE_LEN, u32(16)},
        generation_case_t{"Generic", key_kind_t::generic, 64, 0x0350, 0x10, CKA_VALUE_LEN, u32(64)},
        generation_case_t{"EcP256", key_kind_t::ec, 256, 0x1040, 0x3, CKA_EC_PARAMS, P256},
        generation_case_t{"EcP384", key_kind_t::ec, 384, 0x1040, 0x3, CKA_EC_PARAMS, P384},
        generation_case_t{"Rsa", key_kind_t::rsa, 3072, 0x0000, 0x0, CKA_MODULUS_BITS, u32(3072)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(KeySearchTest, LooksForTheKeyClassesEachOperationCanUse) {
    using host::operation_t;
    using classes = std::vector<std::uint32_t>;
    // encrypt and decrypt search only secret keys. sign and verify search the private or public
    // class first, then secret keys, in that order.
    EXPECT_EQ(host::key_classes(operation_t::encrypt), classes{host::CKO_SECRET_KEY});
    EXPECT_EQ(host::key_classes(operation_t::decrypt), classes{host::CKO_SECRET_KEY});
    EXPECT_EQ(host::key_classes(operation_t::sign),
              (classes{host::CKO_PRIVATE_KEY, host::CKO_SECRET_KEY}));
    EXPECT_EQ(host::key_classes(operation_t::verify),
              (classes{host::CKO_PUBLIC_KEY, host::CKO_SECRET_KEY}));
    // A label search must serialise the label attribute before the class attribute.
    EXPECT_EQ(host::label_search("k", host::CKO_PUBLIC_KEY),
              host::serialise_template({{host::CKA_LABEL, {'k'}}, {host::CKA_CLASS, u32(2)}}));
}

}  // namespace
