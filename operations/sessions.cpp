/*
 * Opens and closes HSM sessions, logs users out, cleans or closes the application's access to a
 * container and reads session info; each slot builds one command and sends it. Open and close-all
 * are addressed by container: container_step puts the container in the session word and the
 * application id after the command context, and both go out context-bound without a session.
 * Bookkeeping changes only after the HSM confirms: a new session is registered with its partition
 * in s_session_partition_map, and a closed one is removed together with its saved state. Open,
 * close, close-all and logout wrap one attempt in retried; the other slots send once.
 */
#include "operations/sessions.h"

#include <vector>

#include "config/codes.h"
#include "operations/common.h"
#include "plugin/session_maps.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

// Commands without a session yet name session 1 to the transport's session header.
constexpr std::uint32_t NO_SESSION_YET = 1;

// ORVA_OPEN_SESSION and ORVA_CLOSE_ALL_SESSIONS: the container in the session word, the
// application id after the command context.
namespace container_step_layout {
// The container sits in the word where session commands carry their session handle.
constexpr std::size_t CONTAINER = SESSION;
constexpr std::size_t APP_ID = CONTEXT_BODY;
constexpr std::size_t FLAGS = APP_ID + sizeof(app_id_t);  // ORVA_OPEN_SESSION only
constexpr std::size_t NEW_SESSION = BODY;                 // response of ORVA_OPEN_SESSION
constexpr command_spec_t OPEN{ORVA_OPEN_SESSION, MULTIPART | MUTATES, FLAGS + 4, BODY + 4};
// Same request size as OPEN, so close-all also carries a flags word, left zero by make_cmd's zero
// fill.
constexpr command_spec_t CLOSE_ALL{ORVA_CLOSE_ALL_SESSIONS, MULTIPART | MUTATES, FLAGS + 4,
                                   BODY + 4};
}  // namespace container_step_layout

