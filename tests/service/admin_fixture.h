/*
 * Service tests get the command codes, result words, roles and attribute ids they send and expect,
 * plus helpers that lay request bodies out as 32-bit words. `AdminTest` extends `HsmTest` with a
 * second client, `other_`, bound to `OTHER_SERIAL` and opened in `SetUp`, and with the leaf
 * certificate every secret is encrypted to. Nearly every request goes through `on()`, which builds
 * a command from a code, the application and a first word and sends it. Requests that carry a
 * secret keep one order: fetch a challenge, encrypt challenge plus secret to `leaf_`, then wrap
 * the result in an answer block. Officer commands first open a context on the session and carry
 * the container and that context ahead of their own data.
 */
#pragma once
// Both partitions of the engine open to one application, and the requests a client lays out
// to administer and query them: sessions on a container, logins by role, challenge answers,
// officer commands with their context after the container, partition initialisation, objects.
// Offsets are spelled out here, not taken from the service.

#include <string>

#include "tests/service/crypto_fixture.h"

namespace service_test {

// Commands.
constexpr std::uint32_t GET = 0x02;
constexpr std::uint32_t GET_CONTAINER_NAME = 0x08;
constexpr std::uint32_t SET_PIN = 0x09;
constexpr std::uint32_t INIT_PIN = 0x0A;
constexpr std::uint32_t CREATE_OBJECT_CODE = 0x0F;
constexpr std::uint32_t DESTROY_OBJECT = 0x11;
constexpr std::uint32_t GET_OBJECT_SIZE = 0x12;
constexpr std::uint32_t GET_ATTRIBUTE_VALUE_CODE = 0x13;
constexpr std::uint32_t MODIFY_OBJECT = 0x15;
constexpr std::uint32_t GET_MECH_LIST = 0x4E;
constexpr std::uint32_t GET_MECH_INFO = 0x4F;
constexpr std::uint32_t CLONE_AS_SOURCE = 0x52;
constexpr std::uint32_t CLONE_AS_TARGET_INIT = 0x53;
constexpr std::uint32_t CLONE_AS_TARGET = 0x54;
constexpr std::uint32_t SET_CONTAINER_POLICY = 0x73;
constexpr std::uint32_t GET_HSM_CAPABILITY_SET = 0x74;
constexpr std::uint32_t GET_HSM_POLICY_SET = 0x75;
constexpr std::uint32_t GET_CONTAINER_CAPABILITY_SET = 0x76;
constexpr std::uint32_t GET_CONTAINER_POLICY_SET = 0x77;
constexpr std::uint32_t GET_ELEMENT_DESCRIPTION = 0x78;
constexpr std::uint32_t GET_CONTAINER_STATUS = 0x89;
constexpr std::uint32_t REPLICATE_AS_SOURCE = 0x8A;
constexpr std::uint32_t REPLICATE_AS_TARGET_INIT = 0x8B;
constexpr std::uint32_t REPLICATE_AS_TARGET = 0x8C;
constexpr std::uint32_t GET_OUID_CODE = 0x9D;
constexpr std::uint32_t MTK_GET_STATE = 0xB3;
constexpr std::uint32_t GET_STORAGE_INFO = 0xBA;
constexpr std::uint32_t PARTITION_INIT = 0xD6;
constexpr std::uint32_t PARTITION_SERNUM_GET = 0xDF;
constexpr std::uint32_t ROLE_STATE_GET = 0xE1;
constexpr std::uint32_t PARTITION_ZEROIZE = 0xE2;
constexpr std::uint32_t CHALLENGE_NULL_STATE = 0xFE;
constexpr std::uint32_t VALIDATE_POLICY_SET = 0xFF;
constexpr std::uint32_t DEFAULT_POLICY_VALUE = 0x100;

// Result words.
constexpr std::uint32_t RC_OK = 0;
constexpr std::uint32_t RC_OPERATION_RESTRICTED = 0x10A0B;
constexpr std::uint32_t RC_ARGUMENTS_BAD = 0x70000;
constexpr std::uint32_t RC_DATA_INVALID = 0x200000;
constexpr std::uint32_t RC_ELEMENT_VALUE_INVALID = 0x200A00;
constexpr std::uint32_t RC_ELEMENT_ID_INVALID = 0x200A01;
constexpr std::uint32_t RC_CHALLENGE_INVALID = 0x200B04;
constexpr std::uint32_t RC_DATA_LEN_RANGE = 0x210000;
constexpr std::uint32_t RC_PED_UNPLUGGED = 0x300142;
constexpr std::uint32_t RC_MECHANISM_INVALID = 0x700000;
constexpr std::uint32_t RC_PIN_INCORRECT = 0xA00000;
constexpr std::uint32_t RC_PIN_INCORRECT_LOCKED = 0xA00002;
constexpr std::uint32_t RC_PIN_LEN_RANGE = 0xA20000;
constexpr std::uint32_t RC_SESSION_HANDLE_INVALID = 0xB30000;
constexpr std::uint32_t RC_NOT_LOGGED_IN = 0x1010000;
constexpr std::uint32_t RC_PIN_NOT_INITIALIZED = 0x1020000;
constexpr std::uint32_t RC_USER_TYPE_INVALID = 0x1030000;
constexpr std::uint32_t RC_BUFFER_TOO_SMALL = 0x1500000;
constexpr std::uint32_t RC_CONTAINER_HANDLE_INVALID = 0x80000001;
constexpr std::uint32_t RC_CONTAINER_LOCKED = 0x80000009;
constexpr std::uint32_t RC_STORAGE_FULL = 0x80000903;

// Role words passed to `login_as`, `logged_in` and `init_pin`. `AUTH_SECRET` is the default
// authentication word in `answer_block` and the fixed one in `login_as`.
constexpr std::uint32_t SO = 0;
constexpr std::uint32_t USER = 1;
constexpr std::uint32_t AUTH_SECRET = 7;
// The container every helper here addresses by default.
constexpr std::uint32_t CONTAINER = 1000000;
constexpr std::uint32_t OTHER_CONTAINER = 1000001;
constexpr std::size_t REPLY_HEADER = 76;  // tunnel header, sequence and result word
constexpr std::uint32_t A_CLASS_ATTR = 0x000;
constexpr std::uint32_t A_LABEL_ATTR = 0x003;
constexpr std::uint32_t A_VALUE_ATTR = 0x011;
constexpr std::uint32_t OUID_ATTR = 0x80000005;

// The defaulted `==` lets whole vectors of policies be compared in one `EXPECT_EQ` against what
// `pairs_of` returns.
struct policy_t {
    std::uint32_t id;
    std::uint32_t value;
    bool operator==(const policy_t&) const = default;
};

/// A body of 32-bit words.
inline bytes words(std::initializer_list<std::uint32_t> values) {
    // An empty list gives empty bytes. Otherwise each value's word is appended in order, so
    // `words({1, 2})` is two words.
    bytes out;
    for (auto value : values) {
        out = concat(out, word(value));
    }
    return out;
}

/// The reply's words from `offset` on.
inline std::vector<std::uint32_t> words_of(const bytes& body, std::size_t offset = 0) {
    std::vector<std::uint32_t> out;
    // Only whole words are read. A 10-byte body from offset 0 gives the words at 0 and 4 and drops
    // the last 2 bytes, and an offset past the end gives nothing.
    for (std::size_t at = offset; at + 4 <= body.size(); at += 4) {
        out.push_back(u32_at(body, at));
    }
    return out;
}

/// Policy entries as they travel: id, value, two 16-bit words.
inline bytes entries(const std::vector<policy_t>& policies, std::uint16_t halves = 0) {
    bytes out;
    for (const auto& policy : policies) {
        // Each entry is 12 bytes. The third word repeats `halves` in both 16-bit halves, so
        // `halves` = 3 gives 0x00030003.
        auto entry = words({policy.id, policy.value, halves | (std::uint32_t{halves} << 16)});
        out = concat(out, entry);
    }
    return out;
}

class AdminTest : public HsmTest {
  protected:
    AdminTest() = default;
    // Passes engine options through to `HsmTest` for tests that need a differently configured
    // engine.
    explicit AdminTest(service::engine_options_t options) : HsmTest(std::move(options)) {}

