// A command whose reply would not fit in the room the request announces changes nothing: it
// answers ORVA_RET_BUFFER_TOO_SMALL, and the same command with room then works as if the
// first had never come.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/service/hsm_fixture.h"

namespace service_test {
namespace {

// Checks, for six commands, that a request whose announced reply room holds only the envelope and
// the result word is answered BUFFER_TOO_SMALL with no change to the partition, and that the same
// command then succeeds with ROOM. SetUp opens and logs into a session, creates an object and
// starts a search, so that the copy, search-step and challenge cases have something to act on.
// fingerprint reads the partition's state under its mutex and reduces it to counts that can be
// compared. The test compares the print taken before the cramped call with the prints taken after
// each call.
constexpr std::uint32_t CREATE_OBJECT = 0x0F;
constexpr std::uint32_t COPY_OBJECT = 0x10;
constexpr std::uint32_t FIND_INIT = 0xF2;
constexpr std::uint32_t FIND_UPDATE = 0xF3;
constexpr std::uint32_t LABEL = 0x03;
constexpr std::uint32_t BUFFER_TOO_SMALL = 0x01500000;
constexpr std::uint32_t NO_BODY_ROOM = 76;  // the envelope and the result word only
constexpr std::uint32_t ROOM = 4096;

// What a command could change: the partition's version, objects, sessions, searches and how
// far they went, and the challenges issued.
struct fingerprint_t {
    std::uint64_t version = 0;
    std::size_t objects = 0;
    std::size_t sessions = 0;
    // Ids are listed in the map's iteration order, and vector equality depends on that order, so
    // both prints must come from the same kind of walk.
    std::vector<bytes> searches;  // their ids
    // This is the sum of every search's `next`, so a step that advanced any search changes it even
    // when the set of ids stays the same.
    std::size_t search_steps = 0;
    std::uint32_t challenges = 0;
    // The defaulted comparison checks every field, so a change to any one count makes two prints
    // unequal.
    bool operator==(const fingerprint_t&) const = default;
};

class ReplyRoomTest : public HsmTest {
  public:
    // Named accessors for the table's lambdas.
    result_t create_with(std::uint32_t limit) { return create(limit); }
    result_t copy_with(std::uint32_t limit) {
        // The area is `object_` encoded by `word`, followed by four zero bytes, and the caller's
        // limit is passed through unchanged.
        auto area = concat(word(object_), bytes(4, 0));
        return bound(COPY_OBJECT, session_, area, nullptr, nullptr, limit);
    }
    result_t open_with(std::uint32_t limit) {
        bytes rest(app_.begin(), app_.end());
        // Pads the application id with zeros to 20 bytes.
        rest.resize(20, 0);
        return bound(OPEN_SESSION, 0, rest, nullptr, nullptr, limit);
    }
    result_t find_init_with(std::uint32_t limit) {
        return send(FIND_INIT, session_, make_template({}), limit);
    }
    // Step 0 both times: a step that was refused must not have used its sequence number up.
    result_t find_update_with(std::uint32_t limit) {
        // The body starts with the search id kept from SetUp, is zero-padded to 32 bytes, and
        // takes 16 at offset 24.
        bytes body = search_;
        body.resize(32, 0);
        put32(body, 24, 16);
        return send(FIND_UPDATE, session_, body, limit);
    }
    result_t challenge_with(std::uint32_t limit) {
        return send(REQUEST_CHALLENGE, session_, bytes(8, 0), limit);
    }

  protected:
    void SetUp() override {
        HsmTest::SetUp();
        session_ = open_session();
        // An ASSERT in SetUp ends the test here, so no case runs on a session that failed to log
        // in.
        ASSERT_EQ(login(session_), 0u);
        // The object is created with full room before any case runs, and its handle is read from
        // the first four bytes of the reply.
        auto made = create(ROOM);
        ASSERT_EQ(made.result, 0u);
        object_ = u32_at(made.body, 0);
        // The reply body of this search is kept whole as `search_` and is reused as the start of
        // every step's body.
        auto init = send(FIND_INIT, session_, make_template({}));
        ASSERT_EQ(init.result, 0u);
        search_ = init.body;
    }

    result_t create(std::uint32_t limit) {
        auto area = concat(make_template({{LABEL, text("room")}}), word(0));
        area.resize(24, 0);
        return bound(CREATE_OBJECT, session_, area, nullptr, nullptr, limit);
    }

    fingerprint_t fingerprint() {
        auto* partition = engine_.hsm().partition(SERIAL);
        // The lock is held while every count is read, so the print never mixes states from before
        // and after a command.
        std::lock_guard lock(partition->mutex());
        const auto& state = partition->state();
        fingerprint_t print;
        print.version = partition->version();
        print.objects = state.objects.size();
        print.sessions = state.sessions.size();
        for (const auto& [id, search] : state.searches) {
            print.searches.emplace_back(id.begin(), id.end());
            print.search_steps += search.next;
        }
        for (const auto& [handle, session] : state.sessions) {
            print.challenges += session.challenges_issued;
        }
        return print;
    }

    std::uint32_t session_ = 0;
    std::uint32_t object_ = 0;
    bytes search_;
};

struct room_case_t {
    const char* name;
    // The case takes the fixture and the limit, so one table of lambdas drives the same test body
    // for every command.
    std::function<result_t(ReplyRoomTest&, std::uint32_t limit)> send;
};

class ReplyTooSmall : public ReplyRoomTest, public ::testing::WithParamInterface<room_case_t> {};

TEST_P(ReplyTooSmall, ChangesNothing) {
    const auto before = fingerprint();
    auto cramped = GetParam().send(*this, NO_BODY_ROOM);
    ASSERT_TRUE(cramped.authentic);
    EXPECT_EQ(cramped.result, BUFFER_TOO_SMALL);
    // The refused call must leave every count as it was, including search progress and challenges
    // issued.
    EXPECT_EQ(fingerprint(), before);
    auto roomy = GetParam().send(*this, ROOM);
    EXPECT_EQ(roomy.result, 0u);
    EXPECT_FALSE(roomy.body.empty());
    // The roomy call has to change something, which shows that the fingerprint can see this
    // command's effect at all.
    EXPECT_NE(fingerprint(), before);
    EXPECT_EQ(violations().total(), 0u);
}

// The name function gives each instance its case's name in the test output.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReplyTooSmall,
    ::testing::Values(
        room_case_t{"CreateObject", [](auto& t, auto limit) { return t.create_with(limit); }},
        room_case_t{"CopyObject", [](auto& t, auto limit) { return t.copy_with(limit); }},
        room_case_t{"OpenSession", [](auto& t, auto limit) { return t.open_with(limit); }},
        room_case_t{"FindObjectsInit", [](auto& t, auto limit) { return t.find_init_with(limit); }},
        room_case_t{"FindObjectsStep",
                    [](auto& t, auto limit) { return t.find_update_with(limit); }},
        room_case_t{"RequestChallenge",
                    [](auto& t, auto limit) { return t.challenge_with(limit); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test
