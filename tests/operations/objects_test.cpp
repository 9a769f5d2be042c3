// Object operations against the scripted partition: destroying lists, attribute values and
// their word rules, searches and their sequence numbers, and handles from unique ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/codes.h"
#include "operations/objects.h"
#include "operations/search.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Result code the scripted answers give when a step must fail hard; the tests expect each
// operation to return it unchanged as its own result.
constexpr std::uint32_t HARD_FAILURE = 0x50000;
constexpr std::uint32_t GONE = 0x0B;    // the scripted partition no longer has this object
constexpr std::uint32_t BROKEN = 0x0F;  // destroying this object fails hard

class ObjectsTest : public OperationsTest {
  protected:
    // Collects, in send order, the first byte of the 4-byte handle at request offset 196 of every
    // destroy command; the handles the tests use fit in that one byte, since words are
    // little-endian.
    std::vector<std::uint32_t> destroyed() const {
        std::vector<std::uint32_t> objects;
        for (const auto& cmd : sent(ORVA_DESTROY_OBJECT)) {
            objects.push_back(cmd.at(196, 4)[0]);
        }
        return objects;
    }
};

// One destroy case: the handles passed in, the result and done count the call must report, and the
// handles the partition must receive a destroy command for.
struct destroy_case_t {
    const char* name;
    std::vector<std::uint32_t> objects;
    std::uint32_t expected;
    std::uint32_t done;
    std::vector<std::uint32_t> attempted;
};

