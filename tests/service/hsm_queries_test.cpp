// Queries of the emulated HSM, through a real tunnel: ORVA_GET items, mechanisms, storage,
// role records, capabilities and policies, each consistent with the partition's state and
// within the reply size the client accepts.

#include <gtest/gtest.h>

#include <functional>

#include "service/mechanisms.h"
#include "tests/service/admin_fixture.h"

namespace service_test {
namespace {

// Default partition storage; the first storage test expects all of it free.
constexpr std::uint32_t STORAGE = 16 * 1024 * 1024;
constexpr std::uint32_t SESSION_CAPACITY = 4096;
constexpr std::uint32_t OBJECT_CAPACITY = 65536;
// Item codes under GET for role descriptors and role policies.
constexpr std::uint32_t ROLE_DESCRIPTORS = 57;
constexpr std::uint32_t ROLE_POLICIES = 56;
// Byte sizes of one role descriptor and one role-policy record, each repeated once per role.
constexpr std::size_t DESCRIPTOR_SIZE = 84;
constexpr std::size_t RECORD_SIZE = 1120;

bytes padded_text(const std::string& s, std::size_t width) {
    auto out = text(s);
    // Pads with spaces to width; resize also cuts longer text down to width.
    out.resize(width, ' ');
    return out;
}

// Text in a zero-padded field.
std::string field_text(const bytes& data, std::size_t at, std::size_t width) {
    std::string out(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + width));
    // Cuts at the first zero byte. If there is none, find yields npos and substr keeps the whole
    // field.
    return out.substr(0, out.find('\0'));
}

class QueryTest : public AdminTest {
  protected:
    using AdminTest::AdminTest;

