// Cloning and replication between the two partitions of the emulated HSM, through real
// tunnels: target init, source, target; blobs tampered with, replayed or misdirected.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/service/admin_fixture.h"

namespace service_test {
namespace {

// Moves an object between the two partitions in three steps. First the other partition's session
// issues a token (target init). Then the source session seals its object against that token into a
// blob. Last, the target session stores the blob as an object of its own. CloneTest opens a
// logged-in user session on each partition and creates one object to move. Its helpers chain the
// steps, each reply's length-prefixed output feeding the next call, and they read the session
// numbers and handle that SetUp fills in. Parameterized cases tamper with, replay or misdirect
// tokens and blobs, then check the refusal code and the target's object count.
constexpr std::uint32_t OBJECT_KIND = 0;
// Byte offsets where the refusal cases flip a bit: BLOB_TARGET and BLOB_SEALED + 3 into a blob,
// TOKEN_NONCE into a token.
constexpr std::size_t BLOB_TARGET = 8;
// The first test requires every sealed blob to be longer than this, which keeps BLOB_SEALED + 3
// inside the blob that SealedPartChanged tampers with.
constexpr std::size_t BLOB_SEALED = 76;
constexpr std::size_t TOKEN_NONCE = 16;
// Result the source step must give when it names a handle that holds no object, as in the
// NoSuchObject case.
constexpr std::uint32_t OBJECT_HANDLE_INVALID = 0x820000;
// Policy numbers used by EachPartitionsPolicyMustAllowIt to switch cloning off on one partition
// and replication off on the other.
constexpr std::uint32_t ALLOW_CLONING = 0;
constexpr std::uint32_t ALLOW_REPLICATION = 1;
// Sixteen known bytes: they must not appear in plain form inside a sealed blob, and they must come
// back unchanged in the target's copy.
const bytes VALUE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Adds the two partitions' sessions and the object to move to AdminTest, whose client_ reaches the
// source partition and other_ the target.
class CloneTest : public AdminTest {
  public:
    // For the table of refusals below.
    using AdminTest::client_;
    using AdminTest::login_as;
    using AdminTest::other_;
    using AdminTest::session_in;

    // The order matters: the base SetUp builds both clients, each partition gets its own logged-in
    // user session, and only then is the object created in the source session.
    void SetUp() override {
        AdminTest::SetUp();
        source_session_ = logged_in(USER, "userpin");
        target_session_ = session_in(other_);
        ASSERT_EQ(login_as(other_, target_session_, USER, "userpin"), RC_OK);
        object_ = create_object(client_, source_session_, "travelling", VALUE);
    }

    // The length, then the bytes.
    static bytes output(const result_t& reply) {
        // A non-OK result is only reported, not fatal, so a failed step yields an empty or partial
        // output that flows into the next step instead of stopping the test.
        EXPECT_EQ(reply.result, RC_OK);
        // A body too short for the length word gives an empty output.
        if (reply.body.size() < 4) {
            return {};
        }
        // The leading word must equal the bytes after it. For example, a 68-byte body carries 64
        // and then the 64-byte token.
        EXPECT_EQ(u32_at(reply.body, 0), reply.body.size() - 4);
        return bytes(reply.body.begin() + 4, reply.body.end());
    }

    // Returns the raw reply so callers can check refusals on any partition and session; the flag
    // picks the replication form of target init over the cloning one.
    result_t init_on(xtc_client& via, std::uint32_t session, bool replicate = false) {
        return on(via, replicate ? REPLICATE_AS_TARGET_INIT : CLONE_AS_TARGET_INIT, session,
                  concat(word(3), bytes{9, 9, 9, 0}), 65616);
    }
    // The normal case: target init on the other partition's logged-in session, unwrapped to the
    // token.
    bytes target_init(bool replicate = false) {
        return output(init_on(other_, target_session_, replicate));
    }
    // The body is three words (kind, handle, token length), then the token. Handle 0 means the
    // fixture's object, so a literal 0 handle can't be sent through here.
    result_t source(const bytes& token, bool replicate = false, std::uint32_t object = 0,
                    std::uint32_t reply_limit = 65616) {
        auto body = concat(words({OBJECT_KIND, object ? object : object_,
                                  static_cast<std::uint32_t>(token.size())}),
                           token);
        return on(client_, replicate ? REPLICATE_AS_SOURCE : CLONE_AS_SOURCE, source_session_, body,
                  reply_limit);
    }
    // Same three-word header with handle 0, then the blob. Session 0 means the fixture's target
    // session, and the reply body starts with the stored object's handle.
    result_t target(const bytes& blob, bool replicate = false, std::uint32_t reply_limit = 80,
                    std::uint32_t session = 0) {
        auto body = concat(words({OBJECT_KIND, 0, static_cast<std::uint32_t>(blob.size())}), blob);
        return on(other_, replicate ? REPLICATE_AS_TARGET : CLONE_AS_TARGET,
                  session ? session : target_session_, body, reply_limit);
    }
    // Each call runs a fresh target init, so two calls give blobs from two separate exchanges.
    bytes blob(bool replicate = false) { return output(source(target_init(replicate), replicate)); }
    // Works on a copy and flips the lowest bit of one byte; at() throws if the offset lies past
    // the end.
    static bytes flipped(bytes data, std::size_t at) {
        data.at(at) ^= 0x01;
        return data;
    }

