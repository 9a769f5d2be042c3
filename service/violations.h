#pragma once
// Counts of what a well-behaved client never does, by kind and by partition. Tests of the
// plug-in against the service assert that every count stays zero; the program can fail its
// exit status on them and writes one line for each.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace service {

enum class violation : std::uint8_t {
    unknown_token,           // protected request naming no open tunnel
    tag_failure,             // request that fails authentication
    expired_request,         // expiry already passed (or absurdly far ahead)
    sequence_reuse,          // tunnel sequence number seen before (or too old)
    saved_context_sequence,  // saved-context step not above the last one
    context_reuse,           // command context presented after it was used
    context_mismatch,        // wrong tag, session or application for a context
    unrouted_request,        // request to /vHSM without the partition's serial
    unissued_app_id,         // command with a zero application id or one never issued here
    iv_reuse,                // tunnel IV seen before under the same key
    open_request_field,      // open request with a sequence, token, IV or tag that is not zero
    header_mismatch,         // a header that disagrees with the command inside the tunnel
};
inline constexpr std::size_t VIOLATION_KINDS = 12;

struct violation_counts_t {
    std::uint64_t unknown_tokens = 0;
    std::uint64_t tag_failures = 0;
    std::uint64_t expired_requests = 0;
    std::uint64_t sequence_reuses = 0;
    std::uint64_t saved_context_sequences = 0;
    std::uint64_t context_reuses = 0;
    std::uint64_t context_mismatches = 0;
    std::uint64_t unrouted_requests = 0;
    std::uint64_t unissued_app_ids = 0;
    std::uint64_t iv_reuses = 0;
    std::uint64_t open_request_fields = 0;
    std::uint64_t header_mismatches = 0;

    std::uint64_t total() const;
    std::uint64_t& operator[](violation kind);
    std::uint64_t operator[](violation kind) const;
    bool operator==(const violation_counts_t&) const = default;
};

/// A kind's name (the control interface's JSON field and the log's word for it), and whether
/// `--lenient` turns its check off.
struct violation_kind_t {
    violation kind;
    const char* name;
    bool strict_only;
};
const std::array<violation_kind_t, VIOLATION_KINDS>& violation_kinds();
const violation_kind_t& describe(violation kind);

/// The counts of each configured partition, and of requests that name none. Counting is
/// lock-free; the set of partitions is fixed at construction.
class violation_counters {
  public:
    explicit violation_counters(const std::vector<std::uint64_t>& partitions = {});

    /// Counts one violation of `partition` (0: none known).
    void count(violation kind, std::uint64_t partition);

    violation_counts_t snapshot() const;
    /// One partition's counts; those of no partition for 0 or an unknown serial.
    violation_counts_t snapshot(std::uint64_t partition) const;
    void reset();
    void reset(std::uint64_t partition);
    /// Every violation counted since the start, whatever `reset` cleared since: what a run is
    /// judged by when it ends.
    violation_counts_t since_start() const;

  private:
    using bucket_t = std::array<std::atomic<std::uint64_t>, VIOLATION_KINDS>;
    bucket_t& bucket(std::uint64_t partition);
    const bucket_t& bucket(std::uint64_t partition) const;

    std::map<std::uint64_t, std::unique_ptr<bucket_t>> buckets_;  // 0: no partition
    bucket_t since_start_{};
};

}  // namespace service
