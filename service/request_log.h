#pragma once
// What the service received, for tests to read: the HTTP request as it came and the HSM
// command inside it once decrypted. Bounded by a record count and a byte budget: the oldest
// records go first.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/wire.h"

namespace service {

/// Bytes of each command the log keeps, so that a long run with large requests stays small.
constexpr std::size_t COMMAND_BYTES_KEPT = 16 * 1024;

struct request_record_t {
    std::uint64_t id = 0;  // 1 for the first request logged, then one more for each
    std::string method;
    std::string target;
    header_list_t headers;                 // in wire order
    std::optional<std::uint32_t> command;  // HSM command code, when the request could be read
    bytes command_bytes;  // HSM command header and body (decrypted), from request offset 136,
                          // at most COMMAND_BYTES_KEPT of them
    std::size_t command_size = 0;  // the whole command's size
    std::uint64_t partition = 0;
    std::optional<std::uint64_t> sequence;  // tunnel sequence number of a protected request
    unsigned status = 0;                    // HTTP status answered (0: connection closed)
    std::optional<std::uint32_t> result;    // HSM result word answered
    std::string violation;                  // the violation counted for it, if any
    bool replayed = false;                  // answered from the tunnel's reply cache
    bool faulted = false;                   // an injected fault stopped or spoiled it
};

/// Which records a reader wants: those after `since` (an id), of one partition, at most `limit`.
struct record_filter_t {
    std::uint64_t since = 0;
    std::optional<std::uint64_t> partition;
    std::optional<std::size_t> limit;
};

class request_log {
  public:
    static constexpr std::size_t DEFAULT_RECORDS = 4096;
    static constexpr std::size_t DEFAULT_BUDGET = 8 * 1024 * 1024;

    explicit request_log(std::size_t capacity = DEFAULT_RECORDS,
                         std::size_t byte_budget = DEFAULT_BUDGET)
        : capacity_(capacity), budget_(byte_budget) {}
    /// Gives the record its id and keeps it, dropping the oldest ones beyond the bounds.
    void append(request_record_t record);
    std::vector<request_record_t> snapshot(const record_filter_t& filter = {}) const;
    void clear();
    /// Drops one partition's records.
    void clear(std::uint64_t partition);
    std::size_t size() const;
    std::size_t bytes_held() const;

    /// The bytes a record holds, as counted against the budget.
    static std::size_t footprint(const request_record_t& record);

  private:
    std::size_t capacity_;
    std::size_t budget_;
    mutable std::mutex mutex_;  // guards records_, held_ and next_id_
    std::deque<request_record_t> records_;
    std::size_t held_ = 0;
    std::uint64_t next_id_ = 1;
};

}  // namespace service
