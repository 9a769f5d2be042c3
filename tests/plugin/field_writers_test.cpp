// The spine's field writers, which every request and host record is written with: a field that
// fits goes little-endian exactly where it belongs, and one that does not is the caller's layout
// mistake, so it throws and leaves the buffer as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/cmd.h"
#include "plugin/command.h"

namespace {

constexpr std::size_t BUFFER_SIZE = 16;
constexpr std::uint8_t GUARD = 0xEE;
const std::vector<std::uint8_t> FIELD_BYTES{1, 2, 3};

struct writer_case_t {
    std::string name;
    std::size_t width;
    // Writes the case's value at `offset` of `buffer`, through the command or the record form.
    std::function<void(std::vector<std::uint8_t>& buffer, std::size_t offset)> write;
    std::vector<std::uint8_t> expected;  // the field's bytes on the wire
};

void PrintTo(const writer_case_t& c, std::ostream* os) {
    *os << c.name;
}

std::vector<writer_case_t> writer_cases() {
    auto in_request = [](auto write) {
        return [write](std::vector<std::uint8_t>& buffer, std::size_t offset) {
            cmd_t cmd;
            cmd.request = buffer;
            try {
                write(cmd, offset);
            } catch (...) {
                buffer = cmd.request;
                throw;
            }
            buffer = cmd.request;
        };
    };
    auto in_record = [](auto write) {
        return [write](std::vector<std::uint8_t>& buffer, std::size_t offset) {
            write(std::span<std::uint8_t>(buffer), offset);
        };
    };
    const auto u32 = [](auto& to, std::size_t at) { put_u32(to, at, 0x04030201); };
    const auto u64 = [](auto& to, std::size_t at) { put_u64(to, at, 0x0807060504030201); };
    const auto bytes = [](auto& to, std::size_t at) { put_bytes(to, at, FIELD_BYTES); };
    const std::vector<std::uint8_t> le32{1, 2, 3, 4};
    const std::vector<std::uint8_t> le64{1, 2, 3, 4, 5, 6, 7, 8};
    return {
        {"request_u32", 4, in_request([=](cmd_t& c, std::size_t at) { u32(c, at); }), le32},
        {"request_u64", 8, in_request([=](cmd_t& c, std::size_t at) { u64(c, at); }), le64},
        {"request_bytes", 3, in_request([=](cmd_t& c, std::size_t at) { bytes(c, at); }),
         FIELD_BYTES},
        {"record_u32", 4, in_record([=](std::span<std::uint8_t> r, std::size_t at) { u32(r, at); }),
         le32},
        {"record_u64", 8, in_record([=](std::span<std::uint8_t> r, std::size_t at) { u64(r, at); }),
         le64},
        {"record_bytes", 3,
         in_record([=](std::span<std::uint8_t> r, std::size_t at) { bytes(r, at); }), FIELD_BYTES},
    };
}

class FieldWriterTest : public ::testing::TestWithParam<writer_case_t> {};

TEST_P(FieldWriterTest, WritesTheLastFieldThatFitsAndThrowsOnTheFirstThatDoesNot) {
    const writer_case_t& c = GetParam();
    const std::size_t last = BUFFER_SIZE - c.width;

    std::vector<std::uint8_t> buffer(BUFFER_SIZE, GUARD);
    c.write(buffer, last);
    std::vector<std::uint8_t> expected(BUFFER_SIZE, GUARD);
    std::copy(c.expected.begin(), c.expected.end(), expected.begin() + last);
    EXPECT_EQ(buffer, expected);

    std::vector<std::uint8_t> untouched(BUFFER_SIZE, GUARD);
    EXPECT_THROW(c.write(untouched, last + 1), std::out_of_range);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(BUFFER_SIZE, GUARD));
}

INSTANTIATE_TEST_SUITE_P(Writers, FieldWriterTest, ::testing::ValuesIn(writer_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
