/*
 * Builds the test harness around a scripted pair of fake partitions: SetUp installs the fake
 * device, routes each received command to a per-code answer or a default, and wraps the transport
 * so every command's cmd_t fields are logged in meta_. sent() pairs that log by index with the
 * decrypted commands the device received, hiding those sent before forget_sent. The byte helpers
 * write little-endian words, and expect_laid_out rebuilds a whole expected request from zeros,
 * header and fields and compares it with the last command sent. Each test starts with only the
 * fixture's two sessions mapped.
 */
#include "tests/operations/operations_fixture.h"

#include <algorithm>

#include "config/codes.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "rest/rest_driver.h"

namespace optest {
namespace {

// The body of a reply no test scripted.
constexpr std::size_t DEFAULT_BODY = 40;

}  // namespace

const bytes_t& context_reply() {
    static const bytes_t context = {0x11, 0x22, 0x33, 0x44, 1,  2,  3,  4,  5,  6,
                                    7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
    return context;
}

const bytes_t& search_id() {
    static const bytes_t id = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    return id;
}

// Little-endian: 0x01020304 becomes {0x04, 0x03, 0x02, 0x01}.
bytes_t u32_bytes(std::uint32_t value) {
    bytes_t out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

bytes_t u64_bytes(std::uint64_t value) {
    bytes_t out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

bytes_t words(std::initializer_list<std::uint32_t> values) {
    bytes_t out;
    for (auto value : values) {
        auto word = u32_bytes(value);
        out.insert(out.end(), word.begin(), word.end());
    }
    return out;
}

bytes_t concat(std::initializer_list<bytes_t> parts) {
    bytes_t out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Stored commands start at request offset 136, so 196 maps to index 60; the first test guards the
// unsigned subtraction, and any range reaching past the command gives an empty result.
bytes_t sent_t::at(std::size_t request_offset, std::size_t width) const {
    const std::size_t offset = request_offset - COMMAND_HEADER;
    if (request_offset < COMMAND_HEADER || offset + width > command.size()) {
        return {};
    }
    return {command.begin() + offset, command.begin() + offset + width};
}

void clear_session_maps() {
    s_session_partition_map.clear();
    for (auto* contexts : saved_context_tables()) {
        contexts->clear();
    }
}

void OperationsTest::SetUp() {
    hsm_.install();
    hsm_.set_script([this](const fake::received_t& received) { return route(received); });
    // Between the send path and the scripted partition: note what only cmd_t carries.
    fake::set_transport([this](cmd_t& cmd) {
        if (cmd.code != ORVA_XTC_OPEN_REQ_V1) {
            std::lock_guard lock(meta_mutex_);
            meta_.push_back({cmd.code, cmd.partition, cmd.multipart_request, cmd.mutates_object,
                             cmd.session, cmd.response.size()});
        }
        return hsm_.transport(cmd);
    });
    // Maps persist between tests, so they are emptied and reseeded with the two fixture sessions.
    clear_session_maps();
    s_session_partition_map.insert_or_assign(SESSION, FIRST);
    s_session_partition_map.insert_or_assign(OTHER_SESSION, SECOND);
}

void OperationsTest::TearDown() {
    fake::hsm::uninstall();
    clear_session_maps();
    // Resets the application id so the one LaidOutTest installs cannot reach later tests.
    set_app_id(app_id_t{});
}

void OperationsTest::answer(std::uint32_t code, answer_t answer) {
    answers_[code] = std::move(answer);
}

void OperationsTest::answer_fitting(std::uint32_t code, bytes_t body) {
    answer(code, [body = std::move(body)](const fake::received_t& received) {
        return fake::with_body(fitting(received, body));
    });
}

// Room is the response capacity past the body offset, clamped to 0 when the capacity is smaller;
// with 10 bytes of room a 40-byte body is cut to 10.
bytes_t fitting(const fake::received_t& received, bytes_t body) {
    const std::size_t room =
        received.response_capacity - std::min(received.response_capacity, response_layout::BODY);
    body.resize(std::min(body.size(), room));
    return body;
}

void OperationsTest::answer_result(std::uint32_t code, std::uint32_t result) {
    answer(code, [result](const fake::received_t&) { return fake::result(result); });
}

void OperationsTest::answer_body(std::uint32_t code, bytes_t body) {
    answer(code, [body](const fake::received_t&) { return fake::with_body(body); });
}

// Per-test answers win over the defaults; each open-session reply hands out the next handle from
// FIRST_NEW_SESSION, counted atomically because threads may open sessions at once.
fake::reply_t OperationsTest::route(const fake::received_t& received) {
    if (auto it = answers_.find(received.code); it != answers_.end()) {
        return it->second(received);
    }
    switch (received.code) {
        case ORVA_OPEN_CONTEXT_SESSION:
        case ORVA_OPEN_CONTEXT_SESSIONLESS:
            return fake::with_body(context_reply());
        case ORVA_OPEN_SESSION:
            return fake::with_body(u32_bytes(next_session_++));
        case ORVA_FIND_OBJECTS_INIT:
            return fake::with_body(search_id());
        default:
            // Success with a zeroed body long enough for every fixed-size reply, as far as the
            // command accepts one.
            return fake::with_body(fitting(received, bytes_t(DEFAULT_BODY, 0)));
    }
}

// Commands before skipped_ are left out; the loop stops at the shorter log if the size check
// fails.
std::vector<sent_t> OperationsTest::sent() const {
    std::lock_guard lock(meta_mutex_);
    const auto received = hsm_.received();
    EXPECT_EQ(received.size(), meta_.size());
    std::vector<sent_t> out;
    for (std::size_t i = skipped_; i < std::min(received.size(), meta_.size()); ++i) {
        const auto& m = meta_[i];
        out.push_back({m.code, m.partition, m.multipart, m.mutates, m.session, m.response_capacity,
                       received[i].command});
    }
    return out;
}

std::vector<sent_t> OperationsTest::sent(std::uint32_t code) const {
    std::vector<sent_t> out;
    for (auto& command : sent()) {
        if (command.code == code) {
            out.push_back(std::move(command));
        }
    }
    return out;
}

std::vector<std::uint32_t> OperationsTest::sent_codes() const {
    std::vector<std::uint32_t> codes;
    for (const auto& command : sent()) {
        codes.push_back(command.code);
    }
    return codes;
}

void OperationsTest::forget_sent() {
    std::lock_guard lock(meta_mutex_);
    skipped_ = meta_.size();
}

void OperationsTest::expect_laid_out(const laid_out_t& expected) const {
    const auto all = sent();
    // The call must have sent `before` set-up commands, the opener if one is expected, and the
    // command itself last.
    ASSERT_EQ(all.size(), expected.before + (expected.opener == NO_OPENER ? 1 : 2));
    const sent_t& cmd = all.back();
    EXPECT_EQ(cmd.code, expected.code);
    EXPECT_EQ(cmd.partition, expected.partition);
    EXPECT_EQ(cmd.request_size(), expected.request_size);
    EXPECT_EQ(cmd.response_capacity, expected.response_capacity);
    EXPECT_EQ(cmd.multipart, expected.multipart);
    EXPECT_EQ(cmd.mutates, expected.mutates);
    EXPECT_EQ(cmd.session, expected.session);

    // The header: code, protocol level, application id, three zero words, the first word.
    std::vector<field_t> fields = {
        {COMMAND_HEADER, concat({words({expected.code, PROTOCOL_LEVEL}), LAYOUT_APP_ID_BYTES,
                                 bytes_t(12, 0), u32_bytes(expected.first_word)})}};
    if (expected.opener != NO_OPENER) {
        const sent_t& opener = all[all.size() - 2];
        EXPECT_EQ(opener.code, expected.opener);
        EXPECT_EQ(opener.partition, expected.partition);
        EXPECT_EQ(opener.session, expected.session);
        fields.push_back({expected.context_at, context_reply()});
    }
    fields.insert(fields.end(), expected.fields.begin(), expected.fields.end());
    bytes_t bytes(expected.request_size, 0);
    for (const auto& field : fields) {
        // Stops the test before a field that does not fit would be copied past the buffer.
        ASSERT_LE(field.offset + field.bytes.size(), bytes.size()) << field.offset;
        std::copy(field.bytes.begin(), field.bytes.end(), bytes.begin() + field.offset);
    }
    // Only the bytes from offset 136 on are recorded, so the expected buffer is compared from
    // there.
    EXPECT_EQ(cmd.command, bytes_t(bytes.begin() + COMMAND_HEADER, bytes.end()));
}

void LaidOutTest::SetUp() {
    OperationsTest::SetUp();
    // Runs after the base SetUp, so the layout tests send with LAYOUT_APP_ID in every header.
    set_app_id(LAYOUT_APP_ID);
}

}  // namespace optest
