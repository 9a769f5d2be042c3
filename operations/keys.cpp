// Key operations that create objects: generate a key or a key pair, unwrap, derive. Each is a
// context-bound command, and the whole sequence reruns when the service is busy or lost the
// context; every run rereads the host's structures and builds its command afresh.

#include "operations/keys.h"

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/keys_common.h"

namespace {

using namespace request_layout;
using namespace key_ops;
using response_layout::BODY;

// ORVA_GENERATE_KEY: the mechanism, then packed: its parameters, the template, the count.
namespace generate_layout {
// The packer writes the parameters, template and count back to back from PARAMS. FIXED_SIZE
// therefore holds only the count's word, and the variable areas are added when the request is
// sized.
constexpr std::size_t MECHANISM = CONTEXT_BODY;
constexpr std::size_t PARAMS = MECHANISM + 4;
constexpr std::size_t FIXED_SIZE = PARAMS + 4;  // with the count
constexpr std::size_t HANDLE = BODY;            // response
constexpr std::size_t VALUE = HANDLE + 4;
// RESPONSE_SIZE stops at VALUE, so a plain request asks for the handle alone. VALUE_RESPONSE_SIZE
// asks for 8 bytes more.
constexpr std::size_t RESPONSE_SIZE = VALUE;
constexpr std::size_t VALUE_RESPONSE_SIZE = VALUE + sizeof(std::uint64_t);
}  // namespace generate_layout

// ORVA_GENERATE_KEY_PAIR: the mechanism, then packed: both templates, the count. The reply
// lists the second object first.
namespace key_pair_layout {
constexpr std::size_t MECHANISM = CONTEXT_BODY;
constexpr std::size_t TEMPLATES = MECHANISM + 4;
constexpr std::size_t FIXED_SIZE = TEMPLATES + 4;  // with the count
// The reply is exactly two words, with the second object's handle at BODY.
constexpr std::size_t SECOND_HANDLE = BODY;        // response
constexpr std::size_t FIRST_HANDLE = SECOND_HANDLE + 4;
constexpr std::size_t RESPONSE_SIZE = FIRST_HANDLE + 4;
}  // namespace key_pair_layout

// ORVA_UNWRAP_KEY: three words, then packed: the parameters, the wrapped length, the wrapped
// key, the template, the count. Each variable area is sized rounded up to a multiple of 8.
namespace unwrap_layout {
constexpr std::size_t MECHANISM = CONTEXT_BODY;
constexpr std::size_t PARAM_LENGTH = MECHANISM + 4;
constexpr std::size_t KEY = PARAM_LENGTH + 4;
constexpr std::size_t PARAMS = KEY + 4;
// PARAMS + 8 reserves the wrapped-length word and the count. The three variable areas are added
// after rounding each one up.
constexpr std::size_t FIXED_SIZE = PARAMS + 8;  // with the wrapped length and the count
constexpr std::size_t HANDLE = BODY;            // response
constexpr std::size_t RESPONSE_SIZE = HANDLE + 4;
}  // namespace unwrap_layout

// ORVA_DERIVE_KEY: the mechanism and the base key, then packed: the parameters, the template
// (ordinary mechanisms only), the count.
namespace derive_layout {
constexpr std::size_t MECHANISM = CONTEXT_BODY;
constexpr std::size_t BASE_KEY = MECHANISM + 4;
constexpr std::size_t PARAMS = BASE_KEY + 4;
constexpr std::size_t FIXED_SIZE = PARAMS + 4;  // with the count
constexpr std::size_t HANDLE = BODY;            // response of an ordinary mechanism
// HANDLE, VALUES and STATUS all sit at BODY, and the mechanism type decides which one the reply
// holds. RESPONSE_SIZE covers the largest reply, a status word plus the values, and so also leaves
// room for a handle.
constexpr std::size_t VALUES = BODY;            // response of DERIVE_VALUES: bit 0, then bit 1
constexpr std::size_t STATUS = BODY;            // response of DERIVE_VALUES_WITH_STATUS
constexpr std::size_t STATUS_VALUES = STATUS + 4;
constexpr std::size_t RESPONSE_SIZE = STATUS_VALUES + derived_values_layout::SIZE;
}  // namespace derive_layout

// The new key's handle and, when the host gave somewhere to put it, its 64-bit value.
std::uint32_t read_generated(const cmd_t& cmd, std::uint32_t* handle_out,
                             std::uint64_t* value_out) {
    namespace layout = generate_layout;
    // The value is checked before the handle is read. When value_out is given and the reply is too
    // short for the value, the call fails with REPLY_TOO_SHORT and handle_out is left untouched. A
    // missing value matters only when value_out is given.
    auto value = wire::get_u64(cmd.response, layout::VALUE);
    if (value_out != nullptr && !value) {
        return REPLY_TOO_SHORT;
    }
    if (std::uint32_t rc = ops::read_words(cmd, {{layout::HANDLE, handle_out}}); rc != RC_OK) {
        return rc;
    }
    if (value_out != nullptr) {
        *value_out = *value;
    }
    return RC_OK;
}

std::uint32_t generate_key_once(std::uint32_t session, const api_mechanism* mechanism,
                                const api_memory_block* tmpl, std::uint32_t count,
                                std::uint32_t* handle_out) {
    namespace layout = generate_layout;
    // take_mechanism yields a snapshot of the mechanism (taken) and its parameter bytes. If either
    // input is absent, the call returns RC_POINTER_INVALID before the session is looked up.
    auto input = ops::take_mechanism(mechanism);
    auto bytes = ops::required_input(tmpl);
    if (!input || !bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // The parameters and template are counted unpadded, matching how the packer writes them.
    // bounded_size yields none when the total exceeds what the transport carries.
    auto request_size = ops::bounded_size(layout::FIXED_SIZE, input->params.size() + bytes->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    // value_out comes from the snapshot, so the response size chosen here and the write in
    // read_generated agree within one attempt.
    std::uint64_t* value_out = input->taken.value_out;
    const std::size_t response_size =
        value_out != nullptr ? layout::VALUE_RESPONSE_SIZE : layout::RESPONSE_SIZE;
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_GENERATE_KEY, CREATE_FLAGS, *request_size, response_size});
    ops::put_u32(cmd, layout::MECHANISM, input->taken.type);
    // Parameters, then template, then count, each placed directly after the previous one.
    packer_t(cmd, layout::PARAMS).bytes(input->params).bytes(*bytes).word(count);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    return read_generated(cmd, handle_out, value_out);
}

std::uint32_t generate_key_pair_once(std::uint32_t session, const api_mechanism* mechanism,
                                     const api_memory_block* first_tmpl,
                                     const api_memory_block* second_tmpl, std::uint32_t count,
                                     std::uint32_t* first_out, std::uint32_t* second_out) {
    namespace layout = key_pair_layout;
    auto first = ops::required_input(first_tmpl);
    auto second = ops::required_input(second_tmpl);
    // Only the mechanism's type is used, read straight from the host's structure. Its parameters
    // are neither taken nor sent, so a null check is the only mechanism check.
    if (mechanism == nullptr || !first || !second) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(layout::FIXED_SIZE, first->size() + second->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(
        partition, session,
        {ORVA_GENERATE_KEY_PAIR, CREATE_FLAGS, *request_size, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::MECHANISM, mechanism->type);
    packer_t(cmd, layout::TEMPLATES).bytes(*first).bytes(*second).word(count);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    // The reply lists the second handle first, so each output is paired with its own offset.
    return ops::read_words(
        cmd, {{layout::FIRST_HANDLE, first_out}, {layout::SECOND_HANDLE, second_out}});
}

std::uint32_t unwrap_key_once(std::uint32_t session, const api_mechanism* mechanism,
                              std::uint32_t unwrapping_key, const api_memory_block* wrapped,
                              const api_memory_block* tmpl, std::uint32_t count,
                              std::uint32_t* handle_out) {
    namespace layout = unwrap_layout;
    auto input = ops::take_mechanism(mechanism);
    auto wrapped_bytes = ops::required_input(wrapped);
    auto template_bytes = ops::required_input(tmpl);
    if (!input || !wrapped_bytes || !template_bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // Each area is counted rounded up to 8. For example, parameters of 5, a template of 3 and a
    // wrapped key of 10 reserve 8 + 8 + 16 = 32 bytes beyond FIXED_SIZE.
    auto request_size =
        ops::bounded_size(layout::FIXED_SIZE,
                          padded(input->params) + padded(*template_bytes) + padded(*wrapped_bytes));
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(
        partition, session, {ORVA_UNWRAP_KEY, CREATE_FLAGS, *request_size, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::MECHANISM, input->taken.type);
    // The parameter length comes from the same snapshot as the parameter bytes packed below.
    ops::put_u32(cmd, layout::PARAM_LENGTH, input->taken.param_length);
    ops::put_u32(cmd, layout::KEY, unwrapping_key);
    // In the packed tail, only the wrapped key has its own length word. The parameter length
    // travels in the fixed words above, and the template's length is not sent.
    packer_t(cmd, layout::PARAMS)
        .bytes(input->params)
        .word(static_cast<std::uint32_t>(wrapped_bytes->size()))
        .bytes(*wrapped_bytes)
        .bytes(*template_bytes)
        .word(count);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    return ops::read_words(cmd, {{layout::HANDLE, handle_out}});
}

// What a successful ORVA_DERIVE_KEY reply means for the host, by mechanism: a new object, or
// values (behind a status) in the mechanism.
std::uint32_t read_derived(const cmd_t& cmd, const api_mechanism& taken, api_mechanism& mechanism,
                           std::uint32_t* handle_out) {
    namespace layout = derive_layout;
    // The type and out_flags come from the snapshot, while results are written into the host's
    // live mechanism; that is why both are passed in.
    if (taken.type == DERIVE_VALUES) {
        return read_derived_values(cmd, layout::VALUES, mechanism, taken.out_flags);
    }
    if (taken.type != DERIVE_VALUES_WITH_STATUS) {
        return ops::read_words(cmd, {{layout::HANDLE, handle_out}});
    }
    // A nonzero masked status is stored in out_status and returned as DERIVE_STATUS_FAILED, and
    // the values are not read.
    auto status = derive_status(cmd, layout::STATUS);
    if (!status) {
        return REPLY_TOO_SHORT;
    }
    if (*status != 0) {
        mechanism.out_status = *status;
        return DERIVE_STATUS_FAILED;
    }
    if (std::uint32_t rc =
            read_derived_values(cmd, layout::STATUS_VALUES, mechanism, taken.out_flags);
        rc != RC_OK) {
        return rc;
    }
    // out_status is cleared only after the values were read, so a reply too short for them leaves
    // it as it was.
    mechanism.out_status = 0;
    return RC_OK;
}

std::uint32_t derive_key_once(std::uint32_t session, api_mechanism* mechanism,
                              std::uint32_t base_key, const api_memory_block* tmpl,
                              std::uint32_t count, std::uint32_t* handle_out) {
    namespace layout = derive_layout;
    auto input = ops::take_mechanism(mechanism);
    // derive_template needs the snapshot's type, so it runs only when the mechanism was taken. For
    // the two special mechanisms it yields an empty template even when tmpl is null, and the count
    // then follows the parameters directly.
    auto bytes = input ? derive_template(input->taken.type, tmpl) : std::nullopt;
    if (!input || !bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(layout::FIXED_SIZE, input->params.size() + bytes->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(
        partition, session, {ORVA_DERIVE_KEY, CREATE_FLAGS, *request_size, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::MECHANISM, input->taken.type);
    ops::put_u32(cmd, layout::BASE_KEY, base_key);
    packer_t(cmd, layout::PARAMS).bytes(input->params).bytes(*bytes).word(count);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    // The host's mechanism is passed so the special mechanisms can report their values and status
    // in it. handle_out is written only for ordinary mechanisms.
    return read_derived(cmd, input->taken, *mechanism, handle_out);
}

}  // namespace

// Each attempt calls generate_key_once afresh, rereading the mechanism and template and rebuilding
// the command. The lambda captures the arguments by reference.
std::uint32_t generate_key(void*, std::uint32_t session, const api_mechanism* mechanism,
                           const api_memory_block* tmpl, std::uint32_t count,
                           std::uint32_t* handle_out) {
    return retried([&] { return generate_key_once(session, mechanism, tmpl, count, handle_out); });
}

std::uint32_t generate_key_pair(void*, std::uint32_t session, const api_mechanism* mechanism,
                                const api_memory_block* first_tmpl,
                                const api_memory_block* second_tmpl, std::uint32_t count,
                                std::uint32_t* first_out, std::uint32_t* second_out) {
    return retried([&] {
        return generate_key_pair_once(session, mechanism, first_tmpl, second_tmpl, count, first_out,
                                      second_out);
    });
}

std::uint32_t unwrap_key(void*, std::uint32_t session, const api_mechanism* mechanism,
                         std::uint32_t unwrapping_key, const api_memory_block* wrapped,
                         const api_memory_block* tmpl, std::uint32_t count,
                         std::uint32_t* handle_out) {
    return retried([&] {
        return unwrap_key_once(session, mechanism, unwrapping_key, wrapped, tmpl, count,
                               handle_out);
    });
}

// Every attempt receives the same mutable mechanism, so derived values and status land in the
// host's structure.
std::uint32_t derive_key(void*, std::uint32_t session, api_mechanism* mechanism,
                         std::uint32_t base_key, const api_memory_block* tmpl, std::uint32_t count,
                         std::uint32_t* handle_out) {
    return retried(
        [&] { return derive_key_once(session, mechanism, base_key, tmpl, count, handle_out); });
}
