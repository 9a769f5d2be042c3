#pragma once
// What every command of ximora-host shares: its words, how it shows the plug-in's answers, the
// plug-in's start and end, and a logged-in session that ends on every path.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/host/pin.h"
#include "tools/host/plugin_host.h"

namespace cli {

using host::Library;
using host::Plugin;

struct args_t {
    std::vector<std::string> words;  // what follows the command's name
    /// --container N: a container number or a partition serial number (resolve_container).
    std::optional<std::uint64_t> container;
    bool verbose = false;  // -v: trace every slot's result on standard error
};

/// How a command shows the plug-in's answers. Results go to standard output: the commands that
/// walk through steps narrate them as notes, the commands whose output is data write only the
/// data. The trace of every slot's result goes to standard error with -v; a failed slot always
/// goes to standard error, with its name and code.
class Steps {
  public:
    /// `narrated`: the command's notes are its results; `verbose`: trace every slot.
    Steps(bool narrated, bool verbose) : narrated_(narrated), trace_(verbose ? stderr : nullptr) {}
    /// The demo: a walk through the road whose steps are its output.
    static Steps walk() { return Steps(true, stdout); }

    bool shown() const { return narrated_; }
    /// Shows a slot's result; true when it succeeded.
    bool report(const char* what, std::uint32_t rc) const;
    /// A result of the step before, on standard output.
    void note(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  private:
    Steps(bool narrated, std::FILE* trace) : narrated_(narrated), trace_(trace) {}
    bool narrated_;
    std::FILE* trace_;  // where successful slots are traced; none without -v
};

/// A failure of the tool itself, on standard error.
void complain(const std::string& what);

/// Complains that no `what` came from $`variable` or the terminal when `secret` is empty.
bool secret_given(const host::secret_string& secret, const char* what, const char* variable);

/// Whether the user confirms `question` by typing "yes" at the terminal; `yes` (the --yes
/// option) answers it beforehand. Complains when not confirmed.
bool confirmed(const std::string& question, bool yes);

bool initialise(Plugin& plugin, const Steps& steps);
bool finalise(Plugin& plugin, const Steps& steps);

/// The container --container names, by its number or its partition's serial number, else
/// the first the plug-in lists.
std::optional<std::uint32_t> choose_container(const Plugin& plugin, const Steps& steps,
                                              const args_t& args);

/// `named` as a container of `containers`, else as the container of the partition with that
/// serial number, else the number itself (which the plug-in refuses as it refuses any unknown
/// container).
std::optional<std::uint32_t> resolve_container(const Plugin& plugin,
                                               const std::vector<std::uint32_t>& containers,
                                               std::uint64_t named);

/// A command's work on the chosen container; false when it failed.
using container_work_t = std::function<bool(const Plugin&, std::uint32_t container)>;

/// Initialises the plug-in, runs `work` on the chosen container and finalises whatever
/// happened. The exit status.
int on_container(const Library& library, const args_t& args, const Steps& steps,
                 const container_work_t& work);

/// A session on one container, logged in on request; logged out and closed on every path.
class HostSession {
  public:
    HostSession(const Plugin& plugin, const Steps& steps) : plugin_(plugin), steps_(steps) {}
    ~HostSession() { end(); }
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    bool open(std::uint32_t container);
    /// Logs in as `user`, the normal user unless told otherwise.
    bool login(const host::secret_string& pin, std::uint32_t user = Plugin::NORMAL_USER);
    bool logout();
    std::uint32_t handle() const { return handle_; }
    /// Logs out and closes what is logged in and open; false when either step failed.
    bool end();
    /// The HSM ended the session itself (zeroisation): there is nothing left to end.
    void forget() { open_ = logged_in_ = false; }

  private:
    const Plugin& plugin_;
    const Steps& steps_;
    std::uint32_t container_ = 0;
    std::uint32_t handle_ = 0;
    bool open_ = false;
    bool logged_in_ = false;
};

bool open_and_login(const Plugin& plugin, const Steps& steps, const args_t& args,
                    HostSession& session, const host::secret_string& pin);

/// A command's work in a logged-in session; false when it failed.
using session_work_t = std::function<bool(const Plugin&, std::uint32_t session)>;

/// Asks for the PIN, initialises the plug-in, runs `work` in a session logged in on the chosen
/// container, then logs out, closes and finalises whatever happened. The exit status.
int in_logged_in_session(const Library& library, const args_t& args, const Steps& steps,
                         const session_work_t& work);

/// A 32-bit operand; throws std::invalid_argument naming `what`.
std::uint32_t number_operand(const std::string& text, const char* what);
/// The operand of --container; throws std::invalid_argument when it is not a number.
std::uint64_t container_operand(const std::string& text);

}  // namespace cli
