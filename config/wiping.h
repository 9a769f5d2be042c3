#pragma once
// Memory that held a secret or plaintext is overwritten before it goes back to the allocator,
// on every path: when its owner ends, and when a growing container lets a smaller block go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// Overwrites `size` bytes at `data` in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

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
