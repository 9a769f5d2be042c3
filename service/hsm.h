#pragma once
// The emulated HSM: one state per partition, the application ids it has issued, the key its
// clone blobs travel under, and the table of command handlers. Command families live in files
// of their own and add their handlers to the table (hsm_core.cpp for the commands every client
// needs; sessions, objects, crypto, keys, administration, cloning and queries follow the same
// pattern). Commands of one partition run one at a time under its lock, like a device that
// executes its queue in order.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/codes.h"
#include "service/hsm_state.h"
#include "service/violations.h"
#include "service/wire.h"

namespace service {

using app_id_t = std::array<std::uint8_t, APP_ID_SIZE>;
using context_tag_t = std::array<std::uint8_t, 16>;
using saved_context_id_t = std::array<std::uint8_t, 16>;
/// Seconds since 1970; a seam so tests can move time.
using clock_fn = std::function<std::int64_t()>;
std::int64_t system_seconds();

struct hsm_options_t {
    std::int64_t context_lifetime_seconds = 60;  // an unused command context goes stale then
    std::size_t context_capacity = 65536;        // outstanding contexts per partition
    std::size_t app_capacity = 65536;            // application ids remembered
    std::vector<std::uint8_t> firmware_version{7, 8, 4};  // major, minor, subminor
    bool empty_keepalive_reply = false;       // answer keepalives with an empty HTTP body
    std::string user_pin = DEFAULT_USER_PIN;  // each partition's first user secret
    std::string so_pin = DEFAULT_SO_PIN;      // each partition's first security officer secret
    std::shared_ptr<const challenge_chain_t> challenge_chain;  // none: ORVA_GET_PEC fails
    std::size_t session_capacity = 4096;                       // open sessions per partition
    std::size_t app_session_capacity = 1024;  // open sessions of one application per partition
    /// An application's sessions on a partition end when none of its commands (keepalives
    /// included, which clients send every 180 s) reached the partition for this long.
    std::int64_t session_expiry_seconds = 600;
    std::size_t object_capacity = 65536;              // objects per partition
    std::size_t storage_capacity = 16 * 1024 * 1024;  // bytes of objects per partition
    /// Refuse commands whose application id is zero or was never issued here (the engine
    /// sets it from its own strictness).
    bool strict = true;
    /// A final step ends its operation even when its output did not fit the reply, as the real
    /// service may; by default such a final leaves it running so the client can ask again.
    bool final_ends_operation = false;
};

/// Application ids issued by ORVA_GEN_APPID, shared by all partitions. The oldest are
/// forgotten once `capacity` is reached, but every id carries a MAC under a key of this
/// process, so one that was issued here is told from one that never was without keeping it.
class app_registry {
  public:
    /// Throws std::runtime_error when the random source fails.
    explicit app_registry(std::size_t capacity);
    /// A fresh id, remembered; nullopt when the random source fails.
    std::optional<app_id_t> issue();
    /// Issued and not yet forgotten.
    bool known(const app_id_t& id) const;
    /// Issued here at some time (its MAC checks out), remembered or not.
    bool issued(const app_id_t& id) const;

  private:
    std::size_t capacity_;
    crypto::secret_t<TUNNEL_KEY_SIZE> mac_key_;
    mutable std::mutex mutex_;  // guards ids_ and order_
    std::set<app_id_t> ids_;
    std::deque<app_id_t> order_;
};

enum class context_kind { session, sessionless };
enum class context_verdict { accepted, stale, reused, mismatch };

struct command_context_t {
    std::uint32_t id = 0;
    context_tag_t tag{};
};

/// Where a context-bound command carries its command context, and which kind it needs.
struct context_binding_t {
    std::size_t offset;
    context_kind kind;
};
std::optional<context_binding_t> context_binding(std::uint32_t code);

/// The state of one partition. Not locked by itself: the dispatcher holds `mutex()` while a
/// command runs, and handlers call these members only from there.
class partition_t {
  public:
    /// Starts initialised, with the options' secrets, a default label and default policies.
    partition_t(std::uint64_t serial, const hsm_options_t& options);
    std::uint64_t serial() const { return serial_; }
    const hsm_options_t& options() const { return options_; }
    std::mutex& mutex() { return mutex_; }

