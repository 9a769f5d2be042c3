#pragma once
// The data a command reads and writes: raw bytes, or hex text for people and terminals. Input is
// read in pieces, so a large file never has to fit in memory.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

/// Lower-case hex digits of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);

/// The bytes of hex text, whitespace between digits allowed; false when a character is not a
/// hex digit or the digits are odd in number.
bool from_hex(std::string_view text, std::vector<std::uint8_t>& out);

/// Reads a stream in pieces, as raw bytes or as hex text (whitespace ignored).
class data_reader {
  public:
    data_reader(std::istream& in, bool hex) : in_(in), hex_(hex) {}

    /// The next at most `size` bytes into `piece`; false once the input is exhausted (then
    /// `piece` is empty). Throws std::runtime_error on a read error or bad hex text.
    bool next(std::vector<std::uint8_t>& piece, std::size_t size);

  private:
    bool next_raw(std::vector<std::uint8_t>& piece, std::size_t size);
    bool next_hex(std::vector<std::uint8_t>& piece, std::size_t size);

    std::istream& in_;
    bool hex_;
};

/// Writes to a stream as raw bytes or as one line of hex text.
class data_writer {
  public:
    data_writer(std::ostream& out, bool hex) : out_(out), hex_(hex) {}

    void write(std::span<const std::uint8_t> bytes);
    /// Ends the hex line and flushes. Throws std::runtime_error when writing failed.
    void finish();

  private:
    std::ostream& out_;
    bool hex_;
};

}  // namespace host
