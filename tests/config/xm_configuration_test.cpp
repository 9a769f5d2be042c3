/*
 * Tests how XmConfiguration resolves settings. For most REST keys, an environment variable named
 * after the key wins when it is set, even to empty text; otherwise the REST section of the
 * configuration file is used, and then a built-in default. XTC settings come from the file alone.
 * One object is built per test while the file and environment change between calls, so the getters
 * reread their sources on every call; the application log level is the exception and is fixed for
 * the process. The tests also pin down parsing: lenient decimal prefixes for REST numbers, exact
 * case-insensitive "true" for flags, strict range-checked parsing in stringToOptional and the XTC
 * timeout, and length caps on file values.
 */
#include "config/XmConfiguration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/config/config_test_support.h"

namespace {

using config_test::ConfigFileTest;

// Clears every variable a getter could consult, so that the machine's environment (a proxy
// on a CI runner, say) cannot leak into the results. A lower-case https_proxy is not among
// them: nothing reads it (ProxyLookupOrder shows it).
class SettingsTest : public ConfigFileTest {
  protected:
    void SetUp() override {
        ConfigFileTest::SetUp();
        // REST_KEY_NAMES is also the list EveryRestGetterReadsItsKeyOrDefault checks each getter's
        // key against, so any key a getter reads is cleared here before the test starts.
        for (const char* key : REST_KEY_NAMES) {
            env_.unset(key);
        }
        env_.unset(HTTPS_PROXY_ENV);
    }
};

// One row per getter: the key, a pointer to the const member getter, the value expected with
// neither file nor variable set, and the text written to the file together with the value it must
// read back as.
template <typename T>
struct GetterCase {
    const char* key;
    T (XmConfiguration::*getter)() const;
    T default_value;
    std::string configured_text;
    T configured_value;
};

// Each getter reads its own key, and falls back to its own default.
TEST_F(SettingsTest, EveryRestGetterReadsItsKeyOrDefault) {
    // String settings all default to empty except ServerName, whose default is 127.0.0.1.
    const GetterCase<std::string> strings[] = {
        {"ServerName", &XmConfiguration::GetRestServerName, "127.0.0.1", "svc", "svc"},
        {"CABundleFile", &XmConfiguration::GetRestCABundleFile, "", "/ca", "/ca"},
        {"XMAppSpecificData", &XmConfiguration::GetRestXMAppSpecificData, "", "d", "d"},
        {"AuthTokenConfigURI", &XmConfiguration::GetRestAuthTokenConfigURI, "", "u", "u"},
        {"AuthTokenClientId", &XmConfiguration::GetRestAuthTokenClientId, "", "id", "id"},
        {"AuthTokenClientSecret", &XmConfiguration::GetRestAuthTokenClientSecret, "", "s", "s"},
        {"ClientProxy", &XmConfiguration::GetRestClientProxy, "", "p:1", "p:1"},
    };
    // ServerPort is left out of this table because its getter has a different return type (see
    // NumberCase); its default is checked at the end instead.
    const GetterCase<std::int64_t> numbers[] = {
        {"ClientPoolSize", &XmConfiguration::GetRestClientPoolSize, 32, "3", 3},
        {"ClientEofRetryCount", &XmConfiguration::GetRestClientEofRetryCount, 15, "4", 4},
        {"ClientConnectRetryCount", &XmConfiguration::GetRestClientConnectRetryCount, 60, "5", 5},
        {"ClientConnectIntervalMs", &XmConfiguration::GetRestClientConnectIntervalMs, 1000, "6", 6},
        {"ClientTimeoutSec", &XmConfiguration::GetRestClientTimeoutSec, 600, "7", 7},
        {"ClientCommandDeadlineMs", &XmConfiguration::GetRestClientCommandDeadlineMs, 0, "8", 8},
    };
    // The two flags have opposite defaults, and "TRUE" in capitals must still read as true.
    const GetterCase<bool> flags[] = {
        {"SSLClientSideHostnameCheckEnabled",
         &XmConfiguration::GetRestSSLClientSideHostnameCheckEnabled, true, "false", false},
        {"AuthTokenRetrievalEnabled", &XmConfiguration::GetRestAuthTokenRetrievalEnabled, false,
         "TRUE", true},
    };
    // Built once for all rows; because each write_config changes what later calls return, the
    // getters reread the file on each call rather than at construction.
    const XmConfiguration config;
    // A generic lambda, so one loop serves all three GetterCase element types.
    auto check = [&](const auto& cases) {
        for (const auto& c : cases) {
            // The list tools check a file against must know every key a getter reads.
            EXPECT_THAT(REST_KEY_NAMES, ::testing::Contains(::testing::StrEq(c.key)));
            EXPECT_EQ((config.*c.getter)(), c.default_value) << c.key;
            write_config(std::string("REST = {\n ") + c.key + " = " + c.configured_text + ";\n}");
            EXPECT_EQ((config.*c.getter)(), c.configured_value) << c.key << " from file";
            // Empties the file again so the next row starts from its default.
            write_config("");
        }
    };
    check(strings);
    check(numbers);
    check(flags);
    EXPECT_EQ(config.GetRestServerPort(), 9001);
}

TEST_F(SettingsTest, EnvironmentOverridesFileEvenWhenEmpty) {
    write_config("REST = {\n ServerPort = 8000;\n ServerName = file;\n}");
    XmConfiguration config;
    EXPECT_EQ(config.GetRestServerPort(), 8000);
    // A set variable outranks the file's 8000 without building a new object.
    env_.set("ServerPort", "7000");
    EXPECT_EQ(config.GetRestServerPort(), 7000);
    // An empty variable still counts as set: it hides the file's 8000, and because empty text is
    // not a positive number the port falls back to the default 9001, not to the file.
    env_.set("ServerPort", "");
    EXPECT_EQ(config.GetRestServerPort(), 9001);
    // For strings the empty value itself is returned, neither the file's "file" nor the default.
    env_.set("ServerName", "");
    EXPECT_EQ(config.GetRestServerName(), "");
    env_.set("ClientCommandDeadlineMs", "2500");
    EXPECT_EQ(config.GetRestClientCommandDeadlineMs(), 2500);
    // The section plays no part when the variable is set.
    EXPECT_EQ(config.getConfiguredValueOrDefault("NOSUCH", "ServerName", "d"), "");
    EXPECT_EQ(config.getConfiguredValueOrDefault("NOSUCH", "Other", "d"), "d");
}

TEST_F(SettingsTest, FileValueUpTo2047Characters) {
    // A 3000-character value is cut to its first 2047 characters rather than rejected.
    write_config("REST = {\n XMAppSpecificData = " + std::string(3000, 'x') + ";\n}");
    EXPECT_EQ(XmConfiguration().GetRestXMAppSpecificData(), std::string(2047, 'x'));
}

// One text fed to both ServerPort and ClientPoolSize, with what each getter must read from it.
struct NumberCase {
    std::string text;
    std::int32_t port;
    std::int64_t pool_size;
};

TEST_F(SettingsTest, NumbersUseDecimalPrefix) {
    constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
    constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
    // Both getters parse the leading decimal digits after optional spaces and sign and ignore the
    // rest, so "8443abc" is 8443 and "0x10" is 0. The pool size saturates at the 64-bit limits.
    // The port clamps large values to the 32-bit maximum, so 4294976297 gives 2147483647, and any
    // result that is not positive gives 9001, while the pool size keeps 0 or -5.
    const NumberCase cases[] = {
        {"8443", 8443, 8443},
        {"8443abc", 8443, 8443},
        {"  +42", 42, 42},
        {"0", 9001, 0},
        {"-5", 9001, -5},
        {"abc", 9001, 0},
        {"", 9001, 0},
        {"0x10", 9001, 0},
        {"4294976297", I32_MAX, 4294976297},
        {"99999999999999999999", I32_MAX, I64_MAX},
        {"-99999999999999999999", 9001, I64_MIN},
    };
    XmConfiguration config;
    for (const auto& c : cases) {
        // Set through the environment, so no file write is needed per row.
        env_.set("ServerPort", c.text);
        env_.set("ClientPoolSize", c.text);
        EXPECT_EQ(config.GetRestServerPort(), c.port) << '"' << c.text << '"';
        EXPECT_EQ(config.GetRestClientPoolSize(), c.pool_size) << '"' << c.text << '"';
    }
}

// port is empty when the text names a number outside the 16-bit range.
struct TcpPortCase {
    std::string text;
    std::optional<std::uint16_t> port;
};

// The port to connect to is the number written or none at all, never a narrowed one.
TEST_F(SettingsTest, ServerTcpPortIsTheNumberWrittenOrNone) {
    // Values above 65535 give no port at all rather than a clamped one. Values that are not
    // positive, including empty text, give the default 9001 as GetRestServerPort does, and
    // trailing text is ignored the same way.
    const TcpPortCase cases[] = {
        {"1", 1},
        {"8443abc", 8443},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"70000", std::nullopt},
        {"4294976297", std::nullopt},  // 2^32 + 9001
        {"99999999999999999999", std::nullopt},
        {"0", 9001},
        {"-5", 9001},
        {"", 9001},
    };
    XmConfiguration config;
    for (const auto& c : cases) {
        env_.set("ServerPort", c.text);
        const server_port_t setting = config.GetRestServerTcpPort();
        EXPECT_EQ(setting.port, c.port) << '"' << c.text << '"';
        // The text is the variable's value unchanged, even where the port is empty or defaulted.
        EXPECT_EQ(setting.text, c.text);
    }
    env_.unset("ServerPort");
    // With no variable and no file entry, the text is the default written out, "9001".
    EXPECT_EQ(config.GetRestServerTcpPort().port, 9001);
    EXPECT_EQ(config.GetRestServerTcpPort().text, "9001");
}

