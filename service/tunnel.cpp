/*
 * Holds the per-tunnel replay defences and the message formats of the tunnel. tunnel_table keeps
 * tunnels in a least-recently-used list with a token-keyed index, and each tunnel_t has a
 * sequence_window, an iv_memory and a reply_cache whose bytes count against one reply_budget
 * shared by all tunnels of the table. The open exchange is parsed and answered here, as are the
 * protected requests and replies under a tunnel key, with unencrypted refusals for both.
 */
#include "service/tunnel.h"

#include <algorithm>

namespace service {
namespace {

// The value an open request's length field must carry: the bytes from the encrypted offset to the
// end of the fixed-size request.
constexpr std::size_t OPEN_REQ_LENGTH_FIELD = OPEN_REQ_SIZE - REQ_ENCRYPTED;
// Counted together with the body in a reply's length field.
constexpr std::size_t SEQUENCE_AND_RESULT_SIZE = RSP_BODY - RSP_ENCRYPTED;

std::string token_key(std::span<const std::uint8_t> token) {
    return std::string(token.begin(), token.end());
}

}  // namespace

bool sequence_window::accept(std::uint64_t sequence) {
    if (!any_ || sequence > highest_) {
        // The very first number clears the whole window. Example: highest 10 and sequence 12 give
        // shift 2, so bits 11 and 12 are cleared before 12 is marked; a jump of WIDTH or more
        // clears all bits at once instead of looping.
        const std::uint64_t shift = any_ ? sequence - highest_ : WIDTH;
        if (shift >= WIDTH) {
            seen_.reset();
        } else {
            for (std::uint64_t n = highest_ + 1; n <= sequence; ++n) {
                seen_.reset(n % WIDTH);
            }
        }
        any_ = true;
        highest_ = sequence;
        seen_.set(sequence % WIDTH);
        return true;
    }
    // Example: with highest 5000, sequence 900 lies 4100 below and is refused; 905 lies inside the
    // window and passes only while its bit is clear.
    if (highest_ - sequence >= WIDTH || seen_.test(sequence % WIDTH)) {
        return false;
    }
    seen_.set(sequence % WIDTH);
    return true;
}

bool iv_memory::seen(const iv_t& iv) const {
    return std::any_of(ring_.begin(), ring_.end(),
                       [&](const request_print_t& kept) { return kept.iv == iv; });
}

bool iv_memory::accepted(const request_print_t& request) const {
    return std::find(ring_.begin(), ring_.end(), request) != ring_.end();
}

void iv_memory::remember(const request_print_t& request) {
    // Until full the ring grows; after that, next_ points at the oldest slot, starting at 0
    // because the first entry pushed is the oldest.
    if (ring_.size() < CAPACITY) {
        ring_.push_back(request);
        return;
    }
    ring_[next_] = request;
    next_ = (next_ + 1) % CAPACITY;
}

bool reply_budget::take(std::size_t size) {
    std::size_t used = used_.load();
    do {
        // size is checked against limit_ first so that limit_ - size cannot wrap; a failed
        // exchange reloads used and the check runs again, so a take never raises used past limit_.
        if (size > limit_ || used > limit_ - size) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + size));
    return true;
}

reply_cache::~reply_cache() {
    // Returns every cached body's bytes to the shared budget when the tunnel goes away.
    while (!entries_.empty()) {
        drop_oldest();
    }
}

const reply_cache::entry_t* reply_cache::find(const request_print_t& request) const {
    for (const auto& entry : entries_) {
        if (entry.request == request) {
            return &entry;
        }
    }
    return nullptr;
}

void reply_cache::store(entry_t entry) {
    const std::size_t size = entry.body.size();
    if (size > LARGEST) {
        return;
    }
    // The count bound is applied before the byte budget, so a full cache loses its oldest entry
    // even when the budget has room.
    if (entries_.size() >= ENTRIES) {
        drop_oldest();
    }
    // The oldest entries of this tunnel go first when all caches together are full.
    while (!budget_->take(size)) {
        // Nothing of this tunnel is left to give back, so the budget is held by other tunnels and
        // the reply is not kept.
        if (entries_.empty()) {
            return;
        }
        drop_oldest();
    }
    entries_.push_back(std::move(entry));
}

void reply_cache::drop_oldest() {
    budget_->give_back(entries_.front().body.size());
    entries_.pop_front();
}

