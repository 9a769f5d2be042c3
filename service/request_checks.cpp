/*
 * Compares the HTTP headers of a request with the command carried inside it, and checks the clear
 * fields of an unencrypted open request. Each check returns the first problem it finds as text, or
 * an empty string when there is none. header_disagreement() rejects repeated key headers first,
 * then checks COMMAND, Domain-ID, the two flag headers and the Session-ID pairing, in that order.
 * Header names are compared without regard to case.
 */
#include "service/request_checks.h"

#include <algorithm>
#include <cctype>

#include "service/codes.h"
#include "service/command_names.h"

namespace service {
namespace {

constexpr char TRUE_TEXT[] = "True";
// A hashed session id: SHA-256 in unpadded base64url.
constexpr std::size_t SESSION_ID_LENGTH = 43;

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator std::equal returns false for unequal lengths before comparing any
    // characters.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::size_t occurrences(const header_list_t& headers, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto& header) { return iequals(header.first, name); }));
}

bool is_session_id(std::string_view value) {
    return value.size() == SESSION_ID_LENGTH && std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// A flag header: "True" when the command has the flag, absent otherwise.
std::string flag_problem(const header_list_t& headers, const char* name,
                         std::optional<bool> expected) {
    const auto value = find_header(headers, name);
    // The value must be exactly "True" with that capitalisation; "true" or "1" is a problem
    // whatever the command.
    if (value && *value != TRUE_TEXT) {
        return std::string(name) + " is '" + *value + "', not True";
    }
    if (expected && value.has_value() != *expected) {
        return *expected ? std::string("no ") + name + " header for a command that has the flag"
                         : std::string(name) + " on a command without the flag";
    }
    return {};
}

bool zero(std::span<const std::uint8_t> field) {
    return std::all_of(field.begin(), field.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::string> find_header(const header_list_t& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            // Returns the first match, so a repeated header yields its first value;
            // header_disagreement rejects repeats of its five headers before relying on this.
            return value;
        }
    }
    return std::nullopt;
}

std::string header_disagreement(const header_list_t& headers, std::span<const std::uint8_t> request,
                                const std::optional<std::string>& domain) {
    for (const char* name :
         {COMMAND_HDR, DOMAIN_ID_HDR, MULTIPART_REQUEST_HDR, SESSION_ID_HDR, MUTATES_OBJECT_HDR}) {
        // Only these five are checked for repeats, because the checks below read only the first of
        // each.
        if (occurrences(headers, name) > 1) {
            return std::string("more than one ") + name + " header";
        }
    }
    const auto code = get_u32(request, CMD_CODE);
    // A request too short to hold CMD_WORD0 is treated as item 0 when naming the expected command.
    const auto item = request.size() >= CMD_WORD0 + 4 ? get_u32(request, CMD_WORD0) : 0;
    const auto expected = command_header_value(code, item);
    const auto command = find_header(headers, COMMAND_HDR);
    if (!command) {
        return "no COMMAND header; the command is " + expected;
    }
    if (*command != expected) {
        return "COMMAND is '" + *command + "'; the command is " + expected;
    }
    // Without a known domain, Domain-ID is neither required nor compared.
    if (domain) {
        const auto given = find_header(headers, DOMAIN_ID_HDR);
        if (!given) {
            return "no Domain-ID header; the partition's domain is '" + *domain + "'";
        }
        if (*given != *domain) {
            return "Domain-ID is '" + *given + "'; the partition's domain is '" + *domain + "'";
        }
    }
    const auto flags = command_flags(code);
    const std::optional<bool> multipart =
        flags ? std::optional<bool>(flags->multipart) : std::nullopt;
    const std::optional<bool> mutates = flags ? std::optional<bool>(flags->mutates) : std::nullopt;
    if (auto problem = flag_problem(headers, MULTIPART_REQUEST_HDR, multipart); !problem.empty()) {
        return problem;
    }
    if (auto problem = flag_problem(headers, MUTATES_OBJECT_HDR, mutates); !problem.empty()) {
        return problem;
    }
    // The session id travels exactly with the multipart flag.
    const auto session = find_header(headers, SESSION_ID_HDR);
    // This runs after the flag checks, so for a known multipart command with both headers missing,
    // the missing Multipart-Request is what gets reported.
    if (session.has_value() != find_header(headers, MULTIPART_REQUEST_HDR).has_value()) {
        return session ? "Session-ID without Multipart-Request"
                       : "Multipart-Request without Session-ID";
    }
    if (session && !is_session_id(*session)) {
        return "Session-ID '" + *session + "' is not a hashed session id";
    }
    return {};
}

std::string open_field_problem(std::span<const std::uint8_t> request) {
    // The fields are checked in order (sequence, token, IV, tag), and only the first nonzero one
    // is reported.
    if (get_u64(request, REQ_SEQUENCE) != 0) {
        return "sequence number " + std::to_string(get_u64(request, REQ_SEQUENCE)) + ", not 0";
    }
    if (!zero(get_bytes(request, REQ_TOKEN, TOKEN_SIZE))) {
        return "a token before the tunnel is open";
    }
    if (!zero(get_bytes(request, REQ_IV, GCM_IV_SIZE))) {
        return "an IV in a request that is not encrypted";
    }
    if (!zero(get_bytes(request, REQ_TAG, GCM_TAG_SIZE))) {
        return "a tag in a request that is not encrypted";
    }
    return {};
}

}  // namespace service
