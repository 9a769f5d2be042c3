#pragma once
// The single road of every command to a partition and back, and the retry of whole sequences.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "config/codes.h"
#include "plugin/command.h"

/// Protects, sends and unprotects one command; 0, the HSM's result word, or a transport or
/// tunnel code. On 0 the response holds the unprotected reply.
std::uint32_t send_command(cmd_t& cmd);

/// Opens a command context for the session's partition, places it into `cmd` at
/// `context_offset` and sends `cmd`.
std::uint32_t send_context_bound(cmd_t& cmd, std::uint32_t session,
                                 std::size_t context_offset = request_layout::CONTEXT);
/// The same for commands that have no session yet: the context is opened sessionless.
std::uint32_t send_context_bound_sessionless(cmd_t& cmd,
                                             std::size_t context_offset = request_layout::CONTEXT);

inline constexpr int SEQUENCE_ATTEMPTS = 5;

bool is_retryable(std::uint32_t code);
void log_sequence_retry();
std::uint32_t give_up_after_retries(std::uint32_t last_code);

/// Runs `sequence` until it returns something other than RC_RETRY or a lost context, at most
/// `attempts` times. Each run builds its commands afresh, so nothing of a failed run is reused.
template <typename Sequence>
std::uint32_t automated_retry(Sequence&& sequence, int attempts) {
    std::uint32_t code = RC_GENERAL_ERROR;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        code = sequence();
        if (!is_retryable(code)) {
            return code;
        }
        log_sequence_retry();
    }
    return give_up_after_retries(code);
}

/// A command sequence that a busy service or a lost context reruns as a whole: every retried
/// slot wraps its sequence in this, so its definition shows that it retries.
template <typename Sequence>
std::uint32_t retried(Sequence&& sequence) {
    return automated_retry(std::forward<Sequence>(sequence), SEQUENCE_ATTEMPTS);
}