// A capacity of 0 is raised to 1, so the eviction loop always keeps the tunnel just added.
tunnel_table::tunnel_table(std::size_t capacity, std::size_t reply_budget_bytes)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      budget_(std::make_shared<reply_budget>(reply_budget_bytes)) {}

tunnel_ptr tunnel_table::add(std::uint64_t serial, const token_t& token,
                             std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key) {
    auto tunnel = std::make_shared<tunnel_t>(budget_);
    tunnel->serial = serial;
    tunnel->token = token;
    std::copy(key.begin(), key.end(), tunnel->key.bytes.begin());
    auto name = token_key(token);
    std::lock_guard lock(mutex_);
    // A token already in the table replaces the old tunnel instead of adding a second entry.
    if (auto it = index_.find(name); it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
    }
    order_.push_front(tunnel);
    index_.emplace(std::move(name), order_.begin());
    while (order_.size() > capacity_) {
        auto evicted = token_key(order_.back()->token);
        index_.erase(evicted);
        // Only EVICTED_REMEMBERED tokens are remembered; the oldest one is forgotten to make room.
        if (evicted_order_.size() == EVICTED_REMEMBERED) {
            evicted_.erase(evicted_order_.front());
            evicted_order_.pop_front();
        }
        // Keeps the evicted tunnel's serial under its token, which evicted() reports as its
        // partition.
        evicted_.insert_or_assign(evicted, order_.back()->serial);
        evicted_order_.push_back(std::move(evicted));
        order_.pop_back();
        ++evictions_;
    }
    return tunnel;
}

tunnel_ptr tunnel_table::find(std::span<const std::uint8_t> token) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(token_key(token));
    if (it == index_.end()) {
        return nullptr;
    }
    // splice moves the node to the front without invalidating iterators, so the index entry stays
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
}

std::size_t tunnel_table::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::vector<tunnel_ptr> tunnel_table::tunnels() const {
    std::lock_guard lock(mutex_);
    return {order_.begin(), order_.end()};
}

std::uint64_t tunnel_table::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

