#pragma once
// A scripted pair of partitions behind the real tunnel, and a record of every command the
// operations sent: its cmd_t fields as the transport saw them and its decrypted bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "config/cmd.h"
#include "plugin/command.h"
#include "tests/support/fake_hsm.h"

namespace optest {

constexpr std::uint64_t FIRST = 501;
constexpr std::uint64_t SECOND = 502;
// Containers are numbered from 1000000 in ascending serial order.
constexpr std::uint32_t FIRST_CONTAINER = 1000000;
constexpr std::uint32_t SECOND_CONTAINER = 1000001;
constexpr std::uint32_t UNKNOWN_CONTAINER = 4242;
// Registered by the fixture: SESSION on FIRST, OTHER_SESSION on SECOND.
constexpr std::uint32_t SESSION = 0x51;
constexpr std::uint32_t OTHER_SESSION = 0x52;
constexpr std::uint32_t UNKNOWN_SESSION = 0x99;
// Handles the scripted partitions give to new sessions count up from here.
constexpr std::uint32_t FIRST_NEW_SESSION = 0x100;

constexpr std::size_t COMMAND_HEADER = 136;
// The word behind the command code in every request header.
constexpr std::uint32_t PROTOCOL_LEVEL = 23;
// Where the command context of a context-bound command usually goes.
constexpr std::size_t CONTEXT_AT = 176;
// No open-context command before the one laid out.
constexpr std::uint32_t NO_OPENER = 0;

using bytes_t = std::vector<std::uint8_t>;

/// The command context every open-context reply carries: id 0x44332211, tag 1..16.
const bytes_t& context_reply();
/// The search context every find-objects init reply carries by default.
const bytes_t& search_id();

bytes_t words(std::initializer_list<std::uint32_t> values);
bytes_t u32_bytes(std::uint32_t value);
bytes_t u64_bytes(std::uint64_t value);
bytes_t concat(std::initializer_list<bytes_t> parts);

/// One command as it left the plug-in.
struct sent_t {
    std::uint32_t code = 0;
    std::uint64_t partition = 0;
    bool multipart = false;
    bool mutates = false;
    std::uint32_t session = 0;          // cmd_t::session
    std::size_t response_capacity = 0;  // response buffer offered to the transport
    bytes_t command;                    // the request from offset 136 on, decrypted

    std::size_t request_size() const { return COMMAND_HEADER + command.size(); }
    /// `width` bytes at a request offset (empty when outside the request).
    bytes_t at(std::size_t request_offset, std::size_t width) const;
};

using answer_t = std::function<fake::reply_t(const fake::received_t&)>;

/// Bytes a command carries at a request offset.
struct field_t {
    std::size_t offset;
    bytes_t bytes;
};

/// A command exactly as it must leave the plug-in.
struct laid_out_t {
    std::uint32_t code;
    std::uint64_t partition;
    std::uint32_t session;     // cmd_t::session
    std::uint32_t first_word;  // at 172, behind the header
    std::size_t request_size;
    std::size_t response_capacity;
    bool multipart;
    bool mutates;
    std::uint32_t opener = NO_OPENER;     // the open-context command sent just before it
    std::size_t context_at = CONTEXT_AT;  // where the opener's context goes
    std::size_t before = 0;               // commands the call sends first for its own set-up
    std::vector<field_t> fields;          // every byte not named here or in the header is zero
};

class OperationsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// Replaces the scripted answer to one command code.
    void answer(std::uint32_t code, answer_t answer);
    void answer_result(std::uint32_t code, std::uint32_t result);
    void answer_body(std::uint32_t code, bytes_t body);
    /// Answers with as much of `body` as the command's response buffer holds, as a service
    /// does that sends what fits.
    void answer_fitting(std::uint32_t code, bytes_t body);

    std::vector<sent_t> sent() const;
    std::vector<sent_t> sent(std::uint32_t code) const;
    std::vector<std::uint32_t> sent_codes() const;
    void forget_sent();

    /// The call sent `expected.before` commands, the opener if any and then the command, which
    /// carries the header (with LAYOUT_APP_ID), the opener's context and the fields, and zeros
    /// everywhere else.
    void expect_laid_out(const laid_out_t& expected) const;

    fake::hsm hsm_{{{FIRST, fake::hsm::make_key()}, {SECOND, fake::hsm::make_key()}}};

  private:
    fake::reply_t route(const fake::received_t& received);

    struct meta_t {
        std::uint32_t code;
        std::uint64_t partition;
        bool multipart;
        bool mutates;
        std::uint32_t session;
        std::size_t response_capacity;
    };
    std::map<std::uint32_t, answer_t> answers_;
    mutable std::mutex meta_mutex_;  // guards meta_: host threads may send at the same time
    std::vector<meta_t> meta_;
    std::size_t skipped_ = 0;  // commands sent before forget_sent
    std::atomic<std::uint32_t> next_session_{FIRST_NEW_SESSION};
};

/// The application id of the layout tests.
inline const app_id_t LAYOUT_APP_ID = {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
                                       0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF};
inline const bytes_t LAYOUT_APP_ID_BYTES(LAYOUT_APP_ID.begin(), LAYOUT_APP_ID.end());

/// The scripted partitions with LAYOUT_APP_ID installed, for byte-exact layout tables.
class LaidOutTest : public OperationsTest {
  protected:
    void SetUp() override;
};

/// `body` cut to what the response buffer of the command `received` holds.
bytes_t fitting(const fake::received_t& received, bytes_t body);

/// Empties the session map and every saved-context map.
void clear_session_maps();

}  // namespace optest