// ORVA_CLOSE_SESSION and ORVA_LOGOUT: the session and the command context, nothing else.
namespace session_step_layout {
// One word follows the command context; make_cmd's zero fill supplies it.
constexpr std::size_t REQUEST_SIZE = CONTEXT_BODY + 4;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace session_step_layout

// ORVA_CLEAN_ACCESS and ORVA_CLOSE_ACCESS, sent once.
namespace access_layout {
// Sessionless and without a command context: the body starts in the session word, with the
// container there and the application id four bytes later.
constexpr std::size_t CONTAINER = SESSIONLESS_BODY;
constexpr std::size_t APP_ID = CONTAINER + 4;
constexpr std::size_t REQUEST_SIZE = APP_ID + sizeof(app_id_t);
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace access_layout

namespace session_info_layout {
// The request is the bare header; the reply is accepted up to four bytes past the third word.
constexpr std::size_t WORD1 = BODY + 20;  // the words before it are not read
constexpr std::size_t WORD2 = WORD1 + 4;
constexpr std::size_t WORD3 = WORD2 + 4;
constexpr command_spec_t SPEC{ORVA_GET_SESSION_INFO, NO_FLAGS, HEADER_SIZE, WORD3 + 8};
}  // namespace session_info_layout

// Called only once the HSM has confirmed that the session is gone.
void forget_closed_session(std::uint32_t session) {
    s_session_partition_map.erase(session);
    forget_session_state(session);
}

// ORVA_OPEN_SESSION or ORVA_CLOSE_ALL_SESSIONS for a container, context-bound without a session.
cmd_t container_step(std::uint64_t partition, std::uint32_t container, const command_spec_t& spec) {
    namespace layout = container_step_layout;
    cmd_t cmd = make_cmd(partition, spec);
    // The transport's session header needs a number even before a session exists.
    cmd.session = NO_SESSION_YET;
    ops::put_u32(cmd, layout::CONTAINER, container);
    // The id is taken from the command already built, so header and body carry the same copy even
    // if start-up replaces the id between them.
    ops::put_bytes(cmd, layout::APP_ID, cmd.app_id);
    return cmd;
}

std::uint32_t open_session_once(std::uint32_t flags, std::uint32_t container,
                                std::uint32_t* session_out) {
    namespace layout = container_step_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = container_step(partition, container, layout::OPEN);
    ops::put_u32(cmd, layout::FLAGS, flags);
    if (std::uint32_t rc = send_context_bound_sessionless(cmd); rc != RC_OK) {
        return rc;
    }
    std::uint32_t session = 0;
    // A reply too short to hold the new handle fails here, before anything is registered.
    if (std::uint32_t rc = ops::read_u32(cmd, layout::NEW_SESSION, &session); rc != RC_OK) {
        return rc;
    }
    *session_out = session;
    // The HSM may hand out the number of a session it ended without our knowing.
    forget_session_state(session);
    // insert_or_assign, not insert: a reused number may still map to an old partition, which this
    // replaces.
    s_session_partition_map.insert_or_assign(session, partition);
    return RC_OK;
}

// ORVA_CLOSE_SESSION or ORVA_LOGOUT: a context-bound command with no body of its own.
std::uint32_t send_session_step(std::uint32_t code, std::uint32_t session) {
    namespace layout = session_step_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd =
        make_session_cmd(partition, session,
                         {code, MULTIPART | MUTATES, layout::REQUEST_SIZE, layout::RESPONSE_SIZE});
    // The session's saved command context is what send_context_bound works with, so the session
    // must still be registered here.
    return send_context_bound(cmd, session);
}

std::uint32_t close_session_once(std::uint32_t session) {
    // On failure the session stays registered with its state, so a later attempt can still resolve
    // it.
    if (std::uint32_t rc = send_session_step(ORVA_CLOSE_SESSION, session); rc != RC_OK) {
        return rc;
    }
    forget_closed_session(session);
    return RC_OK;
}

std::uint32_t close_all_sessions_once(std::uint32_t container) {
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = container_step(partition, container, container_step_layout::CLOSE_ALL);
    // Taken before sending, while this partition's sessions are still listed; after a confirmed
    // close exactly these are forgotten.
    const auto sessions = partition_sessions(partition);
    const std::uint32_t rc = send_context_bound_sessionless(cmd);
    // No session is forgotten on this path.
    if (rc == ORVA_RET_SM_ACCESS_ID_INVALID) {
        return RC_OK;  // this application holds no access there: nothing was open
    }
    if (rc != RC_OK) {
        return rc;
    }
    // The HSM closed this application's sessions on that partition.
    forget_partition_sessions(partition, sessions);
    return RC_OK;
}

// ORVA_CLEAN_ACCESS or ORVA_CLOSE_ACCESS, sent once.
std::uint32_t send_access_command(std::uint32_t code, std::uint32_t container) {
    namespace layout = access_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    // Neither multipart nor context-bound, and not wrapped in retried: a failure is returned as it
    // comes.
    cmd_t cmd = make_cmd(partition, {code, MUTATES, layout::REQUEST_SIZE, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::CONTAINER, container);
    ops::put_bytes(cmd, layout::APP_ID, cmd.app_id);
    return send_command(cmd);
}

}  // namespace

std::uint32_t open_session(void*, std::uint32_t flags, std::uint32_t container,
                           std::uint32_t* session_out, std::uint64_t) {
    if (session_out == nullptr) {
        return RC_POINTER_INVALID;
    }
    // Checked before any attempt, so no command is sent for a missing output.
    return retried([&] { return open_session_once(flags, container, session_out); });
}

std::uint32_t close_session(void*, std::uint32_t session) {
    return retried([&] { return close_session_once(session); });
}

std::uint32_t close_all_sessions(void*, std::uint32_t container, void*) {
    return retried([&] { return close_all_sessions_once(container); });
}

std::uint32_t clean_access(void*, std::uint32_t container) {
    return send_access_command(ORVA_CLEAN_ACCESS, container);
}

std::uint32_t close_application_id(void*, std::uint32_t, std::uint32_t container) {
    return send_access_command(ORVA_CLOSE_ACCESS, container);
}

std::uint32_t logout(void*, std::uint32_t session) {
    return retried([&] { return send_session_step(ORVA_LOGOUT, session); });
}

std::uint32_t get_session_info(void*, std::uint32_t session, api_session_info* info_out,
                               std::uint32_t* container_out, std::uint32_t* word1_out,
                               std::uint32_t* word2_out, std::uint32_t* word3_out) {
    namespace layout = session_info_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = make_session_cmd(partition, session, layout::SPEC);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    // All three words are read before any output is touched, so a short reply leaves every output
    // unchanged.
    std::uint32_t words[3] = {};
    const std::size_t offsets[3] = {layout::WORD1, layout::WORD2, layout::WORD3};
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::uint32_t rc = ops::read_u32(cmd, offsets[i], &words[i]); rc != RC_OK) {
            return rc;
        }
    }
    // The record is only zeroed; no reply field is copied into it.
    if (info_out != nullptr) {
        *info_out = api_session_info{};
    }
    // Found by a second lookup through the session's registered partition rather than from the
    // partition resolved above.
    if (container_out != nullptr) {
        *container_out = partition_to_container(session_to_partition(session));
    }
    std::uint32_t* const outs[3] = {word1_out, word2_out, word3_out};
    for (std::size_t i = 0; i < 3; ++i) {
        if (outs[i] != nullptr) {
            *outs[i] = words[i];
        }
    }
    return RC_OK;
}
