#include "rest/token_reply.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view TOKEN_MEMBER = "access_token";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char OBJECT = '{';
constexpr char ARRAY = '[';

constexpr char32_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char32_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char32_t LOW_SURROGATE_LAST = 0xDFFF;
constexpr char32_t SURROGATE_SPAN = 0x400;
constexpr char32_t SUPPLEMENTARY_FIRST = 0x10000;
constexpr std::size_t UNICODE_ESCAPE_DIGITS = 4;

// A string as it stands between its quotes, already validated.
struct raw_string_t {
    std::string_view text;
    bool escaped = false;
};

// The last "access_token" member seen at the top level.
struct token_member_t {
    const char* type;
    std::optional<raw_string_t> value;  // when it is a string
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Well-formed UTF-8 sequences after their first byte: how many bytes follow, and the range
// of the first of them (the others are 0x80 to 0xBF). Overlong forms, surrogates and code
// points past U+10FFFF are refused.
struct utf8_lead_t {
    std::size_t follow;
    unsigned char low;
    unsigned char high;
};

std::optional<utf8_lead_t> utf8_lead(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) {
        return utf8_lead_t{1, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return utf8_lead_t{2, 0xA0, 0xBF};
    }
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        return utf8_lead_t{2, 0x80, 0xBF};
    }
    if (b == 0xED) {
        return utf8_lead_t{2, 0x80, 0x9F};
    }
    if (b == 0xF0) {
        return utf8_lead_t{3, 0x90, 0xBF};
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return utf8_lead_t{3, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return utf8_lead_t{3, 0x80, 0x8F};
    }
    return std::nullopt;
}

// The power of ten of a number's leading digit, saturated far beyond the range of a double.
long long decimal_magnitude(std::string_view number) {
    constexpr long long SATURATED = 1'000'000'000'000LL;
    std::size_t i = number.starts_with('-') ? 1 : 0;
    const std::size_t int_start = i;
    while (i < number.size() && is_digit(number[i])) {
        ++i;
    }
    const std::string_view int_part = number.substr(int_start, i - int_start);
    std::string_view fraction;
    if (i < number.size() && number[i] == '.') {
        const std::size_t start = ++i;
        while (i < number.size() && is_digit(number[i])) {
            ++i;
        }
        fraction = number.substr(start, i - start);
    }
    long long exponent = 0;
    if (i < number.size()) {  // 'e' or 'E'
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '-' || number[i] == '+') {
            ++i;
        }
        for (; i < number.size(); ++i) {
            exponent = std::min(exponent * 10 + (number[i] - '0'), SATURATED);
        }
        exponent = negative ? -exponent : exponent;
    }
    if (int_part != "0") {  // no leading zeros
        return static_cast<long long>(std::min<std::size_t>(int_part.size(), SATURATED)) - 1 +
               exponent;
    }
    const std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
    return exponent - static_cast<long long>(std::min<std::size_t>(zeros, SATURATED)) - 1;
}

// Whether a number of JSON's grammar reads as a finite double. A general parser refuses one
// that overflows; one that underflows reads as zero and passes.
bool reads_finite(std::string_view number) {
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    return result.ec != std::errc::result_out_of_range || decimal_magnitude(number) < 0;
}

void append_utf8(char32_t code, std::string& out) {
    constexpr unsigned char CONTINUATION = 0x80;
    constexpr char32_t SIX_BITS = 0x3F;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(CONTINUATION | (code & SIX_BITS));
    } else if (code < SUPPLEMENTARY_FIRST) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(CONTINUATION | ((code >> 6) & SIX_BITS));
        out += static_cast<char>(CONTINUATION | (code & SIX_BITS));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(CONTINUATION | ((code >> 12) & SIX_BITS));
        out += static_cast<char>(CONTINUATION | ((code >> 6) & SIX_BITS));
        out += static_cast<char>(CONTINUATION | (code & SIX_BITS));
    }
}

