#pragma once
// Strings that hold secrets (the client secret, Basic credentials, the bearer token) are
// overwritten before their memory goes back to the allocator.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

/// Overwrites the whole storage of `text`, spare capacity included (a shorter value or a move
/// may have left bytes there), and empties it.
void wipe_string(std::string& text) noexcept;

/// Overwrites `size` bytes at `data`.
void wipe_bytes(void* data, std::size_t size) noexcept;

/// An allocator that overwrites memory before giving it back to `Base`: for buffers that take
/// replies off the wire, a token reply among them, and let their memory go when they grow or
/// end.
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

/// A string that is wiped when it goes out of scope, on every path.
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
