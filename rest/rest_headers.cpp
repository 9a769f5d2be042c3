/*
 * Builds the parts of each request that the driver sends: the transport prefix written into the
 * request bytes, the target path, the header map, request ids and the pause a Retry-After value
 * asks for. Identifiers in the headers are a salted SHA-256 in base64url, with the last one of
 * each kind cached per thread. partition_versions keeps a pair (partition version, sessions
 * version) per serial under a shared lock. get reads the pair, repeats_stored_versions tells
 * whether a reply's versions add nothing, and update_locked raises them without taking the lock
 * itself.
 */
#include "rest/rest_headers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "config/SimpleLogger.h"
#include "config/XmConfiguration.h"
#include "config/code_names.h"
#include "config/codes.h"
#include "config/wire.h"
#include "rest/base64.h"

namespace {

constexpr const char* TRUE_TEXT = "True";
// format_request_id cuts every id to this many characters.
constexpr std::size_t MAX_REQUEST_ID = 31;
// The bounds of retry_after_pause: unreadable or sub-second values give the minimum, and large
// ones the maximum.
constexpr std::chrono::milliseconds MIN_PAUSE{200};
constexpr std::chrono::milliseconds MAX_PAUSE{5000};

// Least significant byte first: 0x01020304 gives {04, 03, 02, 01}, so a session handle hashes the
// same on any host.
std::array<std::uint8_t, 4> le_bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::string_view trim(std::string_view text) {
    // isspace also strips CR, LF, vertical tab and form feed, not only spaces and tabs.
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool write_transport_prefix(cmd_t& cmd) {
    namespace p = transport_prefix;
    // Too short a request gets no prefix and makes the driver throw.
    if (cmd.request.size() < p::SIZE) {
        return false;
    }
    // The first word is the size of cmd.response. The && stops at the first put_u32 that fails,
    // leaving the later words unwritten and returning false.
    return wire::put_u32(cmd.request, p::RESPONSE_LIMIT,
                         static_cast<std::uint32_t>(cmd.response.size())) &&
           wire::put_u32(cmd.request, p::WORD_1, p::WORD_1_VALUE) &&
           wire::put_u32(cmd.request, p::WORD_2, p::WORD_2_VALUE) &&
           wire::put_u32(cmd.request, p::WORD_3, p::WORD_3_VALUE);
}

std::string request_target(const cmd_t& cmd) {
    std::string target = "/vHSM";
    // Partition 7 gives "/vHSM/7"; partition 0 gives plain "/vHSM".
    if (cmd.partition != 0) {
        target += "/" + std::to_string(cmd.partition);
    }
    return target;
}

std::string hashed_identifier(const salt_t& salt, std::span<const std::uint8_t> bytes) {
    // The salt goes first, then the bytes. A changed salt therefore changes every identifier.
    std::vector<std::uint8_t> input(salt.begin(), salt.end());
    input.insert(input.end(), bytes.begin(), bytes.end());
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        // This throw ends the send as an exception, not as a result code, at this level.
        throw std::runtime_error("Error: Failed to generate SHA256 hash");
    }
    // Only the digest's real length is encoded: 32 bytes for SHA-256, giving 43 characters.
    return base64url_encode(std::span<const std::uint8_t>(digest.data(), length));
}

namespace {

// A thread's commands carry the same application id, and the steps of a multi-part operation
// the same session, until the next initialisation draws a new salt: the last identifier of
// each kind hashed on this thread is kept and reused while the salt and the bytes are the same.
// The thread's entries are plain arrays: a thread-local object with a destructor would keep the
// library loaded after the host unloads it, for as long as the thread lives.
std::string remembered_identifier(const salt_t& salt, std::span<const std::uint8_t> bytes) {
    struct entry_t {
        bool set;
        salt_t salt;
        std::array<std::uint8_t, sizeof(app_id_t)> bytes;
        std::size_t size;
        std::array<char, 64> value;  // a SHA-256 digest in base64url takes 43
        std::size_t value_size;
    };
    static_assert(std::is_trivially_destructible_v<entry_t>);
    thread_local entry_t entries[2];  // application ids, session handles
    // Inputs longer than an app_id_t are hashed every time and never cached.
    if (bytes.size() > sizeof(entry_t::bytes)) {
        return hashed_identifier(salt, bytes);
    }
    // Entry 0 takes inputs exactly the size of an app_id_t; every other size, such as the 4-byte
    // session handle, shares entry 1.
    entry_t& entry = entries[bytes.size() == sizeof(app_id_t) ? 0 : 1];
    if (!entry.set || entry.salt != salt ||
        !std::equal(bytes.begin(), bytes.end(), entry.bytes.begin(),
                    entry.bytes.begin() + static_cast<std::ptrdiff_t>(entry.size))) {
        std::string value = hashed_identifier(salt, bytes);
        // A value that would not fit the entry's 64 characters is returned without being cached.
        if (value.size() > entry.value.size()) {
            return value;
        }
        entry.set = false;  // consistent again only once every part is stored
        std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
        entry.size = bytes.size();
        entry.salt = salt;
        std::copy(value.begin(), value.end(), entry.value.begin());
        entry.value_size = value.size();
        entry.set = true;
        return value;
    }
    // A hit needs the same salt, the same bytes and a set entry; it costs no hashing.
    return std::string(entry.value.data(), entry.value_size);
}

}  // namespace

std::string command_header_value(const cmd_t& cmd) {
    std::string value = cmd_code_to_str(cmd.code);
    // An unnamed code keeps its number, as in "UNKNOWN (123)".
    if (value == "UNKNOWN") {
        value += " (" + std::to_string(cmd.code) + ")";
    }
    // ORVA_GET is the one command whose subcode name follows after a colon.
    if (cmd.code == ORVA_GET) {
        value += ":" + cmd_subcode_to_str(cmd.subcode);
    }
    return value;
}

// Domain-Id and the command are always present. A multipart command adds the flag and a session
// identifier hashed from the handle's little-endian bytes. Version, application and mutation
// headers appear only for a nonzero partition.
header_map_t make_headers(const cmd_t& cmd, const salt_t& salt, const std::string& domain_id,
                          std::pair<std::int64_t, std::int64_t> versions) {
    header_map_t headers;
    headers[DOMAIN_ID_HDR] = domain_id;
    headers[COMMAND_HDR] = command_header_value(cmd);
    if (cmd.multipart_request) {
        headers[MULTIPART_REQUEST_HDR] = TRUE_TEXT;
        headers[SESSION_ID_HDR] = remembered_identifier(salt, le_bytes(cmd.session));
    }
    if (cmd.partition != 0) {
        const auto [partition_version, sessions_version] = versions;
        // A version of 0, which get returns for an unknown serial, sends no header.
        if (partition_version != 0) {
            headers[PARTITION_VERSION_HDR] = std::to_string(partition_version);
        }
        // ORVA_XTC_OPEN_REQ_V1 is the one command sent without the App-Sessions-Version header.
        if (cmd.code != ORVA_XTC_OPEN_REQ_V1) {
            std::string value = remembered_identifier(salt, cmd.app_id);
            // The value is the hashed application id, followed by ":" and the sessions version
            // when that is nonzero.
            if (sessions_version != 0) {
                value += ":" + std::to_string(sessions_version);
            }
            headers[APP_SESSIONS_VERSION_HDR] = value;
        }
        if (cmd.mutates_object) {
            headers[MUTATES_OBJECT_HDR] = TRUE_TEXT;
        }
    }
    return headers;
}

std::string request_id_prefix(const char* variable) {
    std::string prefix;
    if (variable == nullptr) {
        return prefix;
    }
    // At most two characters, stopping at the first non-graphic one: "AB9" gives "AB", "A B" gives
    // "A", and null gives "".
    for (int i = 0; i < 2 && variable[i] != '\0'; ++i) {
        if (std::isgraph(static_cast<unsigned char>(variable[i])) == 0) {
            break;
        }
        prefix += variable[i];
    }
    return prefix;
}

std::string format_request_id(std::string_view prefix, std::uint32_t thread_id,
                              std::uint32_t counter, int attempt) {
    char id[64];
    // For prefix "AB", thread 0x1a2b and counter 42, attempt 0 gives "AB001a2b-000042" and attempt
    // 1 gives "AB001a2b-000042-01".
    if (attempt == 0) {
        std::snprintf(id, sizeof id, "%.*s%06x-%06u", static_cast<int>(prefix.size()),
                      prefix.data(), thread_id, counter);
    } else {
        std::snprintf(id, sizeof id, "%.*s%06x-%06u-%02d", static_cast<int>(prefix.size()),
                      prefix.data(), thread_id, counter, attempt);
    }
    std::string text(id);
    // A long thread id or counter can push past 31 characters, and the tail is dropped.
    text.resize(std::min(text.size(), MAX_REQUEST_ID));
    return text;
}

std::chrono::milliseconds retry_after_pause(std::string_view value) {
    value = trim(value);
    // Any non-digit, as in an HTTP date, gives the minimum pause.
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return MIN_PAUSE;
    }
    // Any number of seconds beyond the cap means the cap; stop reading once it is reached.
    std::int64_t seconds = 0;
    for (char c : value) {
        // Saturating at 5000 keeps the sum from overflowing: "99999" stops at 5000 seconds.
        seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), MAX_PAUSE.count());
    }
    const std::chrono::milliseconds asked{seconds * 1000};
    // "0" gives 0 ms and so the 200 ms minimum, "3" gives 3000 ms, and anything from 6 seconds on
    // gives 5000 ms.
    return asked > std::chrono::milliseconds{199} ? std::min(asked, MAX_PAUSE) : MIN_PAUSE;
}

