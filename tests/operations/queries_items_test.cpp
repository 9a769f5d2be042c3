// Information items by the host's index: the item each index names, the length and copy rules,
// the role records cut down to the host's form in place, and the parameter words of
// get_command2, which never write past the caller's buffer.

#include <gtest/gtest.h>

#include <optional>

#include "config/codes.h"
#include "operations/common.h"
#include "operations/queries.h"
#include "plugin/command.h"
#include "plugin/local_slots.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Every byte of dest_ is preset to this value, so comparing dest_ with a buffer made only of it
// shows that nothing was written.
constexpr std::uint8_t UNTOUCHED = 0xEE;
constexpr std::uint32_t MARK = 0xDEADBEEF;

// The item of every information index, none where the index names no item.
const std::optional<std::uint32_t> EXPECTED_ITEMS[73] = {0,
                                                         1,
                                                         2,
                                                         3,
                                                         3,
                                                         4,
                                                         5,
                                                         7,
                                                         8,
                                                         9,
                                                         12,
                                                         221,
                                                         13,
                                                         14,
                                                         15,
                                                         16,
                                                         17,
                                                         18,
                                                         20,
                                                         21,
                                                         23,
                                                         24,
                                                         25,
                                                         26,
                                                         27,
                                                         28,
                                                         29,
                                                         30,
                                                         31,
                                                         32,
                                                         33,
                                                         34,
                                                         35,
                                                         36,
                                                         37,
                                                         38,
                                                         39,
                                                         40,
                                                         41,
                                                         42,
                                                         43,
                                                         48,
                                                         49,
                                                         50,
                                                         51,
                                                         52,
                                                         53,
                                                         54,
                                                         55,
                                                         56,
                                                         57,
                                                         58,
                                                         59,
                                                         60,
                                                         61,
                                                         80,
                                                         81,
                                                         82,
                                                         83,
                                                         84,
                                                         87,
                                                         85,
                                                         86,
                                                         88,
                                                         std::nullopt,
                                                         std::nullopt,
                                                         std::nullopt,
                                                         6,
                                                         10,
                                                         11,
                                                         19,
                                                         std::nullopt,
                                                         std::nullopt};

