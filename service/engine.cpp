/*
 * Turns each HTTP request into a reply for the emulated HSM service. `handle` routes by target,
 * checks the bearer token and passes /vHSM posts to `handle_vhsm`. An open request sets up a
 * tunnel with a fresh token and key. A protected request is unsealed with its tunnel's key,
 * checked against the reply cache, IV memory and sequence window, then run by `run_command`.
 * Injected faults can stop or spoil replies. Every path ends in `finish`, which logs the request
 * record and moves it into the in-memory log, so it must be the last step of each exchange.
 */
#include "service/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>

#include "service/command_names.h"

namespace service {
namespace {

constexpr std::string_view VHSM_TARGET = "/vHSM";
constexpr std::string_view BEARER_PREFIX = "Bearer ";
constexpr std::size_t MAX_SERIAL_DIGITS = 20;
// Status of a stopping fault that names none.
constexpr unsigned DEFAULT_BUSY_STATUS = 503;

// `vhsm` means the target starts with /vHSM; `valid` means it also has an accepted form; `serial`
// is set only for the /vHSM/<serial> form.
struct route_t {
    bool vhsm = false;
    bool valid = false;
    std::optional<std::uint64_t> serial;
};

// "/vHSM" or "/vHSM/<decimal serial>"; anything else under /vHSM is not a valid target.
route_t parse_target(std::string_view target) {
    route_t route;
    // Any target that merely begins with /vHSM counts, so "/vHSMx" yields vhsm=true and
    // valid=false, which `handle` answers with 404.
    if (!target.starts_with(VHSM_TARGET)) {
        return route;
    }
    route.vhsm = true;
    auto rest = target.substr(VHSM_TARGET.size());
    if (rest.empty()) {
        route.valid = true;
        return route;
    }
    // The rest must be a slash plus 1 to 20 characters: "/vHSM/" and a 21-digit serial both fail
    // here before parsing.
    if (rest.front() != '/' || rest.size() < 2 || rest.size() > MAX_SERIAL_DIGITS + 1) {
        return route;
    }
    rest.remove_prefix(1);
    std::uint64_t serial = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), serial);
    // The whole rest must be digits that fit in 64 bits: "/vHSM/42" gives serial 42, while
    // "/vHSM/42x", "/vHSM/+1" or an overflowing value stays invalid.
    if (error == std::errc() && end == rest.data() + rest.size()) {
        route.valid = true;
        route.serial = serial;
    }
    return route;
}

http_reply_t status_reply(unsigned status) {
    http_reply_t reply;
    reply.status = status;
    return reply;
}

http_reply_t body_reply(bytes body) {
    http_reply_t reply;
    reply.body = std::move(body);
    return reply;
}

// Status comes from the fault, else 503. With close_connection set, delivery drops the reply, and
// `finish` records status 0.
http_reply_t stopped_reply(const fault_t& fault) {
    http_reply_t reply = status_reply(fault.http_status.value_or(DEFAULT_BUSY_STATUS));
    if (fault.retry_after) {
        reply.headers.emplace_back(RETRY_AFTER_HDR, *fault.retry_after);
    }
    if (fault.close_connection) {
        reply.delivery = http_reply_t::delivery_t::close_without_reply;
    }
    reply.delay = fault.delay;
    return reply;
}

// Noise of the same length: no field of it means anything, and a short body stays short.
void garble(bytes& body) {
    constexpr std::uint8_t NOISE_SEED = 0xA5;
    constexpr std::uint8_t NOISE_STEP = 0x3B;
    std::uint8_t noise = NOISE_SEED;
    for (auto& byte : body) {
        byte = noise;
        // Each byte comes from a fixed recurrence, so the same length always gives the same bytes.
        noise = static_cast<std::uint8_t>(noise * 5 + NOISE_STEP);
    }
}

