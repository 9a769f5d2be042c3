// The token reply's scanner: what it finds in accepted replies, what it refuses, and that on
// every case it agrees with the JSON library it stands in for.
#include "rest/token_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace {

using status = token_reply_status;

// One table row. `name` becomes the test's suffix and its printed form. `detail` is the decoded
// token for `found`, or otherwise the type name the scanner reports. For `not_json` and `missing`
// it stays empty, so those rows also require `reply.type` to be empty.
struct ScanCase {
    const char* name;
    std::string reply;
    status expected;
    std::string detail;  // the token when found, else the type reported
};

// gtest finds this by argument-dependent lookup and prints only the name. Rows with NUL bytes,
// broken UTF-8 or hundreds of digits then never reach a failure message as raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

// What the JSON library reads from the same reply, in the scanner's terms.
ScanCase library_reading(const std::string& reply) {
    // With no callback and exceptions off, the library returns a discarded value instead of
    // throwing. Any parse failure therefore lands in the `not_json` branch.
    const auto document = nlohmann::json::parse(reply, nullptr, false);
    if (document.is_discarded()) {
        return {"", reply, status::not_json, ""};
    }
    if (!document.is_object()) {
        // The library's type names ("array", "string", "number", "null", "boolean", "object") are
        // the strings the rows expect the scanner to report.
        return {"", reply, status::not_object, document.type_name()};
    }
    // The rows `LastOfRepeatedMembers` and `LastMemberNotAString` expect the later of two equal
    // names to be what `find` yields. The scanner is held to the same rule.
    const auto member = document.find("access_token");
    if (member == document.end()) {
        return {"", reply, status::missing, ""};
    }
    if (!member->is_string()) {
        return {"", reply, status::not_string, member->type_name()};
    }
    return {"", reply, status::found, member->get<std::string>()};
}

const std::string ESCAPED_TOKEN =
    R"({"access_token":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00"})";
const std::string DECODED_TOKEN = "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// Some rows pair up to show an edge case. A NUL after a complete document ends the input, so the
// trailing "}x" is ignored, but a NUL before the closing brace is `not_json`. An exponent that
// underflows (1e-400) is accepted, while one that overflows (-1e400) or 400 digits is refused.
std::vector<ScanCase> cases() {
    const std::string found_t = "t";
    return {
        // Accepted
        {"Plain", R"({"access_token":"abc.def.ghi","token_type":"bearer","expires_in":3600})",
         status::found, "abc.def.ghi"},
        {"WhiteSpaceEverywhere", " \t\r\n{ \"access_token\" :\t\"t\" \r}\n ", status::found,
         found_t},
        {"ByteOrderMark", "\xEF\xBB\xBF{\"access_token\":\"t\"}", status::found, found_t},
        {"NestedMembersSkipped",
         R"({"a":{"access_token":"inner","b":[1,{"c":[]},"]}"]},"access_token":"t","z":[[[{}]]]})",
         status::found, found_t},
        {"EveryKindOfValue",
         R"({"n":null,"y":true,"f":false,"i":-0,"x":1.5e-3,"e":2E+10,"u":1e-400,"big":)"
         R"(123456789012345678901234567890,"s":"\u00e9\\","access_token":"t"})",
         status::found, found_t},
        {"EscapesDecoded", ESCAPED_TOKEN, status::found, DECODED_TOKEN},
        {"EscapedName", R"({"access\u005ftoken":"t"})", status::found, found_t},
        {"LastOfRepeatedMembers", R"({"access_token":"first","access_token":"t"})", status::found,
         found_t},
        {"Utf8Elsewhere",
         "{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\",\"access_token\":\"t\"}",
         status::found, found_t},
        {"EmptyToken", R"({"access_token":""})", status::found, ""},
        {"NulEndsTheDocument", R"({"access_token":"t"})" + std::string(1, '\0') + "}x",
         status::found, found_t},
        // Not one strict JSON document
        {"Empty", "", status::not_json, ""},
        {"Form", "access_token=abc", status::not_json, ""},
        {"Unterminated", R"({"access_token":"t")", status::not_json, ""},
        {"UnterminatedString", R"({"access_token":"t})", status::not_json, ""},
        {"TrailingText", R"({"access_token":"t"} x)", status::not_json, ""},
        {"TwoDocuments", R"({"access_token":"t"}{})", status::not_json, ""},
        {"TrailingComma", R"({"access_token":"t",})", status::not_json, ""},
        {"TrailingCommaInArray", R"({"a":[1,],"access_token":"t"})", status::not_json, ""},
        {"SingleQuotes", R"({'access_token':'t'})", status::not_json, ""},
        {"MissingColon", R"({"access_token" "t"})", status::not_json, ""},
        {"MissingComma", R"({"a":1 "access_token":"t"})", status::not_json, ""},
        {"NameNotAString", R"({access_token:"t"})", status::not_json, ""},
        {"MismatchedClose", R"({"a":[1},"access_token":"t"})", status::not_json, ""},
        {"Comment", R"({/**/"access_token":"t"})", status::not_json, ""},
        {"LeadingZero", R"({"a":01,"access_token":"t"})", status::not_json, ""},
        {"BareFraction", R"({"a":.5,"access_token":"t"})", status::not_json, ""},
        {"EmptyFraction", R"({"a":1.,"access_token":"t"})", status::not_json, ""},
        {"PlusSign", R"({"a":+1,"access_token":"t"})", status::not_json, ""},
        {"EmptyExponent", R"({"a":1e+,"access_token":"t"})", status::not_json, ""},
        {"Overflow", R"({"a":-1e400,"access_token":"t"})", status::not_json, ""},
        {"LongOverflow", "{\"a\":" + std::string(400, '9') + ",\"access_token\":\"t\"}",
         status::not_json, ""},
        {"ShortLiteral", R"({"a":tru,"access_token":"t"})", status::not_json, ""},
        {"UnknownEscape", R"({"access_token":"\x41"})", status::not_json, ""},
        {"ShortUnicodeEscape", R"({"access_token":"\u12"})", status::not_json, ""},
        {"LoneHighSurrogate", R"({"access_token":"\ud800"})", status::not_json, ""},
        {"HighSurrogateThenOther", R"({"access_token":"\ud800\u0041"})", status::not_json, ""},
        {"LoneLowSurrogate", R"({"access_token":"\udc00"})", status::not_json, ""},
        {"RawControlCharacter", "{\"access_token\":\"a\tb\"}", status::not_json, ""},
        {"NulInsideTheObject", R"({"access_token":"t")" + std::string(1, '\0') + "}",
         status::not_json, ""},
        {"OverlongUtf8", "{\"access_token\":\"\xC0\x80\"}", status::not_json, ""},
        {"Utf8Surrogate", "{\"access_token\":\"\xED\xA0\x80\"}", status::not_json, ""},
        {"Utf8PastTheLastCodePoint", "{\"access_token\":\"\xF4\x90\x80\x80\"}", status::not_json,
         ""},
        {"TruncatedUtf8", "{\"access_token\":\"\xE2\x82\"}", status::not_json, ""},
        {"BrokenByteOrderMark", "\xEF\xBB{\"access_token\":\"t\"}", status::not_json, ""},
        // Not an object
        {"Array", R"([{"access_token":"t"}])", status::not_object, "array"},
        {"String", R"("t")", status::not_object, "string"},
        {"Number", "7", status::not_object, "number"},
        {"Null", "null", status::not_object, "null"},
        {"Boolean", " true ", status::not_object, "boolean"},
        // No token member, or not a string
        {"EmptyObject", "{}", status::missing, ""},
        {"OnlyNested", R"({"a":{"access_token":"t"}})", status::missing, ""},
        {"OtherName", R"({"access_token ":"t","Access_token":"t"})", status::missing, ""},
        {"TokenNumber", R"({"access_token":7})", status::not_string, "number"},
        {"TokenNull", R"({"access_token":null})", status::not_string, "null"},
        {"TokenBoolean", R"({"access_token":false})", status::not_string, "boolean"},
        {"TokenArray", R"({"access_token":["t"]})", status::not_string, "array"},
        {"TokenObject", R"({"access_token":{"access_token":"t"}})", status::not_string, "object"},
        {"LastMemberNotAString", R"({"access_token":"t","access_token":1})", status::not_string,
         "number"},
    };
}

