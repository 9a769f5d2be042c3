#pragma once
// What the stateless service cannot remember for us: which partition each host session
// belongs to, and the saved contexts of the multi-part operations and searches each session
// runs.

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/process_state.h"
#include "config/wiping.h"

/// A map from session handle to V; lookups run in parallel, changes are exclusive.
template <typename V>
class session_table {
  public:
    session_table() { map_.reserve(10); }

    std::optional<V> find(std::uint32_t session) const {
        std::shared_lock lock(lock_);
        auto it = map_.find(session);
        if (it == map_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    void insert_or_assign(std::uint32_t session, V value) {
        std::unique_lock lock(lock_);
        map_.insert_or_assign(session, std::move(value));
    }
    void erase(std::uint32_t session) {
        std::unique_lock lock(lock_);
        map_.erase(session);
    }
    /// Calls `visit(session, value)` for every session, under the shared lock.
    template <typename Visit>
    void for_each(Visit visit) const {
        std::shared_lock lock(lock_);
        for (const auto& [session, value] : map_) {
            visit(session, value);
        }
    }
    /// Removes every session for which `pred(session, value)` holds.
    template <typename Pred>
    void erase_if(Pred pred) {
        std::unique_lock lock(lock_);
        std::erase_if(map_, [&](const auto& entry) { return pred(entry.first, entry.second); });
    }
    std::size_t size() const {
        std::shared_lock lock(lock_);
        return map_.size();
    }
    void clear() {
        std::unique_lock lock(lock_);
        map_.clear();
    }
    /// In the child of a fork: a thread of the parent's may have held the lock, or been
    /// changing the map, when the fork came. Both are left behind untouched (a few bytes lost
    /// once) and the table starts empty: its sessions were the parent's.
    void forget_after_fork() noexcept {
        new (&lock_) std::shared_mutex();
        new (&map_) std::unordered_map<std::uint32_t, V>();
    }

  private:
    mutable std::shared_mutex lock_;  // guards map_
    std::unordered_map<std::uint32_t, V> map_;
};

/// The service's identifier of a multi-part operation or search.
using context_id_t = std::array<std::uint8_t, 16>;

/// A SHA-256 digest of host input.
using input_digest_t = std::array<std::uint8_t, 32>;

/// A multi-part operation or search in progress: the service's context id and our next step.
struct saved_context_t {
    context_id_t id{};
    std::uint64_t sequence = 0;
};

/// The saved contexts of one kind of operation, one per session. A step is a look-up and an
/// advance of the sequence number under one exclusive hold of the table's lock, so no two
/// requests of one context ever carry the same number, and a step never writes back an entry
/// that a new start or the session's close replaced or removed meanwhile.
class saved_context_table {
  public:
    saved_context_table() { contexts_.reserve(10); }

    /// Starts (or replaces) the session's context at sequence number 0.
    void start(std::uint32_t session, const context_id_t& id);
    /// The context the next request must carry; the stored sequence number moves on by one.
    /// None when the session has no context of this kind.
    std::optional<saved_context_t> take_step(std::uint32_t session);
    std::optional<saved_context_t> find(std::uint32_t session) const;
    void forget(std::uint32_t session);
    void clear();

    /// Keeps the whole output of a final step the host had no room for: the service has ended
    /// the operation, so the session's next final is answered from here. A new start, a forget
    /// or a clear drops it; dropped output is wiped.
    void hold_output(std::uint32_t session, std::span<const std::uint8_t> output);
    struct held_output_t {
        std::size_t length;  // of the whole output
        bool delivered;      // copied into the room whole and dropped
    };
    /// The held output's length, and as much of the output as `room` takes copied into it; it
    /// is dropped once it fitted whole. None when the session holds no output.
    std::optional<held_output_t> deliver_held_output(std::uint32_t session,
                                                     std::span<std::uint8_t> room);

    /// Drops (and wipes) the session's held output, if any: its operation was cancelled.
    void forget_held_output(std::uint32_t session);

    /// What an encrypt or decrypt update produced that the host did not take (it had no room,
    /// or asked only for the length). The service has consumed the input behind it, so the
    /// host's next update with that same input is answered from here instead of feeding the
    /// service the same data twice.
    struct held_update_t {
        std::size_t consumed = 0;  // input bytes the service took
        input_digest_t input{};    // their digest: a retry must begin with the same bytes
        wiped_bytes output;        // it may be plaintext
    };
    /// Replaces the session's held update output; dropped output is wiped.
    void hold_update(std::uint32_t session, held_update_t held);
    /// The session's held update output, now no longer held; none when there is none.
    std::optional<held_update_t> take_held_update(std::uint32_t session);
    /// Drops (and wipes) the session's held update output, if any.
    void forget_held_update(std::uint32_t session);

    /// In the child of a fork, as for the session table: lock and entries are left behind
    /// untouched, and the table starts empty. A held output stays in the child's copy of the
    /// parent's memory, as everything else of the parent's does.
    void forget_after_fork() noexcept;

    ~saved_context_table();

  private:
    // With the lock held.
    void drop_held_output(std::uint32_t session);
    void drop_held_update(std::uint32_t session);

    mutable std::shared_mutex lock_;  // guards contexts_, held_outputs_ and held_updates_
    std::unordered_map<std::uint32_t, saved_context_t> contexts_;
    std::unordered_map<std::uint32_t, wiped_bytes> held_outputs_;
    std::unordered_map<std::uint32_t, held_update_t> held_updates_;
};

// The sessions and their saved contexts. A forked child starts with none: the service binds
// them to the parent's application id.
extern fork_aware<session_table<std::uint64_t>> s_session_partition_map;
extern fork_aware<saved_context_table> s_find_objects_context_map;
extern fork_aware<saved_context_table> s_encrypt_context_map;
extern fork_aware<saved_context_table> s_decrypt_context_map;
extern fork_aware<saved_context_table> s_digest_context_map;
extern fork_aware<saved_context_table> s_sign_context_map;
extern fork_aware<saved_context_table> s_verify_context_map;

/// Every saved-context table, in the order a closed session is forgotten from them.
std::span<saved_context_table* const> saved_context_tables();

/// Forgets the saved contexts and held output of a session in every table: it was closed, or
/// its handle is new and must not inherit what an ended session of that number left.
void forget_session_state(std::uint32_t session);
/// The sessions registered for a partition now: taken before a command that ends them all, so
/// that a session opened while it runs is not forgotten with them.
std::vector<std::uint32_t> partition_sessions(std::uint64_t partition);
/// Forgets those of `sessions` that still belong to the partition, with their saved state: the
/// HSM has ended them.
void forget_partition_sessions(std::uint64_t partition, const std::vector<std::uint32_t>& sessions);

/// The partition serial of a session, or 0 when the session is unknown.
std::uint64_t session_to_partition(std::uint32_t session);
