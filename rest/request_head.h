#pragma once
// The head of one request to the service: built once per request, then finished by each attempt
// with its own "Req-ID" and the body's "Content-Length". The bytes are those the clients'
// serializer writes for the same fields, made without a message object per command.

#include <cstddef>
#include <string>
#include <string_view>

#include "config/wiping.h"

class request_head {
  public:
    /// The head's bytes. A field after the bearer token (the Domain-Id has no bound) may make
    /// them grow: the block let go holds the token and is wiped first.
    using storage_t = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;

    /// Starts "POST <target> HTTP/1.1".
    explicit request_head(std::string_view target);
    request_head(const request_head&) = delete;
    request_head& operator=(const request_head&) = delete;

    /// Appends one field, its value trimmed of spaces and tabs at both ends. Throws
    /// std::invalid_argument for a value with CR, LF or NUL, which would split the message.
    /// A `secret` value (the bearer token) gets room for the fields that usually follow it.
    void add(std::string_view name, std::string_view value, bool secret = false);
    /// The whole head: the fields so far, "Req-ID", "Content-Length" and the blank line. Valid
    /// until the next call or the end of this object.
    std::string_view finish(std::string_view request_id, std::size_t body_size);

  private:
    storage_t bytes_;
    std::size_t fields_end_ = 0;
};
