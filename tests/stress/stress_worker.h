#pragma once
// One host thread of a stress run. It keeps a model of what it holds on the service (its
// sessions and their login state, searches and multi-part operations, its objects and keys on
// each partition) and makes random calls through the plug-in's slots, each checked against the
// one result code the call must give in the model's state. Nothing it touches is shared with
// another thread except the partitions themselves, so the expectations hold under any
// interleaving. At the deadline it destroys its objects and keys and closes its sessions.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/stress/stress_constants.h"
#include "tests/stress/stress_tally.h"
#include "tools/host/plugin_host.h"

namespace stress {

inline constexpr std::size_t PARTITIONS = 2;

/// What every thread shares: the plug-in, the partitions' containers and serials, the end of
/// the run, and a count of the unexpected results still worth printing in full.
struct shared_t {
    const host::Plugin* plugin = nullptr;
    std::array<std::uint32_t, PARTITIONS> containers{};
    std::array<std::uint64_t, PARTITIONS> serials{};
    std::string pin;  // the normal user's
    std::chrono::steady_clock::time_point deadline;
    std::atomic<std::uint64_t> calls{0};
    std::atomic<int> details_left{20};
};

class worker {
  public:
    worker(shared_t& shared, unsigned index, std::uint64_t seed);

    /// Random calls until the deadline, then the clean-up. Never throws.
    void run();
    const tally_t& tally() const { return tally_; }
    /// Whether the thread stopped on an exception instead of the deadline.
    bool failed() const { return error_; }

  private:
    enum class phase_t { never, active, ended };

    struct multipart_t {
        phase_t phase = phase_t::never;
        bytes input;   // what the updates carried, or what they are to carry
        bytes output;  // what the operation answered so far
        std::size_t fed = 0;
        bytes iv;
        bytes expected;  // the plaintext a decryption must give, the signature a verify checks
        bool tampered = false;
    };

    /// What a final step or a cancel leaves: the plug-in keeps the saved context, the service
    /// no longer knows the operation.
    static multipart_t ended_operation() {
        multipart_t op;
        op.phase = phase_t::ended;
        return op;
    }

    struct session_t {
        std::uint32_t handle = 0;
        std::size_t partition = 0;
        bool logged_in = false;
        phase_t search = phase_t::never;
        std::vector<std::uint32_t> search_handles;  // the objects matching when it began
        std::size_t search_next = 0;
        std::array<multipart_t, KINDS> ops;
    };

    struct sealed_t {  // a finished encryption or signature, for the reverse operation
        bytes iv;
        bytes input;
        bytes output;
    };

    struct partition_t {
        std::uint32_t key = 0;
        std::map<std::uint32_t, bytes> objects;  // handle -> value of VALUE_TYPE, all tagged
        std::vector<std::uint32_t> destroyed;    // the last few
        std::optional<sealed_t> cipher;
        std::optional<sealed_t> signed_data;
    };

    // One random call (or a short run of calls a step needs first).
    void step();
    void session_step(session_t& session);
    void object_step(session_t& session);
    void search_step(session_t& session);
    void multipart_step(session_t& session);
    void query_step();

    void open_session(std::size_t partition);
    void close_session(std::size_t at);
    void login(session_t& session);
    void logout(session_t& session);
    void session_info(session_t& session);
    void stale_session();
    void create_object(session_t& session);
    void read_object(session_t& session);
    void set_attribute(session_t& session);
    void destroy_object(session_t& session, std::uint32_t handle, op_t op);
    void stale_object(session_t& session);
    bool ensure_key(session_t& session);
    void find_init(session_t& session);
    void find_update(session_t& session);
    void find_final(session_t& session);
    void init(session_t& session, std::size_t kind);
    void update(session_t& session, std::size_t kind);
    void finish(session_t& session, std::size_t kind);
    void cancel(session_t& session, std::size_t kind);
    void misuse(session_t& session, std::size_t kind);
    void clean_up();
    /// A logged-in session on `partition`, opening one or logging in as needed; null when that
    /// failed.
    session_t* logged_in_session(std::size_t partition);

    /// Counts the call and checks its code; prints the first few surprises in full.
    bool check(op_t op, std::uint32_t rc, std::uint32_t expected, const session_t* session);
    void wrong(op_t op, const char* what);

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    bytes random_bytes(std::size_t n);
    /// A size for one update: mostly small, now and then past the plug-in's 64 KiB chunk.
    std::size_t update_size();

    std::uint32_t container(const session_t& s) const { return shared_.containers[s.partition]; }
    partition_t& partition_of(const session_t& s) { return partitions_[s.partition]; }
    std::vector<std::uint8_t> object_template(std::span<const std::uint8_t> value) const;

    shared_t& shared_;
    const host::Plugin& plugin_;
    unsigned index_;
    std::mt19937_64 random_;
    bytes tag_;  // the CKA_ID of every object this thread makes, so its searches see only them
    std::vector<session_t> sessions_;
    std::vector<std::uint32_t> closed_;  // the last few closed session handles
    std::array<partition_t, PARTITIONS> partitions_;
    tally_t tally_;
    bool error_ = false;
};

}  // namespace stress
