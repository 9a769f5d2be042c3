/*
 * Converts bytes to and from lower-case hex text and moves command data through streams.
 * data_reader hands out the input in pieces of at most a requested size, decoding hex text when
 * asked, and data_writer emits raw bytes or hex text. Both hex decoders share hex_value and
 * is_space, so they skip whitespace and accept either letter case. A read error surfaces on each
 * piece, but a write error only in finish, so callers must call finish after their last write.
 */
#include "tools/host/data_io.h"

#include <cctype>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace host {
namespace {

constexpr char DIGITS[] = "0123456789abcdef";

// Gives 0 to 15 for a digit of either case and -1 for anything else, which both callers treat as
// bad input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // tolower and isspace need an unsigned char value, hence the casts.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High nibble first: 0xA7 gives "a7".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    // -1 means no digit is waiting; 0 to 15 is a high digit waiting for its low one.
    int high = -1;
    for (char c : text) {
        if (is_space(c)) {
            continue;
        }
        const int value = hex_value(c);
        if (value < 0) {
            return false;
        }
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // An odd trailing digit fails; after any failure `out` holds only the bytes decoded so far.
    return high < 0;
}

bool data_reader::next(std::vector<std::uint8_t>& piece, std::size_t size) {
    piece.clear();
    const bool more = hex_ ? next_hex(piece, size) : next_raw(piece, size);
    // Only bad() counts: running out of input sets eof and fail, which is how the last, short
    // piece ends normally.
    if (in_.bad()) {
        throw std::runtime_error("cannot read the input");
    }
    return more;
}

bool data_reader::next_raw(std::vector<std::uint8_t>& piece, std::size_t size) {
    piece.resize(size);
    in_.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(size));
    // gcount is the number of bytes actually read, so the last piece may be short, and zero means
    // end of input.
    piece.resize(static_cast<std::size_t>(in_.gcount()));
    return !piece.empty();
}

bool data_reader::next_hex(std::vector<std::uint8_t>& piece, std::size_t size) {
    int high = -1;
    char c = 0;
    // The size check runs only after a whole byte, so a piece never ends between a byte's two
    // digits; a leftover digit can only come from the end of the input.
    while (piece.size() < size && in_.get(c)) {
        if (is_space(c)) {
            continue;
        }
        const int value = hex_value(c);
        if (value < 0) {
            throw std::runtime_error("the input is not hex text");
        }
        if (high < 0) {
            high = value;
        } else {
            piece.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::runtime_error("the hex input has an odd number of digits");
    }
    return !piece.empty();
}

void data_writer::write(std::span<const std::uint8_t> bytes) {
    if (hex_) {
        out_ << to_hex(bytes);
    } else {
        out_.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
}

void data_writer::finish() {
    if (hex_) {
        // Raw output gets no newline.
        out_ << '\n';
    }
    out_.flush();
    // Checked after the flush, so a failure in any earlier write or in buffered data is reported
    // here.
    if (!out_) {
        throw std::runtime_error("cannot write the output");
    }
}

}  // namespace host
