// The clone and replicate steps hand their blobs through unread: the full length, at most the
// capacity of bytes, and nothing at all from a reply that lacks bytes it claims.

#include <gtest/gtest.h>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/common.h"
#include "plugin/command.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

constexpr std::uint8_t UNTOUCHED = 0xEE;
constexpr std::uint32_t NEW_OBJECT = 0x4711;

class AdminCloneTest : public OperationsTest {
  protected:
    std::uint32_t target_init(std::uint32_t capacity, std::uint8_t* data) {
        output_ = {data, capacity};
        return clone_target_init(nullptr, SESSION, 0, &input_, &output_, 0);
    }
    std::uint32_t as_source(std::uint32_t capacity) {
        output_ = {buffer_.data(), capacity};
        return clone_as_source(nullptr, SESSION, 1, 2, &input_, &output_, 0);
    }

    bytes_t blob_ = {1, 2, 3, 4, 5, 6};
    bytes_t input_bytes_ = {9, 9, 9};
    api_memory_block input_{input_bytes_.data(), 3};
    bytes_t buffer_ = bytes_t(8, UNTOUCHED);
    api_memory_block output_{};
};

TEST_F(AdminCloneTest, TheBlobComesBackWithItsLength) {
    answer_body(ORVA_CLONE_AS_TARGET_INIT, concat({u32_bytes(6), blob_}));
    ASSERT_THAT(target_init(8, buffer_.data()), IsRc(RC_OK));
    EXPECT_EQ(output_.length, 6u);
    EXPECT_EQ(buffer_, concat({blob_, bytes_t(2, UNTOUCHED)}));
}

TEST_F(AdminCloneTest, AShortBufferGetsTheFullLengthAndAtMostItsCapacity) {
    answer_body(ORVA_CLONE_AS_SOURCE, concat({u32_bytes(6), blob_}));
    ASSERT_THAT(as_source(4), IsRc(RC_OK));
    EXPECT_EQ(output_.length, 6u);
    EXPECT_EQ(buffer_, concat({bytes_t{1, 2, 3, 4}, bytes_t(4, UNTOUCHED)}));
}

// The HSM answers a blob longer than the host's room with its whole length and only the bytes
// that fit, so that the host can ask again with room for all of it.
TEST_F(AdminCloneTest, AReplyMayCarryOnlyTheBytesThatFit) {
    answer_body(ORVA_CLONE_AS_SOURCE, concat({u32_bytes(6), bytes_t{1, 2, 3, 4}}));
    ASSERT_THAT(as_source(4), IsRc(RC_OK));
    EXPECT_EQ(output_.length, 6u);
    EXPECT_EQ(buffer_, concat({bytes_t{1, 2, 3, 4}, bytes_t(4, UNTOUCHED)}));
}

TEST_F(AdminCloneTest, ANullBufferAsksForTheLengthOnly) {
    answer_body(ORVA_CLONE_AS_TARGET_INIT, concat({u32_bytes(6), blob_}));
    ASSERT_THAT(target_init(8, nullptr), IsRc(RC_OK));
    EXPECT_EQ(output_.length, 6u);
}

TEST_F(AdminCloneTest, AReplyClaimingMoreThanItCarriesWritesNothing) {
    answer_body(ORVA_CLONE_AS_TARGET_INIT, concat({u32_bytes(7), blob_}));
    EXPECT_THAT(target_init(8, buffer_.data()), IsRc(REPLY_TOO_SHORT));
    EXPECT_EQ(output_.length, 8u);
    EXPECT_EQ(buffer_, bytes_t(8, UNTOUCHED));
}

TEST_F(AdminCloneTest, TheTargetSideAnswersWithTheNewObject) {
    answer_body(ORVA_REPLICATE_AS_TARGET, u32_bytes(NEW_OBJECT));
    std::uint32_t handle = 0;
    ASSERT_THAT(clone_as_target(nullptr, SESSION, 0, &input_, 1, 2, &handle, 1), IsRc(RC_OK));
    EXPECT_EQ(handle, NEW_OBJECT);
}

TEST_F(AdminCloneTest, MissingBlocksUnknownSessionsAndInputsNoRequestCarriesSendNothing) {
    api_memory_block dangling{nullptr, 3};
    output_ = {buffer_.data(), 8};
    EXPECT_THAT(clone_target_init(nullptr, SESSION, 0, nullptr, &output_, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(clone_target_init(nullptr, SESSION, 0, &input_, nullptr, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(clone_as_source(nullptr, SESSION, 1, 2, &dangling, &output_, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(clone_as_target(nullptr, SESSION, 0, nullptr, 1, 2, nullptr, 0),
                IsRc(RC_POINTER_INVALID));
    EXPECT_THAT(clone_as_target(nullptr, UNKNOWN_SESSION, 0, &input_, 1, 2, nullptr, 0),
                IsRc(ORVA_RET_SM_SESSION_HANDLE_INVALID));
    // Never read: the request is refused before the bytes would be copied.
    api_memory_block oversized{input_bytes_.data(), 0xFFFFFFFF};
    EXPECT_THAT(clone_as_source(nullptr, SESSION, 1, 2, &oversized, &output_, 0),
                IsRc(ops::INPUT_BEYOND_TRANSPORT));
    EXPECT_THAT(clone_as_target(nullptr, SESSION, 0, &oversized, 1, 2, nullptr, 0),
                IsRc(ops::INPUT_BEYOND_TRANSPORT));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace optest