// Lets gtest name a failing case by its name instead of dumping its fields.
void PrintTo(const destroy_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const destroy_case_t DESTROY_CASES[] = {
    {"already_gone_counts_as_destroyed", {0x0A, GONE, 0x0C}, RC_OK, 3, {0x0A, GONE, 0x0C}},
    {"hard_failure_stops_at_its_index", {0x0A, BROKEN, 0x0C}, HARD_FAILURE, 1, {0x0A, BROKEN}},
    {"empty_list", {}, RC_OK, 0, {}},
};
// clang-format on

class DestroyMultipleTest : public ObjectsTest,
                            public ::testing::WithParamInterface<destroy_case_t> {};

// GONE is answered as an invalid handle and must still count as destroyed, so all three are sent
// and done is 3; BROKEN stops the loop with done = 1, its index, and 0x0C is never sent.
TEST_P(DestroyMultipleTest, ReportsWhereTheLoopStopped) {
    const auto& c = GetParam();
    answer(ORVA_DESTROY_OBJECT, [](const fake::received_t& r) {
        // The received command starts after the 136-byte header, so request offset 196 is index
        // 60; only the low byte of the handle is read.
        const std::uint8_t object = r.command[196 - COMMAND_HEADER];
        if (object == GONE) {
            return fake::result(ORVA_RET_OBJECT_HANDLE_INVALID);
        }
        return fake::result(object == BROKEN ? HARD_FAILURE : RC_OK);
    });
    // A mutable copy of the const table entry, so the block can point at its data.
    std::vector<std::uint32_t> objects = c.objects;
    api_integer_block list{objects.data(), static_cast<std::uint32_t>(objects.size())};
    // Starts away from every expected count, so the empty-list case proves the call writes 0
    // rather than leaving done as it was.
    std::uint32_t done = 0xFFFF;

    EXPECT_THAT(destroy_multiple_objects(nullptr, SESSION, &list, &done), IsRc(c.expected));
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(destroyed(), c.attempted);
}

INSTANTIATE_TEST_SUITE_P(Objects, DestroyMultipleTest, ::testing::ValuesIn(DESTROY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One attribute case: the reply body is the claimed length word, the kind word and then the value
// bytes; with_data false passes a null data pointer to ask for the length only.
struct attribute_case_t {
    const char* name;
    std::uint32_t type;
    std::uint32_t kind;
    bytes_t value;          // the value the reply carries
    std::uint32_t claimed;  // the length the reply claims
    std::uint32_t capacity;
    bool with_data;
    std::uint32_t expected;
    std::uint32_t length_out;
    bytes_t written;  // what the host buffer holds afterwards (capacity bytes)
};

void PrintTo(const attribute_case_t& c, std::ostream* os) {
    *os << c.name;
}

// PLAIN is a type whose value is copied as is; the cases show 4-byte values of REVERSED_A and
// REVERSED_B coming back byte-reversed, and EMPTY6 is a buffer nothing wrote to.
constexpr std::uint32_t PLAIN = 0x11;
constexpr std::uint32_t REVERSED_A = 0x80001101;
constexpr std::uint32_t REVERSED_B = 0x80001102;
const bytes_t EMPTY6(6, 0xCC);

// clang-format off
const attribute_case_t ATTRIBUTE_CASES[] = {
    {"plain_value", PLAIN, 0, {1, 2, 3, 4, 5}, 5, 6, true, RC_OK, 5, {1, 2, 3, 4, 5, 0xCC}},
    {"reversed_type_a", REVERSED_A, 0, {1, 2, 3, 4}, 4, 6, true, RC_OK, 4, {4, 3, 2, 1, 0xCC, 0xCC}},
    {"reversed_type_b", REVERSED_B, 0, {1, 2, 3, 4}, 4, 6, true, RC_OK, 4, {4, 3, 2, 1, 0xCC, 0xCC}},
    {"reversed_type_not_a_word", REVERSED_A, 0, {1, 2}, 2, 6, true, RC_DATA_INVALID, 2,
     {1, 2, 0xCC, 0xCC, 0xCC, 0xCC}},
    {"word_kind_is_not_reversed", PLAIN, 1, {1, 2, 3, 4}, 4, 6, true, RC_OK, 4,
     {1, 2, 3, 4, 0xCC, 0xCC}},
    {"word_kind_wins_over_reversed_type", REVERSED_A, 1, {1, 2, 3, 4}, 4, 6, true, RC_OK, 4,
     {1, 2, 3, 4, 0xCC, 0xCC}},
    {"word_kind_not_a_word", PLAIN, 1, {1, 2, 3, 4, 5}, 5, 6, true, RC_DATA_INVALID, 5,
     {1, 2, 3, 4, 5, 0xCC}},
    {"length_only", PLAIN, 0, {1, 2, 3, 4, 5}, 5, 6, false, RC_OK, 5, EMPTY6},
    {"length_only_of_reversed_type", REVERSED_A, 0, {1, 2, 3, 4}, 4, 6, false, RC_OK, 4, EMPTY6},
    {"value_longer_than_the_buffer", PLAIN, 0, {1, 2, 3, 4, 5, 6, 7}, 7, 6, true,
     ORVA_RET_BUFFER_TOO_SMALL, 6, EMPTY6},
    {"claims_more_than_the_reply_holds", PLAIN, 0, {1, 2}, 6, 6, true, REPLY_TOO_SHORT, 6,
     EMPTY6},
};
// clang-format on

class AttributeValueTest : public ObjectsTest,
                           public ::testing::WithParamInterface<attribute_case_t> {};

// From the table: with kind 0 a reversed type turns {1,2,3,4} into {4,3,2,1}, but a 2-byte value
// gives RC_DATA_INVALID with its bytes copied unreversed; kind 1 is never reversed and needs
// exactly 4 bytes, so 5 fail; a claimed 7 against capacity 6 gives BUFFER_TOO_SMALL and a claimed
// 6 over a 2-byte value gives REPLY_TOO_SHORT, both leaving the buffer untouched and the length at
// 6.
TEST_P(AttributeValueTest, CopiesChecksAndReversesAsTheKindAndTypeSay) {
    const auto& c = GetParam();
    answer_body(ORVA_GET_ATTRIBUTE_VALUE, concat({words({c.claimed, c.kind}), c.value}));
    // Guard bytes past the capacity catch any write beyond the length the call was given.
    bytes_t buffer(c.capacity + 8, 0xCC);  // 8 guard bytes behind the capacity
    api_memory_block value{c.with_data ? buffer.data() : nullptr, c.capacity};

    EXPECT_THAT(get_attribute_value(nullptr, SESSION, 0x21, c.type, &value), IsRc(c.expected));
    EXPECT_EQ(value.length, c.length_out);
    EXPECT_EQ(bytes_t(buffer.begin(), buffer.begin() + c.capacity), c.written);
    EXPECT_EQ(bytes_t(buffer.begin() + c.capacity, buffer.end()), bytes_t(8, 0xCC));
}

INSTANTIATE_TEST_SUITE_P(Objects, AttributeValueTest, ::testing::ValuesIn(ATTRIBUTE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure raised by the transport itself, not carried in a reply body, must come back as the
// result with the length still at the capacity and no byte written.
TEST_F(ObjectsTest, AValueTheTransportRefusedLeavesTheLengthAtTheCapacity) {
    answer(ORVA_GET_ATTRIBUTE_VALUE, [](const fake::received_t&) {
        fake::reply_t refused;
        refused.transport_failure = ORVA_RET_BUFFER_TOO_SMALL;  // larger than the buffer
        return refused;
    });
    bytes_t buffer(6, 0xCC);
    api_memory_block value{buffer.data(), 6};
    EXPECT_THAT(get_attribute_value(nullptr, SESSION, 0x21, PLAIN, &value),
                IsRc(ORVA_RET_BUFFER_TOO_SMALL));
    EXPECT_EQ(value.length, 6u);
    EXPECT_EQ(buffer, EMPTY6);
}

// A null output block is refused with RC_POINTER_INVALID before anything is sent, and the next
// accepted step still carries sequence 0 in the 8 bytes at offset 192.
TEST_F(ObjectsTest, ASearchStepRefusedBeforeSendingUsesNoSequenceNumber) {
    ASSERT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(RC_OK));
    api_integer_block found{nullptr, 0};
    EXPECT_THAT(find_objects_update(nullptr, SESSION, nullptr, 4), IsRc(RC_POINTER_INVALID));
    EXPECT_TRUE(sent(ORVA_FIND_OBJECTS_UPDATE).empty());
    ASSERT_THAT(find_objects_update(nullptr, SESSION, &found, 4), IsRc(RC_OK));
    ASSERT_EQ(sent(ORVA_FIND_OBJECTS_UPDATE).size(), 1u);
    EXPECT_EQ(sent(ORVA_FIND_OBJECTS_UPDATE)[0].at(192, 8), u64_bytes(0));
}

// Each update and the final step carry the 16-byte search context from the init reply at offset
// 176, and the sequence at 192 counts 0, 1, 2 across the three steps.
TEST_F(ObjectsTest, SearchStepsCarryTheContextAndSequenceNumbersZeroOneTwo) {
    ASSERT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(RC_OK));
    api_integer_block found{nullptr, 0};
    ASSERT_THAT(find_objects_update(nullptr, SESSION, &found, 4), IsRc(RC_OK));
    ASSERT_THAT(find_objects_update(nullptr, SESSION, &found, 4), IsRc(RC_OK));
    ASSERT_THAT(find_objects_final(nullptr, SESSION), IsRc(RC_OK));

    std::vector<bytes_t> sequences;
    for (const auto& cmd : sent()) {
        if (cmd.code == ORVA_FIND_OBJECTS_UPDATE || cmd.code == ORVA_FIND_OBJECTS_FINAL) {
            EXPECT_EQ(cmd.at(176, 16), search_id());
            sequences.push_back(cmd.at(192, 8));
        }
    }
    EXPECT_EQ(sequences, (std::vector<bytes_t>{u64_bytes(0), u64_bytes(1), u64_bytes(2)}));
    // The entry outlives the final step; a new search starts again at 0.
    ASSERT_TRUE(s_find_objects_context_map.find(SESSION).has_value());
    // The final step took sequence 2, so the stored counter has moved on to 3.
    EXPECT_EQ(s_find_objects_context_map.find(SESSION)->sequence, 3u);
    ASSERT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(RC_OK));
    EXPECT_EQ(s_find_objects_context_map.find(SESSION)->sequence, 0u);
}

// 8 threads of 10 steps send 80 updates; sorted, their sequences must be exactly 0 to 79, so no
// number is used twice or skipped.
TEST_F(ObjectsTest, ConcurrentSearchStepsOfOneSessionTakeDistinctSequenceNumbers) {
    constexpr int THREADS = 8;
    constexpr int STEPS = 10;
    ASSERT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(RC_OK));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < STEPS; ++i) {
                api_integer_block found{nullptr, 0};
                // With max_count 0 the default reply, a zeroed body, gives a count of 0 and so
                // RC_OK.
                EXPECT_THAT(find_objects_update(nullptr, SESSION, &found, 0), IsRc(RC_OK));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::uint64_t> sequences;
    for (const auto& r : hsm_.received()) {
        if (r.code == ORVA_FIND_OBJECTS_UPDATE) {
            // Wraps the raw command in a sent_t only to reuse at(); the other fields are unused
            // placeholders.
            const sent_t step{r.code, 0, false, false, 0, 0, r.command};
            std::uint64_t sequence = 0;
            // Rebuilds the little-endian 64-bit sequence from byte 7 down to byte 0, so the bytes
            // {5,0,0,0,0,0,0,0} give 5.
            for (int i = 7; i >= 0; --i) {
                sequence = (sequence << 8) | step.at(192, 8)[i];
            }
            sequences.push_back(sequence);
        }
    }
    std::sort(sequences.begin(), sequences.end());
    std::vector<std::uint64_t> expected(THREADS * STEPS);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(sequences, expected);
}

// A refused init must leave no search context behind for the session.
TEST_F(ObjectsTest, FailedSearchInitLeavesNoSearch) {
    answer_result(ORVA_FIND_OBJECTS_INIT, HARD_FAILURE);
    EXPECT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(HARD_FAILURE));
    EXPECT_FALSE(s_find_objects_context_map.find(SESSION).has_value());
}