    /// Counts changes of the partition's state (objects, policies, sessions). Starts at 1.
    std::uint64_t version() const { return version_; }
    void bump_version() { ++version_; }

    /// Counts changes of one application's sessions on this partition; 1 when first seen.
    std::uint64_t app_sessions_version(const app_id_t& app);
    void bump_app_sessions(const app_id_t& app);

    /// A new single-use command context; nullopt when the random source fails.
    std::optional<command_context_t> open_context(context_kind kind, std::uint32_t session,
                                                  const app_id_t& app, std::int64_t now);
    /// Consumes a context. A used one is `reused`; an unknown or expired one is `stale`.
    context_verdict use_context(context_kind kind, std::uint32_t id,
                                std::span<const std::uint8_t> tag, std::uint32_t session,
                                const app_id_t& app, std::int64_t now);

    /// Steps of a multi-part operation carry strictly increasing sequence numbers; false
    /// (and nothing recorded) when `sequence` is not above the last one accepted for `id`.
    bool advance_saved_context(const saved_context_id_t& id, std::uint64_t sequence);
    /// Whether `advance_saved_context` would accept `sequence`, recording nothing.
    bool saved_context_accepts(const saved_context_id_t& id, std::uint64_t sequence) const;
    void forget_saved_context(const saved_context_id_t& id);

    /// Ends the sessions of every application whose last command here is the options' expiry
    /// period old (looked at once a second at most); returns how many ended.
    std::size_t end_silent_applications(std::int64_t now);
    /// Notes a command of `app` at `now`.
    void note_activity(const app_id_t& app, std::int64_t now) { last_seen_[app] = now; }
    /// Back to the state the service starts with: no sessions, objects, searches, operations or
    /// contexts; the first secrets, label and policies. Versions go on rising.
    void reset();

    /// Sessions, objects, searches, roles and policies (hsm_sessions.cpp, hsm_objects.cpp,
    /// hsm_admin.cpp).
    hsm_state_t& state() { return state_; }
    const hsm_state_t& state() const { return state_; }

  private:
    struct context_record_t {
        context_kind kind;
        context_tag_t tag;
        std::uint32_t session;
        app_id_t app;
        std::int64_t expires;
        bool used;
    };
    void drop_expired_contexts(std::int64_t now);

    std::uint64_t serial_;
    const hsm_options_t& options_;
    std::mutex mutex_;  // held by the dispatcher while a command of this partition runs
    std::uint64_t version_ = 1;
    std::map<app_id_t, std::uint64_t> app_sessions_;
    std::uint32_t next_context_id_ = 1;
    std::unordered_map<std::uint32_t, context_record_t> contexts_;
    std::deque<std::uint32_t> context_order_;  // ids, oldest first
    std::map<saved_context_id_t, std::uint64_t> saved_contexts_;
    std::map<app_id_t, std::int64_t> last_seen_;  // each application's last command here
    std::int64_t next_sweep_ = 0;
    hsm_state_t state_;
};

class hsm_t;

/// One command being executed: the decrypted request (offsets as on the wire), the reply
/// body the handler fills (it follows the result word), and the partition it addresses.
struct command_t {
    hsm_t& hsm;
    partition_t& partition;
    std::span<const std::uint8_t> request;
    bytes& body;
    std::int64_t now;
    bool empty_reply = false;  // the handler asks for an empty HTTP body instead of a reply
    /// The largest reply body the client accepts. A handler whose reply would not fit changes
    /// nothing and answers ORVA_RET_BUFFER_TOO_SMALL (or, where its reply says so, less).
    std::size_t reply_room = SIZE_MAX;

    /// The violation counted while the command ran, and what was wrong.
    std::optional<violation> violated_kind{};
    std::string violated_detail{};

