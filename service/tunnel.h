#pragma once
// The service's side of the XTC tunnel: the table of opened tunnels (found by their token),
// the open exchange that creates them with a partition's private key, and the protection of
// requests and replies under a tunnel key.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/codes.h"
#include "service/crypto.h"
#include "service/wire.h"

namespace service {

using token_t = std::array<std::uint8_t, TOKEN_SIZE>;

/// Accepts every sequence number at most once. Requests of one tunnel may arrive out of order
/// (the client sends from several threads), so numbers up to WIDTH below the highest one seen
/// are still accepted once; anything older is refused like a repeat.
class sequence_window {
  public:
    static constexpr std::uint64_t WIDTH = 4096;
    /// False when `sequence` was accepted before or lies below the window.
    bool accept(std::uint64_t sequence);

  private:
    bool any_ = false;
    std::uint64_t highest_ = 0;
    std::bitset<WIDTH> seen_;  // bit (n % WIDTH) marks sequence n within the window
};

using iv_t = std::array<std::uint8_t, GCM_IV_SIZE>;
using tag_t = std::array<std::uint8_t, GCM_TAG_SIZE>;

/// A request as the reply cache recognises it: a resend carries the same sequence number,
/// IV and tag, and under one key the tag stands for the whole request.
struct request_print_t {
    std::uint64_t sequence = 0;
    iv_t iv{};
    tag_t tag{};
    bool operator==(const request_print_t&) const = default;
};

/// The IVs of a tunnel's latest requests. GCM under one key with a repeated IV gives away the
/// XOR of two plaintexts and the authentication key, so no client may send one twice; the
/// request each came with is kept, so that a resend of that very request is told apart.
class iv_memory {
  public:
    static constexpr std::size_t CAPACITY = 1024;
    bool seen(const iv_t& iv) const;
    /// True when `request` itself was accepted before (not only its IV).
    bool accepted(const request_print_t& request) const;
    void remember(const request_print_t& request);

  private:
    std::vector<request_print_t> ring_;  // at most CAPACITY, the oldest overwritten first
    std::size_t next_ = 0;
};

/// Bytes the reply caches of all tunnels may hold together.
class reply_budget {
  public:
    explicit reply_budget(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t size);
    void give_back(std::size_t size) { used_ -= size; }
    std::size_t used() const { return used_.load(); }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

/// The replies to a tunnel's latest commands. A client that lost a reply (the connection cut
/// it off) sends the same request again; it gets the same reply instead of a second run.
class reply_cache {
  public:
    static constexpr std::size_t ENTRIES = 32;
    static constexpr std::size_t LARGEST = 80 * 1024;  // an update's 64 KiB and its envelope
    struct entry_t {
        request_print_t request;
        header_list_t headers;
        bytes body;
    };
    explicit reply_cache(std::shared_ptr<reply_budget> budget) : budget_(std::move(budget)) {}
    reply_cache(const reply_cache&) = delete;
    reply_cache& operator=(const reply_cache&) = delete;
    ~reply_cache();
    const entry_t* find(const request_print_t& request) const;
    /// Keeps the reply unless it is too large or the budget is spent.
    void store(entry_t entry);

  private:
    void drop_oldest();
    std::shared_ptr<reply_budget> budget_;
    std::deque<entry_t> entries_;  // oldest first
};

struct tunnel_t {
    explicit tunnel_t(std::shared_ptr<reply_budget> budget) : replies(std::move(budget)) {}
    std::uint64_t serial = 0;
    token_t token{};
    crypto::secret_t<TUNNEL_KEY_SIZE> key;
    std::mutex mutex;  // guards window, ivs and replies
    sequence_window window;
    iv_memory ivs;
    reply_cache replies;
};
using tunnel_ptr = std::shared_ptr<tunnel_t>;

/// Opened tunnels by token. Bounded: once `capacity` tunnels are open, opening another one
/// evicts the least recently used, whose next request is then answered as one with an
/// unknown token.
class tunnel_table {
  public:
    static constexpr std::size_t REPLY_BUDGET = 32 * 1024 * 1024;
    explicit tunnel_table(std::size_t capacity = 4096, std::size_t reply_budget = REPLY_BUDGET);
    tunnel_ptr add(std::uint64_t serial, const token_t& token,
                   std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key);
    /// The tunnel with this token, now the most recently used; nullptr when none.
    tunnel_ptr find(std::span<const std::uint8_t> token);
    std::size_t size() const;
    /// The open tunnels, most recently used first.
    std::vector<tunnel_ptr> tunnels() const;
    std::uint64_t evictions() const;
    /// The partition of a tunnel this table evicted, among the latest EVICTED_REMEMBERED.
    std::optional<std::uint64_t> evicted(std::span<const std::uint8_t> token) const;
    static constexpr std::size_t EVICTED_REMEMBERED = 4096;
    /// Bytes the tunnels' reply caches hold.
    std::size_t cached_reply_bytes() const { return budget_->used(); }

  private:
    std::size_t capacity_;
    std::shared_ptr<reply_budget> budget_;
    mutable std::mutex mutex_;     // guards order_, index_ and evictions_
    std::list<tunnel_ptr> order_;  // most recently used first
    std::unordered_map<std::string, std::list<tunnel_ptr>::iterator> index_;
    std::uint64_t evictions_ = 0;
    std::unordered_map<std::string, std::uint64_t> evicted_;  // token to partition
    std::deque<std::string> evicted_order_;                   // oldest first
};

/// The fields of an open request the service uses; the spans point into the request.
struct open_request_t {
    std::uint64_t serial = 0;
    std::uint64_t expiry = 0;
    std::span<const std::uint8_t> point;
    std::span<const std::uint8_t> nonce;
};

/// Checks type, command code and the claimed lengths; nullopt for a malformed request.
std::optional<open_request_t> parse_open_request(std::span<const std::uint8_t> body);

/// Fills the open response: token and tunnel key sealed under the key derived from
/// ECDH(partition key, client point) and the nonce. False when the point or a cipher step
/// fails; `out` is then unusable.
bool build_open_response(const EVP_PKEY* partition_key, const open_request_t& request,
                         const token_t& token, std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                         std::span<const std::uint8_t, GCM_IV_SIZE> iv,
                         std::span<std::uint8_t, OPEN_RSP_SIZE> out);

/// An open response that refuses the exchange with `status`.
bytes open_refusal(std::uint32_t status);

/// Checks the envelope of a protected request (type, length field) without decrypting it.
bool is_protected_request(std::span<const std::uint8_t> body);

/// Decrypts a protected request in place from its expiry onwards; false when the tag fails.
bool unseal_request(std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                    std::span<std::uint8_t> body);

/// A protected reply: sequence, result word and body encrypted under `key` with `iv`.
bytes seal_reply(std::span<const std::uint8_t, TUNNEL_KEY_SIZE> key,
                 std::span<const std::uint8_t, GCM_IV_SIZE> iv, std::uint64_t sequence,
                 std::uint32_t result, std::span<const std::uint8_t> body,
                 std::uint32_t status = 0);

/// A reply that carries only a non-zero tunnel status: nothing encrypted, nothing to open.
bytes tunnel_refusal(std::uint32_t status);

/// Size of a protected reply with `body_size` bytes of HSM body.
constexpr std::size_t protected_reply_size(std::size_t body_size) {
    return RSP_BODY + body_size;
}

}  // namespace service
