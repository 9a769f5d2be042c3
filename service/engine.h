#pragma once
// Everything the service does with one HTTP request, without the network: routing, the
// transport prefix, the tunnel, the HSM, version headers, faults, the request log and the
// violation counts. The HTTPS server hands each parsed request to `engine::handle` and writes
// back what it returns; tests may call it directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/crypto.h"
#include "service/event_log.h"
#include "service/faults.h"
#include "service/hsm.h"
#include "service/request_checks.h"
#include "service/request_log.h"
#include "service/tunnel.h"
#include "service/violations.h"

namespace service {

struct http_request_t {
    std::string method;
    std::string target;
    header_list_t headers;  // in wire order
    bytes body;
};

struct http_reply_t {
    enum class delivery_t {
        normal,
        close_without_reply,
        truncated,    // half the body, then the connection ends
        reset,        // half the body, then the connection is reset
        close_after,  // the whole reply, then the connection ends
    };
    unsigned status = 200;
    header_list_t headers;
    bytes body;
    std::chrono::milliseconds delay{0};
    delivery_t delivery = delivery_t::normal;
};

struct partition_key_t {
    std::uint64_t serial = 0;
    crypto::pkey_ptr key;                 // EC P-384 private key of the partition
    std::optional<std::string> domain{};  // the domain its clients name; none: not checked
};

struct engine_options_t {
    hsm_options_t hsm;
    std::size_t tunnel_capacity = 4096;
    std::size_t log_capacity = request_log::DEFAULT_RECORDS;
    std::size_t log_budget = request_log::DEFAULT_BUDGET;
    /// Longest request lifetime a client may claim; an expiry further ahead is refused.
    std::int64_t max_request_lifetime_seconds = 600 + 60;
    /// Refuse and count what a real service would refuse; false relaxes the checks that only
    /// a strict service makes (for clients other than the plug-in).
    bool strict = true;
    log_options_t log;
};

/// What the service holds, for the control interface.
struct engine_stats_t {
    std::size_t tunnels = 0;
    std::uint64_t tunnel_evictions = 0;
    std::size_t cached_reply_bytes = 0;
    std::size_t log_records = 0;
    std::size_t log_bytes = 0;
    std::uint64_t sessions_expired = 0;
    std::size_t connections = 0;      // filled in by the server
    std::uint64_t accept_errors = 0;  // likewise
};

/// What the service has served since it started: benchmarks read these to show that a client
/// keeps its connections and tunnels instead of setting them up again.
struct traffic_counts_t {
    std::uint64_t handshakes = 0;    // TLS handshakes completed
    std::uint64_t tunnel_opens = 0;  // open exchanges that installed a tunnel
    std::uint64_t requests = 0;      // HTTP requests handled
};

/// Checks a bearer token; installed when the OAuth stand-in is enabled.
using bearer_check_t = std::function<bool(std::string_view token)>;
/// Answers requests outside /vHSM (the OAuth stand-in); nullopt: not one of its targets.
using extra_route_t = std::function<std::optional<http_reply_t>(const http_request_t&)>;

class engine {
  public:
    engine(std::vector<partition_key_t> partitions, engine_options_t options = {},
           clock_fn clock = {});
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    http_reply_t handle(http_request_t request);

