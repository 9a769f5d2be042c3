#include "plugin/own_commands.h"

#include <algorithm>

#include "config/codes.h"
#include "config/wire.h"
#include "plugin/command.h"
#include "plugin/partitions.h"
#include "plugin/send_path.h"
#include "rest/command_deadline.h"

namespace {

namespace gen_appid_layout {
constexpr std::size_t APP_ID = response_layout::BODY;
constexpr std::size_t LENGTH = APP_ID + 16;
constexpr command_spec_t SPEC{ORVA_GEN_APPID, NO_FLAGS, request_layout::HEADER_SIZE, LENGTH + 4};
}  // namespace gen_appid_layout

namespace keepalive_layout {
constexpr std::size_t CONTAINER = request_layout::SESSIONLESS_BODY;
constexpr std::size_t APP_ID = CONTAINER + 4;
constexpr command_spec_t SPEC{ORVA_APP_SESSIONS_KEEPALIVE, MUTATES, APP_ID + 16,
                              response_layout::BODY + 4};
}  // namespace keepalive_layout

// An information request for the firmware version; only whether it is answered counts.
namespace probe_layout {
constexpr std::size_t ITEM = request_layout::SESSIONLESS_BODY;
constexpr std::size_t DATA = response_layout::BODY + 4;  // after the data length
constexpr std::size_t PAYLOAD = 8;
constexpr command_spec_t SPEC{ORVA_GET, NO_FLAGS, request_layout::HEADER_SIZE, DATA + PAYLOAD};
}  // namespace probe_layout

std::uint32_t app_id_sequence() {
    namespace layout = gen_appid_layout;
    cmd_t cmd = make_cmd(0, layout::SPEC);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto length = wire::get_u32(cmd.response, layout::LENGTH);
    auto id = wire::get_bytes(cmd.response, layout::APP_ID, sizeof(app_id_t));
    if (!length || !id) {
        return REPLY_TOO_SHORT;  // the authenticated reply does not hold the id
    }
    if (*length != sizeof(app_id_t)) {
        return RC_BUFFER_TOO_SMALL;
    }
    app_id_t app_id;
    std::copy(id->begin(), id->end(), app_id.begin());
    set_app_id(app_id);
    return RC_OK;
}

}  // namespace

std::uint32_t request_app_id() {
    return retried(app_id_sequence);
}

std::uint32_t send_keepalive(std::uint64_t serial) {
    // A keepalive holds a client of the pool, and finalising waits for it: it is held to the
    // bound of a host call as well.
    const command_deadline_scope deadline;
    namespace layout = keepalive_layout;
    cmd_t cmd = make_cmd(serial, layout::SPEC);
    put_u32(cmd, layout::CONTAINER, partition_to_container(serial));
    put_bytes(cmd, layout::APP_ID, cmd.app_id);
    return send_command(cmd);
}

std::uint32_t send_status_probe(std::uint64_t serial) {
    namespace layout = probe_layout;
    cmd_t cmd = make_cmd(serial, layout::SPEC);
    cmd.subcode = ORVA_GT_FWV;
    put_u32(cmd, layout::ITEM, ORVA_GT_FWV);
    return send_command(cmd);
}
