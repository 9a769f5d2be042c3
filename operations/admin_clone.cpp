// The three steps of cloning or replicating an object between partitions, each one session
// command sent once. The host chains them: the target's init blob goes to the source side,
// whose blob goes to the target side, which answers with the new object's handle. The blobs
// pass through unread.

#include <optional>
#include <span>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/common.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

// Each step has a clone code and a replicate code; the host's flag chooses.
struct step_codes_t {
    std::uint32_t clone;
    std::uint32_t replicate;
};
constexpr step_codes_t TARGET_INIT{ORVA_CLONE_AS_TARGET_INIT, ORVA_REPLICATE_AS_TARGET_INIT};
constexpr step_codes_t AS_SOURCE{ORVA_CLONE_AS_SOURCE, ORVA_REPLICATE_AS_SOURCE};
constexpr step_codes_t AS_TARGET{ORVA_CLONE_AS_TARGET, ORVA_REPLICATE_AS_TARGET};

constexpr std::uint32_t code_for(const step_codes_t& codes, std::uint32_t replicate) {
    return replicate != 0 ? codes.replicate : codes.clone;
}

// Replies that carry a blob: its length, then its bytes.
namespace blob_reply_layout {
constexpr std::size_t LENGTH = BODY;
constexpr std::size_t BYTES = LENGTH + 4;
constexpr std::size_t MAX_BLOB = 65536;  // what the target's init may answer
}  // namespace blob_reply_layout

// ORVA_CLONE_AS_TARGET_INIT: the input blob's length and bytes.
namespace target_init_layout {
constexpr std::size_t LENGTH = SESSION_BODY;
constexpr std::size_t INPUT = LENGTH + 4;
}  // namespace target_init_layout

// ORVA_CLONE_AS_SOURCE and ORVA_CLONE_AS_TARGET: two values, the input blob's length and bytes.
namespace two_value_layout {
constexpr std::size_t A = SESSION_BODY;
constexpr std::size_t B = A + 4;
constexpr std::size_t LENGTH = B + 4;
constexpr std::size_t INPUT = LENGTH + 4;
constexpr std::size_t NEW_OBJECT = BODY;  // response of ORVA_CLONE_AS_TARGET
constexpr std::size_t TARGET_RESPONSE_SIZE = NEW_OBJECT + 4;
}  // namespace two_value_layout

// The blob of a reply for the host: `out.length` becomes its full length and at most the
// capacity taken on entry is copied. A blob longer than that room may come with only the bytes
// that fit. REPLY_TOO_SHORT, nothing written, when the reply lacks even those.
std::uint32_t deliver_blob(const cmd_t& cmd, const api_memory_block& output,
                           api_memory_block& out) {
    api_memory_block taken = output;  // the block as it was taken once, written through here
    if (std::uint32_t rc = ops::deliver_output(cmd, blob_reply_layout::LENGTH, taken);
        rc != RC_OK) {
        return rc;
    }
    out.length = taken.length;
    return RC_OK;
}

// The two-value command with its fields written, or none when the input outgrows the transport.
std::optional<cmd_t> two_value_cmd(std::uint64_t partition, std::uint32_t session,
                                   std::uint32_t code, unsigned flags, std::uint32_t a,
                                   std::uint32_t b, std::span<const std::uint8_t> input,
                                   std::size_t response_size) {
    namespace layout = two_value_layout;
    auto request_size = ops::bounded_size(layout::INPUT, input.size());
    if (!request_size) {
        return std::nullopt;
    }
    cmd_t cmd = make_session_cmd(partition, session, {code, flags, *request_size, response_size});
    ops::put_u32(cmd, layout::A, a);
    ops::put_u32(cmd, layout::B, b);
    ops::put_u32(cmd, layout::LENGTH, static_cast<std::uint32_t>(input.size()));
    ops::put_bytes(cmd, layout::INPUT, input);
    return cmd;
}

}  // namespace

std::uint32_t clone_target_init(void*, std::uint32_t session, std::uint64_t,
                                const api_memory_block* input, api_memory_block* output,
                                std::uint32_t replicate) {
    namespace layout = target_init_layout;
    auto bytes = ops::required_input(input);
    if (!bytes || output == nullptr) {
        return RC_POINTER_INVALID;
    }
    // Taken once, so what the host's structure says meanwhile cannot move a write.
    const api_memory_block taken = *output;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(layout::INPUT, bytes->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {code_for(TARGET_INIT, replicate), MULTIPART, *request_size,
                                  blob_reply_layout::BYTES + blob_reply_layout::MAX_BLOB});
    ops::put_u32(cmd, layout::LENGTH, static_cast<std::uint32_t>(bytes->size()));
    ops::put_bytes(cmd, layout::INPUT, *bytes);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return deliver_blob(cmd, taken, *output);
}

std::uint32_t clone_as_source(void*, std::uint32_t session, std::uint32_t a, std::uint32_t b,
                              const api_memory_block* input, api_memory_block* output,
                              std::uint32_t replicate) {
    auto bytes = ops::required_input(input);
    if (!bytes || output == nullptr) {
        return RC_POINTER_INVALID;
    }
    const api_memory_block taken = *output;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto cmd =
        two_value_cmd(partition, session, code_for(AS_SOURCE, replicate), MULTIPART, a, b, *bytes,
                      ops::capped_response_size(blob_reply_layout::BYTES, taken.length));
    if (!cmd) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    if (std::uint32_t rc = send_command(*cmd); rc != RC_OK) {
        return rc;
    }
    return deliver_blob(*cmd, taken, *output);
}

std::uint32_t clone_as_target(void*, std::uint32_t session, std::uint64_t,
                              const api_memory_block* input, std::uint32_t a, std::uint32_t b,
                              std::uint32_t* handle_out, std::uint32_t replicate) {
    namespace layout = two_value_layout;
    auto bytes = ops::required_input(input);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto cmd = two_value_cmd(partition, session, code_for(AS_TARGET, replicate),
                             MULTIPART | MUTATES, a, b, *bytes, layout::TARGET_RESPONSE_SIZE);
    if (!cmd) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    if (std::uint32_t rc = send_command(*cmd); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(*cmd, layout::NEW_OBJECT, handle_out);
}
