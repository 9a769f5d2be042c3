#pragma once
// The HSM command envelope: the request header and reply layout, the application id and the
// one builder every command is made with.

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/cmd.h"
#include "config/codes.h"
#include "config/wire.h"
#include "xtc/envelope.h"

/// Request offsets. Bytes before COMMAND_HEADER belong to the transport and the tunnel.
namespace request_layout {
inline constexpr std::size_t COMMAND_HEADER = xtc::req_v1::COMMAND;
inline constexpr std::size_t CODE = COMMAND_HEADER;
inline constexpr std::size_t PROTOCOL_LEVEL = CODE + 4;
inline constexpr std::size_t APP_ID = PROTOCOL_LEVEL + 4;
inline constexpr std::size_t RESERVED = APP_ID + 16;  // three words, always zero
inline constexpr std::size_t SESSION = RESERVED + 12;
/// Body bases. Sessionless commands start their body in the session word; session commands
/// after it; context-bound commands after the command context that follows the session word.
inline constexpr std::size_t SESSIONLESS_BODY = SESSION;
inline constexpr std::size_t SESSION_BODY = SESSION + 4;
inline constexpr std::size_t HEADER_SIZE = SESSION_BODY;
inline constexpr std::size_t CONTEXT = SESSION_BODY;
inline constexpr std::size_t CONTEXT_ID_SIZE = 4;
inline constexpr std::size_t CONTEXT_TAG_SIZE = 16;
inline constexpr std::size_t CONTEXT_SIZE = CONTEXT_ID_SIZE + CONTEXT_TAG_SIZE;
inline constexpr std::size_t CONTEXT_BODY = CONTEXT + CONTEXT_SIZE;
}  // namespace request_layout

/// Response offsets, after the tunnel has opened the reply.
namespace response_layout {
inline constexpr std::size_t SEQUENCE = xtc::rsp_v1::SEQUENCE;
inline constexpr std::size_t RESULT = xtc::rsp_v1::RESULT;
inline constexpr std::size_t BODY = xtc::rsp_v1::BODY;
/// Open-context replies: the command context, as it goes into the command.
inline constexpr std::size_t CONTEXT_ID = BODY;
inline constexpr std::size_t CONTEXT_TAG = CONTEXT_ID + request_layout::CONTEXT_ID_SIZE;
inline constexpr std::size_t CONTEXT_END = CONTEXT_TAG + request_layout::CONTEXT_TAG_SIZE;
}  // namespace response_layout

/// A successful reply that lacks a field it must carry: refused, never read past.
inline constexpr std::uint32_t REPLY_TOO_SHORT = RC_UNEXPECTED;

/// Carried in every command header.
inline constexpr std::uint32_t PROTOCOL_LEVEL = 23;

/// This plug-in instance's application id: zero until start-up obtains one.
app_id_t current_app_id();
void set_app_id(const app_id_t& app_id);

/// Transport flags of a command (cmd_t::multipart_request and cmd_t::mutates_object).
enum command_flags : unsigned {
    NO_FLAGS = 0,
    MULTIPART = 1,
    MUTATES = 2,
};

/// What the builder needs to know of a command.
struct command_spec_t {
    std::uint32_t code;
    unsigned flags;
    std::size_t request_size;   // header and body; rounded up to a multiple of 8
    std::size_t response_size;  // the largest reply accepted; rounded up to a multiple of 8
};

/// A zero-filled command for `partition` with its header written: code, protocol level and
/// application id (the current one unless given).
cmd_t make_cmd(const app_id_t& app_id, std::uint64_t partition, const command_spec_t& spec);
cmd_t make_cmd(std::uint64_t partition, const command_spec_t& spec);

/// As make_cmd, for a session command: the handle goes into cmd_t and into the header.
cmd_t make_session_cmd(const app_id_t& app_id, std::uint64_t partition, std::uint32_t session,
                       const command_spec_t& spec);
cmd_t make_session_cmd(std::uint64_t partition, std::uint32_t session, const command_spec_t& spec);

/// Writers for a field at an offset the caller sized the buffer for: a command's request, or a
/// record the plug-in fills for the host. A field that does not fit is the caller's own layout
/// mistake and throws std::out_of_range (the slot boundary turns it into a result code); the
/// plug-in and its operations write every such field with these, and keep wire::put_* for
/// buffers whose size they do not control, where a field that does not fit is reported.
void put_u32(cmd_t& cmd, std::size_t offset, std::uint32_t value);
void put_u64(cmd_t& cmd, std::size_t offset, std::uint64_t value);
void put_bytes(cmd_t& cmd, std::size_t offset, std::span<const std::uint8_t> bytes);
void put_u32(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value);
void put_u64(std::span<std::uint8_t> record, std::size_t offset, std::uint64_t value);
void put_bytes(std::span<std::uint8_t> record, std::size_t offset,
               std::span<const std::uint8_t> bytes);
