/*
 * Turns operator text into single-line output: `event_log::write` escapes each byte outside
 * printable ASCII, and every backslash, as \xHH before handing the text to the sink, while
 * `standard_error_sink` builds a sink that stamps each line with the UTC time and writes it whole
 * under a mutex shared by all copies of that sink.
 */
#include "service/event_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

namespace service {
namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char LAST_PRINTABLE = 0x7E;

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too (as \x5C), so client text holding a literal "\x0A" cannot
        // pass for an escaped byte.
        if (b >= FIRST_PRINTABLE && b <= LAST_PRINTABLE && c != '\\') {
            out += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
        out += escaped;
    }
    return out;
}

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

void event_log::write(std::string_view text) const {
    if (options_.sink) {
        options_.sink(printable(text));
    }
}

log_sink_t standard_error_sink() {
    // The lock keeps the lines of concurrent requests whole.
    return [mutex = std::make_shared<std::mutex>()](std::string_view line) {
        // The line is built before the lock is taken, so only the write to std::cerr is
        // serialised.
        const auto stamped = utc_now() + " ximora-service: " + std::string(line) + "\n";
        std::lock_guard lock(*mutex);
        std::cerr << stamped << std::flush;
    };
}

}  // namespace service
