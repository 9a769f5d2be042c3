/*
 * Keeps one process-wide bound in milliseconds and, for each thread, the deadline of the host call
 * running on it. A command_deadline_scope turns the bound into an end point when it opens,
 * bounded_deadline clips each step's wait to that end, and a scope puts back the outer deadline on
 * closing only when it set one itself.
 */
#include "rest/command_deadline.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<std::int64_t> s_command_deadline_ms{0};  // read at the start of every host call
thread_local std::optional<deadline_clock::time_point> t_deadline;

// `wanted` from now; far-off ends (a negative connect count, a huge setting) saturate instead of
// overflowing the clock.
deadline_clock::time_point end_after(std::chrono::milliseconds wanted) {
    const auto now = deadline_clock::now();
    const auto room = deadline_clock::time_point::max() - now;
    // The room left on the clock is cut down to whole milliseconds, so any wanted span that
    // reaches it saturates to max().
    if (wanted >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
        return deadline_clock::time_point::max();
    }
    return now + wanted;
}

std::optional<deadline_clock::time_point> configured_end() {
    const std::int64_t limit = s_command_deadline_ms.load();
    // Zero, the default, means unbounded and yields no deadline.
    if (limit <= 0) {
        return std::nullopt;
    }
    return end_after(std::chrono::milliseconds(limit));
}

}  // namespace

void set_command_deadline_ms(std::int64_t milliseconds) {
    // A negative setting is stored as 0, which leaves host calls unbounded.
    s_command_deadline_ms.store(std::max<std::int64_t>(milliseconds, 0));
}

std::int64_t command_deadline_ms() {
    return s_command_deadline_ms.load();
}

std::optional<deadline_clock::time_point> command_deadline() {
    return t_deadline;
}

bool command_deadline_passed() {
    return t_deadline && deadline_clock::now() >= *t_deadline;
}

deadline_clock::time_point bounded_deadline(deadline_clock::duration wanted) {
    const auto now = deadline_clock::now();
    // Far-off steps (a negative connect count, say) must not overflow the clock.
    const auto wanted_end = wanted >= deadline_clock::time_point::max() - now
                                ? deadline_clock::time_point::max()
                                : now + wanted;
    return t_deadline ? std::min(wanted_end, *t_deadline) : wanted_end;
}

command_deadline_scope::command_deadline_scope() {
    if (!t_deadline) {
        t_deadline = configured_end();
        // Owner only when it set a deadline; a nested scope, or one opened with no bound
        // configured, leaves t_deadline alone when it closes.
        owner_ = t_deadline.has_value();
    }
}

// Saves whatever deadline is active, even none, so the destructor restores it.
command_deadline_scope::command_deadline_scope(restart_t) : owner_(true), outer_(t_deadline) {
    t_deadline = configured_end();
}

command_deadline_scope::~command_deadline_scope() {
    if (owner_) {
        t_deadline = outer_;
    }
}