    void SetUp() override {
        // The base set-up must run first, because `other_` runs over the engine's transport and is
        // only opened here. A failed `ASSERT` stops `SetUp` before `leaf_` is filled.
        HsmTest::SetUp();
        ASSERT_TRUE(other_.open().authentic);
        leaf_ = leaf_certificate();
    }

    result_t on(xtc_client& via, std::uint32_t code, std::uint32_t word0, const bytes& body = {},
                std::uint32_t reply_limit = 4096) {
        return via.send(command(code, app_, word0, body), reply_limit);
    }

    // Opens a sessionless context on the container, then opens a session with that context's reply
    // body, the application bytes and a zero word. It returns 0 when the reply is too short to
    // hold a handle.
    std::uint32_t session_in(xtc_client& via, std::uint32_t container = CONTAINER) {
        auto context = on(via, OPEN_CONTEXT_SESSIONLESS, container);
        bytes rest = concat(context.body, bytes(app_.begin(), app_.end()));
        auto opened = on(via, OPEN_SESSION, container, concat(rest, word(0)));
        EXPECT_EQ(opened.result, RC_OK);
        return opened.body.size() >= 4 ? u32_at(opened.body, 0) : 0;
    }

    bytes challenge_of(xtc_client& via, std::uint32_t session) {
        auto reply = on(via, REQUEST_CHALLENGE, session, word(0));
        EXPECT_EQ(reply.result, RC_OK);
        // The challenge is the reply body from byte 8 on. A shorter body yields an empty
        // challenge, so a later answer still gets built and the service's reply shows the failure.
        return reply.body.size() >= 8 ? bytes(reply.body.begin() + 8, reply.body.end()) : bytes{};
    }