// Faults that spoil a reply the client would otherwise accept.
void spoil(http_reply_t& reply, const std::optional<fault_t>& fault, std::size_t tag_offset,
           std::uint32_t reply_limit) {
    if (!fault) {
        return;
    }
    // The fault's delay applies even when it changes nothing else.
    reply.delay = fault->delay;
    if (fault->tamper_tag && reply.body.size() > tag_offset) {
        // Flips the lowest bit of the byte at `tag_offset`, only when the body reaches that far.
        reply.body[tag_offset] ^= 0x01;
    }
    if (fault->oversize_body) {
        // Grows the body one byte past the larger of its size and the reply limit: a 40-byte body
        // with limit 100 becomes 101 zero-padded bytes.
        reply.body.resize(std::max<std::size_t>(reply.body.size(), reply_limit) + 1, 0);
    }
    if (fault->garbage_body) {
        garble(reply.body);
    }
    // Only one delivery fault takes effect, in this order of precedence.
    if (fault->truncate_body) {
        reply.delivery = http_reply_t::delivery_t::truncated;
    } else if (fault->reset_connection) {
        reply.delivery = http_reply_t::delivery_t::reset;
    } else if (fault->close_after_reply) {
        reply.delivery = http_reply_t::delivery_t::close_after;
    }
}