// The four hex digits at `at` of a validated string.
char32_t code_unit_at(std::string_view text, std::size_t at) {
    char32_t unit = 0;
    for (std::size_t i = 0; i < UNICODE_ESCAPE_DIGITS; ++i) {
        unit = unit * 16 + static_cast<char32_t>(hex_digit(text[at + i]));
    }
    return unit;
}

// Appends the value of a validated string to `out`, which never needs more room than the
// string's raw length: no escape decodes to more bytes than it takes.
void decode(const raw_string_t& raw, std::string& out) {
    if (!raw.escaped) {
        out.append(raw.text.data(), raw.text.size());
        return;
    }
    const std::string_view text = raw.text;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const char kind = text[i + 1];
        i += 2;
        switch (kind) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t code = code_unit_at(text, i);
                i += UNICODE_ESCAPE_DIGITS;
                if (code >= HIGH_SURROGATE_FIRST && code < LOW_SURROGATE_FIRST) {
                    const char32_t low = code_unit_at(text, i + 2);  // after its "\u"
                    i += 2 + UNICODE_ESCAPE_DIGITS;
                    code = SUPPLEMENTARY_FIRST + (code - HIGH_SURROGATE_FIRST) * SURROGATE_SPAN +
                           (low - LOW_SURROGATE_FIRST);
                }
                append_utf8(code, out);
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                out += kind;
                break;
        }
    }
}

// One pass over the document; every check refuses what a strict JSON parser refuses.
class scanner {
  public:
    explicit scanner(std::string_view text) : text_(text) {}

    token_reply_t run(wiped_string& token);

