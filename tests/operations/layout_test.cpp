// Every command of the session and object operations, byte for byte: code, request size,
// response buffer, transport flags, the session the transport names, the command context and
// each body field at its offset.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/codes.h"
#include "operations/login.h"
#include "operations/objects.h"
#include "operations/search.h"
#include "operations/sessions.h"
#include "plugin/command.h"
#include "plugin/own_commands.h"
#include "tests/operations/operations_fixture.h"
#include "tests/support/result_code.h"

namespace optest {
namespace {

// Five template bytes, so that every size with a template is rounded up.
bytes_t g_template = {1, 2, 3, 4, 5};
// Covers all five template bytes, so a template adds five bytes to the request before rounding up
// to eight: create_object's 196 + 5 + 4 = 205 becomes 208, and find_objects_init's 176 + 5 = 181
// becomes 184.
api_memory_block g_template_block{g_template.data(), 5};

// The object and attribute handles are passed in by the calls and expected back, little-endian, in
// the body fields at 176, 180, 196 or 200.
constexpr std::uint32_t OBJECT = 0x777;
constexpr std::uint32_t ATTRIBUTE = 0x102;
// Marks a case whose command is sent without an open-context command just before it.
constexpr std::uint32_t NONE = NO_OPENER;

// Pairs one call with every property of the command it must send, and expect_laid_out checks them
// all after a successful call.
struct layout_case_t {
    const char* name;
    std::function<std::uint32_t()> call;
    std::uint32_t code;
    // FIRST or SECOND; it follows the container or session the call names (SECOND_CONTAINER and
    // OTHER_SESSION map to SECOND).
    std::uint64_t partition;
    std::size_t request_size;
    std::size_t response_capacity;
    // Transport flags expected on the command: multipart and mutates are set independently, so
    // find_objects_init is multipart without mutating and clean_access mutates without being
    // multipart.
    bool multipart;
    bool mutates;
    // The session the transport names: the call's session for session commands, 1 for open_session
    // and close_all_sessions, and 0 for container-level commands such as clean_access,
    // get_object_ouid and keepalive.
    std::uint32_t cmd_session;
    std::uint32_t opener;  // the open-context command sent just before, or NONE
    // Each field is an offset into the request and the exact bytes expected there, a template
    // included whole.
    std::vector<field_t> fields;
    std::size_t before = 0;  // the search init the step continues, sent first
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const layout_case_t& c, std::ostream* os) {
    *os << c.name;
}

// A search step's call starts the search first.
constexpr std::size_t AFTER_SEARCH_INIT = 1;

// Gives a search step the search it continues: without the init, update and final would have no
// search id to send. An init failure is returned as is and the step never runs.
std::uint32_t start_search_then(std::function<std::uint32_t()> step) {
    if (std::uint32_t rc = find_objects_init(nullptr, SESSION, nullptr); rc != RC_OK) {
        return rc;
    }
    return step();
}

// Output targets shared by every case; their contents are never checked, only the command each
// call sends.
std::uint32_t g_word = 0;
std::uint32_t g_session_out = 0;
std::uint8_t g_value[10];
// Ten bytes of room for get_attribute_value's output; the call may shrink the length, so SetUp
// restores it.
api_memory_block g_value_block{g_value, sizeof g_value};
std::uint8_t g_challenge[20];
api_memory_block g_challenge_block{g_challenge, sizeof g_challenge};
// Sized to OUID_SIZE for get_object_ouid, which takes a plain pointer with no length beside it.
std::uint8_t g_ouid[OUID_SIZE];
// Starts with no array and a count of zero; find_objects_update is asked for at most 3 handles,
// the count expected at offset 200.
api_integer_block g_found{nullptr, 0};

// clang-format off
const layout_case_t LAYOUT_CASES[] = {
    {"open_session", [] { return open_session(nullptr, 0xA5, FIRST_CONTAINER, &g_session_out, 0); },
     ORVA_OPEN_SESSION, FIRST, 216, 80, true, true, 1, ORVA_OPEN_CONTEXT_SESSIONLESS,
     {{172, u32_bytes(FIRST_CONTAINER)}, {196, LAYOUT_APP_ID_BYTES}, {212, u32_bytes(0xA5)}}},
    {"close_session", [] { return close_session(nullptr, SESSION); },
     ORVA_CLOSE_SESSION, FIRST, 200, 80, true, true, SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(SESSION)}}},
    {"close_all_sessions", [] { return close_all_sessions(nullptr, SECOND_CONTAINER, nullptr); },
     ORVA_CLOSE_ALL_SESSIONS, SECOND, 216, 80, true, true, 1, ORVA_OPEN_CONTEXT_SESSIONLESS,
     {{172, u32_bytes(SECOND_CONTAINER)}, {196, LAYOUT_APP_ID_BYTES}}},
    {"clean_access", [] { return clean_access(nullptr, SECOND_CONTAINER); },
     ORVA_CLEAN_ACCESS, SECOND, 192, 80, false, true, 0, NONE,
     {{172, u32_bytes(SECOND_CONTAINER)}, {176, LAYOUT_APP_ID_BYTES}}},
    {"close_application_id", [] { return close_application_id(nullptr, 9, FIRST_CONTAINER); },
     ORVA_CLOSE_ACCESS, FIRST, 192, 80, false, true, 0, NONE,
     {{172, u32_bytes(FIRST_CONTAINER)}, {176, LAYOUT_APP_ID_BYTES}}},
    {"logout", [] { return logout(nullptr, OTHER_SESSION); },
     ORVA_LOGOUT, SECOND, 200, 80, true, true, OTHER_SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(OTHER_SESSION)}}},
    {"get_session_info",
     [] { return get_session_info(nullptr, SESSION, nullptr, nullptr, nullptr, nullptr, nullptr); },
     ORVA_GET_SESSION_INFO, FIRST, 176, 112, false, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}}},
    {"request_challenge",
     [] { return request_challenge(nullptr, SESSION, FIRST_CONTAINER, 0, &g_word, &g_challenge_block); },
     ORVA_REQUEST_CHALLENGE, FIRST, 184, 104, true, true, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, u32_bytes(0)}}},
    {"create_object", [] { return create_object(nullptr, SESSION, &g_template_block, 0xCAFE, nullptr); },
     ORVA_CREATE_OBJECT, FIRST, 208, 80, true, true, SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(SESSION)}, {196, g_template}, {201, u32_bytes(0xCAFE)}}},
    {"destroy_object", [] { return destroy_object(nullptr, SESSION, OBJECT); },
     ORVA_DESTROY_OBJECT, FIRST, 200, 80, true, true, SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(SESSION)}, {196, u32_bytes(OBJECT)}}},
    {"copy_object", [] { return copy_object(nullptr, SESSION, OBJECT, &g_template_block, nullptr); },
     ORVA_COPY_OBJECT, FIRST, 208, 80, true, true, SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(SESSION)}, {196, u32_bytes(OBJECT)}, {200, g_template}}},
    {"copy_object_without_template", [] { return copy_object(nullptr, SESSION, OBJECT, nullptr, nullptr); },
     ORVA_COPY_OBJECT, FIRST, 200, 80, true, true, SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(SESSION)}, {196, u32_bytes(OBJECT)}}},
    {"set_attribute_value", [] { return set_attribute_value(nullptr, OTHER_SESSION, OBJECT, &g_template_block); },
     ORVA_MODIFY_OBJECT, SECOND, 208, 80, true, true, OTHER_SESSION, ORVA_OPEN_CONTEXT_SESSION,
     {{172, u32_bytes(OTHER_SESSION)}, {196, u32_bytes(OBJECT)}, {200, g_template}}},
    {"get_object_size", [] { return get_object_size(nullptr, SESSION, OBJECT, &g_word); },
     ORVA_GET_OBJECT_SIZE, FIRST, 184, 80, false, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, u32_bytes(OBJECT)}, {180, u32_bytes(0)}}},
    {"get_attribute_size", [] { return get_attribute_size(nullptr, SESSION, OBJECT, ATTRIBUTE, &g_word); },
     ORVA_GET_ATTRIBUTE_SIZE, FIRST, 184, 80, false, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, u32_bytes(OBJECT)}, {180, u32_bytes(ATTRIBUTE)}}},
    {"get_attribute_value",
     [] { return get_attribute_value(nullptr, SESSION, OBJECT, ATTRIBUTE, &g_value_block); },
     ORVA_GET_ATTRIBUTE_VALUE, FIRST, 184, 96, false, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, u32_bytes(OBJECT)}, {180, u32_bytes(ATTRIBUTE)}}},
    {"find_objects_init", [] { return find_objects_init(nullptr, SESSION, &g_template_block); },
     ORVA_FIND_OBJECTS_INIT, FIRST, 184, 96, true, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, g_template}}},
    {"find_objects_init_without_template", [] { return find_objects_init(nullptr, SESSION, nullptr); },
     ORVA_FIND_OBJECTS_INIT, FIRST, 176, 96, true, false, SESSION, NONE, {{172, u32_bytes(SESSION)}}},
    {"find_objects_update",
     [] { return start_search_then([] { return find_objects_update(nullptr, SESSION, &g_found, 3); }); },
     ORVA_FIND_OBJECTS_UPDATE, FIRST, 208, 96, true, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, search_id()}, {192, u64_bytes(0)}, {200, u32_bytes(3)}}, AFTER_SEARCH_INIT},
    {"find_objects_final",
     [] { return start_search_then([] { return find_objects_final(nullptr, SESSION); }); },
     ORVA_FIND_OBJECTS_FINAL, FIRST, 200, 80, true, false, SESSION, NONE,
     {{172, u32_bytes(SESSION)}, {176, search_id()}, {192, u64_bytes(0)}}, AFTER_SEARCH_INIT},
    {"get_object_ouid", [] { return get_object_ouid(nullptr, SECOND_CONTAINER, 7, 9, g_ouid); },
     ORVA_GET_OUID, SECOND, 184, 88, false, false, 0, NONE,
     {{172, u32_bytes(SECOND_CONTAINER)}, {176, u32_bytes(7)}, {180, u32_bytes(9)}}},
    {"keepalive", [] { return send_keepalive(SECOND); },
     ORVA_APP_SESSIONS_KEEPALIVE, SECOND, 192, 80, false, true, 0, NONE,
     {{172, u32_bytes(SECOND_CONTAINER)}, {176, LAYOUT_APP_ID_BYTES}}},
    {"status_probe", [] { return send_status_probe(FIRST); },
     ORVA_GET, FIRST, 176, 88, false, false, 0, NONE, {{172, u32_bytes(ORVA_GT_FWV)}}},
};
// clang-format on