// The fixture has no state. Each row of `cases()` runs through both tests below.
class TokenReplyTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TokenReplyTest, FindsTheTokenOrTellsWhatIsWrong) {
    const ScanCase& c = GetParam();
    // The token starts non-empty, so the test shows the scanner overwriting it on `found` and
    // emptying it on every other status, not leaving the old text behind.
    wiped_string token(std::string("left from before"));
    const token_reply_t reply = scan_token_reply(c.reply, token);
    EXPECT_EQ(reply.status, c.expected);
    if (c.expected == status::found) {
        EXPECT_EQ(token.text, c.detail);
    } else {
        // On every status except `found`, the scanner must leave the token empty.
        EXPECT_EQ(token.text, "");
        EXPECT_EQ(reply.type, c.detail);
    }
}

// The token used to be read by the JSON library: every reply reads as it did.
TEST_P(TokenReplyTest, AgreesWithTheJsonLibrary) {
    const ScanCase& c = GetParam();
    const ScanCase library = library_reading(c.reply);
    // A default token is used here. Only the scanner's outcome is compared, so its starting
    // content does not matter.
    wiped_string token;
    const token_reply_t reply = scan_token_reply(c.reply, token);
    EXPECT_EQ(reply.status, library.expected);
    // A single comparison covers both outcomes. On `found` the decoded token must equal the
    // library's string, and otherwise the reported type must equal the library's type name, with
    // "" on both sides for `not_json` and `missing`.
    EXPECT_EQ(reply.status == status::found ? token.text : std::string(reply.type), library.detail);
}

// gtest requires parameter names to be unique and made of letters, digits and underscores. The
// CamelCase row names are used as they stand.
INSTANTIATE_TEST_SUITE_P(Replies, TokenReplyTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Deep nesting is walked without recursion, so no reply can exhaust the stack.
TEST(TokenReplyDepthTest, DeeplyNestedMembersAreSkipped) {
    // 200000 opening brackets then 200000 closing ones form a valid array as the value of "a".
    // Only the scanner reads this reply, since `library_reading` is not called on it.
    constexpr std::size_t DEPTH = 200000;
    const std::string reply =
        "{\"a\":" + std::string(DEPTH, '[') + std::string(DEPTH, ']') + ",\"access_token\":\"t\"}";
    wiped_string token;
    EXPECT_EQ(scan_token_reply(reply, token).status, status::found);
    EXPECT_EQ(token.text, "t");
}

}  // namespace
