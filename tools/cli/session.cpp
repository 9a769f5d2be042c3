#include "tools/cli/session.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>

#include "config/code_names.h"
#include "tools/host/templates.h"

namespace cli {
namespace {

constexpr std::uint32_t OK = 0;

bool pin_given(const host::secret_string& pin) {
    if (pin.empty()) {
        complain("no PIN: set XIMORA_PIN or type it at a terminal");
        return false;
    }
    return true;
}

}  // namespace

bool Steps::report(const char* what, std::uint32_t rc) const {
    if (rc == OK && !shown_) {
        return true;
    }
    // Steps shown so far come first, also when both streams go to one pipe.
    std::fflush(stdout);
    std::fprintf(rc == OK ? stdout : stderr, "%-28s %s (0x%08X)\n", what, ResultCode(rc).AsString(),
                 rc);
    return rc == OK;
}

void Steps::note(const char* format, ...) const {
    if (!shown_) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

void complain(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "ximora-host: %s\n", what.c_str());
}

bool initialise(Plugin& plugin, const Steps& steps) {
    return steps.report("plugin_initialize", plugin.initialize());
}

bool finalise(Plugin& plugin, const Steps& steps) {
    return steps.report("plugin_finalize", plugin.finalize());
}

std::optional<std::uint32_t> choose_container(const Plugin& plugin, const Steps& steps,
                                              const args_t& args) {
    if (args.container) {
        return args.container;
    }
    std::uint32_t rc = OK;
    auto containers = plugin.containers(rc);
    if (rc != OK) {
        steps.report("get_container_list", rc);
        return std::nullopt;
    }
    if (containers.empty()) {
        complain("the plug-in lists no container");
        return std::nullopt;
    }
    return containers.front();
}

bool HostSession::open(std::uint32_t container) {
    container_ = container;
    open_ = steps_.report("open_session", plugin_.open_session(container, handle_));
    if (open_) {
        steps_.note("  session %u on container %u\n", handle_, container);
    }
    return open_;
}

bool HostSession::login(const host::secret_string& pin) {
    logged_in_ = steps_.report("login", plugin_.login(handle_, container_, pin.str()));
    return logged_in_;
}

bool HostSession::end() {
    bool ok = true;
    if (logged_in_) {
        logged_in_ = false;
        ok = steps_.report("logout", plugin_.logout(handle_));
    }
    if (open_) {
        open_ = false;
        ok = steps_.report("close_session", plugin_.close_session(handle_)) && ok;
    }
    return ok;
}

bool open_and_login(const Plugin& plugin, const Steps& steps, const args_t& args,
                    HostSession& session, const host::secret_string& pin) {
    auto container = choose_container(plugin, steps, args);
    return container && session.open(*container) && session.login(pin);
}

int in_logged_in_session(const Library& library, const args_t& args, const Steps& steps,
                         const session_work_t& work) {
    const auto pin = host::read_pin("PIN: ");
    if (!pin_given(pin)) {
        return 1;
    }
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    bool ok = false;
    {
        HostSession session(plugin, steps);
        ok = open_and_login(plugin, steps, args, session, pin) && work(plugin, session.handle());
        ok = session.end() && ok;
    }
    return finalise(plugin, steps) && ok ? 0 : 1;
}

std::uint32_t number_operand(const std::string& text, const char* what) {
    std::uint32_t number = 0;
    if (!host::parse_u32(text, number)) {
        throw std::invalid_argument(std::string(what) + " '" + text + "' is not a 32-bit number");
    }
    return number;
}

}  // namespace cli
