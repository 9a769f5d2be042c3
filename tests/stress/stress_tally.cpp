/*
 * Counts every host call's result code per operation, turns operations and codes into report
 * names, and reduces the memory samples to a trend after the warm-up. Each stress thread records
 * into its own tally_t, and the runner merges them afterwards and sums calls, unexpected codes and
 * wrong answers. memory_trend keeps the samples taken at or after the warm-up time and fits a
 * least-squares line through resident memory and through the heap in use. heap_in_use_kib reads
 * the C allocator's statistics for those samples.
 */
#include "tests/stress/stress_tally.h"

#include <malloc.h>

#include <cstdio>

#include "config/code_names.h"

namespace stress {
namespace {

// Indexed by op_t values below multipart_first, so its order must follow that enum.
constexpr const char* FIXED_NAMES[] = {
    "open_session",    "close_session", "login",          "logout",
    "session_info",    "stale_session", "create_object",  "object_size",
    "attribute_value", "set_attribute", "destroy_object", "stale_object",
    "generate_key",    "find_init",     "find_update",    "find_final",
};
constexpr const char* KIND_NAMES[] = {"encrypt", "decrypt", "digest", "sign", "verify"};
constexpr const char* STEP_NAMES[] = {"init", "update", "final", "cancel"};
constexpr const char* QUERY_NAMES[] = {"containers", "operation_status", "partition_status",
                                       "mechanism_info", "serial_number"};
// Multipart operations are laid out kind by kind, four steps each: decrypt (kind 1) cancel (step
// 3) is multipart_first + 1 * 4 + 3, and names[7] is "decrypt_cancel" since 7 / 4 = 1 and 7 % 4 =
// 3.
constexpr std::size_t STEPS = 4;

// "encrypt_init" ... "verify_cancel", built once.
const std::array<std::string, 5 * STEPS>& multipart_names() {
    static const auto names = [] {
        std::array<std::string, 5 * STEPS> built;
        for (std::size_t i = 0; i < built.size(); ++i) {
            built[i] = std::string(KIND_NAMES[i / STEPS]) + "_" + STEP_NAMES[i % STEPS];
        }
        return built;
    }();
    return names;
}

}  // namespace

op_t multipart_op(std::size_t kind, step_t step) {
    return static_cast<op_t>(static_cast<std::size_t>(op_t::multipart_first) + kind * STEPS +
                             static_cast<std::size_t>(step));
}

// Three ranges of op_t: fixed operations, multipart steps, then queries from containers on; values
// at or past OP_COUNT give "unknown".
const char* op_name(op_t op) {
    const auto i = static_cast<std::size_t>(op);
    const auto first = static_cast<std::size_t>(op_t::multipart_first);
    const auto queries = static_cast<std::size_t>(op_t::containers);
    if (i < first) {
        return FIXED_NAMES[i];
    }
    if (i < queries) {
        return multipart_names()[i - first].c_str();
    }
    return i < OP_COUNT ? QUERY_NAMES[i - queries] : "unknown";
}

// The code's name followed by its value in hex, for example "(0x5)" after the name of code 5.
std::string code_text(std::uint32_t rc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", rc);
    return std::string(ResultCode(rc).AsString()) + " (" + hex + ")";
}

// Every code is counted in seen; one other than expected is also counted in unexpected. The return
// value tells the caller whether the code matched.
bool tally_t::record(op_t op, std::uint32_t rc, std::uint32_t expected) {
    auto& counts = ops_[index(op)];
    ++counts.seen[rc];
    if (rc != expected) {
        ++counts.unexpected[rc];
        return false;
    }
    return true;
}

void tally_t::merge(const tally_t& other) {
    for (std::size_t i = 0; i < OP_COUNT; ++i) {
        for (const auto& [rc, n] : other.ops_[i].seen) {
            ops_[i].seen[rc] += n;
        }
        for (const auto& [rc, n] : other.ops_[i].unexpected) {
            ops_[i].unexpected[rc] += n;
        }
        ops_[i].wrong += other.ops_[i].wrong;
    }
}

std::uint64_t tally_t::calls() const {
    std::uint64_t total = 0;
    for (const auto& counts : ops_) {
        for (const auto& [rc, n] : counts.seen) {
            total += n;
        }
    }
    return total;
}

std::uint64_t tally_t::unexpected() const {
    std::uint64_t total = 0;
    for (const auto& counts : ops_) {
        for (const auto& [rc, n] : counts.unexpected) {
            total += n;
        }
    }
    return total;
}

std::uint64_t tally_t::wrong_results() const {
    std::uint64_t total = 0;
    for (const auto& counts : ops_) {
        total += counts.wrong;
    }
    return total;
}

// Bytes in use in the allocator's arenas plus bytes in mmapped blocks, truncated to KiB.
std::uint64_t heap_in_use_kib() {
    const auto info = ::mallinfo2();
    return (info.uordblks + info.hblkhd) / 1024;
}

namespace {

// Growth of the least-squares line through (seconds, value(sample)) from the first sample to
// the last; 0 with fewer than two samples.
template <typename Value>
double fitted_growth(const std::vector<const memory_sample_t*>& samples, Value value) {
    if (samples.size() < 2) {
        return 0;
    }
    double n = 0;
    double sum_t = 0;
    double sum_m = 0;
    double sum_tt = 0;
    double sum_tm = 0;
    for (const auto* sample : samples) {
        const auto m = static_cast<double>(value(*sample));
        n += 1;
        sum_t += sample->seconds;
        sum_m += m;
        sum_tt += sample->seconds * sample->seconds;
        sum_tm += sample->seconds * m;
    }
    const double denominator = n * sum_tt - sum_t * sum_t;
    // Zero when every sample has the same second, where no line can be fitted.
    if (denominator <= 0) {
        return 0;
    }
    const double slope = (n * sum_tm - sum_t * sum_m) / denominator;
    return slope * (samples.back()->seconds - samples.front()->seconds);
}

}  // namespace

// warm_kib and end_kib are the resident memory of the first and last kept samples. With no sample
// at or after the warm-up the trend keeps its default values and samples is 0.
memory_trend_t memory_trend(const std::vector<memory_sample_t>& samples, double warmup_seconds) {
    std::vector<const memory_sample_t*> warm;
    for (const auto& sample : samples) {
        if (sample.seconds >= warmup_seconds) {
            warm.push_back(&sample);
        }
    }
    memory_trend_t trend;
    trend.samples = warm.size();
    if (warm.empty()) {
        return trend;
    }
    trend.warm_kib = warm.front()->rss_kib;
    trend.end_kib = warm.back()->rss_kib;
    trend.growth_kib = fitted_growth(warm, [](const memory_sample_t& s) { return s.rss_kib; });
    trend.heap_growth_kib =
        fitted_growth(warm, [](const memory_sample_t& s) { return s.heap_kib; });
    return trend;
}

}  // namespace stress