// Bytes whose value tells where they came from.
bytes_t numbered(std::size_t size) {
    // Every byte is zeroed first and then overwritten.
    bytes_t bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The cast keeps the low byte of i * 7 + i / 251. For example, i = 36 gives 252, i = 37
        // gives 259 and keeps 3, and i = 251 gives 1758 and keeps 222. A byte copied out of a
        // reply therefore points back to its offset in the slice checks below.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// The range is not checked, so from + size must not exceed bytes.size().
bytes_t slice(const bytes_t& bytes, std::size_t from, std::size_t size) {
    return {bytes.begin() + from, bytes.begin() + from + size};
}

// Each helper fills dest_ with UNTOUCHED and passes the capacity in length_. After the call,
// length_ holds whatever the function wrote back, and dest_ shows which bytes it copied.
class QueryItemTest : public OperationsTest {
  protected:
    // Queues the fake HSM's answer to the next ORVA_GET as a length word followed by the item.
    // numbered(10) therefore makes a 14-byte body.
    void reply_item(const bytes_t& item) {
        answer_body(ORVA_GET, concat({u32_bytes(static_cast<std::uint32_t>(item.size())), item}));
    }
    // With with_dest false, a null destination is passed, which asks only for the item's length.
    // dest_ still has capacity bytes, but the function never sees them.
    std::uint32_t get(std::uint32_t index, std::uint32_t capacity, bool with_dest = true) {
        dest_.assign(capacity, UNTOUCHED);
        length_ = capacity;
        return get_command(nullptr, index, with_dest ? dest_.data() : nullptr, &length_);
    }
    // params is taken by value, so its data stays valid for the whole call. Its size is passed as
    // the parameter count.
    std::uint32_t get2(std::uint32_t index, std::vector<std::uint32_t> params,
                       std::uint32_t capacity) {
        dest_.assign(capacity, UNTOUCHED);
        length_ = capacity;
        return get_command2(nullptr, index, params.data(),
                            static_cast<std::uint32_t>(params.size()), dest_.data(), &length_);
    }

    // The buffer handed to the function under test. It is refilled with UNTOUCHED on each call.
    bytes_t dest_;
    // In/out length. It goes in as the capacity and comes out as what the function reported, or
    // unchanged where it wrote nothing.
    std::uint32_t length_ = 0;
};

TEST_F(QueryItemTest, EachIndexAsksForItsItemAndNamesItToTheTransport) {
    std::vector<std::uint32_t> subcodes;
    // Records the subcode of each ORVA_GET and then hands the command to the fake HSM unchanged,
    // so each call still gets its default answer.
    fake::set_transport([&](cmd_t& cmd) {
        if (cmd.code == ORVA_GET) {
            subcodes.push_back(cmd.subcode);
        }
        return hsm_.transport(cmd);
    });
    std::vector<std::uint32_t> expected;
    // Each index in the table is asked for its length only. An index with no item must be refused
    // with ORVA_RET_DATA_INVALID, and the items of the accepted ones are collected in call order.
    for (std::uint32_t index = 0; index < 73; ++index) {
        std::uint32_t length = 0;
        const std::uint32_t rc = get_command(nullptr, index, nullptr, &length);
        EXPECT_THAT(rc, IsRc(EXPECTED_ITEMS[index] ? RC_OK : ORVA_RET_DATA_INVALID)) << index;
        if (EXPECTED_ITEMS[index]) {
            expected.push_back(*EXPECTED_ITEMS[index]);
        }
    }
    std::uint32_t length = 0;
    // One past the table and the largest index are refused just like the gaps inside it.
    EXPECT_THAT(get_command(nullptr, 73, nullptr, &length), IsRc(ORVA_RET_DATA_INVALID));
    EXPECT_THAT(get_command(nullptr, 0xFFFFFFFF, nullptr, &length), IsRc(ORVA_RET_DATA_INVALID));

    std::vector<std::uint32_t> items;
    // Walks every request the fake HSM received. Since items is compared with expected below, a
    // refused index must not have sent an ORVA_GET either.
    for (const auto& received : hsm_.received()) {
        if (received.code == ORVA_GET) {
            // The raw request is wrapped in a sent_t only so at() can read its bytes. The other
            // fields are not read here.
            const sent_t cmd{received.code, 0, false, false, 0, 0, received.command};
            const bytes_t word = cmd.at(172, 4);
            // The word at 172 is assembled low byte first. For example, bytes DD 00 00 00 give
            // 221, the item of index 11.
            items.push_back(word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24);
        }
    }
    // The item word in the request body and the transport subcode must both name the same item as
    // the table.
    EXPECT_EQ(items, expected);
    EXPECT_EQ(subcodes, expected);
}

// The capacity of 3 is not checked against the 10-byte item when no destination is given. Only the
// length is reported.
TEST_F(QueryItemTest, ANullDestinationAsksForTheLengthOnly) {
    reply_item(numbered(10));
    ASSERT_THAT(get(0, 3, false), IsRc(RC_OK));
    EXPECT_EQ(length_, 10u);
}

TEST_F(QueryItemTest, AnItemThatFitsIsCopied) {
    reply_item(numbered(10));
    ASSERT_THAT(get(0, 10), IsRc(RC_OK));
    EXPECT_EQ(length_, 10u);
    EXPECT_EQ(dest_, numbered(10));
}

// No partial copy is made: all 9 bytes stay UNTOUCHED, and length_ reports the 10 bytes a second
// call would need.
TEST_F(QueryItemTest, AnItemOneByteTooLongIsNotCopiedAndItsLengthReported) {
    reply_item(numbered(10));
    EXPECT_THAT(get(0, 9), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(length_, 10u);
    EXPECT_EQ(dest_, bytes_t(9, UNTOUCHED));
}

// The length word claims 11 bytes, but only 10 follow. The call fails with length_ left at the
// caller's 16 and the buffer untouched.
TEST_F(QueryItemTest, AReplyClaimingMoreThanItCarriesWritesNothing) {
    answer_body(ORVA_GET, concat({u32_bytes(11), numbered(10)}));
    EXPECT_THAT(get(0, 16), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(length_, 16u);
    EXPECT_EQ(dest_, bytes_t(16, UNTOUCHED));
}

// Two role policy records: each keeps its head, then per sub-record its head and the first 44
// bytes of each of its four 84-byte elements.
TEST_F(QueryItemTest, RolePoliciesAreCutToTheHostsRecords) {
    // 2240 = 2 × 1120 and 1120 = 28 + 3 × 364, with 364 = 28 + 4 × 84. The cut record is 28 + 3 ×
    // (28 + 4 × 44) = 640 bytes, so two records give 1280.
    const bytes_t reply = numbered(2240);
    reply_item(reply);
    // A length query with no destination reports the uncut 2240 bytes.
    ASSERT_THAT(get(49, 0, false), IsRc(RC_OK));
    EXPECT_EQ(length_, 2240u) << "a length query reports the HSM's length";

    // 1280 bytes is enough, so the capacity is measured against the cut size and not against 2240.
    ASSERT_THAT(get(49, 1280), IsRc(RC_OK));
    EXPECT_EQ(length_, 1280u);
    bytes_t expected;
    // Rebuilds the cut form from the reply: each record's 28-byte head, then each sub-record's
    // 28-byte head and the first 44 bytes of each of its four elements.
    for (std::size_t record = 0; record < 2; ++record) {
        const std::size_t at = record * 1120;
        expected = concat({expected, slice(reply, at, 28)});
        for (std::size_t sub = 0; sub < 3; ++sub) {
            const std::size_t sub_at = at + 28 + sub * 364;
            expected = concat({expected, slice(reply, sub_at, 28)});
            for (std::size_t element = 0; element < 4; ++element) {
                expected = concat({expected, slice(reply, sub_at + 28 + element * 84, 44)});
            }
        }
    }
    EXPECT_EQ(dest_, expected);
    // Spot checks of the cut. The first 56 bytes are the record head and the first sub-record
    // head, which are adjacent in both forms. The 44 bytes at 56 are the first element. The 44
    // bytes at 100 come from 140 = 56 + 84, which is the second element.
    EXPECT_EQ(slice(dest_, 0, 56), slice(reply, 0, 56));
    EXPECT_EQ(slice(dest_, 56, 44), slice(reply, 56, 44));
    EXPECT_EQ(slice(dest_, 100, 44), slice(reply, 140, 44));
}

// 1000 bytes is not the 2240 the cut expects, so the reply is copied unchanged.
TEST_F(QueryItemTest, RolePoliciesOfAnotherSizeAreLeftAsTheyAre) {
    reply_item(numbered(1000));
    ASSERT_THAT(get(49, 1000), IsRc(RC_OK));
    EXPECT_EQ(dest_, numbered(1000));
}

// 168 bytes are two 84-byte descriptors, and each is cut to its first 44 bytes, giving 88. The
// container parameter also chooses the partition the request goes to.
TEST_F(QueryItemTest, RoleDescriptorsOfAContainerAreCutTo44Bytes) {
    const bytes_t reply = numbered(168);
    reply_item(reply);
    ASSERT_THAT(get2(50, {SECOND_CONTAINER}, 88), IsRc(RC_OK));
    EXPECT_EQ(length_, 88u);
    EXPECT_EQ(dest_, concat({slice(reply, 0, 44), slice(reply, 84, 44)}));
    EXPECT_EQ(sent(ORVA_GET).at(0).partition, SECOND);
}

// A 100-byte reply is refused as a general error, with length_ left at the capacity and nothing
// copied.
TEST_F(QueryItemTest, RoleDescriptorsOfAnotherSizeAreAnError) {
    reply_item(numbered(100));
    EXPECT_THAT(get2(50, {FIRST_CONTAINER}, 100), IsRc(RC_GENERAL_ERROR));
    EXPECT_EQ(length_, 100u);
    EXPECT_EQ(dest_, bytes_t(100, UNTOUCHED));
}

// Items asked for with parameter words follow the same rule as get_command. Too small a buffer
// reports the needed length and copies nothing, and a buffer of exactly that length gets the item.
TEST_F(QueryItemTest, AnItemWithParametersLongerThanTheBufferIsNotCopied) {
    reply_item(numbered(10));
    EXPECT_THAT(get2(5, {1, 2}, 9), IsRc(RC_BUFFER_TOO_SMALL));
    EXPECT_EQ(length_, 10u);
    EXPECT_EQ(dest_, bytes_t(9, UNTOUCHED));
    ASSERT_THAT(get2(5, {1, 2}, 10), IsRc(RC_OK));
    EXPECT_EQ(dest_, numbered(10));
}

// Each of these calls is refused before any request is built, as the final check of sent() shows.
TEST_F(QueryItemTest, ParameterQueriesAreCheckedBeforeAnythingIsSent) {
    std::uint32_t params[] = {FIRST_CONTAINER};
    std::uint32_t length = MARK;
    // A parameter count of zero is refused as invalid data, even though params is a valid pointer.
    EXPECT_THAT(get_command2(nullptr, 5, params, 0, nullptr, &length), IsRc(RC_DATA_INVALID));
    // A null parameter array with a nonzero count is refused, and so is a null length pointer on
    // the next line.
    EXPECT_THAT(get_command2(nullptr, 5, nullptr, 1, nullptr, &length), IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(get_command2(nullptr, 5, params, 1, nullptr, nullptr), IsRc(RC_POINTER_INVALID));
    // Index 64 has no item in EXPECTED_ITEMS, so parameters do not make it acceptable.
    EXPECT_THAT(get_command2(nullptr, 64, params, 1, nullptr, &length),
                IsRc(ORVA_RET_DATA_INVALID));
    // The container word of index 50 is resolved locally, and an unknown container is refused as a
    // bad slot.
    EXPECT_THAT(get2(50, {UNKNOWN_CONTAINER}, 8), IsRc(RC_SLOT_ID_INVALID));
    // More parameter words than a request carries; never read, since it is refused first.
    std::uint8_t dest[4];
    // params holds one word, so a count of 0xFFFFFFFF would read past it if the count were not
    // checked against the transport first.
    length = sizeof dest;
    EXPECT_THAT(get_command2(nullptr, 5, params, 0xFFFFFFFF, dest, &length),
                IsRc(ops::INPUT_BEYOND_TRANSPORT));
    // get_command also refuses a null length pointer.
    EXPECT_THAT(get_command(nullptr, 0, nullptr, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_TRUE(sent().empty());
}

// The item comes back in a buffer that get_twc3 allocates, and it must be released with
// delete_bytes.
TEST_F(QueryItemTest, TheTwc3ItemOfTheSessionsPartitionComesInAMallocdBuffer) {
    reply_item(numbered(5));
    api_memory_block out{nullptr, 0};
    // OTHER_SESSION belongs to the second partition, which the request below is checked against.
    ASSERT_THAT(get_twc3(nullptr, OTHER_SESSION, &out), IsRc(RC_OK));
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(bytes_t(out.data, out.data + out.length), numbered(5));
    delete_bytes(out.data, out.length);  // slot 2, as the host releases it
    EXPECT_EQ(sent(ORVA_GET).at(0).partition, SECOND);

    // An unknown session and a null output block are both refused, and only the first call above
    // reached the transport.
    EXPECT_THAT(get_twc3(nullptr, UNKNOWN_SESSION, &out), IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    EXPECT_THAT(get_twc3(nullptr, SESSION, nullptr), IsRc(RC_POINTER_INVALID));
    EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace optest