std::optional<std::uint64_t> tunnel_table::evicted(std::span<const std::uint8_t> token) const {
    std::lock_guard lock(mutex_);
    auto it = evicted_.find(token_key(token));
    if (it == evicted_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<open_request_t> parse_open_request(std::span<const std::uint8_t> body) {
    // Exact size, open-request type and command code, the length field, and the point and nonce
    // lengths must all match.
    if (body.size() != OPEN_REQ_SIZE || get_u32(body, REQ_TYPE) != ORVA_XTC_OPEN_REQ_V1 ||
        get_u32(body, REQ_LENGTH) != OPEN_REQ_LENGTH_FIELD ||
        get_u32(body, CMD_CODE) != ORVA_XTC_OPEN_REQ_V1 ||
        get_u32(body, OPEN_REQ_POINT_LENGTH) != P384_POINT_SIZE ||
        get_u32(body, OPEN_REQ_NONCE_LENGTH) != NONCE_SIZE) {
        return std::nullopt;
    }
    open_request_t request;
    request.serial = get_u64(body, OPEN_REQ_SERIAL);
    request.expiry = get_u64(body, REQ_EXPIRY);
    // The point and nonce spans refer into body, which must outlive the returned request.
    request.point = get_bytes(body, OPEN_REQ_POINT, P384_POINT_SIZE);
    request.nonce = get_bytes(body, OPEN_REQ_NONCE, NONCE_SIZE);
    return request;
}

bool build_open_response(const EVP_PKEY* partition_key, const open_request_t& request,
                         const token_t& token, std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                         std::span<const std::uint8_t, GCM_IV_SIZE> iv,
                         std::span<std::uint8_t, OPEN_RSP_SIZE> out) {
    // Zeroing first leaves every field not set below, such as the status, at 0.
    std::fill(out.begin(), out.end(), 0);
    crypto::secret_t<P384_SECRET_SIZE> shared;
    crypto::secret_t<TUNNEL_KEY_SIZE> sealing_key;
    // The sealing key comes from ECDH of the partition key with the client's point, then the KDF
    // over that secret, the nonce and the serial; if either step fails, nothing is sealed.
    if (!crypto::ecdh_p384(partition_key, request.point, shared.span()) ||
        !crypto::tunnel_kdf(shared.span(), request.nonce, request.serial, sealing_key.span())) {
        return false;
    }
    put_u32(out, OPEN_RSP_TYPE, ORVA_XTC_OPEN_RSP_V1);
    put_bytes(out, OPEN_RSP_TOKEN, token);
    put_bytes(out, OPEN_RSP_KEY, key);
    put_u32(out, OPEN_RSP_TOKEN_LENGTH, TOKEN_SIZE);
    put_u32(out, OPEN_RSP_KEY_LENGTH, TUNNEL_KEY_SIZE);
    put_bytes(out, OPEN_RSP_IV, iv);
    // Encrypts the sealed span of out in place with no additional data and writes the tag to its
    // own field.
    return crypto::gcm_seal(sealing_key.span(), iv, {},
                            field(out, OPEN_RSP_SEALED, OPEN_RSP_SEALED_SIZE),
                            field(out, OPEN_RSP_TAG, GCM_TAG_SIZE).first<GCM_TAG_SIZE>());
}

bytes open_refusal(std::uint32_t status) {
    bytes out(OPEN_RSP_SIZE, 0);
    put_u32(out, OPEN_RSP_TYPE, ORVA_XTC_OPEN_RSP_V1);
    put_u32(out, OPEN_RSP_STATUS, status);
    return out;
}

bool is_protected_request(std::span<const std::uint8_t> body) {
    // Bodies shorter than CMD_CODE are refused before any field is read; the length field must
    // equal the body size minus REQ_ENCRYPTED.
    return body.size() >= CMD_CODE && get_u32(body, REQ_TYPE) == ORVA_XTC_REQ_V1 &&
           get_u32(body, REQ_LENGTH) == body.size() - REQ_ENCRYPTED;
}

bool unseal_request(std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                    std::span<std::uint8_t> body) {
    if (body.size() < CMD_CODE) {
        return false;
    }
    std::array<std::uint8_t, GCM_IV_SIZE> iv;
    std::array<std::uint8_t, GCM_TAG_SIZE> tag;
    // IV and tag are copied out before the body from REQ_ENCRYPTED on is decrypted in place; the
    // REQ_AAD span is only authenticated.
    std::copy_n(body.begin() + REQ_IV, GCM_IV_SIZE, iv.begin());
    std::copy_n(body.begin() + REQ_TAG, GCM_TAG_SIZE, tag.begin());
    return crypto::gcm_open(key, iv, body.subspan(REQ_AAD, REQ_AAD_SIZE),
                            body.subspan(REQ_ENCRYPTED), tag);
}

bytes seal_reply(std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                 std::span<const std::uint8_t, GCM_IV_SIZE> iv, std::uint64_t sequence,
                 std::uint32_t result, std::span<const std::uint8_t> body, std::uint32_t status) {
    bytes out(protected_reply_size(body.size()), 0);
    put_u32(out, RSP_TYPE, ORVA_XTC_RSP_V1);
    // Since protected_reply_size is RSP_BODY plus the body size, this equals the reply size minus
    // RSP_ENCRYPTED.
    put_u32(out, RSP_LENGTH, static_cast<std::uint32_t>(SEQUENCE_AND_RESULT_SIZE + body.size()));
    put_u32(out, RSP_STATUS, status);
    put_bytes(out, RSP_IV, iv);
    put_u64(out, RSP_SEQUENCE, sequence);
    put_u32(out, RSP_RESULT, result);
    put_bytes(out, RSP_BODY, body);
    std::array<std::uint8_t, RSP_AAD_SIZE> aad;
    std::copy_n(out.begin() + RSP_AAD, RSP_AAD_SIZE, aad.begin());
    std::array<std::uint8_t, GCM_TAG_SIZE> tag;
    if (!crypto::gcm_seal(key, iv, aad, std::span(out).subspan(RSP_ENCRYPTED), tag)) {
        // A failed seal is answered with a bare tunnel status instead of the partly built reply.
        return tunnel_refusal(ORVA_RET_XTC_ERROR);
    }
    put_bytes(out, RSP_TAG, tag);
    return out;
}

bytes tunnel_refusal(std::uint32_t status) {
    bytes out(RSP_ENCRYPTED, 0);
    put_u32(out, RSP_TYPE, ORVA_XTC_RSP_V1);
    put_u32(out, RSP_STATUS, status);
    return out;
}

}  // namespace service
