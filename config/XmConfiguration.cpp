/*
 * Reads the plug-in's settings and turns each into the type its getter returns. Every REST getter
 * except GetRestClientProxy goes through getConfiguredValueOrDefault, which tries an environment
 * variable, then the configuration file through GetConfigurationInfo, then the getter's default
 * text. The getter then converts that text with a local helper: decimal prefix, port rules,
 * case-insensitive "true" or the severity map. The XTC getters read only the file and have no
 * default text, and GetRestClientProxy checks two environment variables before the file. Every
 * file lookup copies into a fixed stack buffer of one of the capacities below.
 */
#include "config/XmConfiguration.h"

#include <string.h>  // explicit_bzero

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <map>
#include <mutex>

namespace {

// Buffer sizes of the lookups, in characters including the NUL.
constexpr std::int32_t REST_VALUE_CAPACITY = 2048;
// Only GetRestClientProxy uses this smaller buffer, so a proxy from the file gets 200 characters
// including the NUL, against 2048 for the other REST keys.
constexpr std::int32_t PROXY_VALUE_CAPACITY = 200;
constexpr std::int32_t XTC_VALUE_CAPACITY = 4096;

constexpr std::int32_t DEFAULT_SERVER_PORT = 9001;
// One more than the highest two-digit suffix: keys PartitionCertPath00 to PartitionCertPath99 are
// tried, so %02d never widens the key.
constexpr int MAX_PARTITION_CERTS = 100;
constexpr std::int64_t MIN_XTC_TIMEOUT_SEC = 1;
constexpr std::int64_t MAX_XTC_TIMEOUT_SEC = 600;
constexpr std::int64_t NO_XTC_TIMEOUT = -1;

// strtoll semantics: leading white space, optional sign, digits up to the first non-digit,
// 0 without digits, saturation at the int64 limits.
std::int64_t decimal_prefix(const std::string& text) {
    // Examples: "1000ms" gives 1000, "" or "abc" gives 0, and "-3" gives -3. The integer getters
    // below return this value as it is, negatives included.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// The decimal prefix of ServerPort; 0 or less gives the default, and numbers beyond 32 bits
// saturate rather than wrap, so that a huge number never turns into a plausible port.
std::int32_t server_port_of(const std::string& text) {
    // Examples: "8443" gives 8443; "abc", "0" and "-1" give 9001, the same as the getters' default
    // text; "99999999999" gives 2147483647.
    const std::int64_t port = decimal_prefix(text);
    if (port <= 0) {
        return DEFAULT_SERVER_PORT;
    }
    return port > std::numeric_limits<std::int32_t>::max()
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(port);
}

// True only for the four letters of "true" in any case under the global locale: "TRUE" and "True"
// pass, while "1", "yes" and " true" (length 5) do not.
bool is_true_text(const std::string& text) {
    static constexpr char TRUE_TEXT[] = "true";
    if (text.size() != sizeof(TRUE_TEXT) - 1) {
        return false;
    }
    const std::locale locale;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(text[i], locale) != std::tolower(TRUE_TEXT[i], locale)) {
            return false;
        }
    }
    return true;
}

const char* env_or_null(const char* name) {
    return std::getenv(name);
}

}  // namespace

std::string XmConfiguration::getConfiguredValueOrDefault(const std::string& section,
                                                         const std::string& key,
                                                         const std::string& default_value) const {
    // The variable has the key's bare name with no section, so a key of the same name in two
    // sections would share one variable.
    if (const char* from_env = env_or_null(key.c_str())) {
        return from_env;
    }
    char value[REST_VALUE_CAPACITY];
    std::string found = default_value;
    // When the file has no such key, value is never read and the default stands.
    if (GetConfigurationInfo(section.c_str(), key.c_str(), value, REST_VALUE_CAPACITY)) {
        found = value;
    }
    ::explicit_bzero(value, sizeof value);  // some values are secrets
    return found;
}

