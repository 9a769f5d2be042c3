// The configuration file as the plug-in reads it: its grammar has no comments and no quotes,
// ends the certificate list at the first gap and ignores keys it does not know, so each of
// these silent outcomes is named here.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "config/XmConfiguration.h"
#include "tools/doctor/checks.h"
#include "tools/host/configuration_scan.h"
#include "tools/host/secret_text.h"

namespace doctor {
namespace {

// Names the environment variable that chooses where the configuration file is read from.
constexpr const char* CONFIG_VARIABLE = "MarlevonConfigurationPath";
// Certificate keys carry two digits, so indices run from 00 to 99 and the gap search stops at 100.
constexpr int CERT_KEY_COUNT = 100;
constexpr std::string_view CERT_KEY_PREFIX = "PartitionCertPath";

const std::set<std::string>& rest_keys() {
    // The set is built on the first call and reused by later calls.
    static const std::set<std::string> keys(std::begin(REST_KEY_NAMES), std::end(REST_KEY_NAMES));
    return keys;
}

const std::set<std::string>& xtc_keys() {
    static const std::set<std::string> keys = {"PartitionCAPath", "TimeoutSec"};
    return keys;
}

// Levenshtein distance between a and b, ignoring letter case, kept in one row of b.size() + 1
// cells; "timeoutsec" and "TimeoutSec" are 0 apart, "TimeoutSecs" and "TimeoutSec" 1.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous row's value at j - 1, which the substitution step needs
        // after row[j - 1] has been overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            // The old row[j] becomes the next column's diagonal.
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key closest to `key`, for the fix of a typo.
std::string nearest(const std::string& key, const std::set<std::string>& known) {
    std::string best;
    // Starting at 4 means only keys within three edits are suggested; on a tie the first key in
    // the set's alphabetical order is kept.
    std::size_t distance = 4;
    for (const auto& candidate : known) {
        const auto d = edit_distance(key, candidate);
        if (d < distance) {
            distance = d;
            best = candidate;
        }
    }
    return best;
}

std::optional<int> cert_key_index(const std::string& key) {
    // Exactly the prefix and two digits: "PartitionCertPath07" gives 7, while "PartitionCertPath7"
    // and "PartitionCertPath007" give nothing.
    if (key.size() != CERT_KEY_PREFIX.size() + 2 || !key.starts_with(CERT_KEY_PREFIX) ||
        !std::isdigit(static_cast<unsigned char>(key[key.size() - 2])) ||
        !std::isdigit(static_cast<unsigned char>(key.back()))) {
        return std::nullopt;
    }
    // Two checked digits always parse, so stoi cannot throw here.
    return std::stoi(key.substr(CERT_KEY_PREFIX.size()));
}

using entry_t = host::scanned_setting_t;

void check_sections(const host::configuration_scan_t& scan, const std::string& where,
                    Report& report) {
    for (const auto& section : scan.sections) {
        const std::string at = where + " line " + std::to_string(section.line);
        // Every section other than REST and XTC is refused, since section names are compared
        // case-sensitively.
        if (section.name != SECTION_REST && section.name != SECTION_XTC) {
            report.fail("configuration section", "'" + section.name + "'", at,
                        "the plug-in reads only the sections REST and XTC (names are "
                        "case-sensitive); rename or remove this one");
        } else if (!section.read) {
            report.fail("configuration section", "'" + section.name + "' is not read", at,
                        "the plug-in reads the first \"" + section.name +
                            " = {\" at the start of a line (not after a tab); remove "
                            "this one or what stands before it");
        }
    }
}

// A line is shown with its value unless the value may be a secret: the client secret, or a
// URL with a login in it (a proxy's).
std::string shown_line(const entry_t& entry) {
    // A value is hidden when the key contains "Secret" or when the value contains '@', so a proxy
    // URL with credentials is not printed.
    const bool secret =
        entry.key.find("Secret") != std::string::npos || entry.value.find('@') != std::string::npos;
    return entry.key + " = " +
           (secret ? std::string("(value not shown)") : std::string(entry.value));
}

void check_entry(const entry_t& entry, const std::string& where, Report& report) {
    const std::string at = where + " line " + std::to_string(entry.line);
    const auto& known = entry.section == SECTION_REST ? rest_keys() : xtc_keys();
    const bool is_known =
        known.count(entry.key) != 0 || (entry.section == SECTION_XTC && cert_key_index(entry.key));
    // A setting outside any section is passed over without a report.
    if (entry.section.empty()) {
        return;
    }
    // The checks run in this order, and each one returns, so an entry draws at most one failure.
    if (entry.commented) {
        // "#Key" is not found by the lookup, "# Key" is: either way the file says otherwise.
        report.fail(
            "line that looks like a comment", shown_line(entry), at,
            "the file has no comments: the plug-in " +
                std::string(entry.read && is_known ? "still reads this setting" : "ignores it") +
                "; delete the line instead of commenting it out");
        return;
    }
    if (!is_known) {
        const auto hint = nearest(entry.key, known);
        report.fail("unknown key", entry.section + "." + entry.key, at,
                    "the plug-in ignores it" + (hint.empty() ? std::string("; remove it")
                                                             : "; did you mean " + hint + "?"));
        return;
    }
    if (!entry.read) {
        report.fail(
            "setting not read", entry.section + "." + entry.key, at,
            entry.read_line != 0 ? "the plug-in reads line " + std::to_string(entry.read_line) +
                                       " for this key; remove one of the two"
            : entry.after_tab ? "the plug-in looks for a key only at the start of a line, after a "
                                "space or '{': indent with spaces, not tabs"
                              : "put the key at the start of its own line");
        return;
    }
    // A value starting with either quote mark is flagged; the plug-in keeps the quotes as part of
    // the value.
    if (!entry.value.empty() && (entry.value.front() == '"' || entry.value.front() == '\'')) {
        report.fail("quoted value", shown_line(entry), at,
                    "quotes are part of the value the plug-in reads; remove them");
    }
}

void check_numbering(const std::vector<entry_t>& entries, const std::string& where,
                     Report& report) {
    std::map<int, int> lines;  // index -> line
    for (const auto& entry : entries) {
        if (entry.section == SECTION_XTC && entry.read) {
            if (auto index = cert_key_index(entry.key)) {
                // emplace keeps the first line seen for an index, so a duplicate key does not move
                // the reported line.
                lines.emplace(*index, entry.line);
            }
        }
    }
    int next = 0;
    // next ends as the lowest missing index; for keys 00, 01, 03 and 05 it is 2, and both 03 and
    // 05 are reported as never read.
    while (next < CERT_KEY_COUNT && lines.count(next) != 0) {
        ++next;
    }
    for (const auto& [index, line] : lines) {
        // Indices below next form the unbroken run from 00, so only the indices above the gap are
        // reported.
        if (index > next) {
            char key[32];
            std::snprintf(key, sizeof key, "PartitionCertPath%02d", index);
            char gap[32];
            std::snprintf(gap, sizeof gap, "PartitionCertPath%02d", next);
            report.fail("certificate numbering", std::string(key) + " is never read",
                        where + " line " + std::to_string(line),
                        "the list stops at the first missing number, " + std::string(gap) +
                            "; number the keys 00, 01, 02, ... without gaps");
        }
    }
}

std::string env_or_file_value(const char* section, const char* key, std::size_t size = 2048) {
    // As in origin_of, an environment variable of the key's name overrides only REST settings,
    // never XTC ones.
    if (const char* env = std::getenv(key); env != nullptr && section == SECTION_REST) {
        return env;
    }
    // The zero-filled buffer of size bytes receives the raw text; c_str() stops it at the first
    // NUL.
    host::secret_text_t value{std::string(size, '\0')};
    XmConfiguration config;
    if (config.GetConfigurationInfo(section, key, value.value.data(),
                                    static_cast<std::int32_t>(size))) {
        return value.value.c_str();
    }
    return {};
}

bool is_true(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only "true" in any letter case counts as true; "yes" or "1" do not.
    return lower == "true";
}

void check_values(Report& report) {
    const XmConfiguration config;
    const auto port = config.GetRestServerTcpPort();
    const std::string port_text = env_or_file_value(SECTION_REST, "ServerPort");
    if (!port.port) {
        report.fail("REST.ServerPort", port.text, origin_of(SECTION_REST, "ServerPort"),
                    "a TCP port is 1 to 65535");
    } else if (!port_text.empty() && stringToOptional<long>(port_text) != *port.port) {
        report.warn("REST.ServerPort",
                    std::to_string(*port.port) + " (written '" + port_text + "')",
                    origin_of(SECTION_REST, "ServerPort"),
                    "the plug-in reads the number at the start of the text, or 9001 for none; "
                    "write the port as a plain number");
    } else {
        report.ok("REST.ServerPort", std::to_string(*port.port),
                  origin_of(SECTION_REST, "ServerPort"));
    }
    report.ok("REST.ServerName", config.GetRestServerName(), origin_of(SECTION_REST, "ServerName"));
    // Each row gives a key, the value the plug-in took, the lowest value that works, and the unit
    // shown.
    const struct {
        const char* key;
        std::int64_t value;
        std::int64_t lowest;
        const char* unit;
    } numbers[] = {
        {"ClientPoolSize", config.GetRestClientPoolSize(), 1, "clients"},
        {"ClientEofRetryCount", config.GetRestClientEofRetryCount(), 0, "retries"},
        {"ClientConnectRetryCount", config.GetRestClientConnectRetryCount(), 1, "attempts"},
        {"ClientConnectIntervalMs", config.GetRestClientConnectIntervalMs(), 0, "ms"},
        {"ClientTimeoutSec", config.GetRestClientTimeoutSec(), 1, "s"},
        {"ClientCommandDeadlineMs", config.GetRestClientCommandDeadlineMs(), 0, "ms"},
    };
    for (const auto& number : numbers) {
        const std::string value = std::to_string(number.value) + " " + number.unit;
        const std::string text = env_or_file_value(SECTION_REST, number.key);
        const std::string check = std::string("REST.") + number.key;
        // A mismatch between the written text and the value taken is reported before the range
        // check, so one entry gets one line.
        if (!text.empty() && stringToOptional<std::int64_t>(text) != number.value) {
            report.warn(check, value + " (written '" + text + "')",
                        origin_of(SECTION_REST, number.key),
                        "the plug-in reads only the number at the start of the text; write a "
                        "plain decimal number");
        } else if (number.value < number.lowest) {
            report.warn(check, value, origin_of(SECTION_REST, number.key),
                        "below " + std::to_string(number.lowest) +
                            ": the plug-in will not work as "
                            "meant; remove the key to use the default");
        } else {
            report.ok(check, value, origin_of(SECTION_REST, number.key));
        }
    }
    for (const char* key : {"SSLClientSideHostnameCheckEnabled", "AuthTokenRetrievalEnabled"}) {
        const std::string text = env_or_file_value(SECTION_REST, key);
        const std::string check = std::string("REST.") + key;
        const std::string origin = origin_of(SECTION_REST, key);
        // A written "False" or "yes" is warned about and shown as false, since only the exact
        // "false" is accepted as the false spelling.
        if (origin != "default" && !is_true(text) && text != "false") {
            report.warn(check, "false (written '" + text + "')", origin,
                        "only \"true\" (any case) is true; write true or false");
        } else {
            report.ok(check,
                      origin == "default" ? (std::string(key)[0] == 'S' ? "true" : "false")
                                          : (is_true(text) ? "true" : "false"),
                      origin);
        }
    }
    const std::string level = env_or_file_value(SECTION_REST, "AppLogLevel");
    static const std::set<std::string> levels = {
        "trace", "debug",    "info", "information", "1",       "warning", "warn", "error",
        "fatal", "critical", "",     "0",           "disable", "disabled"};
    // The empty string is in the set, so an empty written level passes as OK and is shown as '';
    // anything outside the set is reported as read as info.
    if (origin_of(SECTION_REST, "AppLogLevel") != "default" && levels.count(level) == 0) {
        report.warn("REST.AppLogLevel", "'" + level + "' read as info",
                    origin_of(SECTION_REST, "AppLogLevel"),
                    "use trace, debug, info, warning, error, fatal or disabled (lower case)");
    } else {
        report.ok("REST.AppLogLevel",
                  level.empty() && origin_of(SECTION_REST, "AppLogLevel") == "default"
                      ? "fatal"
                      : "'" + level + "'",
                  origin_of(SECTION_REST, "AppLogLevel"));
    }
    const host::secret_text_t secret{config.GetRestAuthTokenClientSecret()};
    if (!secret.value.empty()) {
        // Only the length of the secret is printed, and nothing is reported when it is empty.
        report.ok("REST.AuthTokenClientSecret",
                  "set (" + std::to_string(secret.value.size()) + " characters, not shown)",
                  origin_of(SECTION_REST, "AuthTokenClientSecret"));
    }
    const auto timeout = config.GetXtcTimeout();
    if (timeout < 0) {
        report.fail(
            "XTC.TimeoutSec",
            "missing or invalid ('" + env_or_file_value(SECTION_XTC, "TimeoutSec", 4096) + "')",
            origin_of(SECTION_XTC, "TimeoutSec"),
            "the plug-in refuses to start (\"Invalid XTC timeout\"); set TimeoutSec in "
            "XTC to a whole number of seconds from 1 to 600");
    } else {
        report.ok("XTC.TimeoutSec", std::to_string(timeout) + " s",
                  origin_of(SECTION_XTC, "TimeoutSec"));
    }
}

}  // namespace

std::string origin_of(const char* section, const char* key) {
    if (std::string_view(section) == SECTION_REST && std::getenv(key) != nullptr) {
        return std::string("environment ") + key;
    }
    // Only whether the lookup succeeds matters here; the two-byte buffer is discarded.
    char value[2] = {};
    if (XmConfiguration().GetConfigurationInfo(section, key, value, sizeof value)) {
        return "file";
    }
    return "default";
}

bool check_configuration(Report& report) {
    const XmConfiguration config;
    const std::string path = config.GetConfFileName();
    const char* variable = std::getenv(CONFIG_VARIABLE);
    // chosen tells the user whether the variable or the built-in default picked the path.
    const std::string chosen = variable != nullptr
                                   ? std::string(CONFIG_VARIABLE) + "=" + variable
                                   : std::string("default, ") + CONFIG_VARIABLE + " is not set";
    char* data = nullptr;
    std::uint64_t size = 0;
    if (!config.ReadConfigurationFile(path.c_str(), &data, &size)) {
        report.fail("configuration file", path + " cannot be read, or is empty", chosen,
                    "create it, or set " + std::string(CONFIG_VARIABLE) +
                        " to the directory that holds Marlevon.conf");
        // The values are still checked without a readable file, since environment variables and
        // defaults still give them.
        check_values(report);
        return false;
    }
    // The file may hold the client secret.
    const host::wiped_buffer_t text(data,
                                    host::wiping_delete_t{static_cast<std::size_t>(size) + 1});
    report.ok("configuration file", path + " (" + std::to_string(size) + " bytes)", chosen);
    const auto scan = host::scan_configuration(text.get());
    check_sections(scan, path, report);
    const auto& entries = scan.settings;
    for (const auto& entry : entries) {
        check_entry(entry, path, report);
    }
    // Numbering is checked over all entries after the per-entry checks, since a gap involves more
    // than one line.
    check_numbering(entries, path, report);
    check_values(report);
    return true;
}

}  // namespace doctor