    bytes target_attribute(std::uint32_t handle, std::uint32_t type) {
        return attribute_of(other_, target_session_, handle, type);
    }
    // The second status word of the other partition, read here as its object count.
    std::uint32_t target_objects() { return status(other_)[1]; }

    std::uint32_t source_session_ = 0;
    std::uint32_t target_session_ = 0;
    std::uint32_t object_ = 0;
};

TEST_F(CloneTest, AnObjectTravelsFromOnePartitionToAnother) {
    const auto token = target_init();
    EXPECT_EQ(token.size(), 64u);
    const auto sealed = output(source(token));
    ASSERT_GT(sealed.size(), BLOB_SEALED);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), VALUE.begin(), VALUE.end()), sealed.end());

    auto stored = target(sealed);
    ASSERT_EQ(stored.result, RC_OK);
    // The target's reply starts with the new object's handle.
    const auto handle = u32_at(stored.body, 0);
    EXPECT_EQ(target_attribute(handle, A_LABEL_ATTR), text("travelling"));
    EXPECT_EQ(target_attribute(handle, A_VALUE_ATTR), VALUE);
    // A clone is an object of its own.
    EXPECT_NE(target_attribute(handle, OUID_ATTR),
              attribute_of(client_, source_session_, object_, OUID_ATTR));
    // Cloning copies rather than moves: the source partition still holds its one object.
    EXPECT_EQ(status(client_)[1], 1u);
    EXPECT_EQ(target_objects(), 1u);
    EXPECT_EQ(violations().total(), 0u);
}

// A replica keeps the source object's id. A second replica of the same object therefore lands on
// the same handle with the new label, and the target still holds one object.
TEST_F(CloneTest, AReplicaKeepsItsIdAndIsReplacedByTheNext) {
    auto first = target(blob(true), true);
    ASSERT_EQ(first.result, RC_OK);
    const auto handle = u32_at(first.body, 0);
    EXPECT_EQ(target_attribute(handle, OUID_ATTR),
              attribute_of(client_, source_session_, object_, OUID_ATTR));

    // Relabels the source object between the two exchanges so the second replica can be told from
    // the first.
    auto relabel = bound(MODIFY_OBJECT, source_session_,
                         concat(word(object_), make_template({{A_LABEL_ATTR, text("renamed")}})));
    ASSERT_EQ(relabel.result, RC_OK);
    auto second = target(blob(true), true);
    ASSERT_EQ(second.result, RC_OK);
    EXPECT_EQ(u32_at(second.body, 0), handle);
    EXPECT_EQ(target_attribute(handle, A_LABEL_ATTR), text("renamed"));
    EXPECT_EQ(target_objects(), 1u);
}

// One refusal case: a name that becomes the test suffix, a step run on the fixture that returns
// its result code, the code expected and the target's object count afterwards.
struct refused_blob_t {
    const char* name;
    std::function<std::optional<std::uint32_t>(CloneTest&)> run;
    std::uint32_t expected;
    std::uint32_t objects_after;
};

class RefusedBlob : public CloneTest, public ::testing::WithParamInterface<refused_blob_t> {};

