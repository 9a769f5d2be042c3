#pragma once
// Every "Name = value" in a configuration text, and what the plug-in's own reader makes of each:
// which lines it reads, for which section, and which it passes over. The doctor reports from this,
// so that it never disagrees with the plug-in about a file.

#include <string>
#include <string_view>
#include <vector>

namespace host {

/// "Name = {" : a section header.
struct scanned_section_t {
    int line = 0;
    std::string name;
    bool read = false;  // the reader takes this header for the section `name`
};

/// "Name = value" anywhere else.
struct scanned_setting_t {
    int line = 0;
    std::string section;  // the section whose body holds it, as the reader bounds it; "" for none
    std::string key;
    std::string_view value;  // the value the reader takes when `read`, else the text after '='
    bool commented = false;  // the line starts with '#', ';' or "//"
    bool read = false;       // the reader takes this line for `key` in `section`
    int read_line = 0;       // the line the reader takes for `key` instead; 0 for none
    bool after_tab = false;  // the name follows a tab, where the reader does not look for a key
};

struct configuration_scan_t {
    std::vector<scanned_section_t> sections;
    std::vector<scanned_setting_t> settings;
};

/// Scans a NUL-terminated configuration text. The views point into `text`.
configuration_scan_t scan_configuration(const char* text);

}  // namespace host
