// Data in pieces: raw bytes and hex text read in updates of at most 64 KiB, and written back
// the same way, so that a large file never has to fit in memory.
#include "tools/host/data_io.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/host/multipart.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The i >> 9 term moves the sequence on every 512 bytes, so equal runs rarely line up. For
// example, i = 0 gives 0x00 while i = 512 gives 6657, stored as 0x01.
bytes pattern(std::size_t size) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
    }
    return data;
}

// Everything a reader gives, and the size of each piece.
bytes read_all(host::data_reader& reader, std::size_t piece_size, std::vector<std::size_t>& sizes) {
    bytes all;
    bytes piece;
    // next fills piece with up to piece_size bytes and returns false at the end. The piece it
    // leaves then must be empty.
    while (reader.next(piece, piece_size)) {
        sizes.push_back(piece.size());
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(piece.empty());
    return all;
}

class PiecesTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PiecesTest, RawAndHexInputComeBackWholeInPiecesOfAtMostAnUpdate) {
    const bytes data = pattern(GetParam());
    // With full pieces of UPDATE_SIZE and one shorter remainder, a size of 0 expects no pieces at
    // all.
    const std::size_t full = GetParam() / host::UPDATE_SIZE;
    const std::size_t rest = GetParam() % host::UPDATE_SIZE;
    std::vector<std::size_t> expected(full, host::UPDATE_SIZE);
    if (rest != 0) {
        expected.push_back(rest);
    }
    // Both encodings make a round trip through data_writer and data_reader, and must split into
    // the same piece sizes.
    for (bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "raw");
        std::ostringstream written;
        host::data_writer writer(written, hex);
        writer.write(data);
        // finish comes before the text is taken, so everything the writer holds, including the
        // final newline of hex output, is in the stream.
        writer.finish();
        std::istringstream in(written.str());
        host::data_reader reader(in, hex);
        std::vector<std::size_t> sizes;
        EXPECT_EQ(read_all(reader, host::UPDATE_SIZE, sizes), data);
        EXPECT_EQ(sizes, expected);
    }
    std::vector<std::size_t> sizes;
    bytes piece;
    // read_span gives a callable that hands out the in-memory data in pieces of the same sizes as
    // the stream readers.
    const auto read = host::read_span(data);
    bytes all;
    while (read(piece)) {
        sizes.push_back(piece.size());
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(all, data);
    EXPECT_EQ(sizes, expected);
}

// The sizes sit around one update: empty, one byte, one short of an update, exactly one, one over,
// and several plus a remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, PiecesTest,
                         ::testing::Values(0, 1, 65'535, 65'536, 65'537, 3 * 65'536 + 7));

TEST(HexTest, WritesLowerCaseDigitsOnOneLineAndReadsThemBackWithAnySpacing) {
    EXPECT_EQ(host::to_hex(bytes{0x00, 0x0F, 0xA5, 0xFF}), "000fa5ff");
    bytes out;
    EXPECT_TRUE(host::from_hex(" 00 0F\na5\tFf \n", out));
    EXPECT_EQ(out, (bytes{0x00, 0x0F, 0xA5, 0xFF}));
    EXPECT_TRUE(host::from_hex("", out));
    EXPECT_TRUE(out.empty());
    // These are refused: an odd digit count, a non-hex digit, a 0x prefix, spaces inside a byte,
    // and a separator other than whitespace.
    for (const char* bad : {"0", "0g", "0x00", "a b c", "00-11"}) {
        EXPECT_FALSE(host::from_hex(bad, out)) << bad;
    }

    std::ostringstream written;
    host::data_writer writer(written, true);
    // Separate writes join on one line; the newline is written only by finish.
    writer.write(bytes{0x01, 0x02});
    writer.write(bytes{0xAB});
    writer.finish();
    EXPECT_EQ(written.str(), "0102ab\n");
}

TEST(HexTest, ReaderRefusesTextThatIsNotHexAndAnOddDigit) {
    // In the stream reader, bad digits and an odd digit count throw std::runtime_error, even when
    // spacing splits the last byte.
    for (const char* text : {"0011zz", "001", "00 1\n"}) {
        std::istringstream in(text);
        host::data_reader reader(in, true);
        bytes piece;
        EXPECT_THROW(
            {
                while (reader.next(piece, 2)) {
                }
            },
            std::runtime_error)
            << text;
    }
}

TEST(HexTest, ReaderStopsAtTheLimitWithinALine) {
    std::istringstream in("00112233 44\n");
    host::data_reader reader(in, true);
    bytes piece;
    // The limit can end in the middle of a line; the next call carries on from the fourth byte.
    ASSERT_TRUE(reader.next(piece, 3));
    EXPECT_EQ(piece, (bytes{0x00, 0x11, 0x22}));
    ASSERT_TRUE(reader.next(piece, 3));
    EXPECT_EQ(piece, (bytes{0x33, 0x44}));
    EXPECT_FALSE(reader.next(piece, 3));
}

}  // namespace