    bytes answer(const bytes& challenge, const std::string& secret) {
        // Needs `leaf_`, which `SetUp` fills, so this cannot be used before `SetUp` has run.
        return oaep_encrypt(leaf_, concat(challenge, text(secret)));
    }

    /// An authentication word, the answer's length, the answer.
    static bytes answer_block(const bytes& encrypted, std::uint32_t auth_word = AUTH_SECRET) {
        // An `auth_word` argument lets a test send an authentication word other than
        // `AUTH_SECRET`.
        return concat(words({auth_word, static_cast<std::uint32_t>(encrypted.size())}), encrypted);
    }

    std::uint32_t login_as(xtc_client& via, std::uint32_t session, std::uint32_t role,
                           const std::string& secret) {
        auto encrypted = answer(challenge_of(via, session), secret);
        // Unlike `answer_block`, the role word comes first here. The function returns ~0u when the
        // reply carries no result word, a value equal to none of the result words above.
        auto body = concat(words({role, AUTH_SECRET, static_cast<std::uint32_t>(encrypted.size())}),
                           encrypted);
        return on(via, LOGIN, session, body).result.value_or(~0u);
    }

    std::uint32_t logout(xtc_client& via, std::uint32_t session) {
        return bound(LOGOUT, session, {}, &via).result.value_or(~0u);
    }

    /// A session of the first partition logged in as `role`.
    std::uint32_t logged_in(std::uint32_t role, const std::string& secret) {
        const auto session = session_in(client_);
        EXPECT_EQ(login_as(client_, session, role, secret), RC_OK);
        return session;
    }

    /// An officer command: session at 172, container at 176, a fresh context at 180, `rest`.
    result_t officer(xtc_client& via, std::uint32_t code, std::uint32_t session,
                     const bytes& rest = {}, std::uint32_t container = CONTAINER) {
        // A fresh context is opened for each call. Its reply body goes right after the container
        // word, ahead of `rest`.
        auto context = on(via, OPEN_CONTEXT_SESSION, session);
        EXPECT_EQ(context.result, RC_OK);
        return on(via, code, session, concat(concat(word(container), context.body), rest));
    }

    result_t set_policies(std::uint32_t session, const std::vector<policy_t>& policies) {
        // The count word is followed by 8-byte id/value pairs without the 12-byte entry form, so
        // two policies make 4 + 16 = 20 bytes.
        bytes pairs = word(static_cast<std::uint32_t>(policies.size()));
        for (const auto& policy : policies) {
            pairs = concat(pairs, words({policy.id, policy.value}));
        }
        return officer(client_, SET_CONTAINER_POLICY, session, pairs);
    }

    result_t init_pin(std::uint32_t session, const std::string& secret, std::uint32_t role = USER,
                      std::uint32_t container = CONTAINER) {
        auto block = answer_block(answer(challenge_of(client_, session), secret));
        // The container and role words precede the answer block.
        return on(client_, INIT_PIN, session, concat(words({container, role}), block));
    }

    result_t set_pin(std::uint32_t session, const std::string& fresh, const std::string& current,
                     std::uint32_t auth_word = AUTH_SECRET) {
        // A single challenge serves both answers. The new secret's block comes first and alone
        // takes `auth_word`, while the current secret's block always uses `AUTH_SECRET`.
        const auto challenge = challenge_of(client_, session);
        return on(client_, SET_PIN, session,
                  concat(answer_block(answer(challenge, fresh), auth_word),
                         answer_block(answer(challenge, current))));
    }