TEST_F(SettingsTest, BooleansAreExactlyTrueIgnoringCase) {
    // Only the four letters of true in any mix of case count; surrounding spaces, prefixes, extra
    // letters, "yes" and "1" all read as false.
    const std::pair<std::string, bool> cases[] = {
        {"true", true}, {"TRUE", true}, {"True", true},   {"tRuE", true},
        {"yes", false}, {"1", false},   {"true ", false}, {" true", false},
        {"", false},    {"tru", false}, {"truee", false}, {"false", false},
    };
    XmConfiguration config;
    for (const auto& [text, expected] : cases) {
        env_.set("SSLClientSideHostnameCheckEnabled", text);
        env_.set("AuthTokenRetrievalEnabled", text);
        EXPECT_EQ(config.GetRestSSLClientSideHostnameCheckEnabled(), expected) << text;
        EXPECT_EQ(config.GetRestAuthTokenRetrievalEnabled(), expected) << text;
    }
}

// Names match only in lower case. Any text not listed, including "INFO", "Fatal", digits other
// than "0" and text with spaces, maps to 2, the same level as info. Empty text and "0" mean 6, the
// same as disable.
TEST(SeverityTest, MapsTextToLevel) {
    const std::pair<std::string, long> cases[] = {
        {"trace", 0},   {"debug", 1},   {"info", 2},    {"information", 2}, {"1", 2},
        {"warning", 3}, {"warn", 3},    {"error", 4},   {"fatal", 5},       {"critical", 5},
        {"", 6},        {"0", 6},       {"disable", 6}, {"disabled", 6},    {"INFO", 2},
        {"Fatal", 2},   {"verbose", 2}, {"2", 2},       {" fatal", 2},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(XmConfiguration::severityLevel2Long(text), level) << '"' << text << '"';
    }
}