    std::uint32_t code() const { return get_u32(request, CMD_CODE); }
    /// Counts a violation against the partition and keeps it for the request log.
    void violated(violation kind, std::string detail);
    bool reply_fits(std::size_t body_size) const { return body_size <= reply_room; }
    /// The partition's check of a multi-part step, counting a violation when it fails.
    bool advance_saved_context(const saved_context_id_t& id, std::uint64_t sequence);
    /// The same check without recording the step; a failure is counted all the same.
    bool saved_context_fresh(const saved_context_id_t& id, std::uint64_t sequence);
    app_id_t app_id() const;
    std::uint32_t word0() const { return get_u32(request, CMD_WORD0); }
};

using command_handler_t = std::function<std::uint32_t(command_t&)>;
using get_item_t = std::function<std::optional<bytes>(command_t&)>;

class command_table {
  public:
    void add(std::uint32_t code, command_handler_t handler);
    const command_handler_t* find(std::uint32_t code) const;
    /// Every command code with a handler, ascending.
    std::vector<std::uint32_t> codes() const;
    /// Items of ORVA_GET, answered by the core family's handler.
    void add_get_item(std::uint32_t item, get_item_t reader);
    const get_item_t* find_get_item(std::uint32_t item) const;

  private:
    std::unordered_map<std::uint32_t, command_handler_t> handlers_;
    std::unordered_map<std::uint32_t, get_item_t> get_items_;
};

/// Each family adds its handlers here; make_command_table calls them all.
void register_core_commands(command_table& table);
void register_session_commands(command_table& table);
void register_object_commands(command_table& table);
void register_crypto_commands(command_table& table);
void register_key_commands(command_table& table);
void register_key_export_commands(command_table& table);
void register_admin_commands(command_table& table);
void register_clone_commands(command_table& table);
void register_query_commands(command_table& table);
void register_get_items(command_table& table);
command_table make_command_table();

/// What executing one command produced, read under the partition's lock.
struct outcome_t {
    std::uint32_t result = ORVA_RET_OK;
    bytes body;
    bool empty_reply = false;
    std::uint64_t partition_version = 0;
    std::optional<std::uint64_t> app_sessions_version;  // for a request with an application id
    std::optional<violation> violated_kind;
    std::string violated_detail;
};

/// Sees each secret the service makes (a tunnel key, a login challenge, a bearer token) as it
/// is made: for in-process tests that look for secrets where they must never appear.
using secret_observer_t = std::function<void(std::span<const std::uint8_t>)>;

class hsm_t {
  public:
    hsm_t(const std::vector<std::uint64_t>& serials, hsm_options_t options,
          violation_counters& violations, clock_fn clock);
    hsm_t(const hsm_t&) = delete;
    hsm_t& operator=(const hsm_t&) = delete;
    partition_t* partition(std::uint64_t serial);
    std::vector<std::uint64_t> serials() const;
    app_registry& apps() { return apps_; }
    const hsm_options_t& options() const { return options_; }
    violation_counters& violations() { return violations_; }
    const command_table& commands() const { return commands_; }
    /// The key clone blobs are sealed under: drawn at start, known to no one else, so only
    /// this service can open what it sealed.
    std::span<const std::uint8_t, TUNNEL_KEY_SIZE> clone_key() const { return clone_key_.span(); }

    /// Every partition back to its first state (or only `serial`'s); false for an unknown one.
    bool reset(std::optional<std::uint64_t> serial = std::nullopt);
    /// Shown every challenge issued from now on; set before commands arrive.
    void set_secret_observer(secret_observer_t observer) { secret_observer_ = std::move(observer); }
    void observe_secret(std::span<const std::uint8_t> secret) const {
        if (secret_observer_) {
            secret_observer_(secret);
        }
    }
    /// Sessions ended because their application fell silent, since the start.
    std::uint64_t sessions_expired() const { return sessions_expired_.load(); }

    /// Runs the command in `request` on the partition, whose reply body may take up to
    /// `reply_room` bytes. With `injected` the command is not run and that result word is
    /// returned instead.
    outcome_t execute(partition_t& partition, std::span<const std::uint8_t> request,
                      std::optional<std::uint32_t> injected = std::nullopt,
                      std::size_t reply_room = SIZE_MAX);

  private:
    std::uint32_t dispatch(command_t& command);
    std::uint32_t check_app_id(command_t& command);
    std::uint32_t check_context(command_t& command, const context_binding_t& binding);

    hsm_options_t options_;
    violation_counters& violations_;
    clock_fn clock_;
    app_registry apps_;
    command_table commands_;
    crypto::secret_t<TUNNEL_KEY_SIZE> clone_key_;
    secret_observer_t secret_observer_;
    std::map<std::uint64_t, std::unique_ptr<partition_t>> partitions_;
    std::atomic<std::uint64_t> sessions_expired_{0};
};

}  // namespace service
