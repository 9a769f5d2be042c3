#pragma once
// Lookups in the configuration file shared with the host. Every lookup reads the file afresh.

#include <cstddef>
#include <cstdint>
#include <optional>

class MarlevonConfiguration {
  public:
    MarlevonConfiguration();
    virtual ~MarlevonConfiguration() = default;
    MarlevonConfiguration(const MarlevonConfiguration&) = default;
    MarlevonConfiguration& operator=(const MarlevonConfiguration&) = default;

    void InitializeConfFileName();
    virtual const char* GetConfFileName() const;

    /// Reads the whole file; on success `*data` is new[]-allocated and NUL-terminated.
    bool ReadConfigurationFile(const char* path, char** data, std::uint64_t* size) const;
    bool GetConfigurationEntry(const char* section, const char* key, char* out,
                               std::int32_t out_size) const;
    bool GetConfigurationInfo(const char* section, const char* key, char* out,
                              std::int32_t out_size) const;

  private:
    static constexpr int PATH_CAPACITY = 500;
    char path_[PATH_CAPACITY];
};

/// Where a lookup finds a key in a configuration text: offsets of the key's name and of its
/// value (trimmed), as GetConfigurationEntry reads them.
struct configuration_value_t {
    std::size_t key = 0;
    std::size_t value = 0;
    std::size_t value_size = 0;
};

/// The part of a configuration text searched for the keys of `section`: [begin, end), from the
/// section's name to its first '}' or the end of the text.
struct configuration_section_t {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<configuration_section_t> find_configuration_section(const char* text,
                                                                  const char* section);

/// The lookup GetConfigurationEntry makes, over a NUL-terminated text the caller holds; it
/// lets a tool see exactly which line the plug-in reads for a key.
std::optional<configuration_value_t> find_configuration_value(const char* text, const char* section,
                                                              const char* key);

char* Ostl_SkipWhiteSpaces(char* text);
void Ostl_RemoveTrailingWhitespaces(char* text);
char* Ostl_TrimWhiteSpaces(char* text);
