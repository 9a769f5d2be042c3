#include "tests/stress/stress_tally.h"

#include <cstdio>

#include "config/code_names.h"

namespace stress {
namespace {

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

std::string code_text(std::uint32_t rc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", rc);
    return std::string(ResultCode(rc).AsString()) + " (" + hex + ")";
}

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

memory_trend_t memory_trend(const std::vector<memory_sample_t>& samples, double warmup_seconds) {
    memory_trend_t trend;
    double n = 0;
    double sum_t = 0;
    double sum_m = 0;
    double sum_tt = 0;
    double sum_tm = 0;
    double first_t = 0;
    double last_t = 0;
    for (const auto& sample : samples) {
        if (sample.seconds < warmup_seconds) {
            continue;
        }
        if (trend.samples++ == 0) {
            trend.warm_kib = sample.rss_kib;
            first_t = sample.seconds;
        }
        trend.end_kib = sample.rss_kib;
        last_t = sample.seconds;
        const auto m = static_cast<double>(sample.rss_kib);
        n += 1;
        sum_t += sample.seconds;
        sum_m += m;
        sum_tt += sample.seconds * sample.seconds;
        sum_tm += sample.seconds * m;
    }
    const double denominator = n * sum_tt - sum_t * sum_t;
    if (trend.samples >= 2 && denominator > 0) {
        const double slope = (n * sum_tm - sum_t * sum_m) / denominator;
        trend.growth_kib = slope * (last_t - first_t);
    }
    return trend;
}

}  // namespace stress
