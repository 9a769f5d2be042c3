#pragma once
// The one vocabulary for secrets: memory that held a secret or plaintext is overwritten before
// it goes back to the allocator or out of scope, on every path, exceptions included: when its
// owner ends, and when a growing container lets a smaller block go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/// Overwrites `size` bytes at `data` in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
    wipe_bytes(bytes.data(), bytes.size());
}

/// Zeroes every byte the buffer holds, up to its capacity, and leaves it at that size.
void wipe_buffer(std::vector<std::uint8_t>& bytes) noexcept;

/// Overwrites the whole storage of `text`, spare capacity included (a shorter value or a move
/// may have left bytes there), and empties it.
void wipe_string(std::string& text) noexcept;

/// An allocator that overwrites memory before giving it back to `Base`.
template <typename T, typename Base = std::allocator<T>>
class wiping_allocator {
  public:
    using value_type = T;
    template <typename U>
    struct rebind {
        using other =
            wiping_allocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    wiping_allocator() = default;
    explicit wiping_allocator(const Base& base) : base_(base) {}
    template <typename U, typename OtherBase>
    wiping_allocator(const wiping_allocator<U, OtherBase>& other) noexcept : base_(other.base()) {}

    T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(base_, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_bytes(p, n * sizeof(T));
        std::allocator_traits<Base>::deallocate(base_, p, n);
    }
    const Base& base() const noexcept { return base_; }

    friend bool operator==(const wiping_allocator& a, const wiping_allocator& b) noexcept {
        return a.base_ == b.base_;
    }

  private:
    Base base_;
};

/// Bytes that are wiped whenever their memory is let go: held plaintext and the like.
using wiped_bytes = std::vector<std::uint8_t, wiping_allocator<std::uint8_t>>;

/// A string that is wiped when it goes out of scope: the client secret, Basic credentials, the
/// bearer token.
struct wiped_string {
    std::string text;

    wiped_string() = default;
    explicit wiped_string(const std::string& value) : text(value) {}
    /// Takes the value over and wipes what the move may have left in `value`.
    explicit wiped_string(std::string&& value) : text(std::move(value)) { wipe_string(value); }
    ~wiped_string() { wipe_string(text); }
    wiped_string(const wiped_string&) = delete;
    wiped_string& operator=(const wiped_string&) = delete;
};

/// A fixed-size secret, zeroed on construction and wiped on destruction.
template <std::size_t N>
class secret_array {
  public:
    secret_array() = default;
    ~secret_array() { wipe_bytes(bytes_); }
    secret_array(const secret_array&) = delete;
    secret_array& operator=(const secret_array&) = delete;

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

/// Wipes a buffer it does not own when the scope ends.
class scoped_wipe {
  public:
    explicit scoped_wipe(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    ~scoped_wipe() { wipe_bytes(bytes_); }
    scoped_wipe(const scoped_wipe&) = delete;
    scoped_wipe& operator=(const scoped_wipe&) = delete;

  private:
    std::span<std::uint8_t> bytes_;
};

/// Wipes whatever a vector holds when the scope ends. It refers to the vector rather than to
/// its bytes because the transport replaces a response vector's contents with the reply body.
class buffer_wipe {
  public:
    explicit buffer_wipe(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {}
    ~buffer_wipe() { wipe_bytes(buffer_); }
    buffer_wipe(const buffer_wipe&) = delete;
    buffer_wipe& operator=(const buffer_wipe&) = delete;

  private:
    std::vector<std::uint8_t>& buffer_;
};
