// A key check value and random bytes. The key check value is protected by challenge and
// response: the secret reaches the HSM only encrypted together with a fresh challenge, and the
// challenge, the response and the command rerun together when the service asks for it.

#include <algorithm>
#include <vector>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/challenge.h"
#include "operations/common.h"
#include "operations/keys.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

// ORVA_GEN_KCV: the value, the mode, and the encrypted challenge and secret.
namespace kcv_layout {
constexpr std::size_t VALUE = SESSION_BODY;
constexpr std::size_t MODE = VALUE + 4;
constexpr std::size_t LENGTH = MODE + 4;
constexpr std::size_t RESPONSE = LENGTH + 4;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace kcv_layout

// ORVA_GET_RANDOM: the byte count; the reply carries the bytes with no length field.
namespace random_layout {
constexpr std::size_t COUNT = SESSION_BODY;
constexpr std::size_t REQUEST_SIZE = COUNT + 4;
constexpr std::size_t BYTES = BODY;  // response
}  // namespace random_layout

std::uint32_t send_kcv(std::uint64_t partition, std::uint32_t session, std::uint16_t value,
                       const std::vector<std::uint8_t>& response) {
    namespace layout = kcv_layout;
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_GEN_KCV, MULTIPART | MUTATES,
                                  layout::RESPONSE + response.size(), layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::VALUE, value);
    ops::put_u32(cmd, layout::MODE, SECRET_MODE);
    ops::put_u32(cmd, layout::LENGTH, static_cast<std::uint32_t>(response.size()));
    ops::put_bytes(cmd, layout::RESPONSE, response);
    return send_command(cmd);
}

}  // namespace

std::uint32_t generate_kcv(void*, std::uint32_t session, const api_memory_block* secret,
                           std::uint64_t, std::uint32_t value) {
    // Checked before a challenge is spent: without a secret there is nothing to answer it with.
    if (!ops::required_input(secret)) {
        return RC_POINTER_INVALID;
    }
    const auto kept = static_cast<std::uint16_t>(value);
    // A challenge longer than its buffer is refused before it is answered, so the response
    // never covers bytes the HSM did not send.
    return challenge_response(
        [&](challenge_run_t& run) { return issue_session_challenge(session, run); }, {secret},
        [&](const challenge_run_t& run) {
            return send_kcv(run.partition, run.session, kept, run.responses[0]);
        });
}

std::uint32_t generate_random(void*, std::uint32_t session, api_memory_block* out) {
    namespace layout = random_layout;
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    // Taken once, so the bytes copied are the bytes the command was sized for.
    const api_memory_block output = *out;
    if (output.data == nullptr && output.length != 0) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // The bytes come whole, unlike an output a capacity only bounds: a reply longer than the
    // transport delivers could only be refused on arrival, so it is refused here with the code
    // the transport gives such a reply, and the HSM spends nothing on it.
    auto response_size = ops::bounded_size(layout::BYTES, output.length);
    if (!response_size) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_GET_RANDOM, NO_FLAGS, layout::REQUEST_SIZE, *response_size});
    ops::put_u32(cmd, layout::COUNT, output.length);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto bytes = wire::get_bytes(cmd.response, layout::BYTES, output.length);
    if (!bytes) {
        return REPLY_TOO_SHORT;
    }
    if (!bytes->empty()) {
        std::copy(bytes->begin(), bytes->end(), output.data);
    }
    return RC_OK;
}
