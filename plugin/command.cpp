#include "plugin/command.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "config/process_state.h"

namespace {

// Guards s_aid: start-up replaces it while other threads may read it.
process_local<std::mutex> s_aid_mutex{"application id lock"};
// A forked child keeps the parent's id and count until its own start-up replaces the id; its
// commands are refused until then.
app_id_t s_aid{};
// Bumped after each change of s_aid. Every command reads the id: a thread compares this count
// with the one its copy was taken at and takes the lock only when they differ, so threads do not
// contend for one lock on every command. It never goes back, not even in a forked child, where
// the forking thread's copy was taken at one of the parent's counts.
std::atomic<std::uint64_t> s_aid_changes{0};

// What a field outside the buffer throws, once written to a command's request and once to a
// record for the host.
constexpr const char* OUTSIDE_REQUEST = "request field outside the request";
constexpr const char* OUTSIDE_RECORD = "record field outside the record";

void require_written(bool written, const char* what) {
    if (!written) {
        throw std::out_of_range(what);
    }
}

}  // namespace

app_id_t current_app_id() {
    thread_local std::uint64_t seen = 0;
    thread_local app_id_t copy{};
    if (s_aid_changes.load(std::memory_order_acquire) != seen) {
        std::lock_guard lock(*s_aid_mutex);
        copy = s_aid;
        seen = s_aid_changes.load(std::memory_order_relaxed);
    }
    return copy;
}

void set_app_id(const app_id_t& app_id) {
    std::lock_guard lock(*s_aid_mutex);
    s_aid = app_id;
    s_aid_changes.fetch_add(1, std::memory_order_release);
}

cmd_t make_cmd(const app_id_t& app_id, std::uint64_t partition, const command_spec_t& spec) {
    cmd_t cmd;
    cmd.app_id = app_id;
    cmd.partition = partition;
    cmd.code = spec.code;
    cmd.multipart_request = (spec.flags & MULTIPART) != 0;
    cmd.mutates_object = (spec.flags & MUTATES) != 0;
    const std::size_t request_size = std::max(spec.request_size, request_layout::HEADER_SIZE);
    cmd.request.assign(wire::round_up_8(request_size), 0);
    cmd.response.assign(wire::round_up_8(spec.response_size), 0);
    put_u32(cmd, request_layout::CODE, spec.code);
    put_u32(cmd, request_layout::PROTOCOL_LEVEL, PROTOCOL_LEVEL);
    put_bytes(cmd, request_layout::APP_ID, app_id);
    return cmd;
}

cmd_t make_cmd(std::uint64_t partition, const command_spec_t& spec) {
    return make_cmd(current_app_id(), partition, spec);
}

cmd_t make_session_cmd(const app_id_t& app_id, std::uint64_t partition, std::uint32_t session,
                       const command_spec_t& spec) {
    cmd_t cmd = make_cmd(app_id, partition, spec);
    cmd.session = session;
    put_u32(cmd, request_layout::SESSION, session);
    return cmd;
}

cmd_t make_session_cmd(std::uint64_t partition, std::uint32_t session, const command_spec_t& spec) {
    return make_session_cmd(current_app_id(), partition, session, spec);
}

void put_u32(cmd_t& cmd, std::size_t offset, std::uint32_t value) {
    require_written(wire::put_u32(cmd.request, offset, value), OUTSIDE_REQUEST);
}

void put_u64(cmd_t& cmd, std::size_t offset, std::uint64_t value) {
    require_written(wire::put_u64(cmd.request, offset, value), OUTSIDE_REQUEST);
}

void put_bytes(cmd_t& cmd, std::size_t offset, std::span<const std::uint8_t> bytes) {
    require_written(wire::put_bytes(cmd.request, offset, bytes), OUTSIDE_REQUEST);
}

void put_u32(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value) {
    require_written(wire::put_u32(record, offset, value), OUTSIDE_RECORD);
}

void put_u64(std::span<std::uint8_t> record, std::size_t offset, std::uint64_t value) {
    require_written(wire::put_u64(record, offset, value), OUTSIDE_RECORD);
}

void put_bytes(std::span<std::uint8_t> record, std::size_t offset,
               std::span<const std::uint8_t> bytes) {
    require_written(wire::put_bytes(record, offset, bytes), OUTSIDE_RECORD);
}
