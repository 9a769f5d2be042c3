/*
 * Builds the head of a POST request in one string: request line, fields, then the request-id and
 * Content-Length fields and the blank line. fields_end_ marks where the added fields end, so add
 * and finish first cut off what an earlier finish appended.
 */
#include "rest/request_head.h"

#include <charconv>
#include <stdexcept>

#include "rest/rest_headers.h"

namespace {

constexpr std::string_view CRLF = "\r\n";
// Room for every field of a request but a long secret, so that the head rarely grows.
constexpr std::size_t FIELDS_ROOM = 2048;
constexpr std::string_view SEPARATOR = ": ";

std::string_view trimmed(std::string_view value) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_blank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && is_blank(value.back())) {
        value.remove_suffix(1);
    }
    return value;
}

}  // namespace

request_head::request_head(std::string_view target) {
    bytes_.reserve(FIELDS_ROOM);
    bytes_ += "POST ";
    bytes_ += target;
    bytes_ += " HTTP/1.1";
    bytes_ += CRLF;
    fields_end_ = bytes_.size();
}

void request_head::add(std::string_view name, std::string_view value, bool secret) {
    // A value with CR, LF or NUL is refused before the head is touched.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("invalid header value");
    }
    // Drops a tail left by finish, so a field added afterwards still comes before it.
    bytes_.resize(fields_end_);
    if (secret) {
        // Room is made before a secret goes in, so the appends below need not move the string
        // while it holds it.
        bytes_.reserve(bytes_.size() + value.size() + FIELDS_ROOM);
    }
    bytes_ += name;
    bytes_ += SEPARATOR;
    bytes_ += trimmed(value);
    bytes_ += CRLF;
    fields_end_ = bytes_.size();
}

std::string_view request_head::finish(std::string_view request_id, std::size_t body_size) {
    bytes_.resize(fields_end_);
    bytes_ += REQ_ID_HDR;
    bytes_ += SEPARATOR;
    bytes_ += trimmed(request_id);
    bytes_ += CRLF;
    char length[24];
    // 24 characters hold the 20 digits of any 64-bit size.
    const char* end = std::to_chars(std::begin(length), std::end(length), body_size).ptr;
    bytes_ += "Content-Length: ";
    bytes_.append(length, static_cast<std::size_t>(end - length));
    bytes_ += CRLF;
    bytes_ += CRLF;
    // The view stays valid only until the next add or finish.
    return bytes_;
}
