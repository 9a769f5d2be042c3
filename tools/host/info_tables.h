#pragma once
// The tables of `ximora-host info`: one per partition, then the mechanisms. Each cell is what
// one query answered, in words; a cell whose query failed shows "?" (the failure itself goes to
// standard error), so that one failed query never hides the others.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/host/describe.h"
#include "tools/host/plugin_host.h"

namespace host {

/// A cell of a table: the answer in words, or none when its query failed.
using cell_t = std::optional<std::string>;

/// What the queries answered about one partition, in words.
struct partition_cells_t {
    std::uint32_t container = 0;
    cell_t serial;
    cell_t label;
    cell_t status;
    cell_t storage;
    cell_t roles;
    cell_t policies;
    cell_t firmware;
};

/// "container N" and a row per cell, names left-aligned in one column.
std::string partition_table(const partition_cells_t& cells);

/// The cells' words for what the queries answer.
std::string label_cell(const std::string& label);
std::string status_cell(const partition_status_t& status);
std::string storage_cell(const storage_t& storage);
std::string roles_cell(std::span<const role_descriptor_t> roles);
std::string policies_cell(std::span<const policy_t> policies);

/// A mechanism of the list, with what get_mechanism_info answered (none when it failed).
struct mechanism_row_t {
    std::uint32_t type = 0;
    std::optional<mechanism_info_t> info;
};

/// The count, a heading, and a row per mechanism: number, name, key sizes, functions.
std::string mechanism_table(std::span<const mechanism_row_t> rows);

}  // namespace host
