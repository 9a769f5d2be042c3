/*
 * Keeps per-process tables keyed by session handle: which partition a session lives on, and six
 * saved_context_table instances, one per kind of multipart operation, each holding a session's
 * context id and step count, output held back for a larger buffer, and a held update. Every table
 * guards itself with its own shared_mutex, taking it shared to read and exclusively to change. A
 * session is forgotten across the saved-context tables one table at a time, never under two locks.
 */
#include "plugin/session_maps.h"

#include <algorithm>

fork_aware<session_table<std::uint64_t>> s_session_partition_map{"session partitions"};
fork_aware<saved_context_table> s_find_objects_context_map{"search contexts"};
fork_aware<saved_context_table> s_encrypt_context_map{"encrypt contexts"};
fork_aware<saved_context_table> s_decrypt_context_map{"decrypt contexts"};
fork_aware<saved_context_table> s_digest_context_map{"digest contexts"};
fork_aware<saved_context_table> s_sign_context_map{"sign contexts"};
fork_aware<saved_context_table> s_verify_context_map{"verify contexts"};

namespace {

// All six saved-context tables; forget_session_state walks them in this order, and the
// session-partition map is not among them.
saved_context_table* const SAVED_CONTEXT_TABLES[] = {
    &s_find_objects_context_map, &s_decrypt_context_map, &s_encrypt_context_map,
    &s_digest_context_map,       &s_sign_context_map,    &s_verify_context_map,
};

}  // namespace

void saved_context_table::start(std::uint32_t session, const context_id_t& id) {
    std::unique_lock lock(lock_);
    // Restarting resets the step count to 0 and drops held output and update, so leftovers of an
    // earlier operation on the session are never delivered.
    contexts_.insert_or_assign(session, saved_context_t{id, 0});
    drop_held_output(session);
    drop_held_update(session);
}

std::optional<saved_context_t> saved_context_table::take_step(std::uint32_t session) {
    std::unique_lock lock(lock_);
    auto it = contexts_.find(session);
    if (it == contexts_.end()) {
        return std::nullopt;
    }
    // The step returned is the value before the increment: the first call after start gives 0 and
    // leaves 1. An unknown session creates no entry.
    saved_context_t step = it->second;
    ++it->second.sequence;
    return step;
}

std::optional<saved_context_t> saved_context_table::find(std::uint32_t session) const {
    std::shared_lock lock(lock_);
    auto it = contexts_.find(session);
    if (it == contexts_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void saved_context_table::forget(std::uint32_t session) {
    std::unique_lock lock(lock_);
    contexts_.erase(session);
    drop_held_output(session);
    drop_held_update(session);
}

void saved_context_table::clear() {
    std::unique_lock lock(lock_);
    contexts_.clear();
    held_outputs_.clear();  // their memory is wiped as it goes
    held_updates_.clear();
}

void saved_context_table::forget_after_fork() noexcept {
    // Each member is built afresh over the old one without running its destructor, so a lock a
    // parent thread held at the fork is never waited on and the parent's entries are not touched.
    new (&lock_) std::shared_mutex();
    new (&contexts_) std::unordered_map<std::uint32_t, saved_context_t>();
    new (&held_outputs_) std::unordered_map<std::uint32_t, wiped_bytes>();
    new (&held_updates_) std::unordered_map<std::uint32_t, held_update_t>();
}

saved_context_table::~saved_context_table() {
    clear();
}

void saved_context_table::hold_output(std::uint32_t session, std::span<const std::uint8_t> output) {
    // The copy is made before the lock is taken, and replaces any output the session already held.
    wiped_bytes copy(output.begin(), output.end());
    std::unique_lock lock(lock_);
    drop_held_output(session);
    held_outputs_.emplace(session, std::move(copy));
}

std::optional<saved_context_table::held_output_t> saved_context_table::deliver_held_output(
    std::uint32_t session, std::span<std::uint8_t> room) {
    std::unique_lock lock(lock_);
    auto it = held_outputs_.find(session);
    if (it == held_outputs_.end()) {
        return std::nullopt;
    }
    // With 48 bytes held and room for 32, 32 are copied and {48, false} keeps them held; a later
    // call with 64 bytes of room copies all 48, drops them and returns {48, true}. Empty room
    // still reports the length.
    const std::size_t length = it->second.size();
    const std::size_t copied = std::min(length, room.size());
    std::copy_n(it->second.begin(), copied, room.begin());
    if (copied < length) {
        return held_output_t{length, false};
    }
    drop_held_output(session);
    return held_output_t{length, true};
}

void saved_context_table::forget_held_output(std::uint32_t session) {
    std::unique_lock lock(lock_);
    drop_held_output(session);
}

void saved_context_table::drop_held_output(std::uint32_t session) {
    // Every caller in this file holds lock_; it takes none itself.
    held_outputs_.erase(session);  // its memory is wiped as it goes
}

void saved_context_table::hold_update(std::uint32_t session, held_update_t held) {
    std::unique_lock lock(lock_);
    drop_held_update(session);
    held_updates_.emplace(session, std::move(held));
}

std::optional<saved_context_table::held_update_t> saved_context_table::take_held_update(
    std::uint32_t session) {
    std::unique_lock lock(lock_);
    auto it = held_updates_.find(session);
    if (it == held_updates_.end()) {
        return std::nullopt;
    }
    // Moved out and erased together, so a held update is handed over at most once.
    held_update_t held = std::move(it->second);
    held_updates_.erase(it);
    return held;
}

void saved_context_table::forget_held_update(std::uint32_t session) {
    std::unique_lock lock(lock_);
    drop_held_update(session);
}

void saved_context_table::drop_held_update(std::uint32_t session) {
    held_updates_.erase(session);  // its memory is wiped as it goes
}

std::span<saved_context_table* const> saved_context_tables() {
    return SAVED_CONTEXT_TABLES;
}

// Each table under its own lock, one after the other, never two at once.
void forget_session_state(std::uint32_t session) {
    for (auto* contexts : saved_context_tables()) {
        contexts->forget(session);
    }
}

std::vector<std::uint32_t> partition_sessions(std::uint64_t partition) {
    std::vector<std::uint32_t> sessions;
    s_session_partition_map.for_each([&](std::uint32_t session, std::uint64_t owner) {
        if (owner == partition) {
            sessions.push_back(session);
        }
    });
    return sessions;
}

// Sessions on other partitions stay open in the HSM, so the host keeps using them.
void forget_partition_sessions(std::uint64_t partition,
                               const std::vector<std::uint32_t>& sessions) {
    std::vector<std::uint32_t> ended;
    // Only sessions both owned by the partition and named in the list go: one the list names but
    // now mapped elsewhere stays.
    s_session_partition_map.erase_if([&](std::uint32_t session, std::uint64_t owner) {
        if (owner != partition ||
            std::find(sessions.begin(), sessions.end(), session) == sessions.end()) {
            return false;
        }
        ended.push_back(session);
        return true;
    });
    // Only the contexts now: a handle the HSM reused meanwhile keeps its new partition entry.
    for (std::uint32_t session : ended) {
        forget_session_state(session);
    }
}

std::uint64_t session_to_partition(std::uint32_t session) {
    // An unknown session gives 0, which resolve_session reads as no partition.
    return s_session_partition_map.find(session).value_or(0);
}
