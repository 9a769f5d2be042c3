#pragma once
// Text that may hold a secret (a configuration file, a client secret, credentials, a request
// that carries them): wiped before its memory is released, on every path.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace host {

/// Zeroes every byte the string's buffer holds, up to its capacity, and leaves it empty.
void wipe_text(std::string& text) noexcept;

/// A string wiped when it goes. An aggregate, so that `secret_text_t s{make()}` builds the
/// value in place and no unwiped temporary is left behind.
struct secret_text_t {
    std::string value;
    ~secret_text_t() { wipe_text(value); }
};

/// Zeroes `size` bytes and frees them; the deleter of a new[] buffer holding a secret.
struct wiping_delete_t {
    std::size_t size = 0;
    void operator()(char* bytes) const noexcept;
};
using wiped_buffer_t = std::unique_ptr<char[], wiping_delete_t>;

/// The size in bytes, once unescaped, of the string member `name` of the JSON object `document`
/// (its last, at the top level); 0 when the document is no such object or the member is missing,
/// empty or not a string. It is measured in place, so a token in the reply is never copied.
/// A name written with escapes is not recognised.
std::size_t json_string_member_size(std::string_view document, std::string_view name) noexcept;

}  // namespace host
