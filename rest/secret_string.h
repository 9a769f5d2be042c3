#pragma once
// Strings that hold secrets (the client secret, Basic credentials, the bearer token) are
// overwritten before their memory goes back to the allocator; buffers that take replies off the
// wire, a token reply among them, use the wiping allocator.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "config/wiping.h"

/// Overwrites the whole storage of `text`, spare capacity included (a shorter value or a move
/// may have left bytes there), and empties it.
void wipe_string(std::string& text) noexcept;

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
