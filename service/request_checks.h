#pragma once
// The checks a strict service makes of what travels around a command: the headers against the
// command inside the tunnel, and the clear fields of an open request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/wire.h"

namespace service {

/// Header names of the exchange.
inline constexpr char COMMAND_HDR[] = "COMMAND";
inline constexpr char DOMAIN_ID_HDR[] = "Domain-ID";
inline constexpr char MULTIPART_REQUEST_HDR[] = "Multipart-Request";
inline constexpr char SESSION_ID_HDR[] = "Session-ID";
inline constexpr char MUTATES_OBJECT_HDR[] = "Mutates-Object";
inline constexpr char PARTITION_VERSION_HDR[] = "Partition-Version";
inline constexpr char APP_SESSIONS_VERSION_HDR[] = "App-Sessions-Version";
inline constexpr char RETRY_AFTER_HDR[] = "Retry-After";
inline constexpr char AUTHORIZATION_HDR[] = "Authorization";

/// The value of the first header named `name` (compared without case), or nullopt.
std::optional<std::string> find_header(const header_list_t& headers, std::string_view name);

/// What is wrong with `headers` for the command in `request` (decrypted, offsets as on the
/// wire): COMMAND must name it, Multipart-Request with Session-ID and Mutates-Object must come
/// exactly with the command's flags, and Domain-ID must name `domain` when it is known. Empty
/// when they agree.
std::string header_disagreement(const header_list_t& headers, std::span<const std::uint8_t> request,
                                const std::optional<std::string>& domain);

/// What is wrong with the clear fields of an open request (nothing is encrypted yet, so its
/// sequence number, token, IV and tag are all zero). Empty when they are.
std::string open_field_problem(std::span<const std::uint8_t> request);

}  // namespace service
