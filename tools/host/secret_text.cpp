/*
 * Measures, without copying, how many bytes one top-level string member of a JSON object takes
 * once unescaped. It also wipes strings and buffers that may hold secrets with OPENSSL_cleanse
 * before their memory is released. json_string_member_size drives a private cursor over the text.
 * take and skip_space step past punctuation, string_size checks one string while counting the
 * UTF-8 bytes it decodes to, and skip_value recurses through any other value up to a depth limit.
 * Malformed input anywhere in the object yields 0, and so does any text after the closing brace.
 */
#include "tools/host/secret_text.h"

#include <openssl/crypto.h>

#include <optional>

namespace host {
namespace {

// Deeper documents are refused rather than risk the stack.
constexpr int JSON_DEPTH_LIMIT = 64;

// A forward-only reader over a view it does not own, so the document must outlive it. at_ only
// ever grows, and a failing method leaves it where the failure was found; callers then give up
// rather than rewind.
class json_cursor_t {
  public:
    explicit json_cursor_t(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }
    std::size_t at() const { return at_; }
    // Gives '\0' past the end, so a caller that needs to tell a NUL byte in the text from the end
    // must also ask done().
    char next() const { return done() ? '\0' : text_[at_]; }

    void skip_space() {
        // Only the four JSON white-space characters are skipped.
        while (!done() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r')) {
            ++at_;
        }
    }

    // Takes `c` after any white space.
    bool take(char c) {
        skip_space();
        if (next() != c || done()) {
            return false;
        }
        ++at_;
        return true;
    }

    // The string at the cursor, its opening quote included: its unescaped size in bytes, or
    // nothing when it is malformed.
    std::optional<std::size_t> string_size() {
        if (next() != '"' || done()) {
            return std::nullopt;
        }
        ++at_;
        std::size_t size = 0;
        while (!done()) {
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') {
                return size;
            }
            // JSON forbids raw control characters inside a string, so a literal tab or line break
            // makes the string malformed.
            if (c < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                ++size;
                continue;
            }
            const char escaped = next();
            // A backslash as the last byte of the text has nothing to escape.
            if (done()) {
                return std::nullopt;
            }
            ++at_;
            if (escaped != 'u') {
                if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
                    return std::nullopt;
                }
                ++size;
                continue;
            }
            const auto unit = hex4();
            // A low surrogate may only follow a high one, so one found on its own is refused.
            if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
                return std::nullopt;
            }
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                // A high surrogate is one code point with the low one that must follow.
                if (text_.substr(at_, 2) != "\\u") {
                    return std::nullopt;
                }
                at_ += 2;
                const auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                    return std::nullopt;
                }
                size += 4;
            } else {
                size += *unit < 0x80 ? 1 : *unit < 0x800 ? 2 : 3;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // Steps over one value of any kind.
    bool skip_value(int depth) {
        skip_space();
        const char c = next();
        if (c == '"') {
            return string_size().has_value();
        }
        if (c == '{' || c == '[') {
            // depth counts the containers already open, and refusing here bounds the recursion.
            // json_string_member_size starts member values at 1, so at most 63 further levels of
            // nesting are accepted inside them.
            if (depth >= JSON_DEPTH_LIMIT) {
                return false;
            }
            ++at_;
            const char close = c == '{' ? '}' : ']';
            // An empty container, such as {} or [], closes at once.
            if (take(close)) {
                return true;
            }
            do {
                if (c == '{') {
                    skip_space();
                    // Inside an object each value needs a string key and a colon before it.
                    if (!string_size() || !take(':')) {
                        return false;
                    }
                }
                if (!skip_value(depth + 1)) {
                    return false;
                }
            } while (take(','));
            // After the last element the closer must follow. In [1,] the value after the comma is
            // ']', which skip_value rejects, so a trailing comma fails.
            return take(close);
        }
        // A number or a literal; its exact form does not matter here.
        const std::size_t start = at_;
        while (!done() &&
               std::string_view("0123456789+-.eEtrufalsn").find(next()) != std::string_view::npos) {
            ++at_;
        }
        // At least one character must be consumed, so a stray '}' or ':' where a value belongs is
        // an error.
        return at_ > start;
    }

  private:
    std::optional<unsigned> hex4() {
        // Fewer than four characters left cannot hold the digits.
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            // Builds the value most significant digit first: "00e9" gives 0xE9, which is 233.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

void wipe_text(std::string& text) noexcept {
    // Bytes past the size may still hold an earlier, longer content.
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

void wiping_delete_t::operator()(char* bytes) const noexcept {
    if (bytes != nullptr) {
        // size must equal the length that was allocated with new[]. The default of 0 wipes
        // nothing.
        OPENSSL_cleanse(bytes, size);
        delete[] bytes;
    }
}

std::size_t json_string_member_size(std::string_view document, std::string_view name) noexcept {
    json_cursor_t cursor(document);
    std::size_t found = 0;
    // Anything other than an object, including empty text, gives 0.
    if (!cursor.take('{')) {
        return 0;
    }
    if (!cursor.take('}')) {
        do {
            cursor.skip_space();
            const std::size_t key_at = cursor.at();
            if (!cursor.string_size()) {
                return 0;
            }
            // The raw key without its quotes: for "ab" at key_at 0, the cursor stops at 4, so the
            // length is 4 − 0 − 2 = 2. Escapes are compared as written.
            const std::string_view key = document.substr(key_at + 1, cursor.at() - key_at - 2);
            if (!cursor.take(':')) {
                return 0;
            }
            cursor.skip_space();
            if (key != name) {
                // Other members are still fully checked, so malformed JSON anywhere in the object
                // gives 0.
                if (!cursor.skip_value(1)) {
                    return 0;
                }
                continue;
            }
            // A later member of the same name replaces an earlier one.
            found = 0;
            if (cursor.next() == '"') {
                const auto size = cursor.string_size();
                if (!size) {
                    return 0;
                }
                found = *size;
            } else if (!cursor.skip_value(1)) {
                return 0;
            }
        } while (cursor.take(','));
        if (!cursor.take('}')) {
            return 0;
        }
    }
    cursor.skip_space();
    // Any non-space text after the closing brace makes the whole document invalid.
    return cursor.done() ? found : 0;
}

}  // namespace host
