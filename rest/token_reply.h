#pragma once
// The token service's reply: a JSON document whose top-level object carries the bearer token
// in "access_token". A general JSON parser copies every string it reads into buffers of its
// own and lets them go unwiped, so the reply is read by a scanner that validates the document
// and writes the token's value nowhere but into the caller's wiped string.

#include <string_view>

#include "config/wiping.h"

enum class token_reply_status {
    found,       // "access_token" is a string
    not_json,    // the reply is not one strict JSON document
    not_object,  // the document is not an object
    missing,     // the object has no "access_token" member
    not_string,  // the member is not a string
};

struct token_reply_t {
    token_reply_status status = token_reply_status::not_json;
    /// For not_object the document's type, for not_string the member's: "null", "boolean",
    /// "number", "array" or "object".
    const char* type = "";
};

/// Reads `reply` as one JSON document (RFC 8259: UTF-8 strings, any nesting, an optional
/// byte order mark in front, nothing but white space after it). Of repeated "access_token"
/// members the last counts. When it is a string, its decoded value is written into `token`,
/// which is left empty otherwise.
token_reply_t scan_token_reply(std::string_view reply, wiped_string& token);
