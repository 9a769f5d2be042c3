#pragma once
// Faults that tests ask the service to show on its next requests. A fault either stops a
// request before the HSM sees it (HTTP status, Retry-After, closed connection: the command is
// not run and its sequence number stays unused, so the client may send the same body again)
// or spoils the reply of a command that did run (everything else).

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace service {

struct fault_t {
    /// Only requests carrying this HSM command code match (0x106 for the open exchange);
    /// none: every request matches.
    std::optional<std::uint32_t> command;
    /// Only requests for this partition match, so that jobs sharing a service keep apart.
    std::optional<std::uint64_t> partition;
    /// Only requests to exactly this target match. Requests outside /vHSM (the OAuth stand-in)
    /// take only faults that name their target, so a fault meant for commands never hits them.
    std::optional<std::string> target;

    // Stop the request before it runs.
    std::optional<unsigned> http_status;     // reply with this status and an empty body
    std::optional<std::string> retry_after;  // add "Retry-After" (status 503 unless given)
    bool close_connection = false;           // close the connection without a reply

    // Spoil the reply.
    std::chrono::milliseconds delay{0};  // wait this long before replying
    bool truncate_body = false;          // announce the whole body, send half of it and close
    bool reset_connection = false;       // send half of the reply, then reset the connection
    bool close_after_reply = false;      // reply in full, then close the kept-alive connection
    bool garbage_body = false;           // replace the body by as many bytes of noise
    bool unsealed_body = false;          // seal the result word only; the body follows in clear
    bool oversize_body = false;          // pad the body beyond the client's reply-size limit
    bool tamper_tag = false;             // flip a bit of the reply's authentication tag
    bool wrong_sequence = false;         // echo the request's sequence number plus one
    std::optional<std::uint32_t> tunnel_status;  // non-zero status in the reply envelope
    std::optional<std::uint32_t> hsm_result;     // answer this result word instead of running

    bool stops_request() const {
        return http_status.has_value() || retry_after.has_value() || close_connection;
    }
};

/// Why `fault` cannot be injected: a status outside 100 to 599, a control character in the
/// Retry-After value, or nothing for it to do. Empty when it is sound.
std::string fault_problem(const fault_t& fault);

/// Pending faults in the order they were injected; each entry serves its next `count`
/// matching requests.
class fault_queue {
  public:
    /// Throws std::invalid_argument for a count of 0 or a fault with a problem.
    void push(fault_t fault, unsigned count);
    void clear();
    /// Drops the faults aimed at one partition.
    void clear(std::uint64_t partition);
    std::size_t pending() const;
    /// Pending requests of the faults aimed at one partition.
    std::size_t pending(std::uint64_t partition) const;
    /// The first entry matching a request with `command` (none: the code is not known) for
    /// `partition` (0: not known), counted down by one.
    std::optional<fault_t> take(std::optional<std::uint32_t> command, std::uint64_t partition);
    /// The same for a request to `target`; `vhsm` tells whether it is a /vHSM request.
    std::optional<fault_t> take(std::optional<std::uint32_t> command, std::uint64_t partition,
                                std::string_view target, bool vhsm);

  private:
    struct entry_t {
        fault_t fault;
        unsigned remaining;
    };
    mutable std::mutex mutex_;  // guards entries_
    std::deque<entry_t> entries_;
};

}  // namespace service
