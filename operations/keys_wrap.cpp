// Wrapping a key, and deriving a key and wrapping it in one command: single commands, sent
// once. The wrapped key goes to the host's block like every output of this kind: its full
// length, and at most the capacity of bytes.

#include <algorithm>
#include <iterator>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/keys.h"
#include "operations/keys_common.h"

namespace {

using namespace request_layout;
using namespace key_ops;
using response_layout::BODY;

// Derive mechanisms the combined command does not take.
constexpr std::uint32_t DERIVES_REFUSED_WITH_WRAP[] = {0x830B, 0x830C};

// ORVA_WRAP_KEY: four words and the parameters; the reply carries the wrapped key's length
// and its bytes.
namespace wrap_layout {
constexpr std::size_t MECHANISM = SESSION_BODY;
constexpr std::size_t PARAM_LENGTH = MECHANISM + 4;
constexpr std::size_t WRAPPING_KEY = PARAM_LENGTH + 4;
constexpr std::size_t KEY = WRAPPING_KEY + 4;
constexpr std::size_t PARAMS = KEY + 4;
constexpr std::size_t LENGTH = BODY;  // response
constexpr std::size_t DATA = LENGTH + 4;
}  // namespace wrap_layout

// ORVA_DERIVE_KEY_AND_WRAP: five words, then packed: the derive parameters, the template
// (ordinary derive mechanisms only), the wrap parameters. A DERIVE_VALUES_WITH_STATUS reply
// puts the derivation's status in front of the wrapped key's length.
namespace derive_wrap_layout {
constexpr std::size_t WRAP_MECHANISM = SESSION_BODY;
constexpr std::size_t WRAP_PARAM_LENGTH = WRAP_MECHANISM + 4;
constexpr std::size_t WRAPPING_KEY = WRAP_PARAM_LENGTH + 4;
constexpr std::size_t DERIVE_MECHANISM = WRAPPING_KEY + 4;
constexpr std::size_t BASE_KEY = DERIVE_MECHANISM + 4;
constexpr std::size_t PACKED = BASE_KEY + 4;
constexpr std::size_t FIXED_SIZE = PACKED + 4;  // one spare word behind the packed areas
constexpr std::size_t LENGTH = BODY;            // response
constexpr std::size_t STATUS = BODY;
constexpr std::size_t STATUS_LENGTH = STATUS + 4;
constexpr std::size_t RESPONSE_BASE = STATUS_LENGTH + 4;  // room for a status and a length
}  // namespace derive_wrap_layout

// Hands the wrapped key behind the length word at `length_at` to the host: `out.length`
// becomes the full length and at most the capacity is copied. `output` is the host's block as
// taken before the command was sized, so what the host's structure says meanwhile cannot move
// a write outside the buffer. REPLY_TOO_SHORT, nothing written, for a reply that lacks bytes.
std::uint32_t deliver_wrapped(const cmd_t& cmd, std::size_t length_at,
                              const api_memory_block& output, api_memory_block& out) {
    api_memory_block taken = output;  // the block as it was taken once, written through here
    if (std::uint32_t rc = ops::deliver_output(cmd, length_at, taken); rc != RC_OK) {
        return rc;
    }
    out.length = taken.length;
    return RC_OK;
}

// What a successful ORVA_DERIVE_KEY_AND_WRAP reply means for the host: the wrapped key, behind
// the derivation's status for DERIVE_VALUES_WITH_STATUS.
std::uint32_t read_derived_and_wrapped(const cmd_t& cmd, std::uint32_t type, api_mechanism& derive,
                                       const api_memory_block& output, api_memory_block& out) {
    namespace layout = derive_wrap_layout;
    if (type != DERIVE_VALUES_WITH_STATUS) {
        return deliver_wrapped(cmd, layout::LENGTH, output, out);
    }
    auto status = derive_status(cmd, layout::STATUS);
    if (!status) {
        return REPLY_TOO_SHORT;
    }
    if (*status != 0) {
        derive.out_status = *status;
        return DERIVE_STATUS_FAILED;
    }
    if (std::uint32_t rc = deliver_wrapped(cmd, layout::STATUS_LENGTH, output, out); rc != RC_OK) {
        return rc;
    }
    derive.out_status = 0;
    return RC_OK;
}

bool refused_with_wrap(std::uint32_t derive_type) {
    return std::ranges::find(DERIVES_REFUSED_WITH_WRAP, derive_type) !=
           std::end(DERIVES_REFUSED_WITH_WRAP);
}

}  // namespace

std::uint32_t wrap_key(void*, std::uint32_t session, const api_mechanism* mechanism,
                       std::uint32_t wrapping_key, std::uint32_t key, api_memory_block* out) {
    namespace layout = wrap_layout;
    auto input = ops::take_mechanism(mechanism);
    if (!input || out == nullptr) {
        return RC_POINTER_INVALID;
    }
    const api_memory_block output = *out;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(layout::PARAMS, padded(input->params));
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_WRAP_KEY, NO_FLAGS, *request_size,
                                  ops::capped_response_size(layout::DATA, output.length)});
    ops::put_u32(cmd, layout::MECHANISM, input->taken.type);
    ops::put_u32(cmd, layout::PARAM_LENGTH, input->taken.param_length);
    ops::put_u32(cmd, layout::WRAPPING_KEY, wrapping_key);
    ops::put_u32(cmd, layout::KEY, key);
    ops::put_bytes(cmd, layout::PARAMS, input->params);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return deliver_wrapped(cmd, layout::LENGTH, output, *out);
}

std::uint32_t derive_and_wrap(void*, std::uint32_t session, api_mechanism* derive,
                              std::uint32_t base_key, const api_memory_block* tmpl,
                              const api_mechanism* wrap, std::uint32_t wrapping_key,
                              api_memory_block* out) {
    namespace layout = derive_wrap_layout;
    auto derived = ops::take_mechanism(derive);
    auto wrapping = ops::take_mechanism(wrap);
    if (!derived || !wrapping || out == nullptr) {
        return RC_POINTER_INVALID;
    }
    const std::uint32_t type = derived->taken.type;
    if (refused_with_wrap(type)) {
        return RC_UNEXPECTED;
    }
    auto bytes = derive_template(type, tmpl);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    const api_memory_block output = *out;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(
        layout::FIXED_SIZE, padded(wrapping->params) + padded(derived->params) + padded(*bytes));
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_DERIVE_KEY_AND_WRAP, NO_FLAGS, *request_size,
                                  ops::capped_response_size(layout::RESPONSE_BASE, output.length)});
    ops::put_u32(cmd, layout::WRAP_MECHANISM, wrapping->taken.type);
    ops::put_u32(cmd, layout::WRAP_PARAM_LENGTH, wrapping->taken.param_length);
    ops::put_u32(cmd, layout::WRAPPING_KEY, wrapping_key);
    ops::put_u32(cmd, layout::DERIVE_MECHANISM, type);
    ops::put_u32(cmd, layout::BASE_KEY, base_key);
    packer_t(cmd, layout::PACKED).bytes(derived->params).bytes(*bytes).bytes(wrapping->params);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return read_derived_and_wrapped(cmd, type, *derive, output, *out);
}