  private:
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (at_end() || text_[pos_] != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    void skip_space() {
        while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                             text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (!at_end() && is_digit(text_[pos_])) {
            ++pos_;
        }
        return pos_ != start;
    }

    bool number() {
        const std::size_t start = pos_;
        take('-');
        if (!take('0') && !digits()) {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return reads_finite(text_.substr(start, pos_ - start));
    }

    std::optional<char32_t> code_unit() {
        if (text_.size() - pos_ < UNICODE_ESCAPE_DIGITS) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < UNICODE_ESCAPE_DIGITS; ++i) {
            if (hex_digit(text_[pos_ + i]) < 0) {
                return std::nullopt;
            }
        }
        const char32_t unit = code_unit_at(text_, pos_);
        pos_ += UNICODE_ESCAPE_DIGITS;
        return unit;
    }

    bool escape() {
        if (at_end()) {
            return false;
        }
        switch (text_[pos_++]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const auto unit = code_unit();
        if (!unit || (*unit >= LOW_SURROGATE_FIRST && *unit <= LOW_SURROGATE_LAST)) {
            return false;
        }
        if (*unit < HIGH_SURROGATE_FIRST || *unit >= LOW_SURROGATE_FIRST) {
            return true;
        }
        if (!take('\\') || !take('u')) {
            return false;
        }
        const auto low = code_unit();
        return low && *low >= LOW_SURROGATE_FIRST && *low <= LOW_SURROGATE_LAST;
    }

    bool utf8_sequence(unsigned char lead) {
        const auto shape = utf8_lead(lead);
        if (!shape || text_.size() - pos_ < shape->follow) {
            return false;
        }
        for (std::size_t i = 0; i < shape->follow; ++i) {
            const auto b = static_cast<unsigned char>(text_[pos_ + i]);
            const unsigned char low = i == 0 ? shape->low : 0x80;
            const unsigned char high = i == 0 ? shape->high : 0xBF;
            if (b < low || b > high) {
                return false;
            }
        }
        pos_ += shape->follow;
        return true;
    }

    // A string at the cursor, its opening quote included.
    std::optional<raw_string_t> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        raw_string_t raw;
        const std::size_t start = pos_;
        while (!at_end()) {
            const auto b = static_cast<unsigned char>(text_[pos_++]);
            if (b == '"') {
                raw.text = text_.substr(start, pos_ - 1 - start);
                return raw;
            }
            constexpr unsigned char FIRST_PRINTABLE = 0x20;
            constexpr unsigned char FIRST_NON_ASCII = 0x80;
            bool fine = true;
            if (b == '\\') {
                raw.escaped = true;
                fine = escape();
            } else if (b < FIRST_PRINTABLE) {
                fine = false;
            } else if (b >= FIRST_NON_ASCII) {
                fine = utf8_sequence(b);
            }
            if (!fine) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A member's name and its colon; notes whether it names the token at the top level.
    bool member_name() {
        skip_space();
        const auto name = string();
        if (!name) {
            return false;
        }
        token_value_next_ = false;
        if (open_.size() == 1) {
            if (name->escaped) {
                std::string decoded;
                decode(*name, decoded);
                token_value_next_ = decoded == TOKEN_MEMBER;
            } else {
                token_value_next_ = name->text == TOKEN_MEMBER;
            }
        }
        skip_space();
        return take(':');
    }

    // One value at the cursor: a scalar whole, or the opening of a container, which it enters
    // unless it is empty (and then sets `entered`). Its type goes to `type`.
    bool value(const char*& type, std::optional<raw_string_t>& string_value, bool& entered);
    // After a value: the closings and the separator up to the next value. False at the end of
    // the document or on an error, which `complete_` tells apart.
    bool next_value();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<char> open_;  // the containers around the cursor, innermost last
    bool token_value_next_ = false;
    bool complete_ = false;
};

bool scanner::value(const char*& type, std::optional<raw_string_t>& string_value, bool& entered) {
    entered = false;
    skip_space();
    const char c = peek();
    if (c == OBJECT || c == ARRAY) {
        ++pos_;
        type = c == OBJECT ? "object" : "array";
        skip_space();
        if (take(c == OBJECT ? '}' : ']')) {
            return true;
        }
        open_.push_back(c);
        entered = true;
        return c == ARRAY || member_name();
    }
    if (c == '"') {
        type = "string";
        string_value = string();
        return string_value.has_value();
    }
    if (c == 't' || c == 'f') {
        type = "boolean";
        return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        type = "null";
        return literal("null");
    }
    type = "number";
    return (c == '-' || is_digit(c)) && number();
}

bool scanner::next_value() {
    for (;;) {
        skip_space();
        if (open_.empty()) {
            // The JSON library reads a NUL byte where a token starts as the end of its input,
            // and a reply it accepted so must read as it did.
            complete_ = at_end() || text_[pos_] == '\0';
            return false;
        }
        if (take(',')) {
            return open_.back() == ARRAY || member_name();
        }
        if (!take(open_.back() == OBJECT ? '}' : ']')) {
            return false;
        }
        open_.pop_back();
    }
}

token_reply_t scanner::run(wiped_string& token) {
    wipe_string(token.text);
    if (text_.starts_with(BYTE_ORDER_MARK)) {
        pos_ = BYTE_ORDER_MARK.size();
    }
    const char* document_type = nullptr;
    std::optional<token_member_t> member;
    bool entered = false;
    do {
        const bool names_token = token_value_next_;
        token_value_next_ = false;
        const char* type = "";
        std::optional<raw_string_t> string_value;
        const bool top = document_type == nullptr;
        if (!value(type, string_value, entered)) {
            return {};
        }
        if (top) {
            document_type = type;
        }
        if (names_token) {
            member = token_member_t{type, string_value};
        }
    } while (entered || next_value());
    if (!complete_) {
        return {};
    }
    if (std::string_view(document_type) != "object") {
        return {token_reply_status::not_object, document_type};
    }
    if (!member) {
        return {token_reply_status::missing, ""};
    }
    if (!member->value) {
        return {token_reply_status::not_string, member->type};
    }
    // Reserved once: growing would let a block with part of the token go unwiped.
    token.text.reserve(member->value->text.size());
    decode(*member->value, token.text);
    return {token_reply_status::found, "string"};
}

}  // namespace

token_reply_t scan_token_reply(std::string_view reply, wiped_string& token) {
    return scanner(reply).run(token);
}