std::pair<std::int64_t, std::int64_t> partition_versions::get(std::uint64_t serial) const {
    std::shared_lock lock(lock_);
    auto it = map_.find(serial);
    // An unknown serial reads as {0, 0}, which make_headers treats as no version.
    return it == map_.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
}

namespace {

// The number after the one colon of an App-Sessions-Version value.
std::optional<std::int64_t> sessions_version_of(const std::string& text) {
    // "abc:7" gives 7, while "7" (no colon) and "a:b:7" (two colons) give nothing.
    const std::size_t colon = text.find(':');
    const bool two_parts =
        colon != std::string::npos && text.find(':', colon + 1) == std::string::npos;
    return two_parts ? stringToOptional<std::int64_t>(text.substr(colon + 1)) : std::nullopt;
}

}  // namespace

bool partition_versions::repeats_stored_versions(
    std::uint64_t serial, const std::optional<std::string>& partition_version,
    const std::optional<std::string>& sessions_version) const {
    // A value that is zero or malformed is logged on the writers' side.
    std::optional<std::int64_t> partition;
    // An absent header counts as repeating; a zero or malformed one never does, so the writer's
    // path runs and logs it.
    if (partition_version) {
        partition = stringToOptional<std::int64_t>(*partition_version);
        if (!partition || *partition == 0) {
            return false;
        }
    }
    std::optional<std::int64_t> sessions;
    if (sessions_version) {
        sessions = sessions_version_of(*sessions_version);
        if (!sessions || *sessions == 0) {
            return false;  // 0 always renews the keepalive
        }
    }
    // The lock is taken only after parsing, which needs no shared state.
    std::shared_lock lock(lock_);
    auto it = map_.find(serial);
    // True only for a known serial whose stored versions are at least those the reply carries.
    return it != map_.end() && (!partition || *partition <= it->second.first) &&
           (!sessions || *sessions <= it->second.second);
}

