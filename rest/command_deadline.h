#pragma once
// An optional bound on how long one host call may block, whatever the retry settings: the
// boundary opens a scope per call, and every wait of the transport below it (connects, reads,
// writes, pauses, retried sequences, the first token) ends when the bound has passed.

#include <chrono>
#include <cstdint>
#include <optional>

using deadline_clock = std::chrono::steady_clock;

/// The configured bound in milliseconds; 0 (the default) leaves host calls unbounded.
void set_command_deadline_ms(std::int64_t milliseconds);
std::int64_t command_deadline_ms();

/// The deadline of the host call on this thread; none outside a call or without a bound.
std::optional<deadline_clock::time_point> command_deadline();
/// Whether this thread's host call has run out of time.
bool command_deadline_passed();
/// `wanted` from now, or less when this thread's host call ends sooner.
deadline_clock::time_point bounded_deadline(deadline_clock::duration wanted);

/// The bound of one host call, from construction to destruction. A scope opened inside another
/// (a slot called while another runs on this thread) keeps the outer deadline.
class command_deadline_scope {
  public:
    command_deadline_scope();
    /// A scope that starts from the bound configured now, whatever scope it is opened in:
    /// start-up reads the bound it is itself held to. The outer deadline comes back with its
    /// end.
    struct restart_t {};
    explicit command_deadline_scope(restart_t);
    ~command_deadline_scope();
    command_deadline_scope(const command_deadline_scope&) = delete;
    command_deadline_scope& operator=(const command_deadline_scope&) = delete;

  private:
    bool owner_ = false;
    std::optional<deadline_clock::time_point> outer_;
};