long XmConfiguration::severityLevel2Long(const std::string& text) {
    static const std::map<std::string, long> LEVELS = {
        {"trace", LEVEL_TRACE},      {"debug", LEVEL_DEBUG},
        {"info", LEVEL_INFO},        {"information", LEVEL_INFO},
        {"1", LEVEL_INFO},           {"warning", LEVEL_WARNING},
        {"warn", LEVEL_WARNING},     {"error", LEVEL_ERROR},
        {"fatal", LEVEL_FATAL},      {"critical", LEVEL_FATAL},
        {"", LEVEL_DISABLED},        {"0", LEVEL_DISABLED},
        {"disable", LEVEL_DISABLED}, {"disabled", LEVEL_DISABLED},
    };
    // Matching is exact and case-sensitive: "warn" gives LEVEL_WARNING, but "Warn" and any other
    // unlisted text give LEVEL_INFO, while an empty text or "0" disables.
    const auto found = LEVELS.find(text);
    return found == LEVELS.end() ? LEVEL_INFO : found->second;
}

std::string XmConfiguration::GetRestServerName() const {
    return getConfiguredValueOrDefault(SECTION_REST, "ServerName", "127.0.0.1");
}

std::int32_t XmConfiguration::GetRestServerPort() const {
    return server_port_of(getConfiguredValueOrDefault(SECTION_REST, "ServerPort", "9001"));
}

server_port_t XmConfiguration::GetRestServerTcpPort() const {
    server_port_t setting;
    setting.text = getConfiguredValueOrDefault(SECTION_REST, "ServerPort", "9001");
    const std::int32_t port = server_port_of(setting.text);
    // port is at least 1 here, because server_port_of maps non-positive numbers to 9001, so only
    // the upper bound is checked. For example "70000" leaves port empty and keeps the text "70000"
    // for the caller to quote.
    if (port <= std::numeric_limits<std::uint16_t>::max()) {
        setting.port = static_cast<std::uint16_t>(port);
    }
    return setting;
}

std::int64_t XmConfiguration::GetRestClientPoolSize() const {
    return decimal_prefix(getConfiguredValueOrDefault(SECTION_REST, "ClientPoolSize", "32"));
}

std::int64_t XmConfiguration::GetRestClientEofRetryCount() const {
    return decimal_prefix(getConfiguredValueOrDefault(SECTION_REST, "ClientEofRetryCount", "15"));
}

std::int64_t XmConfiguration::GetRestClientConnectRetryCount() const {
    return decimal_prefix(
        getConfiguredValueOrDefault(SECTION_REST, "ClientConnectRetryCount", "60"));
}

std::int64_t XmConfiguration::GetRestClientConnectIntervalMs() const {
    return decimal_prefix(
        getConfiguredValueOrDefault(SECTION_REST, "ClientConnectIntervalMs", "1000"));
}

std::int64_t XmConfiguration::GetRestClientTimeoutSec() const {
    return decimal_prefix(getConfiguredValueOrDefault(SECTION_REST, "ClientTimeoutSec", "600"));
}

std::int64_t XmConfiguration::GetRestClientCommandDeadlineMs() const {
    // The default of 0 means no bound on a host call.
    return decimal_prefix(
        getConfiguredValueOrDefault(SECTION_REST, "ClientCommandDeadlineMs", "0"));
}

std::string XmConfiguration::GetRestCABundleFile() const {
    std::string bundle = getConfiguredValueOrDefault(SECTION_REST, "CABundleFile", "");
    // An empty CABundleFile, whether from the file or from an empty environment variable, falls
    // through to SSLClientSideVerifyFile; when both are empty the result is empty.
    if (bundle.empty()) {
        bundle = getConfiguredValueOrDefault(SECTION_REST, "SSLClientSideVerifyFile", "");
    }
    return bundle;
}

bool XmConfiguration::GetRestSSLClientSideHostnameCheckEnabled() const {
    return is_true_text(
        getConfiguredValueOrDefault(SECTION_REST, "SSLClientSideHostnameCheckEnabled", "true"));
}

std::string XmConfiguration::GetRestXMAppSpecificData() const {
    return getConfiguredValueOrDefault(SECTION_REST, "XMAppSpecificData", "");
}

