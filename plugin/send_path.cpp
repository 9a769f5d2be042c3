/*
 * Carries every command to its partition and back: send_command refuses in a forked child, takes
 * the tunnel copy for the command's partition, opens it on first use, wraps the request, sends it
 * over REST, unwraps the reply and reads its result word, marking the partition offline on a
 * transport failure and online only on full success. Context-bound sends first run an opener
 * through send_command and copy its context id and tag into the real request. The retry helpers
 * choose which codes rerun a whole sequence and what to give up with.
 */
#include "plugin/send_path.h"

#include "config/SimpleLogger.h"
#include "config/process_state.h"
#include "config/wiping.h"
#include "config/wire.h"
#include "health/StatusMonitor.h"
#include "plugin/command.h"
#include "plugin/partitions.h"
#include "plugin/plugin_state.h"
#include "rest/rest_driver.h"
#include "xtc/envelope.h"
#include "xtc/xtc.h"

namespace {

// What a command addressed to a partition whose tunnel is disabled returns, unsent.
constexpr std::uint32_t TUNNEL_DISABLED_RESULT = 1;

constexpr command_spec_t XTC_OPEN{ORVA_XTC_OPEN_REQ_V1, NO_FLAGS, xtc::open_req_v1::SIZE,
                                  xtc::open_rsp_v1::SIZE};
// The openers of the context-bound sequence: a reply carries the command context.
constexpr command_spec_t OPEN_CONTEXT_SESSION{ORVA_OPEN_CONTEXT_SESSION, MULTIPART,
                                              request_layout::SESSION_BODY,
                                              response_layout::CONTEXT_END};
constexpr command_spec_t OPEN_CONTEXT_SESSIONLESS{ORVA_OPEN_CONTEXT_SESSIONLESS, MULTIPART,
                                                  request_layout::SESSIONLESS_BODY,
                                                  response_layout::CONTEXT_END};

// Runs the open exchange on the command's tunnel copy; the copy is open when this returns 0.
std::uint32_t do_xtc_open(xtc::state_t& state, const xtc::tunnel_handle& tunnel,
                          const app_id_t& app_id) {
    cmd_t open = make_cmd(app_id, tunnel->serial, XTC_OPEN);
    // The exchange's buffers carry the ephemeral point and the sealed tunnel key.
    buffer_wipe wipe_request(open.request);
    buffer_wipe wipe_response(open.response);
    xtc::open_exchange_t exchange;
    // A failed begin returns before anything is sent.
    if (std::uint32_t rc = exchange.begin(state, tunnel, open.request); rc != RC_OK) {
        return rc;
    }
    if (std::uint32_t rc = rest_send(open); rc != RC_OK) {
        return rc;
    }
    return exchange.finish(state, tunnel, open.response);
}

// An empty reply to a keepalive means the service had nothing to say and is success.
bool is_empty_keepalive_reply(const cmd_t& cmd) {
    // Tested before unwrap in send_command, since an empty body has nothing to unwrap; such a
    // reply does not mark the partition online.
    return cmd.code == ORVA_APP_SESSIONS_KEEPALIVE && cmd.response.empty();
}

// The opener goes through send_command, so its reply is already unwrapped and its result checked;
// the tag is written directly after the id, and a request too short for either gives
// RC_BUFFER_TOO_SMALL.
std::uint32_t open_context(cmd_t& opener, cmd_t& cmd, std::size_t context_offset) {
    if (std::uint32_t rc = send_command(opener); rc != RC_OK) {
        return rc;
    }
    auto id = wire::get_u32(opener.response, response_layout::CONTEXT_ID);
    auto tag = wire::get_bytes(opener.response, response_layout::CONTEXT_TAG,
                               request_layout::CONTEXT_TAG_SIZE);
    if (!id || !tag) {
        return REPLY_TOO_SHORT;
    }
    const std::size_t tag_offset = context_offset + request_layout::CONTEXT_ID_SIZE;
    if (!wire::put_u32(cmd.request, context_offset, *id) ||
        !wire::put_bytes(cmd.request, tag_offset, *tag)) {
        return RC_BUFFER_TOO_SMALL;
    }
    return RC_OK;
}

}  // namespace

