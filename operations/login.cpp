// Login by challenge and response, and the session's challenge it starts from: the secret
// never travels in the clear.

#include "operations/login.h"

#include "config/codes.h"
#include "config/wire.h"
#include "operations/challenge.h"
#include "operations/common.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

namespace login_layout {
// The login body is the user, the mode, then the length word and the encrypted bytes with nothing
// behind them; the reply holds one word behind BODY.
constexpr std::size_t USER = SESSION_BODY;
constexpr std::size_t MODE = USER + 4;
constexpr std::size_t LENGTH = MODE + 4;
constexpr std::size_t ENCRYPTED = LENGTH + 4;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace login_layout

std::uint32_t send_login(std::uint64_t partition, std::uint32_t session, std::uint32_t user,
                         std::uint32_t mode, std::span<const std::uint8_t> encrypted) {
    namespace layout = login_layout;
    // The request ends exactly where the encrypted bytes do, so its size follows the response
    // built for this run.
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_LOGIN, MULTIPART | MUTATES,
                                  layout::ENCRYPTED + encrypted.size(), layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::USER, user);
    ops::put_u32(cmd, layout::MODE, mode);
    ops::put_u32(cmd, layout::LENGTH, static_cast<std::uint32_t>(encrypted.size()));
    ops::put_bytes(cmd, layout::ENCRYPTED, encrypted);
    return send_command(cmd);
}

}  // namespace

std::uint32_t request_challenge(void*, std::uint32_t session, std::uint32_t container,
                                std::uint32_t type, std::uint32_t* first_out,
                                api_memory_block* challenge) {
    if (challenge == nullptr) {
        return RC_POINTER_INVALID;
    }
    // Any other type is refused before a command is built, so no challenge is spent on it.
    if (type != CHALLENGE_TYPE) {
        return ORVA_RET_CHALLENGE_TYPE_INVALID;
    }
    return send_challenge_request(session, container, first_out, *challenge);
}

std::uint32_t login(void* host, std::uint32_t session, std::uint32_t container, std::uint32_t user,
                    const api_memory_block* secret, std::uint32_t, bool extra_flag) {
    // Without a secret the mode is never used: login_exec fails before building the login.
    return login_exec(host, session, container, user, secret, SECRET_MODE, extra_flag);
}

std::uint32_t login_exec(void*, std::uint32_t session, std::uint32_t container, std::uint32_t user,
                         const api_memory_block* secret, std::uint32_t mode, bool extra_flag) {
    // A set extra_flag refuses the login before any challenge is requested.
    if (extra_flag) {
        return ORVA_RET_DATA_INVALID;
    }
    // One secret goes in, so the run carries one response, responses[0], which the login sends
    // together with the user and mode.
    return challenge_response(
        [&](challenge_run_t& run) { return issue_container_challenge(session, container, run); },
        {secret},
        [&](const challenge_run_t& run) {
            // Partition and session are taken from the run rather than from the caller's
            // arguments.
            return send_login(run.partition, run.session, user, mode, run.responses[0]);
        });
}