    /// An item's data, after checking the length in front of it.
    bytes item(std::uint32_t code, const bytes& parameters = {}) {
        // GET with a 65616-byte reply limit. The body is a length word and then the data, and the
        // EXPECT checks that the word matches.
        auto reply = on(client_, GET, code, parameters, 65616);
        EXPECT_EQ(reply.result, RC_OK);
        if (reply.body.size() < 4) {
            // A reply too short for the length word yields empty data, so the caller's comparison
            // fails instead of reading out of range.
            return {};
        }
        EXPECT_EQ(u32_at(reply.body, 0), reply.body.size() - 4);
        return bytes(reply.body.begin() + 4, reply.body.end());
    }
    std::vector<std::uint32_t> storage() {
        auto reply = on(client_, GET_STORAGE_INFO, CONTAINER, {}, 96);
        EXPECT_EQ(reply.result, RC_OK);
        // The reply words are total, used, free, object count and object capacity, in that order,
        // as the storage tests compare them.
        return words_of(reply.body);
    }
    std::uint32_t object_size(std::uint32_t session, std::uint32_t object) {
        auto reply = on(client_, GET_OBJECT_SIZE, session, word(object));
        EXPECT_EQ(reply.result, RC_OK);
        // Returns 0 when the reply has no size word, after the failed result is recorded.
        return reply.body.size() >= 4 ? u32_at(reply.body, 0) : 0;
    }
};

TEST_F(QueryTest, MechanismListAndInfoFollowTheMechanismTable) {
    auto list = on(client_, GET_MECH_LIST, 0, {}, 65616);
    ASSERT_EQ(list.result, RC_OK);
    const auto table = service::mechanisms();
    // The count word and the list length must both follow service::mechanisms().
    ASSERT_EQ(u32_at(list.body, 0), table.size());
    ASSERT_EQ(list.body.size(), 4 + 4 * table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Mechanisms are listed in table order, and each one's info is its minimum key size,
        // maximum key size and flags.
        EXPECT_EQ(u32_at(list.body, 4 + 4 * i), table[i].type);
        auto info = on(client_, GET_MECH_INFO, table[i].type, {}, 88);
        ASSERT_EQ(info.result, RC_OK);
        EXPECT_EQ(words_of(info.body),
                  (std::vector<std::uint32_t>{table[i].min_key_size, table[i].max_key_size,
                                              table[i].flags}))
            << table[i].name;
    }
    // A type that is not in the table is refused.
    EXPECT_EQ(on(client_, GET_MECH_INFO, 0x1234).result, RC_MECHANISM_INVALID);
}

TEST_F(QueryTest, StorageFollowsTheObjects) {
    EXPECT_EQ(storage(), (std::vector<std::uint32_t>{STORAGE, 0, STORAGE, 0, OBJECT_CAPACITY}));
    const auto session = logged_in(USER, "userpin");
    const auto first = create_object(client_, session, "first");
    const auto second = create_object(client_, session, "second", bytes(300, 7));
    // Used storage is the sum of the sizes GET_OBJECT_SIZE reports for each object.
    const auto used = object_size(session, first) + object_size(session, second);
    EXPECT_EQ(storage(),
              (std::vector<std::uint32_t>{STORAGE, used, STORAGE - used, 2, OBJECT_CAPACITY}));
    // Destroying the second object frees exactly its size and lowers the object count to one.
    ASSERT_EQ(bound(DESTROY_OBJECT, session, word(second)).result, RC_OK);
    const auto left = object_size(session, first);
    EXPECT_EQ(storage(),
              (std::vector<std::uint32_t>{STORAGE, left, STORAGE - left, 1, OBJECT_CAPACITY}));
}

class SmallStorageTest : public QueryTest {
  protected:
    static service::engine_options_t small() {
        service::engine_options_t options;
        // A 150-byte partition, so two small objects fit and a third does not.
        options.hsm.storage_capacity = 150;
        return options;
    }
    SmallStorageTest() : QueryTest(small()) {}
};

TEST_F(SmallStorageTest, AFullPartitionRefusesNewObjects) {
    const auto session = logged_in(USER, "userpin");
    create_object(client_, session, "a");
    create_object(client_, session, "b");
    auto refused = bound(CREATE_OBJECT_CODE, session,
                         concat(make_template({{A_LABEL_ATTR, text("c")}}), word(0)));
    EXPECT_EQ(refused.result, RC_STORAGE_FULL);
    // Used space stays within the capacity, and the refused object is not counted.
    const auto used = storage()[1];
    EXPECT_LE(used, 150u);
    EXPECT_EQ(storage(), (std::vector<std::uint32_t>{150, used, 150 - used, 2, OBJECT_CAPACITY}));
}

struct item_case_t {
    const char* name;
    std::uint32_t code;
    // Takes the leaf certificate so that the WrappingCertificate case can expect those bytes.
    std::function<bytes(const bytes& leaf)> expected;
};

class Item : public QueryTest, public ::testing::WithParamInterface<item_case_t> {};

TEST_P(Item, IsAnsweredFromThePartitionsState) {
    EXPECT_EQ(item(GetParam().code), GetParam().expected(leaf_));
}

bytes fixed(bytes data) {
    // Gives a braced byte list a type, since a lambda cannot deduce its return type from a bare
    // braced list.
    return data;
}

INSTANTIATE_TEST_SUITE_P(
    Items, Item,
    ::testing::Values(
        item_case_t{"Label", 0, [](const bytes&) { return padded_text("ximora-1001", 32); }},
        item_case_t{"Manufacturer", 1, [](const bytes&) { return padded_text("Ximora", 32); }},
        item_case_t{"Model", 2, [](const bytes&) { return padded_text("ximora-service", 16); }},
        item_case_t{"Serial", 3, [](const bytes&) { return padded_text("1001", 16); }},
        item_case_t{"Flags", 4, [](const bytes&) { return word(0x1 | 0x4 | 0x8 | 0x400); }},
        item_case_t{"Sessions", 5,
                    [](const bytes&) {
                        return words({0, SESSION_CAPACITY});
                    }},
        item_case_t{"SecretLengths", 6,
                    [](const bytes&) {
                        return words({4, 255});
                    }},
        item_case_t{"Capabilities", 9, [](const bytes&) { return word(0xF); }},
        item_case_t{"Policies", 10, [](const bytes&) { return word(0xF); }},
        item_case_t{"HsmPolicies", 11, [](const bytes&) { return word(0x5); }},
        item_case_t{"FirmwareVersion", 13,
                    [](const bytes&) {
                        return fixed({7, 8, 4});
                    }},
        item_case_t{"Status", 14, [](const bytes&) { return word(0x3); }},
        item_case_t{"PolicyPairs", 19,
                    [](const bytes&) {
                        return words({4, 0, 1, 1, 1, 2, 10, 3, 4});
                    }},
        item_case_t{"DefaultSecretLengths", 30,
                    [](const bytes&) {
                        return words({4, 255});
                    }},
        item_case_t{"WrappingCertificate", 52, [](const bytes& leaf) { return leaf; }},
        item_case_t{"HsmStorage", 53,
                    [](const bytes&) {
                        // Twice STORAGE, next to Partitions reporting 2.
                        return words({2 * STORAGE, 2 * STORAGE, 0});
                    }},
        item_case_t{"Partitions", 54, [](const bytes&) { return word(2); }},
        item_case_t{"MaxSinglePart", 55, [](const bytes&) { return word(1024 * 1024); }},
        item_case_t{"TimeOfDay", 59, [](const bytes&) { return u64_bytes(START_TIME); }}),
    [](const auto& info) { return std::string(info.param.name); });

class UnansweredItem : public QueryTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(UnansweredItem, IsDataInvalid) {
    EXPECT_EQ(on(client_, GET, GetParam()).result, RC_DATA_INVALID);
}

// SRAM, TWC, M of N status, root certificate, tamper information, PEC, an unknown item.
INSTANTIATE_TEST_SUITE_P(Items, UnansweredItem,
                         ::testing::Values(7u, 15u, 17u, 23u, 84u, 88u, 0x3Eu));

TEST_F(QueryTest, ItemsFollowTheState) {
    const auto officer_session = logged_in(SO, "sopin");
    // Zeroizing clears the label and status and drops two flag bits.
    ASSERT_EQ(officer(client_, PARTITION_ZEROIZE, officer_session).result, RC_OK);
    EXPECT_EQ(item(0), padded_text("", 32));
    EXPECT_EQ(item(4), word(0x1 | 0x4));
    EXPECT_EQ(item(14), word(0));
    // Re-initialising with policy 3 set to 7 restores the label and one of the dropped flag bits.
    // The SecretLengths item then starts at 7, while DefaultSecretLengths stays at 4.
    ASSERT_EQ(init_partition(client_, "officer", "renamed", {{3, 7}}).result, RC_OK);
    EXPECT_EQ(item(0), padded_text("renamed", 32));
    EXPECT_EQ(item(4), word(0x1 | 0x4 | 0x400));
    EXPECT_EQ(item(6), words({7, 255}));
    EXPECT_EQ(item(30), words({4, 255}));
    EXPECT_EQ(item(10), word(0xF));
}

TEST_F(QueryTest, RoleDescriptorsCarryEachRolesState) {
    const auto session = session_in(client_);
    // One wrong user PIN before the descriptors are read.
    EXPECT_EQ(login_as(client_, session, USER, "wrong"), RC_PIN_INCORRECT);
    const auto data = item(ROLE_DESCRIPTORS, word(CONTAINER));
    ASSERT_EQ(data.size(), 2 * DESCRIPTOR_SIZE);
    const auto so = bytes(data.begin(), data.begin() + DESCRIPTOR_SIZE);
    const auto user = bytes(data.begin() + DESCRIPTOR_SIZE, data.end());
    // Each descriptor holds a role word and a state word, a 32-byte name at 8, and two words at
    // 40.
    EXPECT_EQ(words_of(slice(so, 0, 8)), (std::vector<std::uint32_t>{0, 0x1}));
    EXPECT_EQ(field_text(so, 8, 32), "Security Officer");
    EXPECT_EQ(words_of(slice(so, 40, 8)), (std::vector<std::uint32_t>{0, 10}));
    // After the failed login the user's state word gains bit 16, and its first word at 40 is 1
    // where the officer's is 0.
    EXPECT_EQ(words_of(slice(user, 0, 8)), (std::vector<std::uint32_t>{1, 0x1 | (1u << 16)}));
    EXPECT_EQ(field_text(user, 8, 32), "User");
    EXPECT_EQ(words_of(slice(user, 40, 8)), (std::vector<std::uint32_t>{1, 10}));
    EXPECT_EQ(slice(user, 48, 36), bytes(36, 0));
    // ROLE_STATE_GET reports the same state word as the descriptor.
    EXPECT_EQ(on(client_, ROLE_STATE_GET, CONTAINER, word(USER), 80).body, word(0x1 | (1u << 16)));
}

TEST_F(QueryTest, RolePoliciesAreRecordsOfThreeGroups) {
    const auto officer_session = logged_in(SO, "sopin");
    // Policy 3 is set to 9 before reading, and both role records show that value.
    ASSERT_EQ(set_policies(officer_session, {{3, 9}}).result, RC_OK);
    const auto data = item(ROLE_POLICIES);
    ASSERT_EQ(data.size(), 2 * RECORD_SIZE);
    for (std::uint32_t role = 0; role < 2; ++role) {
        const auto record = slice(data, role * RECORD_SIZE, RECORD_SIZE);
        // A record is two words (the role, then 3), a 20-byte name, and three 364-byte groups from
        // offset 28, so 28 + 3 * 364 = 1120.
        EXPECT_EQ(words_of(slice(record, 0, 8)), (std::vector<std::uint32_t>{role, 3}));
        EXPECT_EQ(field_text(record, 8, 20), role == SO ? "Security Officer" : "User");
        // First group: a byte id, a byte count, a zero half, a name, then its elements.
        const auto group = slice(record, 28, 364);
        EXPECT_EQ(slice(group, 0, 4), (bytes{1, 2, 0, 0}));
        EXPECT_EQ(field_text(group, 4, 24), "secret");
        // Each 84-byte element holds an id and a value, a 32-byte name, then three words, here 0,
        // 4 and 64.
        const auto element = slice(group, 28, 84);
        EXPECT_EQ(words_of(slice(element, 0, 8)), (std::vector<std::uint32_t>{3, 9}));
        EXPECT_EQ(field_text(element, 8, 32), "minimum secret length");
        EXPECT_EQ(words_of(slice(element, 40, 12)), (std::vector<std::uint32_t>{0, 4, 64}));
        // A group has room for four elements, (364 - 28) / 84; the two slots after the two used
        // ones are zero.
        EXPECT_EQ(slice(group, 28 + 2 * 84, 2 * 84), bytes(2 * 84, 0));  // unused elements
        // The second and third groups have ids 2 and 3, each with one element.
        EXPECT_EQ(slice(record, 28 + 364, 4), (bytes{2, 1, 0, 0}));
        EXPECT_EQ(slice(record, 28 + 2 * 364, 4), (bytes{3, 1, 0, 0}));
    }
}

TEST_F(QueryTest, ContainerQueriesDescribeThePartition) {
    auto serial = on(client_, PARTITION_SERNUM_GET, CONTAINER, {}, 88);
    ASSERT_EQ(serial.result, RC_OK);
    // The reply is a length word of 8 followed by the 8-byte serial.
    EXPECT_EQ(serial.body, concat(word(8), u64_bytes(SERIAL)));
    auto name = on(client_, GET_CONTAINER_NAME, CONTAINER, {}, 65616);
    EXPECT_EQ(name.body, concat(word(11), text("ximora-1001")));
    EXPECT_EQ(status(client_), (std::vector<std::uint32_t>{0x3, 0, 0}));
    EXPECT_EQ(on(client_, ROLE_STATE_GET, CONTAINER, word(SO), 80).body, word(0x1));
    // Role number 2 is neither officer nor user and is refused.
    EXPECT_EQ(on(client_, ROLE_STATE_GET, CONTAINER, word(2), 80).result, RC_USER_TYPE_INVALID);
    EXPECT_EQ(on(client_, MTK_GET_STATE, 0, {}, 80).body, word(0));
    // Default value lookup: element 2 answers 10, and element 7 is refused.
    EXPECT_EQ(on(client_, DEFAULT_POLICY_VALUE, 2, {}, 80).body, word(10));
    EXPECT_EQ(on(client_, DEFAULT_POLICY_VALUE, 7, {}, 80).result, RC_ELEMENT_ID_INVALID);
    // The second client sees its own container's serial, not the first one's.
    auto other_serial = on(other_, PARTITION_SERNUM_GET, OTHER_CONTAINER, {}, 88);
    EXPECT_EQ(other_serial.body, concat(word(8), u64_bytes(OTHER_SERIAL)));
}

TEST_F(QueryTest, CapabilityAndPolicySetsComeInCountedPairs) {
    const std::vector<policy_t> hsm = {{0, 1}, {1, 0}, {2, 1}};
    EXPECT_EQ(pairs_of(on(client_, GET_HSM_CAPABILITY_SET, 0, {}, 65616)), hsm);
    EXPECT_EQ(pairs_of(on(client_, GET_HSM_POLICY_SET, 0, {}, 65616)), hsm);
    // The container's capability set ends with {3, 64}, while its policy set, after 2 is set to 6,
    // ends with {3, 4}.
    EXPECT_EQ(pairs_of(on(client_, GET_CONTAINER_CAPABILITY_SET, CONTAINER, {}, 65616)),
              (std::vector<policy_t>{{0, 1}, {1, 1}, {2, 10}, {3, 64}}));
    const auto officer_session = logged_in(SO, "sopin");
    ASSERT_EQ(set_policies(officer_session, {{2, 6}}).result, RC_OK);
    EXPECT_EQ(container_policies(), (std::vector<policy_t>{{0, 1}, {1, 1}, {2, 6}, {3, 4}}));
}

struct description_case_t {
    const char* name;
    std::uint32_t scope;
    std::uint32_t id;
    std::uint32_t expected;
    std::vector<std::uint32_t> words;  // lowest, capability, flags
    std::string text;
};

class Description : public QueryTest, public ::testing::WithParamInterface<description_case_t> {};

TEST_P(Description, NamesTheElement) {
    const auto& p = GetParam();
    // The request words are scope, id and a zero word. The reply is three words, a text length,
    // then the text.
    auto reply = on(client_, GET_ELEMENT_DESCRIPTION, CONTAINER, words({p.scope, p.id, 0}), 65632);
    ASSERT_EQ(reply.result, p.expected);
    // Refused cases stop here because their words and text are empty.
    if (p.expected != RC_OK) {
        return;
    }
    auto expected = concat(words({p.words[0], p.words[1], p.words[2]}), word(p.text.size()));
    EXPECT_EQ(reply.body, concat(expected, text(p.text)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Description,
    ::testing::Values(
        description_case_t{"Cloning", 0, 0, RC_OK, {0, 1, 1}, "allow cloning"},
        description_case_t{"FailedLogins", 0, 2, RC_OK, {1, 10, 0}, "failed logins before lockout"},
        description_case_t{"TrustedPath", 1, 1, RC_OK, {0, 0, 0}, "trusted path authentication"},
        description_case_t{"UnknownId", 0, 9, RC_ELEMENT_ID_INVALID, {}, ""},
        description_case_t{"UnknownScope", 2, 0, RC_ELEMENT_ID_INVALID, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct limited_t {
    const char* name;
    std::uint32_t code;
    std::uint32_t word0;
    bytes body;
    std::size_t room;  // the reply body's exact size
};

class LimitedReply : public QueryTest, public ::testing::WithParamInterface<limited_t> {};

TEST_P(LimitedReply, FitsExactlyOrIsRefused) {
    const auto& p = GetParam();
    // REPLY_HEADER plus the exact body size; one byte less must be refused and not truncated.
    const auto room = static_cast<std::uint32_t>(REPLY_HEADER + p.room);
    EXPECT_EQ(on(client_, p.code, p.word0, p.body, room - 1).result, RC_BUFFER_TOO_SMALL);
    auto reply = on(client_, p.code, p.word0, p.body, room);
    ASSERT_EQ(reply.result, RC_OK);
    EXPECT_EQ(reply.body.size(), p.room);
}

// Body sizes: the label is a length word plus 32 bytes, mechanism info is three words, storage is
// five words, and policy or capability sets are a count word plus two words per pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitedReply,
    ::testing::Values(
        limited_t{"Label", GET, 0, {}, 4 + 32},
        limited_t{"RolePolicies", GET, ROLE_POLICIES, {}, 4 + 2 * RECORD_SIZE},
        limited_t{"MechanismList", GET_MECH_LIST, 0, {}, 4 + 4 * service::mechanisms().size()},
        limited_t{"MechanismInfo", GET_MECH_INFO, 0x1082, {}, 12},
        limited_t{"Serial", PARTITION_SERNUM_GET, CONTAINER, {}, 12},
        limited_t{"Status", GET_CONTAINER_STATUS, CONTAINER, {}, 12},
        limited_t{"Storage", GET_STORAGE_INFO, CONTAINER, {}, 20},
        limited_t{"ContainerPolicies", GET_CONTAINER_POLICY_SET, CONTAINER, {}, 4 + 8 * 4},
        limited_t{"HsmCapabilities", GET_HSM_CAPABILITY_SET, 0, {}, 4 + 8 * 3},
        limited_t{"Name", GET_CONTAINER_NAME, CONTAINER, {}, 4 + 11},
        limited_t{"RoleState", ROLE_STATE_GET, CONTAINER, word(1), 4},
        limited_t{"NullStateChallenge", CHALLENGE_NULL_STATE, CONTAINER, word(0), 8 + 32}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace service_test
