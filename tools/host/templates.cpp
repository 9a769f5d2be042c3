/*
 * Turns the line-based template text into attribute_t records and serialises them in the
 * little-endian layout. It also renders values for display and resolves attribute types by number
 * or from a small table of names. parse_template_text reads one line at a time and splits each
 * line into a type, read by parse_u32, and a value, whose prefix makes parse_value choose a
 * parser. The first bad line stops everything with an exception from fail. Types in the text form
 * are numbers only; the name table serves parse_attribute_type alone.
 */
#include "tools/host/templates.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace host {
namespace {

std::string_view trim(std::string_view text) {
    // Only spaces, tabs and carriage returns are trimmed, which also strips the \r of CRLF line
    // ends. A line of blanks becomes empty.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

bool parse_quoted(std::string_view text, std::vector<std::uint8_t>& out) {
    // Both quotes must be there, so a lone " of size 1 is refused.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return false;
    }
    text = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            return false;  // an unescaped quote inside the string
        }
        if (c == '\\') {
            if (++i == text.size() || (text[i] != '"' && text[i] != '\\')) {
                return false;
            }
            c = text[i];
        }
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool parse_hex(std::string_view digits, std::vector<std::uint8_t>& out) {
    // An odd count leaves a half byte, so it is refused. No digits at all gives an empty value.
    if (digits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit is the high nibble: "0a" gives 0x0A and "a0" gives 0xA0.
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

bool parse_value(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.starts_with('"')) {
        return parse_quoted(text, out);
    }
    if (text.starts_with("hex:")) {
        return parse_hex(text.substr(4), out);
    }
    if (text.starts_with("u32:")) {
        // "u32:16" appends 10 00 00 00.
        std::uint32_t number = 0;
        if (!parse_u32(text.substr(4), number)) {
            return false;
        }
        append_u32(out, number);
        return true;
    }
    if (text == "true" || text == "false") {
        // One byte, 1 or 0; any other spelling, such as "True", falls through to false.
        out.push_back(text == "true" ? 1 : 0);
        return true;
    }
    return false;
}

[[noreturn]] void fail(std::size_t line, const std::string& what) {
    // The line number counts every line, blank and # lines included, from 1.
    throw std::invalid_argument("line " + std::to_string(line) + ": " + what);
}

}  // namespace

namespace {

struct attribute_name_t {
    const char* name;  // PKCS #11's name without "CKA_", lower case, '-' for '_'
    std::uint32_t type;
};

// The attributes people read most; any other is read by number.
constexpr attribute_name_t ATTRIBUTE_NAMES[] = {
    {"class", 0x0},       {"token", 0x1},          {"private", 0x2},
    {"label", 0x3},       {"value", 0x11},         {"key-type", 0x100},
    {"id", 0x102},        {"sensitive", 0x103},    {"encrypt", 0x104},
    {"decrypt", 0x105},   {"wrap", 0x106},         {"unwrap", 0x107},
    {"sign", 0x108},      {"verify", 0x10A},       {"derive", 0x10C},
    {"modulus", 0x120},   {"modulus-bits", 0x121}, {"public-exponent", 0x122},
    {"value-len", 0x161}, {"extractable", 0x162},  {"ec-params", 0x180},
    {"ec-point", 0x181},
};

// "CKA_KEY_TYPE", "key_type" and "Key-Type" all read as "key-type".
std::string attribute_key(std::string_view text) {
    // The prefix is dropped only in all upper or all lower case and only when more follows, so
    // "CKA_" alone becomes "cka-".
    if (text.size() > 4 && (text.substr(0, 4) == "CKA_" || text.substr(0, 4) == "cka_")) {
        text.remove_prefix(4);
    }
    std::string key;
    for (char c : text) {
        key += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

}  // namespace

bool parse_attribute_type(std::string_view text, std::uint32_t& out) {
    // Numbers are tried first, so "0x3" and "3" both give 3 without using the table.
    if (parse_u32(text, out)) {
        return true;
    }
    const std::string key = attribute_key(text);
    // A linear search of the table; a name that is absent gives false and leaves out untouched.
    for (const auto& attribute : ATTRIBUTE_NAMES) {
        if (key == attribute.name) {
            out = attribute.type;
            return true;
        }
    }
    return false;
}

std::string attribute_names() {
    std::string names;
    for (const auto& attribute : ATTRIBUTE_NAMES) {
        // No separator before the first name, so the result reads "class, token, ...", in table
        // order.
        names += names.empty() ? "" : ", ";
        names += attribute.name;
    }
    return names;
}

bool parse_u32(std::string_view text, std::uint32_t& out) {
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    // "" and a bare "0x" hold no digits.
    if (text.empty()) {
        return false;
    }
    const auto* end = text.data() + text.size();
    // from_chars takes no sign, white space or second 0x prefix. A value above 0xFFFFFFFF fails
    // with result_out_of_range, and at == end refuses trailing text such as "12abc".
    const auto [at, error] = std::from_chars(text.data(), end, out, base);
    return error == std::errc{} && at == end;
}

std::vector<attribute_t> parse_template_text(std::string_view text) {
    std::vector<attribute_t> attributes;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trim(text.substr(0, end));
        // The last line may lack a newline. After a final newline the loop ends without counting
        // an extra empty line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The type ends at the first space or tab. The trimmed remainder must be exactly one
        // value, so "1 true false" fails.
        const auto split = line.find_first_of(" \t");
        if (split == std::string_view::npos) {
            fail(number, "expected a type and a value");
        }
        attribute_t attribute;
        if (!parse_u32(line.substr(0, split), attribute.type)) {
            fail(number, "the type is not a 32-bit number");
        }
        if (!parse_value(trim(line.substr(split)), attribute.value)) {
            fail(number, "the value is none of \"text\", hex:..., u32:..., true, false");
        }
        attributes.push_back(std::move(attribute));
    }
    return attributes;
}

std::vector<std::uint8_t> serialise_template(const std::vector<attribute_t>& attributes) {
    std::vector<std::uint8_t> out;
    // One "label" attribute of "ab" gives 12, 1, 3, 2 as four words, then 'a' and 'b': 18 bytes.
    append_u32(out, TEMPLATE_FORMAT_WORD);
    append_u32(out, static_cast<std::uint32_t>(attributes.size()));
    for (const auto& attribute : attributes) {
        append_u32(out, attribute.type);
        append_u32(out, static_cast<std::uint32_t>(attribute.value.size()));
        out.insert(out.end(), attribute.value.begin(), attribute.value.end());
    }
    return out;
}

std::string render_value(std::span<const std::uint8_t> value) {
    std::string hex;
    // Empty values count as unprintable, so they render as a bare "hex:".
    bool printable = !value.empty();
    for (std::uint8_t byte : value) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
        printable = printable && std::isprint(byte) != 0;
    }
    if (!printable) {
        return "hex:" + hex;
    }
    // "ab" renders as hex:6162 "ab".
    return "hex:" + hex + " \"" + std::string(value.begin(), value.end()) + "\"";
}

}  // namespace host
