/*
 * Validates injected faults and hands them out to matching requests. `push` refuses a bad fault
 * before taking the lock, and `take` walks the deque in injection order, returning the first entry
 * whose target, command and partition filters all match and counting it down. The partition forms
 * of `clear` and `pending` touch only faults that name that partition, so a fault with no
 * partition is neither dropped nor counted by them. One mutex guards the deque.
 */
#include "service/faults.h"

#include <algorithm>
#include <stdexcept>

namespace service {
namespace {

constexpr unsigned LOWEST_STATUS = 100;
constexpr unsigned HIGHEST_STATUS = 599;
constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE = 0x7F;

// Delay counts only when positive because zero is its default; a fault that sets only the
// `command`, `partition` or `target` filters does nothing and is refused.
bool does_something(const fault_t& fault) {
    return fault.stops_request() || fault.delay.count() > 0 || fault.truncate_body ||
           fault.reset_connection || fault.close_after_reply || fault.garbage_body ||
           fault.unsealed_body || fault.oversize_body || fault.tamper_tag || fault.wrong_sequence ||
           fault.tunnel_status.has_value() || fault.hsm_result.has_value();
}

bool aimed_at(const fault_t& fault, std::uint64_t partition) {
    // A fault with no partition matches none here, whereas in `take` it matches every partition.
    return fault.partition && *fault.partition == partition;
}

}  // namespace

std::string fault_problem(const fault_t& fault) {
    if (fault.http_status &&
        (*fault.http_status < LOWEST_STATUS || *fault.http_status > HIGHEST_STATUS)) {
        return "http_status must be from 100 to 599";
    }
    // A CR or LF here would end the header and let the value write headers of its own.
    if (fault.retry_after &&
        std::any_of(fault.retry_after->begin(), fault.retry_after->end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < FIRST_PRINTABLE || b == DELETE;
        })) {
        return "retry_after may not hold control characters";
    }
    if (fault.delay.count() < 0) {
        return "delay may not be negative";
    }
    if (!does_something(fault)) {
        return "a fault must do something: a status, Retry-After, a closed connection, a delay "
               "or a spoiled reply";
    }
    return {};
}

void fault_queue::push(fault_t fault, unsigned count) {
    if (count == 0) {
        throw std::invalid_argument("count must be at least 1");
    }
    if (auto problem = fault_problem(fault); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(fault), count});
}

void fault_queue::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void fault_queue::clear(std::uint64_t partition) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const entry_t& entry) { return aimed_at(entry.fault, partition); });
}

std::size_t fault_queue::pending() const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& entry : entries_) {
        total += entry.remaining;
    }
    return total;
}

std::size_t fault_queue::pending(std::uint64_t partition) const {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& entry : entries_) {
        total += aimed_at(entry.fault, partition) ? entry.remaining : 0;
    }
    return total;
}

std::optional<fault_t> fault_queue::take(std::optional<std::uint32_t> command,
                                         std::uint64_t partition) {
    // An empty target with `vhsm` true means only faults that name no target can match.
    return take(command, partition, std::string_view(), true);
}

std::optional<fault_t> fault_queue::take(std::optional<std::uint32_t> command,
                                         std::uint64_t partition, std::string_view target,
                                         bool vhsm) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->fault.target ? *it->fault.target != target : !vhsm) {
            continue;
        }
        // A request whose code is unknown (nullopt) never matches a fault that sets a command.
        if (it->fault.command && it->fault.command != command) {
            continue;
        }
        if (it->fault.partition && *it->fault.partition != partition) {
            continue;
        }
        // Copied before the count-down because erasing the entry invalidates `it`.
        fault_t fault = it->fault;
        if (--it->remaining == 0) {
            entries_.erase(it);
        }
        return fault;
    }
    return std::nullopt;
}

}  // namespace service
