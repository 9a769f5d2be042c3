/*
 * Shared groundwork for ximora-host's commands. Steps turns each plug-in call's result code into a
 * trace line, and complain writes the tool's own failures. on_container and in_logged_in_session
 * wrap a command's work between the plug-in's initialise and finalise, and finalise runs whether
 * or not the work succeeded. Both wrappers pick the container through choose_container, which
 * takes --container as a container number or as a partition serial. The session wrapper reads the
 * PIN first, then opens a HostSession and logs in; end() logs out and closes only what was opened.
 */
#include "tools/cli/session.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "config/XmConfiguration.h"
#include "config/code_names.h"
#include "tools/host/templates.h"

namespace cli {
namespace {

constexpr std::uint32_t OK = 0;

}  // namespace

bool Steps::report(const char* what, std::uint32_t rc) const {
    // Failures go to standard error even without -v, because only a result of OK can pick trace_,
    // which is null when tracing is off.
    std::FILE* stream = rc == OK ? trace_ : stderr;
    if (stream == nullptr) {
        return true;
    }
    // Results shown so far come first, also when both streams go to one pipe.
    std::fflush(stdout);
    // The slot name is padded to 28 columns so that the names and codes of successive lines line
    // up.
    std::fprintf(stream, "%-28s %s (0x%08X)\n", what, ResultCode(rc).AsString(), rc);
    // A successful slot traced under -v still returns true; only the result code decides the
    // return value, not whether anything was printed.
    return rc == OK;
}

void Steps::note(const char* format, ...) const {
    if (!narrated_) {
        return;
    }
    // Flushing standard error first keeps a pending trace line ahead of this note when both
    // streams go to one terminal or pipe.
    std::fflush(stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

bool secret_given(const host::secret_string& secret, const char* what, const char* variable) {
    if (secret.empty()) {
        // For example, with what "PIN" the message names the variable to set or says to type the
        // PIN at a terminal.
        complain(std::string("no ") + what + ": set " + variable + " or type it at a terminal");
        return false;
    }
    return true;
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
    std::uint32_t rc = OK;
    // The list is fetched even when --container is given, because resolve_container matches
    // against it; in that case a failed listing is not reported and the list is used as returned.
    auto containers = plugin.containers(rc);
    if (args.container) {
        return resolve_container(plugin, containers, *args.container);
    }
    if (rc != OK) {
        steps.report("get_container_list", rc);
        return std::nullopt;
    }
    if (containers.empty()) {
        complain("the plug-in lists no container");
        return std::nullopt;
    }
    // With no --container, the plug-in's first listed container is taken.
    return containers.front();
}

std::optional<std::uint32_t> resolve_container(const Plugin& plugin,
                                               const std::vector<std::uint32_t>& containers,
                                               std::uint64_t named) {
    // A direct container-number match wins over a serial match; for example, with containers {3,
    // 5} a --container of 5 picks container 5 without asking for any serial.
    for (std::uint32_t container : containers) {
        if (container == named) {
            return container;
        }
    }
    for (std::uint32_t container : containers) {
        std::uint64_t serial = 0;
        // A container whose serial query fails is skipped silently, and the next one is tried.
        if (plugin.serial_number(container, serial) == OK && serial == named) {
            return container;
        }
    }
    // A value above 2^32-1 cannot be passed on as a container number, so it can only have been
    // meant as a serial, and none matched.
    if (named > std::numeric_limits<std::uint32_t>::max()) {
        complain("no container has partition serial " + std::to_string(named));
        return std::nullopt;
    }
    // Neither: the plug-in answers for the number itself, as it does for any unknown container.
    return static_cast<std::uint32_t>(named);
}

int on_container(const Library& library, const args_t& args, const Steps& steps,
                 const container_work_t& work) {
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    auto container = choose_container(plugin, steps, args);
    // Short-circuiting means the work runs only when a container was chosen.
    const bool ok = container && work(plugin, *container);
    // finalise runs even when the work failed, so the exit status is 0 only when both succeeded.
    return finalise(plugin, steps) && ok ? 0 : 1;
}

bool confirmed(const std::string& question, bool yes) {
    if (yes) {
        return true;
    }
    const auto answer = host::ask_terminal((question + " Type yes to go on: ").c_str());
    if (!answer) {
        complain("not confirmed: no terminal to ask; give --yes to go on without asking");
        return false;
    }
    // Only the exact lower-case answer "yes" confirms; "Yes" or "y" cancel.
    if (*answer != "yes") {
        complain("not confirmed: nothing done");
        return false;
    }
    return true;
}

bool HostSession::open(std::uint32_t container) {
    container_ = container;
    // open_ records whether close_session is owed, so that end() and the destructor close only a
    // session that opened.
    open_ = steps_.report("open_session", plugin_.open_session(container, handle_));
    if (open_) {
        steps_.note("  session %u on container %u\n", handle_, container);
    }
    return open_;
}

bool HostSession::login(const host::secret_string& pin, std::uint32_t user) {
    logged_in_ = steps_.report("login", plugin_.login_as(handle_, container_, user, pin.str()));
    return logged_in_;
}

bool HostSession::logout() {
    // The flag is cleared before the call, so a failed logout is not attempted again by end().
    logged_in_ = false;
    return steps_.report("logout", plugin_.logout(handle_));
}

bool HostSession::end() {
    bool ok = true;
    if (logged_in_) {
        logged_in_ = false;
        ok = steps_.report("logout", plugin_.logout(handle_));
    }
    if (open_) {
        open_ = false;
        // The close is called before && ok, so it still runs when the logout failed; either
        // failure makes the result false.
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
    // The PIN is read before the plug-in is initialised, so a missing PIN exits without starting
    // the plug-in.
    const auto pin = host::read_pin("PIN: ");
    if (!secret_given(pin, "PIN", host::USER_PIN_VARIABLE)) {
        return 1;
    }
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    bool ok = false;
    {
        // The inner scope makes the session's destructor run before finalise; end() has already
        // cleared both flags, so the destructor does nothing more.
        HostSession session(plugin, steps);
        ok = open_and_login(plugin, steps, args, session, pin) && work(plugin, session.handle());
        // end() is called explicitly so that a failed logout or close changes the exit status,
        // which the destructor could not report.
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

std::uint64_t container_operand(const std::string& text) {
    const auto number = stringToOptional<std::uint64_t>(text);
    // The sign checks are reached only after the text parsed as a number, and they turn away a
    // signed operand such as "+7" or "-1".
    if (!number || text.front() == '-' || text.front() == '+') {
        throw std::invalid_argument("--container '" + text +
                                    "' is neither a container number nor a partition serial");
    }
    return *number;
}

}  // namespace cli
