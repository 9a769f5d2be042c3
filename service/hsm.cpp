/*
 * Runs HSM commands against one partition's state. `hsm_t::execute` locks the partition, ends
 * silent applications, then either uses an injected result word or calls `dispatch`, which checks
 * the protocol level, the application id and, for context-bound commands, the command context
 * before calling the handler from the command table. The outcome carries the result, a body
 * cleared on any error, the violation last recorded through `command_t::violated` and version
 * counters. `app_registry` issues ids that can later be verified by their MAC alone and remembers
 * a bounded set in issue order.
 */
#include "service/hsm.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <openssl/crypto.h>

#include "service/crypto.h"
#include "service/hsm_state.h"

namespace service {
namespace {

// Context-bound commands and where their command context sits: after the session handle,
// or after the container number for the two partition-administration commands.
struct bound_command_t {
    std::uint32_t code;
    context_binding_t binding;
};
// Byte offsets of the command context within a request; `check_context` adds the id and tag
// offsets to these.
constexpr std::size_t CONTEXT_AFTER_SESSION = 176;
constexpr std::size_t CONTEXT_AFTER_CONTAINER = 180;
// `context_binding` scans this table in order; a code absent from it gets no context check at all.
constexpr bound_command_t BOUND_COMMANDS[] = {
    {ORVA_OPEN_SESSION, {CONTEXT_AFTER_SESSION, context_kind::sessionless}},
    {ORVA_CLOSE_ALL_SESSIONS, {CONTEXT_AFTER_SESSION, context_kind::sessionless}},
    {ORVA_CLOSE_SESSION, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_LOGOUT, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_CREATE_OBJECT, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_COPY_OBJECT, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_DESTROY_OBJECT, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_MODIFY_OBJECT, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_GENERATE_KEY, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_GENERATE_KEY_PAIR, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_UNWRAP_KEY, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_DERIVE_KEY, {CONTEXT_AFTER_SESSION, context_kind::session}},
    {ORVA_SET_CONTAINER_POLICY, {CONTEXT_AFTER_CONTAINER, context_kind::session}},
    {ORVA_PARTITION_ZEROIZE, {CONTEXT_AFTER_CONTAINER, context_kind::session}},
};

// Used both to tell a named request from an anonymous one and to refuse a zero id in strict mode.
bool is_zero(const app_id_t& app) {
    return std::all_of(app.begin(), app.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<context_binding_t> context_binding(std::uint32_t code) {
    for (const auto& bound : BOUND_COMMANDS) {
        if (bound.code == code) {
            return bound.binding;
        }
    }
    return std::nullopt;
}

// An application id: eight random bytes, then the first eight of their HMAC-SHA256.
constexpr std::size_t APP_ID_NONCE = 8;

// The MAC key is drawn per registry, so ids issued by another instance fail `issued`.
app_registry::app_registry(std::size_t capacity) : capacity_(capacity) {
    if (!crypto::random_bytes(mac_key_.span())) {
        throw std::runtime_error("no random bytes for the application id key");
    }
}

std::optional<app_id_t> app_registry::issue() {
    app_id_t id{};
    // Layout: the first eight bytes are random, and the rest are the leading bytes of their
    // HMAC-SHA256 under `mac_key_`, so `issued` can recheck an id without looking it up.
    const auto nonce = std::span(id).first<APP_ID_NONCE>();
    if (!crypto::random_bytes(nonce) ||
        !crypto::hmac_sha256_prefix(mac_key_.span(), nonce, std::span(id).subspan(APP_ID_NONCE))) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    // An id already present is not appended again, so `order_` holds each id once.
    if (ids_.insert(id).second) {
        order_.push_back(id);
    }
    // The oldest ids are evicted first once more than `capacity_` are held; an evicted id still
    // passes `issued` but is no longer `known`.
    while (ids_.size() > capacity_ && !order_.empty()) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return id;
}

bool app_registry::known(const app_id_t& id) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(id);
}

bool app_registry::issued(const app_id_t& id) const {
    std::array<std::uint8_t, APP_ID_SIZE - APP_ID_NONCE> mac{};
    // Recomputes the MAC from the nonce and compares it with CRYPTO_memcmp; no lock is needed
    // because only the key is read.
    return crypto::hmac_sha256_prefix(mac_key_.span(), std::span(id).first<APP_ID_NONCE>(), mac) &&
           CRYPTO_memcmp(mac.data(), id.data() + APP_ID_NONCE, mac.size()) == 0;
}

app_id_t command_t::app_id() const {
    app_id_t app;
    auto source = get_bytes(request, CMD_APP_ID, APP_ID_SIZE);
    std::copy(source.begin(), source.end(), app.begin());
    return app;
}

// Goes through `advance_saved_context`, where `saved_context_fresh` only asks
// `saved_context_accepts`; both record the same violation on refusal.
bool command_t::advance_saved_context(const saved_context_id_t& id, std::uint64_t sequence) {
    if (partition.advance_saved_context(id, sequence)) {
        return true;
    }
    violated(violation::saved_context_sequence,
             "saved context step " + std::to_string(sequence) + " not above the last one");
    return false;
}

bool command_t::saved_context_fresh(const saved_context_id_t& id, std::uint64_t sequence) {
    if (partition.saved_context_accepts(id, sequence)) {
        return true;
    }
    violated(violation::saved_context_sequence,
             "saved context step " + std::to_string(sequence) + " not above the last one");
    return false;
}

// Counts at once against the partition's serial but keeps only the latest kind and detail for the
// outcome, so a second call overwrites the first.
void command_t::violated(violation kind, std::string detail) {
    hsm.violations().count(kind, partition.serial());
    violated_kind = kind;
    violated_detail = std::move(detail);
}

// Adding a code again replaces its handler.
void command_table::add(std::uint32_t code, command_handler_t handler) {
    handlers_[code] = std::move(handler);
}

const command_handler_t* command_table::find(std::uint32_t code) const {
    auto it = handlers_.find(code);
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> command_table::codes() const {
    std::vector<std::uint32_t> out;
    for (const auto& [code, handler] : handlers_) {
        out.push_back(code);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void command_table::add_get_item(std::uint32_t item, get_item_t reader) {
    get_items_[item] = std::move(reader);
}

const get_item_t* command_table::find_get_item(std::uint32_t item) const {
    auto it = get_items_.find(item);
    return it == get_items_.end() ? nullptr : &it->second;
}

hsm_t::hsm_t(const std::vector<std::uint64_t>& serials, hsm_options_t options,
             violation_counters& violations, clock_fn clock)
    : options_(std::move(options)),
      violations_(violations),
      clock_(clock ? std::move(clock) : clock_fn(system_seconds)),
      apps_(options_.app_capacity),
      commands_(make_command_table()) {
    // Throws when no clone key can be drawn; for a repeated serial `emplace` keeps the first
    // partition.
    if (!crypto::random_bytes(clone_key_.span())) {
        throw std::runtime_error("no random bytes for the clone key");
    }
    for (auto serial : serials) {
        partitions_.emplace(serial, std::make_unique<partition_t>(serial, options_));
    }
}

partition_t* hsm_t::partition(std::uint64_t serial) {
    auto it = partitions_.find(serial);
    return it == partitions_.end() ? nullptr : it->second.get();
}

std::vector<std::uint64_t> hsm_t::serials() const {
    std::vector<std::uint64_t> out;
    for (const auto& [serial, partition] : partitions_) {
        out.push_back(serial);
    }
    return out;
}

// An unknown serial is refused before any partition is touched; each reset holds that partition's
// mutex, so it never interleaves with `execute` on it.
bool hsm_t::reset(std::optional<std::uint64_t> serial) {
    if (serial && !partitions_.contains(*serial)) {
        return false;
    }
    for (auto& [number, partition] : partitions_) {
        if (!serial || number == *serial) {
            std::lock_guard lock(partition->mutex());
            partition->reset();
        }
    }
    return true;
}

outcome_t hsm_t::execute(partition_t& partition, std::span<const std::uint8_t> request,
                         std::optional<std::uint32_t> injected, std::size_t reply_room) {
    outcome_t outcome;
    std::lock_guard lock(partition.mutex());
    // `clock_()` is read once, so every check in this command sees the same `now`.
    command_t command{*this, partition, request, outcome.body, clock_()};
    command.reply_room = reply_room;
    // The size test comes first so `app_id` is never read from a request shorter than the header.
    const bool named = request.size() >= CMD_HEADER_END && !is_zero(command.app_id());
    // Expiry runs before this command's activity is noted.
    sessions_expired_ += partition.end_silent_applications(command.now);
    // An injected result skips every check and the handler, yet a named request still has its
    // activity noted.
    if (injected) {
        outcome.result = *injected;
    } else {
        outcome.result = dispatch(command);
    }
    // An id refused as never issued names no application: nothing is kept for it.
    const bool application = named && command.violated_kind != violation::unissued_app_id;
    // ORVA_GEN_APPID is left out because it carries the client's previous id, which may be zero.
    if (application && command.code() != ORVA_GEN_APPID) {
        partition.note_activity(command.app_id(), command.now);
    }
    if (outcome.result != ORVA_RET_OK) {
        outcome.body.clear();  // an error reply carries the result word alone
    }
    outcome.empty_reply = command.empty_reply;
    outcome.violated_kind = command.violated_kind;
    outcome.violated_detail = std::move(command.violated_detail);
    outcome.partition_version = partition.version();
    if (application) {
        outcome.app_sessions_version = partition.app_sessions_version(command.app_id());
    }
    return outcome;
}

// Checks run in a fixed order and stop at the first failure: length and protocol level,
// application id, command context, then handler lookup, so a bad id is reported even for an
// unknown code.
std::uint32_t hsm_t::dispatch(command_t& command) {
    try {
        if (command.request.size() < CMD_HEADER_END ||
            get_u32(command.request, CMD_LEVEL) != PROTOCOL_LEVEL) {
            return ORVA_RET_ARGUMENTS_BAD;
        }
        if (auto result = check_app_id(command); result != ORVA_RET_OK) {
            return result;
        }
        if (auto binding = context_binding(command.code())) {
            if (auto result = check_context(command, *binding); result != ORVA_RET_OK) {
                return result;
            }
        }
        const auto* handler = commands_.find(command.code());
        return handler ? (*handler)(command) : ORVA_RET_UNKNOWN_COMMAND;
    } catch (const wire_error&) {
        return ORVA_RET_ARGUMENTS_BAD;  // a field the command needs lies beyond its end
    } catch (const std::exception&) {
        // Any other exception from a handler becomes a general error instead of leaving `execute`.
        return ORVA_RET_GENERAL_ERROR;
    }
}

// ORVA_GEN_APPID carries whatever id the client had before (zero at its first start); every
// other command needs one issued here.
std::uint32_t hsm_t::check_app_id(command_t& command) {
    // With strict off, no id is checked at all.
    if (!options_.strict || command.code() == ORVA_GEN_APPID) {
        return ORVA_RET_OK;
    }
    const auto app = command.app_id();
    const bool zero = is_zero(app);
    // `issued` verifies only the MAC, so an id evicted from the registry still passes.
    if (zero || !apps_.issued(app)) {
        command.violated(violation::unissued_app_id,
                         zero ? "zero application id" : "application id never issued here");
        return ORVA_RET_SM_ACCESS_ID_INVALID;
    }
    return ORVA_RET_OK;
}

std::uint32_t hsm_t::check_context(command_t& command, const context_binding_t& binding) {
    // For ORVA_CLOSE_SESSION, say, the id sits at 176 + CMD_CONTEXT_ID.
    const auto id = get_u32(command.request, binding.offset + CMD_CONTEXT_ID);
    const auto tag = get_bytes(command.request, binding.offset + CMD_CONTEXT_TAG,
                               COMMAND_CONTEXT_SIZE - CMD_CONTEXT_TAG);
    switch (command.partition.use_context(binding.kind, id, tag, command.word0(), command.app_id(),
                                          command.now)) {
        case context_verdict::accepted:
            return ORVA_RET_OK;
        case context_verdict::reused:
            command.violated(violation::context_reuse,
                             "command context " + std::to_string(id) + " used before");
            break;
        case context_verdict::mismatch:
            command.violated(violation::context_mismatch,
                             "command context " + std::to_string(id) +
                                 " opened for another tag, kind, session or application");
            break;
        // A stale context records no violation but is still refused with ORVA_RET_CONTEXT_INVALID.
        case context_verdict::stale:
            break;
    }
    return ORVA_RET_CONTEXT_INVALID;
}

}  // namespace service