// An empty env_value leaves the variable unset, while an engaged empty string sets it to empty
// text.
struct AppLogLevelCase {
    const char* name;
    std::optional<std::string> env_value;
    std::string file_text;
    long expected;
};

void PrintTo(const AppLogLevelCase& c, std::ostream* os) {
    *os << c.name;
}

class AppLogLevelTest : public SettingsTest,
                        public ::testing::WithParamInterface<AppLogLevelCase> {};

// The level is kept for the life of the process, so each case runs in a fresh process.
TEST_P(AppLogLevelTest, ComputedOnceFromConfiguration) {
    // Threadsafe death tests re-run the test binary for the child, so each case starts with the
    // process-wide level not yet computed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const AppLogLevelCase& c = GetParam();
    write_config(c.file_text);
    if (c.env_value) {
        env_.set("AppLogLevel", *c.env_value);
    }
    // In the child the level is read, the variable is set to trace, and the level is read again
    // from a new object. Both reads must equal the expected level, which shows the first value is
    // kept. The exit code carries the verdict because the parent only sees how the child ended.
    EXPECT_EXIT(
        {
            const long first = XmConfiguration().GetRestAppLogLevel();
            ::setenv("AppLogLevel", "trace", 1);
            const long later = XmConfiguration().GetRestAppLogLevel();
            std::filesystem::remove_all(dir_.path());  // exit() skips the fixture's cleanup
            std::exit(first == c.expected && later == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With nothing set the level is 5. An empty variable gives 6, matching severityLevel2Long("").
INSTANTIATE_TEST_SUITE_P(Cases, AppLogLevelTest,
                         ::testing::Values(AppLogLevelCase{"DefaultIsFatal", std::nullopt, "", 5},
                                           AppLogLevelCase{"FromFile", std::nullopt,
                                                           "REST = { AppLogLevel = warn }", 3},
                                           AppLogLevelCase{"EnvironmentFirst", "debug",
                                                           "REST = { AppLogLevel = warn }", 1},
                                           AppLogLevelCase{"EmptyDisables", "", "", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each source is either absent (nullopt) or set, possibly to empty text.
struct ProxyCase {
    std::optional<std::string> client_proxy_env;
    std::optional<std::string> https_proxy_env;
    std::optional<std::string> file_value;
    std::string expected;
};

TEST_F(SettingsTest, ProxyLookupOrder) {
    // The ClientProxy variable comes first, then HTTPS_PROXY, then the file; a variable set to
    // empty still wins and yields empty. A file value is cut to 199 characters, so 300 'p's give
    // 199.
    const ProxyCase cases[] = {
        {"env:1", "https:2", "file:3", "env:1"},
        {"", "https:2", "file:3", ""},
        {std::nullopt, "https:2", "file:3", "https:2"},
        {std::nullopt, "", "file:3", ""},
        {std::nullopt, std::nullopt, "file:3", "file:3"},
        {std::nullopt, std::nullopt, std::string(300, 'p'), std::string(199, 'p')},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    // Set once before the loop, so it is present for every row, including the last, where the
    // result must still be empty.
    env_.set("https_proxy", "lower:4");  // never consulted
    XmConfiguration config;
    for (const auto& c : cases) {
        // Each row sets or clears both variables and rewrites the file, so no row depends on the
        // one before it.
        c.client_proxy_env ? env_.set("ClientProxy", *c.client_proxy_env)
                           : env_.unset("ClientProxy");
        c.https_proxy_env ? env_.set("HTTPS_PROXY", *c.https_proxy_env) : env_.unset("HTTPS_PROXY");
        write_config(c.file_value ? "REST = {\n ClientProxy = " + *c.file_value + ";\n}" : "");
        EXPECT_EQ(config.GetRestClientProxy(), c.expected);
    }
}

TEST_F(SettingsTest, CABundleFallsBackToVerifyFile) {
    write_config("REST = {\n SSLClientSideVerifyFile = /file/verify.pem;\n}");
    XmConfiguration config;
    EXPECT_EQ(config.GetRestCABundleFile(), "/file/verify.pem");
    // An empty CABundleFile does not hide the fallback, unlike the variables read by other
    // getters.
    env_.set("CABundleFile", "");
    EXPECT_EQ(config.GetRestCABundleFile(), "/file/verify.pem");
    // The fallback follows the usual order: its variable outranks its file entry.
    env_.set("SSLClientSideVerifyFile", "/env/verify.pem");
    EXPECT_EQ(config.GetRestCABundleFile(), "/env/verify.pem");
    env_.set("CABundleFile", "/env/bundle.pem");
    EXPECT_EQ(config.GetRestCABundleFile(), "/env/bundle.pem");
}

// Builds an XTC section with one PartitionCertPath entry per suffix, each pointing at
// /p<suffix>.pem; {"00"} gives PartitionCertPath00 = /p00.pem.
std::string cert_entries(const std::vector<std::string>& suffixes) {
    std::string text = "XTC = {\n";
    for (const auto& suffix : suffixes) {
        text += " PartitionCertPath" + suffix + " = /p" + suffix + ".pem;\n";
    }
    return text + "}\n";
}

TEST_F(SettingsTest, CertPathsStopAtFirstGap) {
    XmConfiguration config;
    EXPECT_TRUE(config.GetXtcPartitionCertPaths().empty());
    // Entries are read from 00 upward and reading stops at the first missing number, so 03 is
    // never reached because 02 is absent.
    write_config(cert_entries({"00", "01", "03"}));
    EXPECT_EQ(config.GetXtcPartitionCertPaths(),
              (std::vector<std::string>{"/p00.pem", "/p01.pem"}));
    // The suffix must have two digits: "1" is not "01", and with 00 missing nothing is read.
    write_config(cert_entries({"1"}));
    EXPECT_TRUE(config.GetXtcPartitionCertPaths().empty());
    // An empty value still counts as an entry and is returned rather than skipped.
    write_config("XTC = {\n PartitionCertPath00 = ;\n}");
    EXPECT_EQ(config.GetXtcPartitionCertPaths(), std::vector<std::string>{""});
}

TEST_F(SettingsTest, CertPathsAtMostHundred) {
    std::vector<std::string> suffixes;
    // Writes 00 to 99 plus 100; the three-digit 100 lies beyond what is read.
    for (int n = 0; n <= 100; ++n) {
        suffixes.push_back((n < 10 ? "0" : "") + std::to_string(n));
    }
    write_config(cert_entries(suffixes));
    const std::vector<std::string> paths = XmConfiguration().GetXtcPartitionCertPaths();
    // ASSERT so that the indexing below stays in range.
    ASSERT_EQ(paths.size(), 100u);
    EXPECT_EQ(paths[9], "/p09.pem");
    EXPECT_EQ(paths[99], "/p99.pem");
}

// XTC values are capped at 4095 characters, against 2047 for REST values.
TEST_F(SettingsTest, XtcValuesUpTo4095Characters) {
    const std::string longer(5000, 'c');
    write_config("XTC = {\n PartitionCertPath00 = " + longer + ";\n PartitionCAPath = " + longer +
                 ";\n}");
    XmConfiguration config;
    EXPECT_EQ(config.GetXtcPartitionCertPaths(), std::vector<std::string>{longer.substr(0, 4095)});
    EXPECT_EQ(config.GetXtcPartitionCAPath(), longer.substr(0, 4095));
}

TEST_F(SettingsTest, XtcSettingsIgnoreEnvironment) {
    // Variables named after the XTC keys are set, yet every getter still shows its unset value: no
    // paths, an empty CA path and a timeout of -1.
    env_.set("PartitionCertPath00", "/env.pem");
    env_.set("PartitionCAPath", "/env-ca.pem");
    env_.set("TimeoutSec", "30");
    XmConfiguration config;
    EXPECT_TRUE(config.GetXtcPartitionCertPaths().empty());
    EXPECT_EQ(config.GetXtcPartitionCAPath(), "");
    EXPECT_EQ(config.GetXtcTimeout(), -1);
    write_config("XTC = {\n PartitionCAPath = /ca.pem;\n TimeoutSec = 45;\n}");
    EXPECT_EQ(config.GetXtcPartitionCAPath(), "/ca.pem");
    EXPECT_EQ(config.GetXtcTimeout(), 45);
}

TEST_F(SettingsTest, TimeoutOnlyFromOneTo600) {
    // The whole text must be a decimal number, with an optional plus, between 1 and 600. Anything
    // else reads as -1, including 601, 0, trailing text and numbers too large to parse.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"600", 600}, {"1", 1},    {"+30", 30}, {"601", -1}, {"0", -1},
        {"-5", -1},   {"12a", -1}, {"", -1},    {"1 2", -1}, {"99999999999999999999", -1},
    };
    XmConfiguration config;
    for (const auto& [text, expected] : cases) {
        write_config("XTC = {\n TimeoutSec = " + text + ";\n}");
        EXPECT_EQ(config.GetXtcTimeout(), expected) << '"' << text << '"';
    }
}

// expected is empty where the text must be rejected.
template <typename T>
struct StrictCase {
    std::string text;
    std::optional<T> expected;
};

TEST(StringToOptionalTest, SignedSixtyFourBit) {
    using L = std::numeric_limits<std::int64_t>;
    // stringToOptional takes the whole string or nothing: at most one sign, decimal digits only,
    // no spaces, and the value must fit the type. Leading zeros are allowed.
    const StrictCase<std::int64_t> cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", L::max()},
        {"-9223372036854775808", L::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1a", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"0x1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringToOptional<std::int64_t>(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(StringToOptionalTest, UnsignedNegatesModuloWidth) {
    using L = std::numeric_limits<std::uint64_t>;
    // For unsigned types a minus sign is allowed and the magnitude is negated modulo 2^64, so -1
    // gives the maximum and -18446744073709551615 gives 1. A magnitude that does not fit is
    // rejected before any negation.
    const StrictCase<std::uint64_t> cases[] = {
        {"18446744073709551615", L::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", L::max()},
        {"-18446744073709551615", 1},
        {"-18446744073709551616", std::nullopt},
        {"-0", 0},
        {"+12", 12},
        {"- 1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stringToOptional<std::uint64_t>(c.text), c.expected) << '"' << c.text << '"';
    }
}

// The same rules hold at 32 and 8 bits: -1 as uint8_t wraps to 255, while 128 does not fit int8_t.
TEST(StringToOptionalTest, NarrowTypes) {
    EXPECT_EQ(stringToOptional<std::int32_t>("2147483647"), 2147483647);
    EXPECT_EQ(stringToOptional<std::int32_t>("2147483648"), std::nullopt);
    EXPECT_EQ(stringToOptional<std::int32_t>("-2147483648"),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(stringToOptional<std::uint8_t>("255"), 255);
    EXPECT_EQ(stringToOptional<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(stringToOptional<std::uint8_t>("-1"), 255);
    EXPECT_EQ(stringToOptional<std::int8_t>("-128"), -128);
    EXPECT_EQ(stringToOptional<std::int8_t>("128"), std::nullopt);
}

}  // namespace
