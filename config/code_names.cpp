/*
 * Builds three value-to-name tables from the one code list, each holding the rows of one kind.
 * Each table is proven strictly ascending at compile time, and lookups use a binary search with a
 * fallback name for values not listed. Command and item names come back as std::string copies,
 * while ResultCode::AsString returns a pointer into a static table.
 */
#include "config/code_names.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "config/codes.h"

namespace {

// Each table takes the rows of one kind from config/code_list.inc, in the list's order.
#define NAME_ROW(name, value) {name, #name},
#define NO_ROW(name, value)

// NAME_ROW takes the value from the constant of that name in config/codes.h and stringizes the
// name, ignoring its value argument.
constexpr code_name_t COMMAND_NAMES[] = {
#define CODE_COMMAND NAME_ROW
#define CODE_ITEM NO_ROW
#define CODE_RESULT NO_ROW
#include "config/code_list.inc"
};

constexpr code_name_t ITEM_NAMES[] = {
#define CODE_COMMAND NO_ROW
#define CODE_ITEM NAME_ROW
#define CODE_RESULT NO_ROW
#include "config/code_list.inc"
};

constexpr code_name_t RESULT_NAMES[] = {
#define CODE_COMMAND NO_ROW
#define CODE_ITEM NO_ROW
#define CODE_RESULT NAME_ROW
#include "config/code_list.inc"
};

#undef NAME_ROW
#undef NO_ROW

constexpr const char* UNKNOWN_CODE_NAME = "UNKNOWN";
constexpr const char* UNKNOWN_RESULT_NAME = "Unknown ResultCode value";

constexpr bool value_less(const code_name_t& a, const code_name_t& b) {
    return a.value < b.value;
}

// Binary search needs strictly ascending values; a table edited out of order fails the build.
template <std::size_t N>
constexpr bool strictly_ascending(const code_name_t (&table)[N]) {
    // The predicate flags the first pair whose second value is not greater, so a duplicate value
    // fails the build just as a descending pair does.
    return std::adjacent_find(std::begin(table), std::end(table), [](const auto& a, const auto& b) {
               return !value_less(a, b);
           }) == std::end(table);
}

static_assert(strictly_ascending(COMMAND_NAMES));
static_assert(strictly_ascending(ITEM_NAMES));
static_assert(strictly_ascending(RESULT_NAMES));

const char* find_name(std::span<const code_name_t> table, std::uint32_t value,
                      const char* fallback) noexcept {
    // lower_bound stops at the first row not below value. With values 1, 3 and 7, looking up 5
    // lands on 7, which does not match, so the fallback is returned.
    const auto it =
        std::lower_bound(table.begin(), table.end(), code_name_t{value, nullptr}, value_less);
    return it != table.end() && it->value == value ? it->name : fallback;
}

}  // namespace

std::string cmd_code_to_str(std::uint32_t code) {
    return find_name(COMMAND_NAMES, code, UNKNOWN_CODE_NAME);
}

std::string cmd_subcode_to_str(std::uint32_t item) {
    return find_name(ITEM_NAMES, item, UNKNOWN_CODE_NAME);
}

const char* ResultCode::AsString() const noexcept {
    return find_name(RESULT_NAMES, value_, UNKNOWN_RESULT_NAME);
}

std::span<const code_name_t> command_names() noexcept {
    return COMMAND_NAMES;
}
std::span<const code_name_t> item_names() noexcept {
    return ITEM_NAMES;
}
std::span<const code_name_t> result_names() noexcept {
    return RESULT_NAMES;
}