bool XmConfiguration::GetRestAuthTokenRetrievalEnabled() const {
    return is_true_text(
        getConfiguredValueOrDefault(SECTION_REST, "AuthTokenRetrievalEnabled", "false"));
}

std::string XmConfiguration::GetRestAuthTokenConfigURI() const {
    return getConfiguredValueOrDefault(SECTION_REST, "AuthTokenConfigURI", "");
}

std::string XmConfiguration::GetRestAuthTokenClientId() const {
    return getConfiguredValueOrDefault(SECTION_REST, "AuthTokenClientId", "");
}

std::string XmConfiguration::GetRestAuthTokenClientSecret() const {
    return getConfiguredValueOrDefault(SECTION_REST, "AuthTokenClientSecret", "");
}

long XmConfiguration::GetRestAppLogLevel() const {
    // Guards s_app_log_level: written once by the first caller, read-only afterwards.
    static std::once_flag s_app_log_level_once;
    static long s_app_log_level = LEVEL_DISABLED;
    // The captured this belongs to the first caller, so whichever XmConfiguration instance asks
    // first fixes the level for every other instance.
    std::call_once(s_app_log_level_once, [this] {
        // With nothing configured, "fatal" gives LEVEL_FATAL; unlisted text gives LEVEL_INFO.
        s_app_log_level =
            severityLevel2Long(getConfiguredValueOrDefault(SECTION_REST, "AppLogLevel", "fatal"));
    });
    return s_app_log_level;
}

std::string XmConfiguration::GetRestClientProxy() const {
    // Order: a ClientProxy variable, then HTTPS_PROXY, then ClientProxy in the file. A variable
    // set to the empty string still wins and yields an empty proxy.
    if (const char* from_env = env_or_null("ClientProxy")) {
        return from_env;
    }
    if (const char* from_env = env_or_null(HTTPS_PROXY_ENV)) {
        return from_env;
    }
    char value[PROXY_VALUE_CAPACITY];
    if (GetConfigurationInfo(SECTION_REST, "ClientProxy", value, PROXY_VALUE_CAPACITY)) {
        return value;
    }
    return "";
}

std::vector<std::string> XmConfiguration::GetXtcPartitionCertPaths() const {
    std::vector<std::string> paths;
    // Example: a file with PartitionCertPath00, 01 and 03 yields two paths, and 03 is never looked
    // up.
    for (int n = 0; n < MAX_PARTITION_CERTS; ++n) {
        char key[sizeof("PartitionCertPath") + 11];  // room for any int, as the compiler checks
        // n = 7 gives the key PartitionCertPath07.
        std::snprintf(key, sizeof(key), "PartitionCertPath%02d", n);
        char value[XTC_VALUE_CAPACITY];
        // The list is contiguous: the first missing number ends it.
        if (!GetConfigurationInfo(SECTION_XTC, key, value, XTC_VALUE_CAPACITY)) {
            break;
        }
        paths.emplace_back(value);
    }
    return paths;
}

std::string XmConfiguration::GetXtcPartitionCAPath() const {
    char value[XTC_VALUE_CAPACITY];
    // XTC keys come from the file only: no environment variable overrides them.
    if (GetConfigurationInfo(SECTION_XTC, "PartitionCAPath", value, XTC_VALUE_CAPACITY)) {
        return value;
    }
    return "";
}

std::int64_t XmConfiguration::GetXtcTimeout() const {
    char value[XTC_VALUE_CAPACITY];
    if (!GetConfigurationInfo(SECTION_XTC, "TimeoutSec", value, XTC_VALUE_CAPACITY)) {
        return NO_XTC_TIMEOUT;
    }
    // A strict parse, unlike the REST getters' decimal prefix. "30" gives 30, but "30s", " 30" or
    // an empty value fail and give -1, and "0" or "601" parse but fall outside 1..600.
    const std::optional<std::int64_t> seconds = stringToOptional<std::int64_t>(value);
    if (!seconds || *seconds < MIN_XTC_TIMEOUT_SEC || *seconds > MAX_XTC_TIMEOUT_SEC) {
        return NO_XTC_TIMEOUT;
    }
    return *seconds;
}
