#pragma once
// Command, item and result codes of the HSM, the host library and the plug-in, by name: one
// constant for each row of config/code_list.inc, where codes are added and their values kept.

#include <cstdint>

#define CODE_COMMAND(name, value) inline constexpr std::uint32_t name = value;
#define CODE_ITEM(name, value) inline constexpr std::uint32_t name = value;
#define CODE_RESULT(name, value) inline constexpr std::uint32_t name = value;
#include "config/code_list.inc"