TEST_P(RefusedBlob, IsRefused) {
    EXPECT_EQ(GetParam().run(*this), GetParam().expected);
    // Counting the target's objects shows whether a refused step still stored something.
    EXPECT_EQ(target_objects(), GetParam().objects_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBlob,
    ::testing::Values(
        refused_blob_t{"SealedPartChanged",
                       [](CloneTest& t) {
                           // A flipped bit three bytes past BLOB_SEALED must be caught before
                           // anything is stored.
                           return t.target(CloneTest::flipped(t.blob(), BLOB_SEALED + 3)).result;
                       },
                       RC_DATA_INVALID, 0},
        refused_blob_t{
            "TargetChanged",
            [](CloneTest& t) { return t.target(CloneTest::flipped(t.blob(), BLOB_TARGET)).result; },
            RC_DATA_INVALID, 0},
        refused_blob_t{"CutShort",
                       [](CloneTest& t) {
                           // Dropping only the final byte is enough for the blob to be refused.
                           auto b = t.blob();
                           b.pop_back();
                           return t.target(b).result;
                       },
                       RC_DATA_INVALID, 0},
        refused_blob_t{"Replayed",
                       [](CloneTest& t) {
                           // The first use succeeds and stores one object. The same blob a second
                           // time is refused as a spent challenge, and that object stays.
                           const auto b = t.blob();
                           EXPECT_EQ(t.target(b).result, RC_OK);
                           return t.target(b).result;
                       },
                       RC_CHALLENGE_INVALID, 1},
        refused_blob_t{"AnotherSessionsExchange",
                       [](CloneTest& t) {
                           // Opens and logs in a second session on the target partition and runs
                           // target init there. The resulting blob is then presented on the
                           // fixture's target session, which is not the session that began the
                           // exchange.
                           const auto other_session = t.session_in(t.other_);
                           EXPECT_EQ(t.login_as(t.other_, other_session, USER, "userpin"), RC_OK);
                           auto token = CloneTest::output(t.init_on(t.other_, other_session));
                           return t.target(CloneTest::output(t.source(token))).result;
                       },
                       RC_CHALLENGE_INVALID, 0},
        refused_blob_t{"ForTheSourcePartition",
                       [](CloneTest& t) {
                           // The token comes from target init run on the source partition itself,
                           // yet the sealed blob goes to the other partition.
                           auto token = CloneTest::output(t.init_on(t.client_, t.source_session_));
                           return t.target(CloneTest::output(t.source(token))).result;
                       },
                       RC_DATA_INVALID, 0},
        refused_blob_t{"CloneTakenAsReplica",
                       [](CloneTest& t) { return t.target(t.blob(false), true).result; },
                       RC_DATA_INVALID, 0},
        refused_blob_t{"TokenChanged",
                       [](CloneTest& t) {
                           // Tampering with the token is caught by the source step, before any
                           // blob exists.
                           return t.source(CloneTest::flipped(t.target_init(), TOKEN_NONCE)).result;
                       },
                       RC_DATA_INVALID, 0},
        refused_blob_t{"ReplicaTokenForAClone",
                       [](CloneTest& t) { return t.source(t.target_init(true), false).result; },
                       RC_DATA_INVALID, 0},
        refused_blob_t{"NoSuchObject",
                       [](CloneTest& t) { return t.source(t.target_init(), false, 999).result; },
                       OBJECT_HANDLE_INVALID, 0},
        refused_blob_t{"TargetNotLoggedIn",
                       [](CloneTest& t) {
                           // A fresh session on the target partition that never logged in is given
                           // an otherwise valid blob.
                           return t.target(t.blob(), false, 80, t.session_in(t.other_)).result;
                       },
                       RC_NOT_LOGGED_IN, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each partition's policy governs its own step. The target's officer turns replication off there,
// so replication init is restricted while cloning init still works. The source's officer then
// turns cloning off, so the source step refuses even that valid token.
TEST_F(CloneTest, EachPartitionsPolicyMustAllowIt) {
    const auto officer_there = session_in(other_);
    ASSERT_EQ(login_as(other_, officer_there, SO, "sopin"), RC_OK);
    // Sets ALLOW_REPLICATION to 0, after a leading word of 1.
    auto pair = words({1, ALLOW_REPLICATION, 0});
    ASSERT_EQ(officer(other_, SET_CONTAINER_POLICY, officer_there, pair).result, RC_OK);
    EXPECT_EQ(init_on(other_, target_session_, true).result, RC_OPERATION_RESTRICTED);
    const auto token = target_init(false);  // cloning is still allowed there

    const auto officer_here = logged_in(SO, "sopin");
    ASSERT_EQ(set_policies(officer_here, {{ALLOW_CLONING, 0}}).result, RC_OK);
    EXPECT_EQ(source(token).result, RC_OPERATION_RESTRICTED);
}

// Three bytes past the reply header can't hold the 4-byte handle, so the store is refused and
// nothing is kept. The same blob then succeeds, which shows an exchange is spent only when an
// object is actually stored.
TEST_F(CloneTest, AReplyTooSmallForTheHandleStoresNothing) {
    const auto sealed = blob();
    EXPECT_EQ(target(sealed, false, REPLY_HEADER + 3).result, RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(target_objects(), 0u);
    EXPECT_EQ(target(sealed).result, RC_OK);  // the exchange was not used up
    EXPECT_EQ(target_objects(), 1u);
}

// With room for the length word and 10 bytes only, the source step still succeeds. It returns the
// full blob's length followed by its first 10 bytes, 14 bytes in all.
TEST_F(CloneTest, ABlobLongerThanTheReplyTellsItsLength) {
    const auto token = target_init();
    const auto full = output(source(token));
    // The same token is used a second time here; unlike the target step, the source step does not
    // use it up.
    auto cut = source(token, false, 0, REPLY_HEADER + 4 + 10);
    ASSERT_EQ(cut.result, RC_OK);
    ASSERT_EQ(cut.body.size(), 14u);
    EXPECT_EQ(u32_at(cut.body, 0), full.size());
}

}  // namespace
}  // namespace service_test
