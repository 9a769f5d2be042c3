/*
 * Walks a configuration text one character at a time, finding each name followed by '=' and
 * sorting it into a section header, when the value opens with '{', or a setting. For each one it
 * asks the plug-in's reader, find_configuration_section and find_configuration_value, about the
 * same text, and marks whether the reader takes that exact offset. Only the sections SECTION_REST
 * and SECTION_XTC are resolved. Lines turns byte offsets into line numbers.
 */
#include "tools/host/configuration_scan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "config/MarlevonConfiguration.h"
#include "config/XmConfiguration.h"

namespace host {
namespace {

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\v\f") - first + 1);
}

// Line numbers of offsets, from the positions of the line breaks.
class Lines {
  public:
    explicit Lines(std::string_view text) {
        for (std::size_t at = text.find('\n'); at != std::string_view::npos;
             at = text.find('\n', at + 1)) {
            breaks_.push_back(at);
        }
    }
    int of(std::size_t offset) const {
        return static_cast<int>(std::lower_bound(breaks_.begin(), breaks_.end(), offset) -
                                breaks_.begin()) +
               1;
    }

  private:
    std::vector<std::size_t> breaks_;
};

struct body_t {
    const char* name;
    std::optional<configuration_section_t> range;
};

}  // namespace

configuration_scan_t scan_configuration(const char* text) {
    configuration_scan_t scan;
    const std::string_view all(text);
    const Lines lines(all);
    const body_t bodies[] = {{SECTION_REST, find_configuration_section(text, SECTION_REST)},
                             {SECTION_XTC, find_configuration_section(text, SECTION_XTC)}};
    std::size_t value_end = 0;  // text the reader has taken as a value holds no names
    for (std::size_t at = 0; at < all.size(); ++at) {
        // A name is started only at its first character and never inside a value the reader
        // already took, so "a=b" inside such a value is not listed as a setting.
        if (!is_name_char(all[at]) || (at > 0 && is_name_char(all[at - 1])) || at < value_end) {
            continue;
        }
        std::size_t end = at;
        while (end < all.size() && is_name_char(all[end])) {
            ++end;
        }
        std::size_t equals = end;
        while (equals < all.size() && is_blank(all[equals])) {
            ++equals;
        }
        if (equals >= all.size() || all[equals] != '=') {
            // Resume after the name; the loop's ++at lands on the character after it.
            at = end - 1;
            continue;
        }
        const std::string name(all.substr(at, end - at));
        const auto after = all.find_first_not_of(" \t\r\n\v\f", equals + 1);
        if (after != std::string_view::npos && all[after] == '{') {
            scanned_section_t section{lines.of(at), name, false};
            for (const auto& body : bodies) {
                // A header counts as read only when the reader's range for that section begins
                // exactly at this name's offset; another header of the same name at a different
                // offset stays unread.
                section.read =
                    section.read || (name == body.name && body.range && body.range->begin == at);
            }
            scan.sections.push_back(section);
            // Jumping to the '{' skips the blanks before it, and the loop then scans the body's
            // contents as settings.
            at = after;
            continue;
        }
        scanned_setting_t setting;
        setting.line = lines.of(at);
        setting.key = name;
        const auto line_start =
            all.rfind('\n', at) == std::string_view::npos ? 0 : all.rfind('\n', at) + 1;
        const auto before = trim(all.substr(line_start, at - line_start));
        setting.commented =
            before.starts_with('#') || before.starts_with(';') || before.starts_with("//");
        setting.after_tab = at > 0 && all[at - 1] == '\t';
        // The raw value stops at ';', CR or LF, or at the end of the text.
        const auto raw_end = std::min(all.find_first_of(";\r\n", equals + 1), all.size());
        setting.value = trim(all.substr(equals + 1, raw_end - equals - 1));
        for (const auto& body : bodies) {
            // The bounds are strict, so an offset equal to the range's begin or end is outside it.
            if (body.range && at > body.range->begin && at < body.range->end) {
                setting.section = body.name;
                const auto found = find_configuration_value(text, body.name, name.c_str());
                // Comparing key offsets separates duplicate keys: only the one the reader picked
                // is read, and each other one records the line of the reader's pick.
                if (found && found->key == at) {
                    setting.read = true;
                    setting.value = all.substr(found->value, found->value_size);
                    value_end = found->value + found->value_size;
                } else if (found) {
                    setting.read_line = lines.of(found->key);
                }
            }
        }
        scan.settings.push_back(setting);
        // Continuing after '=' lets the value's text be scanned for further names, unless
        // value_end covers it.
        at = equals;
    }
    return scan;
}

}  // namespace host
