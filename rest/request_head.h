#pragma once
// The head of one request to the service: built once per request, then finished by each attempt
// with its own "Req-ID" and the body's "Content-Length". The bytes are those the clients'
// serializer writes for the same fields, made without a message object per command.

#include <cstddef>
#include <string>
#include <string_view>

class request_head {
  public:
    /// Starts "POST <target> HTTP/1.1".
    explicit request_head(std::string_view target);
    /// Wipes the buffer when a secret went into it.
    ~request_head();
    request_head(const request_head&) = delete;
    request_head& operator=(const request_head&) = delete;

    /// Appends one field, its value trimmed of spaces and tabs at both ends. Throws
    /// std::invalid_argument for a value with CR, LF or NUL, which would split the message.
    /// A `secret` value (the bearer token) is wiped with the buffer.
    void add(std::string_view name, std::string_view value, bool secret = false);
    /// The whole head: the fields so far, "Req-ID", "Content-Length" and the blank line. Valid
    /// until the next call or the end of this object.
    std::string_view finish(std::string_view request_id, std::size_t body_size);

  private:
    std::string bytes_;
    std::size_t fields_end_ = 0;
    bool secret_ = false;
};