std::uint32_t send_command(cmd_t& cmd) {
    if (inherited_from_fork()) {
        return RC_TOKEN_STATE_INVALID;  // the parent's tunnels and connections are not ours
    }
    auto state = xtc_state();
    // A missing tunnel layer or a partition without a tunnel is ORVA_RET_XTC_ERROR; partition 0
    // asks for the default tunnel.
    xtc::tunnel_handle tunnel = state ? xtc::get_tunnel_copy(*state, cmd.partition) : nullptr;
    if (!tunnel) {
        return ORVA_RET_XTC_ERROR;
    }
    // The real serial is written back before the disabled check, so StatusMonitor marks the actual
    // partition and the caller sees it even when the command returns unsent.
    if (cmd.partition == 0) {
        cmd.partition = tunnel->serial;
    }
    if (tunnel->state == xtc::TUNNEL_DISABLED) {
        return TUNNEL_DISABLED_RESULT;
    }
    if (tunnel->state == xtc::TUNNEL_NOT_OPEN) {
        if (std::uint32_t rc = do_xtc_open(*state, tunnel, cmd.app_id); rc != RC_OK) {
            return rc;
        }
    }
    if (!xtc::wrap(cmd.request, tunnel)) {
        return ORVA_RET_XTC_ERROR;
    }
    // Only a transport failure marks the partition offline; a nonzero HSM result below leaves its
    // status alone.
    if (std::uint32_t rc = rest_send(cmd); rc != RC_OK) {
        StatusMonitor::setOffline(cmd.partition);
        return rc;
    }
    if (is_empty_keepalive_reply(cmd)) {
        return RC_OK;
    }
    if (!xtc::unwrap(cmd.response, tunnel)) {
        return ORVA_RET_XTC_ERROR;
    }
    // A reply too short to hold the result word counts as a tunnel error.
    auto result = wire::get_u32(cmd.response, response_layout::RESULT);
    if (!result) {
        return ORVA_RET_XTC_ERROR;
    }
    if (*result != RC_OK) {
        return *result;
    }
    StatusMonitor::setOnline(cmd.partition);
    return RC_OK;
}

std::uint32_t send_context_bound(cmd_t& cmd, std::uint32_t session, std::size_t context_offset) {
    std::uint64_t partition = 0;
    // An unknown session returns before any opener is sent.
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t opener = make_session_cmd(cmd.app_id, partition, session, OPEN_CONTEXT_SESSION);
    if (std::uint32_t rc = open_context(opener, cmd, context_offset); rc != RC_OK) {
        return rc;
    }
    return send_command(cmd);
}

std::uint32_t send_context_bound_sessionless(cmd_t& cmd, std::size_t context_offset) {
    // The opener goes to the command's own partition, so a command still naming 0 opens its
    // context on the default tunnel.
    cmd_t opener = make_cmd(cmd.app_id, cmd.partition, OPEN_CONTEXT_SESSIONLESS);
    opener.session = cmd.session;  // names the same session to the transport as the command
    if (std::uint32_t rc = open_context(opener, cmd, context_offset); rc != RC_OK) {
        return rc;
    }
    return send_command(cmd);
}

bool is_retryable(std::uint32_t code) {
    return code == RC_RETRY || code == ORVA_RET_CONTEXT_INVALID;
}

void log_sequence_retry() {
    log_at(SimpleLogger::debug, "Retrying command sequence.");
}

// RC_RETRY becomes RC_BUSY, a lost context stays ORVA_RET_CONTEXT_INVALID, and any other code
// passes through, as RC_GENERAL_ERROR does when automated_retry is given no attempts.
std::uint32_t give_up_after_retries(std::uint32_t last_code) {
    const bool lost_context = last_code == ORVA_RET_CONTEXT_INVALID;
    log_at(SimpleLogger::warning, lost_context ? "Too many retries, giving up with CONTEXT_INVALID."
                                               : "Too many retries, giving up with RC_BUSY.");
    if (lost_context) {
        return ORVA_RET_CONTEXT_INVALID;
    }
    return last_code == RC_RETRY ? RC_BUSY : last_code;
}