    // In-process control of the service, for tests and the control interface. A partition
    // argument narrows a call to that partition's faults, counts or records.
    violation_counts_t violations() const { return violations_.snapshot(); }
    violation_counts_t violations(std::uint64_t partition) const {
        return violations_.snapshot(partition);
    }
    /// Counted since the start; DELETE /violations does not clear these.
    violation_counts_t violations_since_start() const { return violations_.since_start(); }
    void reset_violations() { violations_.reset(); }
    void reset_violations(std::uint64_t partition) { violations_.reset(partition); }
    traffic_counts_t traffic() const {
        return {handshakes_.load(), tunnel_opens_.load(), requests_.load()};
    }
    /// Called by the HTTPS front for each completed handshake.
    void count_handshake() { ++handshakes_; }
    /// Throws std::invalid_argument for a count of 0 or a fault that `fault_problem` refuses.
    void inject(fault_t fault, unsigned count = 1) { faults_.push(std::move(fault), count); }
    void clear_faults() { faults_.clear(); }
    void clear_faults(std::uint64_t partition) { faults_.clear(partition); }
    std::size_t pending_faults() const { return faults_.pending(); }
    std::size_t pending_faults(std::uint64_t partition) const { return faults_.pending(partition); }
    std::vector<request_record_t> requests(const record_filter_t& filter = {}) const {
        return log_.snapshot(filter);
    }
    void clear_requests() { log_.clear(); }
    void clear_requests(std::uint64_t partition) { log_.clear(partition); }
    hsm_t& hsm() { return hsm_; }
    /// Every partition back to its first state, or only `serial`'s; false for an unknown one.
    bool reset_partitions(std::optional<std::uint64_t> serial = std::nullopt) {
        return hsm_.reset(serial);
    }
    std::vector<std::uint64_t> serials() const { return hsm_.serials(); }
    bool has_partition(std::uint64_t serial) const { return keys_.contains(serial); }
    engine_stats_t stats() const;
    /// Copies of the open tunnels' keys, for in-process tests that look for key material
    /// where it must never appear (a client's logs, say).
    std::vector<bytes> tunnel_keys() const;
    const event_log& log() const { return events_; }

    /// Adds what only the network side knows to `stats()`; set before requests arrive.
    void set_stats_source(std::function<void(engine_stats_t&)> source) {
        stats_source_ = std::move(source);
    }
    void set_bearer_check(bearer_check_t check) { bearer_check_ = std::move(check); }
    /// Shown every tunnel key and challenge made from now on; set before requests arrive.
    void set_secret_observer(const secret_observer_t& observer) {
        secret_observer_ = observer;
        hsm_.set_secret_observer(observer);
    }
    void set_extra_route(extra_route_t route) { extra_route_ = std::move(route); }

  private:
    struct exchange_t;
    struct partition_entry_t {
        crypto::pkey_ptr key;
        std::optional<std::string> domain;
    };
    http_reply_t handle_vhsm(exchange_t& exchange);
    http_reply_t open_exchange(exchange_t& exchange);
    http_reply_t protected_exchange(exchange_t& exchange);
    http_reply_t run_command(exchange_t& exchange, const tunnel_ptr& tunnel,
                             const std::optional<fault_t>& fault);
    void reseal_without_body(http_reply_t& reply, const tunnel_ptr& tunnel, std::uint64_t sequence,
                             const outcome_t& outcome);
    bool bearer_accepted(const http_request_t& request) const;
    bool expiry_acceptable(std::uint64_t expiry) const;
    const EVP_PKEY* partition_key(std::uint64_t serial) const;
    std::optional<std::string> partition_domain(std::uint64_t serial) const;
    void violated(exchange_t& exchange, violation kind, std::string detail);
    http_reply_t finish(exchange_t& exchange, http_reply_t reply);
    void write_log(const request_record_t& record) const;

    engine_options_t options_;
    clock_fn clock_;
    event_log events_;
    std::map<std::uint64_t, partition_entry_t> keys_;
    violation_counters violations_;
    std::atomic<std::uint64_t> handshakes_{0};
    std::atomic<std::uint64_t> tunnel_opens_{0};
    std::atomic<std::uint64_t> requests_{0};
    hsm_t hsm_;
    tunnel_table tunnels_;
    fault_queue faults_;
    request_log log_;
    bearer_check_t bearer_check_;
    secret_observer_t secret_observer_;
    extra_route_t extra_route_;
    std::function<void(engine_stats_t&)> stats_source_;
};

}  // namespace service