// One update case: the reply is a count word followed by that many handle words, checked against
// the max_count the host asked for.
struct update_case_t {
    const char* name;
    bytes_t reply;
    std::uint32_t max_count;
    std::uint32_t expected;
    std::vector<std::uint32_t> handles;
};

void PrintTo(const update_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const update_case_t UPDATE_CASES[] = {
    {"handles", words({3, 0x31, 0x32, 0x33}), 4, RC_OK, {0x31, 0x32, 0x33}},
    {"none", words({0}), 4, RC_OK, {}},
    {"unknown_count", words({0xFFFFFFFF}), 4, ORVA_RET_DATA_LEN_RANGE, {}},
    {"more_than_asked_for", words({2, 0x31, 0x32}), 1, ORVA_RET_BUFFER_TOO_SMALL, {}},
    {"count_beyond_the_reply", words({3, 0x31}), 4, REPLY_TOO_SHORT, {}},
    {"no_count", bytes_t{1, 2}, 4, REPLY_TOO_SHORT, {}},
};
// clang-format on

class FindUpdateTest : public ObjectsTest, public ::testing::WithParamInterface<update_case_t> {};

// The count 0xFFFFFFFF gives DATA_LEN_RANGE, 2 handles against max 1 give BUFFER_TOO_SMALL, a
// count of 3 with one handle present and a 2-byte reply with no whole count word both give
// REPLY_TOO_SHORT.
TEST_P(FindUpdateTest, ReadsNoHandleBeyondTheReplyOrTheRequest) {
    const auto& c = GetParam();
    ASSERT_THAT(find_objects_init(nullptr, SESSION, nullptr), IsRc(RC_OK));
    answer_body(ORVA_FIND_OBJECTS_UPDATE, c.reply);
    std::uint32_t marker = 0;
    // Sentinel pointer and count that every failing case must leave as they are.
    api_integer_block found{&marker, 77};

    EXPECT_THAT(find_objects_update(nullptr, SESSION, &found, c.max_count), IsRc(c.expected));
    if (c.expected != RC_OK) {
        EXPECT_EQ(found.data, &marker);  // untouched
        EXPECT_EQ(found.count, 77u);
        return;
    }
    // On success the test takes ownership of the returned handle array and frees it with
    // std::free, even when the comparison fails.
    std::unique_ptr<std::uint32_t, decltype(&std::free)> owned(found.data, std::free);
    EXPECT_EQ(std::vector<std::uint32_t>(found.data, found.data + found.count), c.handles);
}

INSTANTIATE_TEST_SUITE_P(Objects, FindUpdateTest, ::testing::ValuesIn(UPDATE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// 12 bytes with distinct end bytes, so an off-by-one copy shows at either end.
const bytes_t OUID = {0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x0E};

TEST_F(ObjectsTest, ObjectUniqueIdIsCopiedFromTheReply) {
    answer_body(ORVA_GET_OUID, OUID);
    // Four guard bytes past OUID_SIZE must still be 0xCC after the copy; a reply one byte short of
    // the id is REPLY_TOO_SHORT.
    bytes_t out(OUID_SIZE + 4, 0xCC);
    ASSERT_THAT(get_object_ouid(nullptr, FIRST_CONTAINER, 1, 2, out.data()), IsRc(RC_OK));
    EXPECT_EQ(out, concat({OUID, bytes_t(4, 0xCC)}));

    answer_body(ORVA_GET_OUID, bytes_t(11, 0));
    EXPECT_THAT(get_object_ouid(nullptr, FIRST_CONTAINER, 1, 2, out.data()), IsRc(REPLY_TOO_SHORT));
}

// Each call takes its new handle from the first word of its reply.
TEST_F(ObjectsTest, NewHandlesOfCreateAndCopyReachTheHost) {
    answer_body(ORVA_CREATE_OBJECT, words({0x4001}));
    answer_body(ORVA_COPY_OBJECT, words({0x4002}));
    bytes_t tmpl = {9, 9, 9, 9};
    api_memory_block block{tmpl.data(), 4};
    std::uint32_t created = 0, copied = 0;
    ASSERT_THAT(create_object(nullptr, SESSION, &block, 0, &created), IsRc(RC_OK));
    ASSERT_THAT(copy_object(nullptr, SESSION, created, nullptr, &copied), IsRc(RC_OK));
    EXPECT_EQ(created, 0x4001u);
    EXPECT_EQ(copied, 0x4002u);
}

struct handle_case_t {
    const char* name;
    bytes_t update_reply;
    std::uint32_t found;
    std::uint32_t handle;
};

void PrintTo(const handle_case_t& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const handle_case_t HANDLE_CASES[] = {
    {"found", words({1, 0x5150}), 1, 0x5150},
    {"not_found", words({0}), 0, 0},
};
// clang-format on

class ObjectHandleTest : public ObjectsTest, public ::testing::WithParamInterface<handle_case_t> {};

// The call opens a session of its own through a sessionless context, runs init, update and final
// in it, then closes it through a fresh context; init carries the new session at 172 and a 28-byte
// template at 176 ending in the unique id, and the update asks for one handle at 200.
TEST_P(ObjectHandleTest, SearchesInASessionOfItsOwnAndClosesIt) {
    const auto& c = GetParam();
    answer_body(ORVA_FIND_OBJECTS_UPDATE, c.update_reply);
    // Sentinels 9, so the not_found case proves both outputs are written to 0.
    std::uint32_t found = 9, handle = 9;

    ASSERT_THAT(get_object_handle(nullptr, SECOND_CONTAINER, OUID.data(), &found, &handle),
                IsRc(RC_OK));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSIONLESS, ORVA_OPEN_SESSION,
                                          ORVA_FIND_OBJECTS_INIT, ORVA_FIND_OBJECTS_UPDATE,
                                          ORVA_FIND_OBJECTS_FINAL, ORVA_OPEN_CONTEXT_SESSION,
                                          ORVA_CLOSE_SESSION}));
    const auto init = sent(ORVA_FIND_OBJECTS_INIT).at(0);
    EXPECT_EQ(init.at(172, 4), u32_bytes(FIRST_NEW_SESSION));
    EXPECT_EQ(init.at(176, 28), concat({words({12, 1, 0x80000005, 12}), OUID}));
    EXPECT_EQ(sent(ORVA_FIND_OBJECTS_UPDATE).at(0).at(200, 4), u32_bytes(1));
    EXPECT_EQ(sent(ORVA_CLOSE_SESSION).at(0).at(172, 4), u32_bytes(FIRST_NEW_SESSION));
    // Nothing of the temporary session is left behind.
    EXPECT_EQ(session_to_partition(FIRST_NEW_SESSION), 0u);
    EXPECT_FALSE(s_find_objects_context_map.find(FIRST_NEW_SESSION).has_value());
}

INSTANTIATE_TEST_SUITE_P(Objects, ObjectHandleTest, ::testing::ValuesIn(HANDLE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// When init fails, neither update nor final is sent, found keeps its sentinel, and the session is
// still closed and unmapped.
TEST_F(ObjectsTest, HandleSearchFailuresStillCloseTheSession) {
    answer_result(ORVA_FIND_OBJECTS_INIT, HARD_FAILURE);
    std::uint32_t found = 9;
    EXPECT_THAT(get_object_handle(nullptr, FIRST_CONTAINER, OUID.data(), &found, nullptr),
                IsRc(HARD_FAILURE));
    EXPECT_EQ(found, 9u);
    EXPECT_EQ(sent_codes(),
              (std::vector<std::uint32_t>{ORVA_OPEN_CONTEXT_SESSIONLESS, ORVA_OPEN_SESSION,
                                          ORVA_FIND_OBJECTS_INIT, ORVA_OPEN_CONTEXT_SESSION,
                                          ORVA_CLOSE_SESSION}));
    EXPECT_EQ(session_to_partition(FIRST_NEW_SESSION), 0u);

    // A failed update is the result even though final and close succeed.
    forget_sent();
    // Answers persist until replaced, so init must be given back a working reply before the update
    // can fail.
    answer(ORVA_FIND_OBJECTS_INIT,
           [](const fake::received_t&) { return fake::with_body(search_id()); });
    answer_result(ORVA_FIND_OBJECTS_UPDATE, HARD_FAILURE);
    EXPECT_THAT(get_object_handle(nullptr, FIRST_CONTAINER, OUID.data(), &found, nullptr),
                IsRc(HARD_FAILURE));
    EXPECT_EQ(sent(ORVA_FIND_OBJECTS_FINAL).size(), 1u);
    EXPECT_EQ(sent(ORVA_CLOSE_SESSION).size(), 1u);
    // The temporary session is gone again, leaving SESSION and OTHER_SESSION.
    EXPECT_EQ(s_session_partition_map.size(), 2u);  // only the fixture's sessions
}

}  // namespace
}  // namespace optest
