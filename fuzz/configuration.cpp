// The configuration reader over arbitrary file text: direct lookups with output buffers of every
// size, the settings built on them, and the white-space helpers on the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/MarlevonConfiguration.h"
#include "config/XmConfiguration.h"

namespace {

constexpr std::uint8_t READ_SETTINGS = 0x80;

std::string s_dir;   // made for this run, removed at exit
std::string s_file;  // the configuration file every lookup reads

struct lookup_t {
    const char* section;
    const char* key;
};

// Names the settings use, and names that are prefixes or suffixes of them.
constexpr lookup_t LOOKUPS[] = {
    {"REST", "ServerName"},
    {"REST", "ServerPort"},
    {"REST", "Port"},
    {"REST", "Server"},
    {"XTC", "PartitionCertPath00"},
    {"XTC", "TimeoutSec"},
    {"RES", "ServerName"},
    {"", ""},
};

void write_file(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(s_file.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        std::abort();
    }
    std::fclose(file);
}

void read_settings() {
    const XmConfiguration settings;
    (void)settings.GetRestServerName();
    (void)settings.GetRestServerTcpPort();
    (void)settings.GetRestClientPoolSize();
    (void)settings.GetRestClientEofRetryCount();
    (void)settings.GetRestClientConnectRetryCount();
    (void)settings.GetRestClientConnectIntervalMs();
    (void)settings.GetRestClientTimeoutSec();
    (void)settings.GetRestCABundleFile();
    (void)settings.GetRestSSLClientSideHostnameCheckEnabled();
    (void)settings.GetRestXMAppSpecificData();
    (void)settings.GetRestAuthTokenRetrievalEnabled();
    (void)settings.GetRestAuthTokenConfigURI();
    (void)settings.GetRestAppLogLevel();
    (void)settings.GetRestClientProxy();
    (void)settings.GetXtcPartitionCertPaths();
    (void)settings.GetXtcPartitionCAPath();
    (void)settings.GetXtcTimeout();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: every lookup opens and reads the file.
    char shm_dir[] = "/dev/shm/ximora-fuzz-conf-XXXXXX";
    char tmp_dir[] = "/tmp/ximora-fuzz-conf-XXXXXX";
    const char* dir = ::mkdtemp(shm_dir);
    if (dir == nullptr && (dir = ::mkdtemp(tmp_dir)) == nullptr) {
        std::abort();
    }
    ::setenv("MarlevonConfigurationPath", dir, 1);
    s_dir = dir;
    s_file = s_dir + "/Marlevon.conf";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    });
    return 0;
}

// The first byte sizes the lookups' output buffer (1 to 256 characters) and, with its top bit
// set, also reads every setting (twenty-odd more reads of the file); the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::int32_t capacity = data[0] + 1;
    write_file(data + 1, size - 1);

    const MarlevonConfiguration configuration;
    std::vector<char> out(capacity);
    for (const auto& lookup : LOOKUPS) {
        (void)configuration.GetConfigurationInfo(lookup.section, lookup.key, out.data(), capacity);
    }
    if (data[0] & READ_SETTINGS) {
        read_settings();
    }

    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)Ostl_TrimWhiteSpaces(text.data());
    return 0;
}
