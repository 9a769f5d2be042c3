// A partition's own state: its first state and its resets, the command contexts it issues, the
// sequence records of saved contexts, and the applications that fell silent. Apart from hsm.cpp
// because a partition starts from the administration family's first state and ends the sessions
// of silent applications: the families build on hsm.h, and this file on them.
#include "service/hsm.h"

#include <algorithm>

#include "service/crypto.h"
#include "service/hsm_admin.h"
#include "service/hsm_sessions.h"

namespace service {

// The partition starts from the administration family's first state, the same one that reset
// restores.
partition_t::partition_t(std::uint64_t serial, const hsm_options_t& options)
    : serial_(serial), options_(options) {
    set_first_state(*this);
}

// An application not seen before is entered at version 1, so even a read leaves an entry.
std::uint64_t partition_t::app_sessions_version(const app_id_t& app) {
    return app_sessions_.try_emplace(app, 1).first->second;
}

// The first bump of an application not seen before takes its version from 1 to 2.
void partition_t::bump_app_sessions(const app_id_t& app) {
    ++app_sessions_.try_emplace(app, 1).first->second;
}

std::optional<command_context_t> partition_t::open_context(context_kind kind, std::uint32_t session,
                                                           const app_id_t& app, std::int64_t now) {
    command_context_t context;
    // The tag is drawn before any eviction or id is spent, so a random-source failure leaves the
    // partition unchanged.
    if (!crypto::random_bytes(context.tag)) {
        return std::nullopt;
    }
    drop_expired_contexts(now);
    // Evicts the oldest contexts in issue order until one slot is free; with capacity 3 and three
    // live contexts, the first issued is dropped.
    while (contexts_.size() >= options_.context_capacity && !context_order_.empty()) {
        contexts_.erase(context_order_.front());
        context_order_.pop_front();
    }
    context.id = next_context_id_++;
    if (next_context_id_ == 0) {
        next_context_id_ = 1;  // 0 never names a context
    }
    contexts_[context.id] = {
        kind, context.tag, session, app, now + options_.context_lifetime_seconds, false};
    context_order_.push_back(context.id);
    return context;
}

context_verdict partition_t::use_context(context_kind kind, std::uint32_t id,
                                         std::span<const std::uint8_t> tag, std::uint32_t session,
                                         const app_id_t& app, std::int64_t now) {
    // Expired contexts are removed first, so an expired id reads as stale, not reused.
    drop_expired_contexts(now);
    auto it = contexts_.find(id);
    if (it == contexts_.end()) {
        return context_verdict::stale;
    }
    auto& record = it->second;
    // Tags of different lengths never match; the session must match only for session contexts.
    if (!std::equal(tag.begin(), tag.end(), record.tag.begin(), record.tag.end()) ||
        record.kind != kind || record.app != app ||
        (kind == context_kind::session && record.session != session)) {
        return context_verdict::mismatch;
    }
    if (record.used) {
        return context_verdict::reused;
    }
    // Kept until it expires, so that a second use is recognised as a reuse.
    record.used = true;
    return context_verdict::accepted;
}

std::size_t partition_t::end_silent_applications(std::int64_t now) {
    // Sweeps at most once per second of `now`.
    if (now < next_sweep_) {
        return 0;
    }
    next_sweep_ = now + 1;
    std::size_t ended = 0;
    for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        // An application silent for exactly the expiry time is ended.
        if (now - it->second < options_.session_expiry_seconds) {
            ++it;
            continue;
        }
        ended += end_app_sessions(*this, it->first);
        // Its version entry goes too, so a later read restarts it at 1.
        app_sessions_.erase(it->first);
        it = last_seen_.erase(it);
    }
    return ended;
}

// Versions are raised rather than cleared, so no application's version can fall back to a value a
// client saw before the reset.
void partition_t::reset() {
    for (auto& [app, version] : app_sessions_) {
        ++version;  // their sessions end
    }
    state_ = hsm_state_t{};
    contexts_.clear();
    context_order_.clear();
    saved_contexts_.clear();
    last_seen_.clear();
    set_first_state(*this);
    bump_version();
}

// Walks contexts in issue order and stops at the first unexpired one; an expiry equal to `now`
// counts as expired. Ids already evicted are simply popped.
void partition_t::drop_expired_contexts(std::int64_t now) {
    while (!context_order_.empty()) {
        auto it = contexts_.find(context_order_.front());
        if (it != contexts_.end() && it->second.expires > now) {
            break;
        }
        if (it != contexts_.end()) {
            contexts_.erase(it);
        }
        context_order_.pop_front();
    }
}

// Sequences must strictly rise per id: with 5 recorded, 5 is refused and 6 is accepted and stored.
// A first sighting accepts any value.
bool partition_t::advance_saved_context(const saved_context_id_t& id, std::uint64_t sequence) {
    auto [it, inserted] = saved_contexts_.try_emplace(id, sequence);
    if (inserted) {
        return true;
    }
    if (sequence <= it->second) {
        return false;
    }
    it->second = sequence;
    return true;
}

// The same test as advance_saved_context, without recording the sequence.
bool partition_t::saved_context_accepts(const saved_context_id_t& id,
                                        std::uint64_t sequence) const {
    auto it = saved_contexts_.find(id);
    return it == saved_contexts_.end() || sequence > it->second;
}

void partition_t::forget_saved_context(const saved_context_id_t& id) {
    saved_contexts_.erase(id);
}

}  // namespace service