template <typename Map>
std::vector<std::uint64_t> serials_of(const Map& partitions) {
    std::vector<std::uint64_t> serials;
    for (const auto& [serial, partition] : partitions) {
        serials.push_back(serial);
    }
    return serials;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_at(std::span<const std::uint8_t> body, std::size_t offset) {
    std::array<std::uint8_t, N> out;
    auto field = get_bytes(body, offset, N);
    std::copy(field.begin(), field.end(), out.begin());
    return out;
}

// IV and tag travel in clear; the sequence number is the decrypted one.
request_print_t print_of(std::span<const std::uint8_t> body, std::uint64_t sequence) {
    // Identifies a request for the reply cache and IV memory by sequence, IV and tag together.
    return {sequence, array_at<GCM_IV_SIZE>(body, REQ_IV), array_at<GCM_TAG_SIZE>(body, REQ_TAG)};
}

std::string hex_word(std::uint32_t value) {
    // "0x", eight hex digits and the terminator: 31 prints as "0x0000001F".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The request as a log line names it.
std::string describe_request(const request_record_t& record) {
    std::string text = record.method + " " + record.target;
    if (record.command) {
        const char* name = command_name(*record.command);
        // Unknown command codes are shown in hex instead of a name.
        text += " command=" + (name != nullptr ? std::string(name) : hex_word(*record.command));
    }
    if (record.sequence) {
        text += " sequence=" + std::to_string(*record.sequence);
    }
    return text;
}

void keep_command(request_record_t& record, std::span<const std::uint8_t> body) {
    // The command starts at CMD_CODE, clamped so a shorter body gives an empty command. The full
    // length is recorded, but at most COMMAND_BYTES_KEPT bytes are kept.
    const auto command = body.subspan(std::min(body.size(), CMD_CODE));
    record.command_size = command.size();
    const auto kept = command.first(std::min(command.size(), COMMAND_BYTES_KEPT));
    record.command_bytes.assign(kept.begin(), kept.end());
}

}  // namespace

// State of one request as it passes through the handlers. `target_serial` comes from the URL;
// `reply_limit` is the largest reply the client will take, read from the request prefix.
struct engine::exchange_t {
    http_request_t request;
    request_record_t record;
    std::optional<std::uint64_t> target_serial;
    std::uint32_t reply_limit = 0;
    std::string detail;  // what was wrong, for the log line of a violation
};

// Without a clock, `system_seconds` is used.
engine::engine(std::vector<partition_key_t> partitions, engine_options_t options, clock_fn clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : clock_fn(system_seconds)),
      events_(options_.log),
      keys_([&] {
          // With duplicate serials, `emplace` keeps the first key and domain.
          std::map<std::uint64_t, partition_entry_t> keys;
          for (auto& partition : partitions) {
              keys.emplace(partition.serial, partition_entry_t{std::move(partition.key),
                                                               std::move(partition.domain)});
          }
          return keys;
      }()),
      violations_(serials_of(keys_)),
      hsm_(
          serials_of(keys_),
          [&] {
              // The HSM gets its own options with the engine's strict flag forced in.
              auto hsm = options_.hsm;
              hsm.strict = options_.strict;
              return hsm;
          }(),
          violations_, clock_),
      tunnels_(options_.tunnel_capacity),
      log_(options_.log_capacity, options_.log_budget) {}

http_reply_t engine::handle(http_request_t request) {
    ++requests_;
    exchange_t exchange;
    // Method, target and headers are copied before the request is moved, so the record can
    // describe any request, even one that throws.
    exchange.record.method = request.method;
    exchange.record.target = request.target;
    exchange.record.headers = request.headers;
    exchange.request = std::move(request);
    try {
        const auto route = parse_target(exchange.request.target);
        // Extra routes are tried before the bearer check, so they answer unauthenticated clients.
        // A null reply falls through to the normal path.
        if (!route.vhsm && extra_route_) {
            if (auto reply = extra_route_(exchange.request)) {
                // No command or partition here, and the final argument is false unlike the /vHSM
                // paths.
                auto fault = faults_.take(std::nullopt, 0, exchange.request.target, false);
                exchange.record.faulted = fault.has_value();
                if (fault && fault->stops_request()) {
                    return finish(exchange, stopped_reply(*fault));
                }
                spoil(*reply, fault, 0, 0);  // no tag to tamper with, no reply limit
                return finish(exchange, std::move(*reply));
            }
        }
        // Before any routing: an unauthenticated client learns nothing, not even what exists.
        if (bearer_check_ && !bearer_accepted(exchange.request)) {
            auto reply = status_reply(401);
            reply.headers.emplace_back("WWW-Authenticate", "Bearer");
            return finish(exchange, std::move(reply));
        }
        if (!route.vhsm || !route.valid) {
            return finish(exchange, status_reply(404));
        }
        exchange.target_serial = route.serial;
        return handle_vhsm(exchange);
    } catch (const wire_error&) {
        return finish(exchange, status_reply(400));
    } catch (const std::exception&) {
        return finish(exchange, status_reply(500));
    }
}

http_reply_t engine::handle_vhsm(exchange_t& exchange) {
    // Checks run in this order: method (405), unknown serial in the URL (404), a body shorter than
    // the fixed header (400), then the request type.
    if (exchange.request.method != "POST") {
        return finish(exchange, status_reply(405));
    }
    if (exchange.target_serial && !keys_.contains(*exchange.target_serial)) {
        return finish(exchange, status_reply(404));
    }
    const auto& body = exchange.request.body;
    if (body.size() < REQ_LENGTH) {
        return finish(exchange, status_reply(400));
    }
    // Read before dispatch so both exchange kinds can size their replies against it.
    exchange.reply_limit = get_u32(body, PREFIX_REPLY_LIMIT);
    switch (get_u32(body, REQ_TYPE)) {
        case ORVA_XTC_OPEN_REQ_V1:
            return open_exchange(exchange);
        case ORVA_XTC_REQ_V1:
            return protected_exchange(exchange);
        default:
            return finish(exchange, status_reply(400));
    }
}

http_reply_t engine::open_exchange(exchange_t& exchange) {
    const auto& body = exchange.request.body;
    auto request = parse_open_request(body);
    if (!request) {
        return finish(exchange, status_reply(400));
    }
    exchange.record.command = ORVA_XTC_OPEN_REQ_V1;
    keep_command(exchange.record, body);
    exchange.record.partition = request->serial;
    // Strict mode needs a serial in the URL, headers that agree with the body and partition
    // domain, and well-formed open fields. The first two get a bare 400, the last an open refusal
    // body.
    if (options_.strict) {
        if (!exchange.target_serial) {
            violated(exchange, violation::unrouted_request, "open request without a serial");
            return finish(exchange, status_reply(400));
        }
        if (auto problem = header_disagreement(exchange.request.headers, body,
                                               partition_domain(request->serial));
            !problem.empty()) {
            violated(exchange, violation::header_mismatch, std::move(problem));
            return finish(exchange, status_reply(400));
        }
        if (auto problem = open_field_problem(body); !problem.empty()) {
            violated(exchange, violation::open_request_field, std::move(problem));
            return finish(exchange, body_reply(open_refusal(ORVA_RET_XTC_ERROR)));
        }
    }
    // The fault is drawn only once the request has passed the strict checks, so refused requests
    // never use up a fault.
    auto fault = faults_.take(ORVA_XTC_OPEN_REQ_V1, request->serial, exchange.request.target, true);
    exchange.record.faulted = fault.has_value();
    if (fault && fault->stops_request()) {
        return finish(exchange, stopped_reply(*fault));
    }
    // A client that cannot take a full open response gets 400 before any key or tunnel is made.
    if (exchange.reply_limit < OPEN_RSP_SIZE) {
        return finish(exchange, status_reply(400));
    }
    const EVP_PKEY* key = partition_key(request->serial);
    // An unknown partition or a URL serial other than the one in the body is refused without
    // counting a violation.
    if (key == nullptr || (exchange.target_serial && *exchange.target_serial != request->serial)) {
        return finish(exchange, body_reply(open_refusal(ORVA_RET_XTC_ERROR)));
    }
    if (!expiry_acceptable(request->expiry)) {
        violated(exchange, violation::expired_request, "expiry outside the request lifetime");
        return finish(exchange, body_reply(open_refusal(ORVA_RET_XTC_ERROR)));
    }
    token_t token;
    crypto::secret_t<TUNNEL_KEY_SIZE> tunnel_key;
    std::array<std::uint8_t, GCM_IV_SIZE> iv;
    http_reply_t reply = body_reply(bytes(OPEN_RSP_SIZE, 0));
    // Token, tunnel key and IV are all fresh random bytes. If any draw or the response build
    // fails, no tunnel is added.
    if (!crypto::random_bytes(token) || !crypto::random_bytes(tunnel_key.bytes) ||
        !crypto::random_bytes(iv) ||
        !build_open_response(key, *request, token, tunnel_key.span(), iv,
                             std::span(reply.body).first<OPEN_RSP_SIZE>())) {
        return finish(exchange, body_reply(open_refusal(ORVA_RET_XTC_ERROR)));
    }
    // The tunnel exists only once its response is built; the reply can still be spoiled by a fault
    // below.
    tunnels_.add(request->serial, token, tunnel_key.span());
    if (secret_observer_) {
        secret_observer_(tunnel_key.span());
    }
    ++tunnel_opens_;
    if (fault && fault->tunnel_status) {
        // Overwrites the status word of the response after it is built.
        put_u32(reply.body, OPEN_RSP_STATUS, *fault->tunnel_status);
    }
    // The serial has a key in `keys_`, and `hsm_` was built from the same serial list.
    auto* partition = hsm_.partition(request->serial);
    {
        std::lock_guard lock(partition->mutex());
        reply.headers.emplace_back(PARTITION_VERSION_HDR, std::to_string(partition->version()));
    }
    spoil(reply, fault, OPEN_RSP_TAG, exchange.reply_limit);
    return finish(exchange, std::move(reply));
}

http_reply_t engine::protected_exchange(exchange_t& exchange) {
    auto& body = exchange.request.body;
    // The body is mutable here because `unseal_request` decrypts it in place. The sequence, expiry
    // and command read below are plaintext only after that.
    if (!is_protected_request(body)) {
        return finish(exchange, status_reply(400));
    }
    const auto token = get_bytes(body, REQ_TOKEN, TOKEN_SIZE);
    auto tunnel = tunnels_.find(token);
    // Before the tunnel is known, the record falls back to the URL serial, or 0.
    exchange.record.partition = tunnel ? tunnel->serial : exchange.target_serial.value_or(0);
    if (options_.strict && !exchange.target_serial) {
        violated(exchange, violation::unrouted_request, "protected request without a serial");
        return finish(exchange, status_reply(400));
    }
    if (!tunnel) {
        // The service's own eviction is no fault of the client's: it is told to open anew.
        if (auto serial = tunnels_.evicted(token); serial && serial == exchange.target_serial) {
            exchange.record.partition = *serial;
            return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
        }
    }
    // A known token sent under another partition's serial counts the same as an unknown one.
    if (!tunnel || (exchange.target_serial && *exchange.target_serial != tunnel->serial)) {
        violated(exchange, violation::unknown_token,
                 "no open tunnel of this partition has the token");
        return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
    }
    if (!unseal_request(tunnel->key.span(), body)) {
        violated(exchange, violation::tag_failure, "the request does not authenticate");
        return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
    }
    const auto sequence = get_u64(body, REQ_SEQUENCE);
    exchange.record.sequence = sequence;
    keep_command(exchange.record, body);
    // Shorter commands keep no command code in the record.
    if (body.size() >= CMD_LEVEL) {
        exchange.record.command = get_u32(body, CMD_CODE);
    }
    if (!expiry_acceptable(get_u64(body, REQ_EXPIRY))) {
        violated(exchange, violation::expired_request, "expiry outside the request lifetime");
        return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
    }
    const auto print = print_of(body, sequence);
    {
        std::lock_guard lock(tunnel->mutex);
        // The reply cache is checked before header checks, faults and replay checks, so a resend
        // of a cached request gets the same headers and body again.
        if (const auto* cached = tunnel->replies.find(print)) {
            exchange.record.replayed = true;
            http_reply_t reply;
            reply.headers = cached->headers;
            reply.body = cached->body;
            return finish(exchange, std::move(reply));
        }
    }
    if (options_.strict && body.size() >= CMD_LEVEL) {
        if (auto problem = header_disagreement(exchange.request.headers, body,
                                               partition_domain(tunnel->serial));
            !problem.empty()) {
            violated(exchange, violation::header_mismatch, std::move(problem));
            return finish(exchange, status_reply(400));
        }
    }
    // Faults can match on the decrypted command code and the tunnel's partition.
    auto fault =
        faults_.take(exchange.record.command, tunnel->serial, exchange.request.target, true);
    exchange.record.faulted = fault.has_value();
    if (fault && fault->stops_request()) {
        return finish(exchange, stopped_reply(*fault));
    }
    {
        std::lock_guard lock(tunnel->mutex);
        // The check order matters. A print already accepted is a resend without a cached reply
        // (503, retry). Only then is a reused IV a violation, then a sequence the window rejects.
        if (tunnel->ivs.accepted(print)) {
            // A resend of a request that ran, whose reply is still being made or was too large
            // or too old to keep: the client did nothing wrong, but the command must not run
            // twice. It may ask again; a reply cached by then answers it.
            auto reply = status_reply(503);
            reply.headers.emplace_back(RETRY_AFTER_HDR, "1");
            return finish(exchange, std::move(reply));
        }
        if (tunnel->ivs.seen(print.iv)) {
            violated(exchange, violation::iv_reuse, "IV used before under this tunnel's key");
            return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
        }
        if (!tunnel->window.accept(sequence)) {
            violated(exchange, violation::sequence_reuse,
                     "sequence number " + std::to_string(sequence) + " seen before or too old");
            return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
        }
        // Remembered before the command runs, so a resend arriving mid-run hits the 503 branch
        // above instead of running the command again.
        tunnel->ivs.remember(print);
    }
    return run_command(exchange, tunnel, fault);
}

http_reply_t engine::run_command(exchange_t& exchange, const tunnel_ptr& tunnel,
                                 const std::optional<fault_t>& fault) {
    // A command that cannot be answered must not run: nothing of it would reach the client.
    if (exchange.reply_limit < protected_reply_size(0)) {
        // The limit must cover at least an empty sealed reply, or the command is not run.
        return finish(exchange, status_reply(400));
    }
    auto& partition = *hsm_.partition(tunnel->serial);
    // Room left for the command's own output: a limit of 1000 with a 64-byte empty reply would
    // leave 936.
    const std::size_t reply_room = exchange.reply_limit - protected_reply_size(0);
    auto outcome = hsm_.execute(partition, exchange.request.body,
                                fault ? fault->hsm_result : std::nullopt, reply_room);
    if (outcome.violated_kind) {
        exchange.record.violation = describe(*outcome.violated_kind).name;
        exchange.detail = std::move(outcome.violated_detail);
    }
    http_reply_t reply;
    reply.headers.emplace_back(PARTITION_VERSION_HDR, std::to_string(outcome.partition_version));
    if (outcome.app_sessions_version) {
        // The client's own name for its application id is kept when it sent one.
        auto sent = find_header(exchange.request.headers, APP_SESSIONS_VERSION_HDR);
        // Keeps the part of the client's header before the first ':', else the hex of the
        // application id in the command.
        std::string name = sent ? sent->substr(0, sent->find(':')) : std::string();
        if (name.empty()) {
            name = to_hex(get_bytes(exchange.request.body, CMD_APP_ID, APP_ID_SIZE));
        }
        reply.headers.emplace_back(APP_SESSIONS_VERSION_HDR,
                                   name + ":" + std::to_string(*outcome.app_sessions_version));
    }
    // A successful command with an empty reply gets only headers, no sealed body.
    if (!(outcome.empty_reply && outcome.result == ORVA_RET_OK)) {
        // Output that makes the sealed reply exceed the limit is dropped and the result becomes
        // ORVA_RET_BUFFER_TOO_SMALL.
        if (protected_reply_size(outcome.body.size()) > exchange.reply_limit) {
            outcome.result = ORVA_RET_BUFFER_TOO_SMALL;
            outcome.body.clear();
        }
        std::array<std::uint8_t, GCM_IV_SIZE> iv;
        if (!crypto::random_bytes(iv)) {
            return finish(exchange, body_reply(tunnel_refusal(ORVA_RET_XTC_ERROR)));
        }
        const auto echoed =
            exchange.record.sequence.value_or(0) + (fault && fault->wrong_sequence ? 1 : 0);
        reply.body = seal_reply(tunnel->key.span(), iv, echoed, outcome.result, outcome.body,
                                fault ? fault->tunnel_status.value_or(0) : 0);
    }
    exchange.record.result = outcome.result;
    {
        // Kept before any fault spoils it: a resend gets the reply the command produced.
        const auto print = print_of(exchange.request.body, exchange.record.sequence.value_or(0));
        std::lock_guard lock(tunnel->mutex);
        // This cache is what the lookup in `protected_exchange` returns for a resend of the same
        // print.
        tunnel->replies.store({print, reply.headers, reply.body});
    }
    // Only when there is a body to expose.
    if (fault && fault->unsealed_body && !outcome.body.empty()) {
        reseal_without_body(reply, tunnel, exchange.record.sequence.value_or(0), outcome);
    }
    spoil(reply, fault, RSP_TAG, exchange.reply_limit);
    return finish(exchange, std::move(reply));
}

// The result word alone under the tag, the body behind the sealed part where anyone on the
// path could have written it.
void engine::reseal_without_body(http_reply_t& reply, const tunnel_ptr& tunnel,
                                 std::uint64_t sequence, const outcome_t& outcome) {
    std::array<std::uint8_t, GCM_IV_SIZE> iv;
    if (!crypto::random_bytes(iv)) {
        reply.body = tunnel_refusal(ORVA_RET_XTC_ERROR);
        return;
    }
    // Seals an empty body with status 0, then appends the output in plaintext.
    reply.body = seal_reply(tunnel->key.span(), iv, sequence, outcome.result, {}, 0);
    reply.body.insert(reply.body.end(), outcome.body.begin(), outcome.body.end());
}

bool engine::bearer_accepted(const http_request_t& request) const {
    auto authorization = find_header(request.headers, AUTHORIZATION_HDR);
    // The prefix match is case-sensitive and needs exactly one space; only the remainder goes to
    // the check.
    return authorization && authorization->starts_with(BEARER_PREFIX) &&
           bearer_check_(std::string_view(*authorization).substr(BEARER_PREFIX.size()));
}

bool engine::expiry_acceptable(std::uint64_t expiry) const {
    const std::int64_t now = clock_();
    // A negative clock refuses every expiry.
    if (now < 0) {
        return false;
    }
    const auto current = static_cast<std::uint64_t>(now);
    // Accepts expiry from now through now plus the lifetime: with now 1000 and lifetime 30, 1000
    // to 1030 pass while 999 and 1031 fail. The first test keeps the subtraction from wrapping.
    return expiry >= current &&
           expiry - current <= static_cast<std::uint64_t>(options_.max_request_lifetime_seconds);
}

const EVP_PKEY* engine::partition_key(std::uint64_t serial) const {
    auto it = keys_.find(serial);
    // Null for a serial with no key.
    return it == keys_.end() ? nullptr : it->second.key.get();
}

std::optional<std::string> engine::partition_domain(std::uint64_t serial) const {
    auto it = keys_.find(serial);
    return it == keys_.end() ? std::nullopt : it->second.domain;
}

// Copies every live tunnel key into plain byte vectors.
std::vector<bytes> engine::tunnel_keys() const {
    std::vector<bytes> keys;
    for (const auto& tunnel : tunnels_.tunnels()) {
        const auto key = tunnel->key.span();
        keys.emplace_back(key.begin(), key.end());
    }
    return keys;
}

engine_stats_t engine::stats() const {
    engine_stats_t stats;
    stats.tunnels = tunnels_.size();
    stats.tunnel_evictions = tunnels_.evictions();
    stats.cached_reply_bytes = tunnels_.cached_reply_bytes();
    stats.log_records = log_.size();
    stats.log_bytes = log_.bytes_held();
    stats.sessions_expired = hsm_.sessions_expired();
    // An optional hook may add to or change the counts gathered here.
    if (stats_source_) {
        stats_source_(stats);
    }
    return stats;
}

void engine::violated(exchange_t& exchange, violation kind, std::string detail) {
    // Counted under the partition recorded so far; a later call on the same exchange replaces the
    // name and detail.
    violations_.count(kind, exchange.record.partition);
    exchange.record.violation = describe(kind).name;
    exchange.detail = std::move(detail);
}

http_reply_t engine::finish(exchange_t& exchange, http_reply_t reply) {
    // A reply dropped without sending is logged as status 0.
    exchange.record.status =
        reply.delivery == http_reply_t::delivery_t::close_without_reply ? 0 : reply.status;
    if (events_.enabled()) {
        write_log(exchange.record);
        // Violations get their own line with the detail, in addition to whatever `write_log`
        // writes.
        if (!exchange.record.violation.empty()) {
            events_.write("violation " + exchange.record.violation +
                          " partition=" + std::to_string(exchange.record.partition) + " " +
                          describe_request(exchange.record) + ": " + exchange.detail);
        }
    }
    // The record is moved into the log, so the exchange must not be used after this.
    log_.append(std::move(exchange.record));
    return reply;
}

// A line for every request with --log; without it only for refusals that are neither a
// violation (those have a line of their own) nor an injected fault.
void engine::write_log(const request_record_t& record) const {
    // Refused means not 200, no violation and no injected fault; such requests are logged even
    // without every-request logging.
    const bool refused = record.status != 200 && record.violation.empty() && !record.faulted;
    if (!events_.every_request() && !refused) {
        return;
    }
    std::string line = (refused ? "refused " : "request ") + describe_request(record) +
                       " status=" + std::to_string(record.status);
    if (record.result) {
        // The HSM result is present only on records whose command ran.
        line += " result=" + hex_word(*record.result);
    }
    if (record.replayed) {
        line += " replayed";
    }
    if (record.faulted) {
        line += " fault";
    }
    events_.write(line);
}

}  // namespace service
