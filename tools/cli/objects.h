#pragma once
// The commands that show a session and work on objects: `session` and `object ACTION`, and the
// steps the demo shares with them.

#include <cstdint>
#include <vector>

#include "tools/cli/session.h"

namespace cli {

int run_session(const Library& library, const args_t& args);
int run_object(const Library& library, const args_t& args);

bool show_session_info(const Plugin& plugin, const Steps& steps, std::uint32_t session);
/// The handles of the objects matching `tmpl` (all objects when it is empty).
bool find(const Plugin& plugin, const Steps& steps, std::uint32_t session,
          const std::vector<std::uint8_t>& tmpl, std::vector<std::uint32_t>& handles);
bool read_attribute(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                    std::uint32_t handle, std::uint32_t type, std::vector<std::uint8_t>& value);
bool create(const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const std::vector<std::uint8_t>& tmpl, std::uint32_t& handle);

}  // namespace cli
