// Sessions, login by challenge and access of the emulated HSM, through a real tunnel.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/service/hsm_fixture.h"

namespace service_test {
namespace {

constexpr std::uint32_t SESSION_HANDLE_INVALID = 0xB30000;
constexpr std::uint32_t PIN_INCORRECT = 0xA00000;
constexpr std::uint32_t DATA_INVALID = 0x200000;
constexpr std::uint32_t ALREADY_LOGGED_IN = 0x1000000;
constexpr std::uint32_t NOT_LOGGED_IN = 0x1010000;
constexpr std::uint32_t ACCESS_ID_INVALID = 0x80000400;
constexpr std::uint32_t CHALLENGE_TYPE_INVALID = 0x200B00;
constexpr std::uint32_t ARGUMENTS_BAD = 0x70000;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty result, which
// the size checks in GetPecReturnsTheMintedChain then fail.
bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Login state, user and flags at reply offsets 96, 100 and 104.
std::array<std::uint32_t, 3> info_words(const result_t& info) {
    // Body offsets 20, 24 and 28 match those reply offsets, so the body starts 76 bytes into the
    // reply (96 - 20).
    return {u32_at(info.body, 20), u32_at(info.body, 24), u32_at(info.body, 28)};
}

TEST_F(HsmTest, OpenSessionsAreDistinctAndCountAsChanges) {
    // Sent before any session exists, so handle 0 must be refused; the result is checked only at
    // the end.
    auto before = send(GET_SESSION_INFO, 0);
    const auto first = open_session();
    const auto second = open_session();
    EXPECT_NE(first, second);
    // Handles are checked to be above 1, so a handle of 0 or 1 never names a session here.
    EXPECT_GT(first, 1u);
    auto info = send(GET_SESSION_INFO, second);
    ASSERT_EQ(info.result, 0u);
    // The three info words end at reply offset 108, and the reply may not grow past 112 bytes.
    EXPECT_LE(info.raw.size(), 112u);
    // A fresh session reads as logged out (0), with user 0 and flags 5.
    EXPECT_EQ(info_words(info), (std::array<std::uint32_t, 3>{0, 0, 5}));
    // Both version headers are expected at 3 once the two sessions are open.
    EXPECT_EQ(header_of(info.headers, "Partition-Version"), "3");
    EXPECT_TRUE(header_of(info.headers, "App-Sessions-Version").value_or("").ends_with(":3"));
    EXPECT_EQ(before.result, SESSION_HANDLE_INVALID);
    // Neither the refused handle-0 query nor the opens count as violations.
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(HsmTest, GetPecReturnsTheMintedChain) {
    auto reply = send(GET_PEC, 0, {}, 13400);
    ASSERT_EQ(reply.result, 0u);
    // The fixture writes the chain into its temporary directory; the reply lists leaf, then 8.der,
    // then 7.der, in that order.
    const auto dir = dir_->path() / "pec-chain";
    const auto leaf = file_bytes(dir / "leaf.der");
    const auto second = file_bytes(dir / "8.der");
    const auto third = file_bytes(dir / "7.der");
    // The body starts with three 32-bit lengths, one per certificate, so the certificates begin at
    // body offset 12 (3 × 4).
    ASSERT_EQ(u32_at(reply.body, 0), leaf.size());
    ASSERT_EQ(u32_at(reply.body, 4), second.size());
    ASSERT_EQ(u32_at(reply.body, 8), third.size());
    EXPECT_EQ(bytes(reply.body.begin() + 12, reply.body.end()),
              concat(concat(leaf, second), third));
}

TEST_F(HsmTest, LoginLogoutAndSessionInfo) {
    const auto session = open_session();
    ASSERT_EQ(login(session), 0u);
    // After login the info words read logged in (1), user 1, with flags still 5.
    EXPECT_EQ(info_words(send(GET_SESSION_INFO, session)), (std::array<std::uint32_t, 3>{1, 1, 5}));
    // A second login on a logged-in session is refused rather than repeated.
    EXPECT_EQ(login(session), ALREADY_LOGGED_IN);
    EXPECT_EQ(bound(LOGOUT, session).result, 0u);
    // Logout resets the login-state word to 0, so a second logout finds nothing to end.
    EXPECT_EQ(info_words(send(GET_SESSION_INFO, session))[0], 0u);
    EXPECT_EQ(bound(LOGOUT, session).result, NOT_LOGGED_IN);
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(HsmTest, ChallengesAreFreshAndOfTypeZeroOnly) {
    const auto session = open_session();
    const auto first = challenge(session);
    // Each challenge is 32 bytes, and a second request on the same session gives different bytes.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(challenge(session), first);
    // Only challenge type 0 is served; type 1 is refused even on a valid session.
    EXPECT_EQ(send(REQUEST_CHALLENGE, session, word(1)).result, CHALLENGE_TYPE_INVALID);
    // Adding 1000 gives a handle that was never opened, so the refusal is for the session and not
    // the type.
    EXPECT_EQ(send(REQUEST_CHALLENGE, session + 1000, word(0)).result, SESSION_HANDLE_INVALID);
}

// One refused login case: how the login plaintext is built from the challenge just issued, and the
// result code expected.
struct bad_login_t {
    const char* name;
    std::function<bytes(const bytes& challenge)> plain;  // from the outstanding challenge
    std::uint32_t expected;
};

class BadLogin : public HsmTest, public ::testing::WithParamInterface<bad_login_t> {};

TEST_P(BadLogin, IsRefusedAndLeavesTheSessionLoggedOut) {
    const auto session = open_session();
    // The plaintext is built from a challenge issued just before, so a challenge is outstanding
    // when the bad login arrives.
    EXPECT_EQ(send_login(session, GetParam().plain(challenge(session))).result,
              GetParam().expected);
    EXPECT_EQ(info_words(send(GET_SESSION_INFO, session))[0], 0u);
    EXPECT_EQ(login(session), 0u);  // a fresh challenge with the right PIN still works
}

// A correct plaintext is the challenge followed by "userpin". PIN faults give PIN_INCORRECT, while
// a plaintext whose challenge part is wrong or too short (8 of 32 bytes) gives DATA_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadLogin,
    ::testing::Values(
        bad_login_t{"WrongPin", [](const bytes& c) { return concat(c, text("userpim")); },
                    PIN_INCORRECT},
        bad_login_t{"PinPrefix", [](const bytes& c) { return concat(c, text("user")); },
                    PIN_INCORRECT},
        bad_login_t{"EmptyPin", [](const bytes& c) { return c; }, PIN_INCORRECT},
        bad_login_t{"OtherChallenge",
                    [](const bytes& c) {
                        // Flips the low bit of the first challenge byte and keeps the right PIN,
                        // so only the challenge differs.
                        auto other = c;
                        other[0] ^= 1;
                        return concat(other, text("userpin"));
                    },
                    DATA_INVALID},
        bad_login_t{"ShortOfTheChallenge",
                    [](const bytes& c) { return bytes(c.begin(), c.begin() + 8); }, DATA_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HsmTest, AChallengeServesOneAttempt) {
    const auto session = open_session();
    const auto issued = challenge(session);
    // The wrong PIN spends the challenge, so the same challenge with the right PIN is then refused
    // as bad data.
    EXPECT_EQ(send_login(session, concat(issued, text("nope"))).result, PIN_INCORRECT);
    EXPECT_EQ(send_login(session, concat(issued, text("userpin"))).result, DATA_INVALID);
}

TEST_F(HsmTest, LoginWithoutChallengeOrWithGarbageIsRefused) {
    const auto session = open_session();
    // With no challenge outstanding, even the right PIN is refused.
    EXPECT_EQ(send_login(session, text("userpin")).result, DATA_INVALID);
    challenge(session);
    // A hand-built LOGIN body whose last word is a length of 256; with 256 bytes of 0x42 after it,
    // the bytes do not match the outstanding challenge.
    auto body = concat(concat(word(1), word(LOGIN_MODE)), word(256));
    EXPECT_EQ(send(LOGIN, session, concat(body, bytes(256, 0x42))).result, DATA_INVALID);
    // A length beyond the request is refused, not read.
    EXPECT_EQ(send(LOGIN, session, concat(body, bytes(16, 0))).result, ARGUMENTS_BAD);
}

TEST_F(HsmTest, SessionsBelongToTheirApplication) {
    const auto session = open_session();
    // The first APP_ID_SIZE bytes of this reply are used as a second application id.
    auto issued = send(0x108);
    app_id_t other{};
    std::copy_n(issued.body.begin(), APP_ID_SIZE, other.begin());
    auto info = client_.send(command(GET_SESSION_INFO, other, session));
    EXPECT_EQ(info.result, SESSION_HANDLE_INVALID);
    // Closing under the other id is refused, and the query after it shows the session still open.
    EXPECT_EQ(bound(CLOSE_SESSION, session, {}, nullptr, &other).result, SESSION_HANDLE_INVALID);
    EXPECT_EQ(send(GET_SESSION_INFO, session).result, 0u);
}

TEST_F(HsmTest, SessionsBelongToTheirPartition) {
    const auto session = open_session();
    // A second tunnel on the same engine, to the other partition with its own key and the shared
    // clock.
    xtc_client other(engine_transport(engine_), OTHER_SERIAL, other_key_, [this] { return now_; });
    ASSERT_TRUE(other.open().authentic);
    // The same application id and handle are unknown inside the other partition.
    EXPECT_EQ(other.send(command(GET_SESSION_INFO, app_, session)).result, SESSION_HANDLE_INVALID);
}

TEST_F(HsmTest, CloseSessionEndsIt) {
    const auto session = open_session();
    EXPECT_EQ(bound(CLOSE_SESSION, session).result, 0u);
    EXPECT_EQ(send(GET_SESSION_INFO, session).result, SESSION_HANDLE_INVALID);
    // A closed handle stays invalid, so closing it again is refused.
    EXPECT_EQ(bound(CLOSE_SESSION, session).result, SESSION_HANDLE_INVALID);
}

TEST_F(HsmTest, CloseAllAndCleanAccessEndOnlyTheApplicationsSessions) {
    auto issued = send(0x108);
    app_id_t other{};
    std::copy_n(issued.body.begin(), APP_ID_SIZE, other.begin());
    const auto mine = open_session();
    const auto theirs = open_session(&other);
    const bytes app(app_.begin(), app_.end());
    // Handle 0 with this application's own id as the body ends its sessions but not the other
    // application's.
    EXPECT_EQ(bound(CLOSE_ALL_SESSIONS, 0, app).result, 0u);
    EXPECT_EQ(send(GET_SESSION_INFO, mine).result, SESSION_HANDLE_INVALID);
    EXPECT_EQ(client_.send(command(GET_SESSION_INFO, other, theirs)).result, 0u);

    const bytes their_app(other.begin(), other.end());
    // CLEAN_ACCESS, sent under the other application with its own id, ends that application's
    // session.
    EXPECT_EQ(client_.send(command(CLEAN_ACCESS, other, 0, their_app)).result, 0u);
    EXPECT_EQ(client_.send(command(GET_SESSION_INFO, other, theirs)).result,
              SESSION_HANDLE_INVALID);
    // Naming another application's id in CLEAN_ACCESS is refused as bad arguments and is not
    // counted as a violation.
    EXPECT_EQ(send(CLEAN_ACCESS, 0, their_app).result, ARGUMENTS_BAD);  // not its own id
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(HsmTest, CloseAllOfANeverIssuedApplicationIsAViolation) {
    auto stranger = app_;
    // Changing one byte gives an id the engine never issued.
    stranger[3] ^= 9;
    const bytes app(stranger.begin(), stranger.end());
    EXPECT_EQ(
        client_.send(command(CLOSE_ALL_SESSIONS, stranger, 0, concat(bytes(20, 0), app))).result,
        ACCESS_ID_INVALID);
    // The unissued id is counted once as its own kind of violation.
    EXPECT_EQ(violations().unissued_app_ids, 1u);
}

class ForgetfulHsmTest : public HsmTest {
  protected:
    static service::engine_options_t one_application() {
        service::engine_options_t options;
        // With room for one application, issuing a second one leaves the first forgotten.
        options.hsm.app_capacity = 1;
        return options;
    }
    ForgetfulHsmTest() : HsmTest(one_application()) {}
};

TEST_F(ForgetfulHsmTest, CloseAllOfAForgottenApplicationIsAccessIdInvalid) {
    // Copied before issue_app, so it holds the id issued first.
    auto forgotten = app_;
    issue_app();
    const bytes app(forgotten.begin(), forgotten.end());
    EXPECT_EQ(bound(CLOSE_ALL_SESSIONS, 0, app, nullptr, &forgotten).result, ACCESS_ID_INVALID);
    // Unlike a never-issued id, a forgotten one is refused without counting a violation.
    EXPECT_EQ(violations().total(), 0u);
}

TEST_F(HsmTest, WrongPinConfiguredElsewhereIsPerOptions) {
    service::engine_options_t options = with_chain();
    options.hsm.user_pin = "other";
    // A separate engine with its own PIN, sharing the fixture's partition key and clock.
    service::engine engine({{SERIAL, key_}}, options, [this] { return now_; });
    xtc_client client(engine_transport(engine), SERIAL, key_, [this] { return now_; });
    ASSERT_TRUE(client.open().authentic);
    auto issued = client.send(command(0x108, {}, 0));
    // An application id is issued on the new engine and stored where the fixture's helpers read
    // it.
    std::copy_n(issued.body.begin(), APP_ID_SIZE, app_.begin());
    // From here on open_session and login go through the new engine.
    client_ = std::move(client);
    const auto session = open_session();
    EXPECT_EQ(login(session, "userpin"), PIN_INCORRECT);
    EXPECT_EQ(login(session, "other"), 0u);
}

}  // namespace
}  // namespace service_test
