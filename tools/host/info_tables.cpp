/*
 * Builds the text of the info tables. The cell functions each render one query's answer,
 * partition_table lays the cells out as indented rows under a "container N" line, and
 * mechanism_table prints a count, a heading and one fixed-width row per mechanism. A cell holding
 * no value prints "?", while an empty list prints "-", so a failed query and an empty answer stay
 * distinguishable.
 */
#include "tools/host/info_tables.h"

#include <cstdio>

namespace host {
namespace {

// What a cell shows when its query failed.
constexpr const char* UNKNOWN = "?";
// The widest mechanism name this host knows, so that the columns after it line up.
constexpr int NAME_WIDTH = 27;
// Padding of the key sizes column, so that the functions start in one column whenever the sizes
// text is shorter.
constexpr int KEY_SIZES_WIDTH = 13;

std::string row(const char* name, const cell_t& cell) {
    char head[24];
    // Names are padded to ten characters after two spaces; the longest row name used here is eight
    // characters.
    std::snprintf(head, sizeof head, "  %-10s ", name);
    return head + cell.value_or(UNKNOWN) + "\n";
}

}  // namespace

std::string partition_table(const partition_cells_t& cells) {
    return "container " + std::to_string(cells.container) + "\n" + row("serial", cells.serial) +
           row("label", cells.label) + row("status", cells.status) + row("storage", cells.storage) +
           row("roles", cells.roles) + row("policies", cells.policies) +
           row("firmware", cells.firmware);
}

std::string label_cell(const std::string& label) {
    return "\"" + label + "\"";
}

std::string status_cell(const partition_status_t& status) {
    char words[64];
    // The status shows as words and as the raw hex: status 3 gives "initialised, user PIN set
    // (0x3); ...".
    std::snprintf(words, sizeof words, " (0x%X); %u object(s), %u session(s)", status.status,
                  status.objects, status.sessions);
    return partition_status_text(status.status) + words;
}

std::string storage_cell(const storage_t& storage) {
    char words[128];
    std::snprintf(words, sizeof words, "%u bytes used, %u free of %u; %u of %u objects",
                  storage.used, storage.free, storage.total, storage.objects, storage.most_objects);
    return words;
}

std::string roles_cell(std::span<const role_descriptor_t> roles) {
    std::string text;
    for (const auto& role : roles) {
        text += text.empty() ? "" : "; ";
        text += role.name + ": " + role_state_text(role.state);
    }
    return text.empty() ? "-" : text;
}

std::string policies_cell(std::span<const policy_t> policies) {
    std::string text;
    for (const auto& policy : policies) {
        text += text.empty() ? "" : " ";
        text += std::to_string(policy.id) + "=" + std::to_string(policy.value);
    }
    return text.empty() ? "-" : text;
}

std::string mechanism_table(std::span<const mechanism_row_t> rows) {
    char line[160];
    // The heading uses the same widths as the rows, so its titles sit above their columns.
    std::snprintf(line, sizeof line, "%zu mechanism(s)\n  %-10s %-*s %-*s %s\n", rows.size(),
                  "number", NAME_WIDTH, "name", KEY_SIZES_WIDTH, "key sizes", "functions");
    std::string table = line;
    for (const auto& mechanism : rows) {
        const std::string name = mechanism_name(mechanism.type);
        // Without info, both sizes and functions show "?", while the number and name still print,
        // since they come from the list.
        const std::string sizes =
            mechanism.info ? key_sizes(mechanism.info->min_key, mechanism.info->max_key) : UNKNOWN;
        const std::string functions =
            mechanism.info ? mechanism_functions(mechanism.info->flags) : UNKNOWN;
        std::snprintf(line, sizeof line, "  0x%08X %-*s %-*s ", mechanism.type, NAME_WIDTH,
                      name.empty() ? "(unknown)" : name.c_str(), KEY_SIZES_WIDTH, sizes.c_str());
        // The functions are appended outside snprintf, so a long list is never cut at the buffer's
        // 160 characters.
        table += line + functions + "\n";
    }
    return table;
}

}  // namespace host
