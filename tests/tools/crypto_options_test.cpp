// The cryptographic commands' operands, read before the plug-in starts: mechanisms by name or
// number, the key, the IV, the streams and --hex; each mistake refused with a message that says
// what to do instead.
#include "tools/host/crypto_options.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using host::operation_t;
using ::testing::HasSubstr;
using words_t = std::vector<std::string>;

// This is thirty-two zero digits, used wherever a case needs an IV of the right length.
const std::string IV(32, '0');  // 16 bytes in hex

// What a parser says when it refuses its words; "accepted" when it does not.
template <typename Parse>
std::string refusal(Parse parse) {
    // Any other exception type is not caught, so it still fails the test instead of counting as a
    // refusal.
    try {
        parse();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

// mechanism is the number a name or number resolves to. block_size and keystream come from the
// mode the table gives it. param_size is the decoded IV length, 0 without --iv.
struct accepted_t {
    const char* name;
    operation_t operation;
    words_t words;
    std::uint32_t mechanism;
    std::uint32_t block_size;
    bool keystream;
    std::size_t param_size;
};

void PrintTo(const accepted_t& c, std::ostream* out) {
    *out << c.name;
}

// Parameterised over accepted_t; the Cases instantiation below names each test after its row.
class AcceptedRequestTest : public ::testing::TestWithParam<accepted_t> {};

TEST_P(AcceptedRequestTest, ResolvesTheMechanismAndItsMode) {
    const auto& c = GetParam();
    // The rows show how numbers resolve. A known number such as 0x1086 takes the same entry as
    // aes-ctr. An unknown one is treated as a 16-byte block cipher that needs no IV and takes an
    // IV of any length. Decimal 4660 and 0x1234 name the same value. Digest with no --mechanism
    // resolves to sha256. Signature mechanisms have block size 1.
    const auto request = host::parse_crypto_request(c.operation, c.words);
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.mechanism.type, c.mechanism);
    EXPECT_EQ(request.mechanism.mode.block_size, c.block_size);
    EXPECT_EQ(request.mechanism.mode.keystream, c.keystream);
    // In UnknownNumberTakesAnyIv, "0a0b" decodes to 2 bytes, and nothing demands 16.
    EXPECT_EQ(request.params.size(), c.param_size);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedRequestTest,
    ::testing::Values(
        accepted_t{"CbcPad", operation_t::encrypt, {"--key", "5", "--mechanism", "aes-cbc-pad", "--iv", IV}, 0x1085, 16, false, 16},
        accepted_t{"Cbc", operation_t::decrypt, {"--label", "k", "--mechanism", "aes-cbc", "--iv", IV}, 0x1082, 16, false, 16},
        accepted_t{"CtrIsKeystream", operation_t::encrypt, {"--key", "5", "--mechanism", "aes-ctr", "--iv", IV}, 0x1086, 16, true, 16},
        accepted_t{"KnownNumberTakesItsEntry", operation_t::encrypt, {"--key", "5", "--mechanism", "0x1086", "--iv", IV}, 0x1086, 16, true, 16},
        accepted_t{"UnknownNumberAsBlocks", operation_t::encrypt, {"--key", "5", "--mechanism", "0x1234"}, 0x1234, 16, false, 0},
        accepted_t{"UnknownNumberTakesAnyIv", operation_t::encrypt, {"--key", "5", "--mechanism", "4660", "--iv", "0a0b"}, 0x1234, 16, false, 2},
        accepted_t{"Hmac", operation_t::sign, {"--key", "5", "--mechanism", "hmac-sha256"}, 0x0251, 1, false, 0},
        accepted_t{"Cmac", operation_t::sign, {"--key", "5", "--mechanism", "aes-cmac"}, 0x108A, 1, false, 0},
        accepted_t{"Ecdsa", operation_t::verify, {"--key", "5", "--mechanism", "ecdsa-sha256", "--signature", "s"}, 0x1044, 1, false, 0},
        accepted_t{"Rsa", operation_t::sign, {"--label", "r", "--mechanism", "rsa-sha256"}, 0x0040, 1, false, 0},
        accepted_t{"DigestDefaultsToSha256", operation_t::digest, {}, 0x0250, 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(CryptoRequestTest, ReadsKeyStreamsAndHexWhereverTheyStand) {
    // Options are accepted in any order. The value after --label is kept as it stands even though
    // it starts with "--". The IV hex may have spaces between byte pairs.
    const auto request =
        host::parse_crypto_request(operation_t::decrypt, {"--hex", "--out", "plain", "--iv",
                                                          "00 11 22 33 44 55 66 77 88 99 "
                                                          "aa bb cc dd ee ff",
                                                          "--label", "--odd label", "--mechanism",
                                                          "aes-cbc-pad", "--in", "cipher"});
    // A key named by label leaves the handle unset.
    EXPECT_FALSE(request.key.handle);
    EXPECT_EQ(request.key.label, "--odd label");
    EXPECT_EQ(request.in, "cipher");
    EXPECT_EQ(request.out, "plain");
    EXPECT_TRUE(request.hex);
    // The first and last IV bytes show the spaced hex decoded in order.
    EXPECT_EQ(request.params.front(), 0x00);
    EXPECT_EQ(request.params.back(), 0xFF);

    // "0x10" is read as hex, so the handle is 16. With no --in or --out both streams default to
    // STANDARD_STREAM, and --hex defaults to off.
    const auto by_handle =
        host::parse_crypto_request(operation_t::sign, {"--key", "0x10", "--mechanism", "aes-cmac"});
    EXPECT_EQ(by_handle.key.handle, 16u);
    EXPECT_EQ(by_handle.in, host::STANDARD_STREAM);
    EXPECT_EQ(by_handle.out, host::STANDARD_STREAM);
    EXPECT_FALSE(by_handle.hex);
}

// One refused command and a phrase its message must contain.
struct refused_t {
    const char* name;
    operation_t operation;
    words_t words;
    const char* says;
};

// Prints only the case name.
void PrintTo(const refused_t& c, std::ostream* out) {
    *out << c.name;
}

// The rows show that each operation takes only its own options: digest refuses --key and --iv,
// sign refuses --signature, and verify refuses --out. A signature of "-" is treated as no
// signature file at all.
class RefusedRequestTest : public ::testing::TestWithParam<refused_t> {};

TEST_P(RefusedRequestTest, SaysWhatIsWrong) {
    const auto& c = GetParam();
    // refusal turns an accepted parse into the text "accepted", so a missing refusal fails with
    // that word in the output.
    EXPECT_THAT(refusal([&] { host::parse_crypto_request(c.operation, c.words); }),
                HasSubstr(c.says));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequestTest,
    ::testing::Values(
        refused_t{"NoKey", operation_t::encrypt, {"--mechanism", "aes-ctr", "--iv", IV}, "either --key HANDLE or --label TEXT"},
        refused_t{"BothKeys", operation_t::sign, {"--key", "1", "--label", "x", "--mechanism", "aes-cmac"}, "either --key"},
        refused_t{"BadHandle", operation_t::sign, {"--key", "one", "--mechanism", "aes-cmac"}, "key handle 'one' is not a 32-bit number"},
        refused_t{"NoMechanism", operation_t::sign, {"--key", "1"}, "--mechanism is required (hmac-sha256, aes-cmac, ecdsa-sha256, rsa-sha256"},
        refused_t{"UnknownName", operation_t::encrypt, {"--key", "1", "--mechanism", "des"}, "unknown mechanism 'des' (for encryption: aes-cbc, aes-cbc-pad, aes-ctr, or a number)"},
        refused_t{"WrongUse", operation_t::encrypt, {"--key", "1", "--mechanism", "sha256"}, "sha256 is not for encryption"},
        refused_t{"DigestIsNotASignature", operation_t::sign, {"--key", "1", "--mechanism", "sha256"}, "not for signatures"},
        refused_t{"MissingIv", operation_t::encrypt, {"--key", "1", "--mechanism", "aes-cbc-pad"}, "aes-cbc-pad needs --iv (16 bytes in hex)"},
        refused_t{"ShortIv", operation_t::encrypt, {"--key", "1", "--mechanism", "aes-ctr", "--iv", "0011"}, "is 16 bytes, not 2"},
        refused_t{"IvNotHex", operation_t::encrypt, {"--key", "1", "--mechanism", "aes-ctr", "--iv", "xyz"}, "--iv 'xyz' is not hex"},
        refused_t{"IvOddDigits", operation_t::encrypt, {"--key", "1", "--mechanism", "aes-ctr", "--iv", "001"}, "is not hex"},
        refused_t{"IvForDigest", operation_t::digest, {"--iv", IV}, "unknown option '--iv'"},
        refused_t{"SignatureForSign", operation_t::sign, {"--key", "1", "--mechanism", "aes-cmac", "--signature", "s"}, "unknown option '--signature'"},
        refused_t{"OutForVerify", operation_t::verify, {"--key", "1", "--mechanism", "aes-cmac", "--signature", "s", "--out", "o"}, "unknown option '--out'"},
        refused_t{"VerifyWithoutSignature", operation_t::verify, {"--key", "1", "--mechanism", "aes-cmac"}, "verify needs --signature FILE"},
        refused_t{"SignatureFromStandardInput", operation_t::verify, {"--key", "1", "--mechanism", "aes-cmac", "--signature", "-"}, "verify needs --signature FILE"},
        refused_t{"KeyForDigest", operation_t::digest, {"--key", "1"}, "unknown option '--key'"},
        refused_t{"MissingValue", operation_t::digest, {"--in"}, "--in needs a value"},
        refused_t{"Twice", operation_t::digest, {"--in", "a", "--in", "b"}, "--in is given twice"},
        refused_t{"StrayOperand", operation_t::digest, {"file"}, "unexpected operand 'file'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(GenkeyRequestTest, TakesKindLabelAndSize) {
    // Defaults and units differ by kind: aes is 32 bytes, rsa 2048 bits. The kind word may also
    // come after the options, as "ec" does here.
    const auto aes = host::parse_genkey_request({"aes", "--label", "k"});
    EXPECT_EQ(aes.kind, host::key_kind_t::aes);
    EXPECT_EQ(aes.label, "k");
    EXPECT_EQ(aes.size, 32u);
    // EC accepts 384 bits; ec refuses 521.
    const auto ec = host::parse_genkey_request({"--size", "384", "--label", "e", "ec"});
    EXPECT_EQ(ec.kind, host::key_kind_t::ec);
    EXPECT_EQ(ec.size, 384u);
    EXPECT_EQ(host::parse_genkey_request({"rsa", "--label", "r"}).size, 2048u);
    EXPECT_EQ(host::parse_genkey_request({"generic", "--label", "g", "--size", "64"}).size, 64u);

    // An empty label is refused like a missing one. A second kind word is an unexpected operand.
    // Each kind has its own size range and unit: bytes for aes and generic, bits for ec and rsa.
    const std::pair<words_t, const char*> refused[] = {
        {{"aes"}, "genkey needs --label TEXT"},
        {{"aes", "--label", ""}, "genkey needs --label TEXT"},
        {{"--label", "k"}, "missing key kind (aes, generic, ec or rsa)"},
        {{"des", "--label", "k"}, "unknown key kind 'des' (aes, generic, ec or rsa)"},
        {{"aes", "ec", "--label", "k"}, "unexpected operand 'ec'"},
        {{"aes", "--label", "k", "--size", "20"},
         "--size of aes keys is 16, 24 or 32 bytes, not '20'"},
        {{"ec", "--label", "k", "--size", "521"}, "256 or 384 bits"},
        {{"rsa", "--label", "k", "--size", "1024"}, "2048 to 4096 bits"},
        {{"generic", "--label", "k", "--size", "8"}, "16 to 256 bytes"},
        {{"aes", "--label", "k", "--hex"}, "unknown option '--hex'"},
    };
    // Every refusal is checked with EXPECT, so all failing rows are reported in one run.
    for (const auto& [words, says] : refused) {
        EXPECT_THAT(refusal([&] { host::parse_genkey_request(words); }), HasSubstr(says));
    }
}

TEST(RandomRequestTest, TakesACountAndItsOutput) {
    // The count may follow an option and may be hex: 0x20 is 32.
    const auto request = host::parse_random_request({"--hex", "0x20", "--out", "r.bin"});
    EXPECT_EQ(request.count, 32u);
    EXPECT_EQ(request.out, "r.bin");
    EXPECT_TRUE(request.hex);
    // 4294967296 is 2^32, one past the largest 32-bit value.
    const std::pair<words_t, const char*> refused[] = {
        {{}, "missing byte count"},
        {{"many"}, "byte count 'many' is not a 32-bit number"},
        {{"4294967296"}, "is not a 32-bit number"},
        {{"8", "--in", "x"}, "unknown option '--in'"},
    };
    for (const auto& [words, says] : refused) {
        EXPECT_THAT(refusal([&] { host::parse_random_request(words); }), HasSubstr(says));
    }
}

}  // namespace