void partition_versions::update_locked(std::uint64_t serial,
                                       const std::optional<std::string>& partition_version,
                                       const std::optional<std::string>& sessions_version,
                                       bool& keep_alive) {
    auto it = map_.find(serial);
    // An unknown serial changes nothing and leaves keep_alive as it was.
    if (it == map_.end()) {
        log_at(SimpleLogger::error,
               "Failed to retrieve partition information. Partition S/N:" + std::to_string(serial));
        return;
    }
    auto& [stored_partition, stored_sessions] = it->second;
    if (partition_version) {
        auto value = stringToOptional<std::int64_t>(*partition_version);
        if (!value) {
            log_at(SimpleLogger::error, std::string("Malformed ") + PARTITION_VERSION_HDR +
                                            " header: " + *partition_version);
        } else if (*value == 0) {
            log_at(SimpleLogger::error, std::string("Zero valued ") + PARTITION_VERSION_HDR +
                                            " header: " + *partition_version);
        } else {
            // The partition version only ever rises: a reply carrying an older one is ignored.
            stored_partition = std::max(stored_partition, *value);
        }
    }
    if (sessions_version) {
        const std::string& text = *sessions_version;
        auto value = sessions_version_of(text);
        if (!value) {
            log_at(SimpleLogger::error,
                   std::string("Malformed ") + APP_SESSIONS_VERSION_HDR + " header: " + text);
        } else if (*value > stored_sessions || *value == 0) {
            stored_sessions = *value;
            keep_alive = true;
        }
    }
}