class LayoutTest : public LaidOutTest, public ::testing::WithParamInterface<layout_case_t> {
  protected:
    // The base setup runs first so the scripted transport is ready before any case calls out.
    void SetUp() override {
        LaidOutTest::SetUp();
        // Output blocks are shared by the cases: each starts from its full capacity.
        g_value_block.length = sizeof g_value;
        // A previous case's call may have cut the length down to the output it received; without
        // this reset the next case would offer a smaller capacity than the one its layout assumes.
        g_challenge_block.length = sizeof g_challenge;
    }
};

// The word at 172 is each case's first field.
TEST_P(LayoutTest, SendsTheCommandExactlyAsLaidOut) {
    // Each case is a separate parameter, so the shared globals above carry over between cases only
    // through what SetUp does not reset.
    const auto& c = GetParam();
    // A failed call stops the test here, since the sent command need not exist or be complete.
    ASSERT_THAT(c.call(), IsRc(RC_OK));
    // Designated initializers name each expectation, so any field left out keeps the default of
    // the expectation type; all are given here.
    expect_laid_out({.code = c.code,
                     .partition = c.partition,
                     .session = c.cmd_session,
                     .first_word = 0,
                     .request_size = c.request_size,
                     .response_capacity = c.response_capacity,
                     .multipart = c.multipart,
                     .mutates = c.mutates,
                     .opener = c.opener,
                     .before = c.before,
                     .fields = c.fields});
}

// Test names come from the case names, which are unique, so copy_object and its template-less
// variant show up separately.
INSTANTIATE_TEST_SUITE_P(Operations, LayoutTest, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace optest
