#pragma once
// What a stress run counts: every host call by operation and result code, the codes that the
// operation may not return in the state the caller's model was in, answers whose data was wrong,
// and the process's resident memory once a second with its trend after the warm-up.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace stress {

/// The host calls a stress thread makes. The multi-part kinds run in host::operation_t order
/// (encrypt, decrypt, digest, sign, verify), four steps each.
enum class op_t : std::size_t {
    open_session,
    close_session,
    login,
    logout,
    session_info,
    stale_session,
    create_object,
    object_size,
    attribute_value,
    set_attribute,
    destroy_object,
    stale_object,
    generate_key,
    find_init,
    find_update,
    find_final,
    multipart_first,  // encrypt_init; then update, final, cancel, and the next kind
    containers = multipart_first + 5 * 4,
    operation_status,
    partition_status,
    mechanism_info,
    serial_number,
    count
};

inline constexpr std::size_t OP_COUNT = static_cast<std::size_t>(op_t::count);

/// The steps of one multi-part kind, in the order of their ops.
enum class step_t : std::size_t { init, update, final_step, cancel };

/// The op of `step` of multi-part kind `kind` (host::operation_t's value).
op_t multipart_op(std::size_t kind, step_t step);

const char* op_name(op_t op);

/// A result code's name and value, as the plug-in's code table names it.
std::string code_text(std::uint32_t rc);

struct op_counts_t {
    std::map<std::uint32_t, std::uint64_t> seen;        // by result code
    std::map<std::uint32_t, std::uint64_t> unexpected;  // by result code
    std::uint64_t wrong = 0;                            // a legitimate code with wrong data
};

/// One thread's counts; merged into the run's at the end.
class tally_t {
  public:
    /// Counts `rc` for `op`; true when it is `expected`.
    bool record(op_t op, std::uint32_t rc, std::uint32_t expected);
    void wrong(op_t op) { ++ops_[index(op)].wrong; }
    void merge(const tally_t& other);

    const op_counts_t& of(op_t op) const { return ops_[index(op)]; }
    std::uint64_t calls() const;
    std::uint64_t unexpected() const;
    std::uint64_t wrong_results() const;

  private:
    static std::size_t index(op_t op) { return static_cast<std::size_t>(op); }
    std::array<op_counts_t, OP_COUNT> ops_{};
};

/// One resident-memory sample, seconds after the run started.
struct memory_sample_t {
    double seconds = 0;
    std::uint64_t rss_kib = 0;
    std::uint64_t heap_kib = 0;  // allocated and not freed, as the C allocator counts it
};

/// The bytes allocated and not yet freed in this process, in KiB.
std::uint64_t heap_in_use_kib();

/// Growth of resident memory over the samples taken after `warmup_seconds`: the least-squares
/// line through them, from the first such sample to the last. Jitter of single samples moves
/// it little; a steady leak shows in full.
struct memory_trend_t {
    std::size_t samples = 0;
    std::uint64_t warm_kib = 0;  // the first sample after the warm-up
    std::uint64_t end_kib = 0;   // the last sample
    double growth_kib = 0;       // of the fitted line over the span
    double heap_growth_kib = 0;  // the same for the heap in use
};

memory_trend_t memory_trend(const std::vector<memory_sample_t>& samples, double warmup_seconds);

}  // namespace stress