    bytes null_state_challenge(xtc_client& via) {
        // The reply is limited to 152 bytes. The challenge is taken from byte 8 on, as in
        // `challenge_of`.
        auto reply = on(via, CHALLENGE_NULL_STATE, CONTAINER, word(0), 152);
        EXPECT_EQ(reply.result, RC_OK);
        return reply.body.size() >= 8 ? bytes(reply.body.begin() + 8, reply.body.end()) : bytes{};
    }

    /// Five words not read, the label's length, the policy count, the label, the answer block,
    /// the policy entries.
    result_t init_partition(xtc_client& via, const std::string& secret, const std::string& label,
                            const std::vector<policy_t>& policies = {},
                            std::uint32_t auth_word = AUTH_SECRET) {
        // The null-state challenge is fetched immediately before it is answered, and each call
        // fetches its own.
        auto block = answer_block(answer(null_state_challenge(via), secret), auth_word);
        auto body = words({1, 2, 0, 4, 5, static_cast<std::uint32_t>(label.size()),
                           static_cast<std::uint32_t>(policies.size())});
        body = concat(concat(concat(body, text(label)), block), entries(policies));
        // Zeros are appended until 176 plus the body's size is a multiple of 8. A 50-byte body
        // gives (176 + 50 + 7) / 8 * 8 − 176 = 56, so 6 zeros, and an already aligned body is left
        // unchanged.
        body.resize((176 + body.size() + 7) / 8 * 8 - 176, 0);
        return on(via, PARTITION_INIT, CONTAINER, body);
    }

    /// A readable object made with ORVA_CREATE_OBJECT by a logged-in session.
    std::uint32_t create_object(xtc_client& via, std::uint32_t session, const std::string& label,
                                const bytes& value = bytes(16, 0x5A)) {
        auto tmpl = make_template(
            {{A_CLASS_ATTR, word(4)}, {A_LABEL_ATTR, text(label)}, {A_VALUE_ATTR, value}});
        // The template is followed by a zero word. The handle is the reply's first word, or 0 if
        // the body is shorter than 4 bytes.
        auto made = bound(CREATE_OBJECT_CODE, session, concat(tmpl, word(0)), &via);
        EXPECT_EQ(made.result, RC_OK);
        return made.body.size() >= 4 ? u32_at(made.body, 0) : 0;
    }

    bytes attribute_of(xtc_client& via, std::uint32_t session, std::uint32_t object,
                       std::uint32_t type) {
        // The body is the object handle then the attribute type. The value is read from byte 8 of
        // the reply, as with challenges.
        auto reply = on(via, GET_ATTRIBUTE_VALUE_CODE, session, words({object, type}));
        EXPECT_EQ(reply.result, RC_OK);
        return reply.body.size() >= 8 ? bytes(reply.body.begin() + 8, reply.body.end()) : bytes{};
    }

    /// Status bits, objects stored, sessions open.
    std::vector<std::uint32_t> status(xtc_client& via) {
        auto reply = on(via, GET_CONTAINER_STATUS, CONTAINER, {}, 88);
        EXPECT_EQ(reply.result, RC_OK);
        // The reply is limited to 88 bytes, and every whole word of the body is returned from
        // offset 0.
        return words_of(reply.body);
    }

    /// (id, value) pairs of a pair reply, after checking its count against its size.
    static std::vector<policy_t> pairs_of(const result_t& reply) {
        EXPECT_EQ(reply.result, RC_OK);
        EXPECT_GE(reply.body.size(), 4u);
        if (reply.body.size() < 4) {
            return {};
        }
        // A count of n must mean a body of exactly 4 + 8n bytes, so n = 3 means 28. The loop still
        // reads only whole pairs, so a mismatch fails here but returns whatever pairs fit.
        EXPECT_EQ(reply.body.size(), 4 + 8 * std::size_t{u32_at(reply.body, 0)});
        std::vector<policy_t> out;
        for (std::size_t at = 4; at + 8 <= reply.body.size(); at += 8) {
            out.push_back({u32_at(reply.body, at), u32_at(reply.body, at + 4)});
        }
        return out;
    }

    std::vector<policy_t> container_policies() {
        return pairs_of(on(client_, GET_CONTAINER_POLICY_SET, CONTAINER, {}, 65616));
    }

    // The member is built after the base, so `engine_` already exists. Its clock reads `now_` on
    // every call, so a test that moves `now_` moves both clients' time.
    xtc_client other_{engine_transport(engine_), OTHER_SERIAL, other_key_, [this] { return now_; }};
    bytes leaf_;
};

}  // namespace service_test
