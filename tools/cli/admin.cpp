/*
 * Implements the admin subcommands. run_admin parses the words into a request and hands it to
 * init, zeroise, change-pin or reset-pin. Each gathers its secrets and runs a per-container
 * callback through on_container, reporting every plugin call through Steps; the callback's bool is
 * that container's outcome. Init and zeroise ask for confirmation before anything is destroyed.
 * Zeroise and both PIN commands open a HostSession and log in before the partition call, and the
 * PIN commands end it whether or not the call worked. change_pin_and_back is the one function
 * exported from here.
 */
#include "tools/cli/admin.h"

#include <string>

#include "tools/host/admin_options.h"
#include "tools/host/pin.h"

namespace cli {
namespace {

using host::admin_request_t;

// The plugin's success return code, compared against the results of the serial and label lookups
// in describe.
constexpr std::uint32_t OK = 0;
// The status bit of a partition that has a security officer, as the HSM reports it.
constexpr std::uint32_t STATUS_INITIALISED = 0x1;

// Passed as `what`, so complaints and notes name the officer's PIN rather than the user's.
constexpr const char* OFFICER_PIN = "security officer's PIN";
constexpr const char* OFFICER_PROMPT = "security officer's PIN: ";

// The container, with its partition's serial and label where they can be read, for a question.
std::string describe(const Plugin& plugin, std::uint32_t container) {
    // The text grows only as far as the lookups succeed: "container 7 (partition 12, label "x")"
    // in full, "container 7 (partition 12)" without a label, or just "container 7" when the serial
    // cannot be read; the label is tried only after the serial is read.
    std::string text = "container " + std::to_string(container);
    std::uint64_t serial = 0;
    std::string label;
    if (plugin.serial_number(container, serial) == OK) {
        text += " (partition " + std::to_string(serial);
        if (plugin.container_name(container, label) == OK) {
            text += ", label \"" + label + "\"";
        }
        text += ")";
    }
    return text;
}

// A secret being chosen, typed twice at a terminal; empty (with a complaint) when there is none.
host::secret_string new_secret(const char* variable, const char* prompt, const char* again,
                               const char* what) {
    // Set by read_new_secret when the two typings differ.
    bool mismatch = false;
    auto secret = host::read_new_secret(variable, prompt, again, mismatch);
    // A mismatch gets its own message instead of going through secret_given, so the user learns
    // why nothing was done; callers stop only on an empty result.
    if (mismatch) {
        complain(std::string("the two ") + what + "s typed differ: nothing done");
    } else {
        secret_given(secret, what, variable);
    }
    return secret;
}

int admin_init(const Library& library, const args_t& args, const admin_request_t& request) {
    const Steps steps(true, args.verbose);
    return on_container(library, args, steps, [&](const Plugin& plugin, std::uint32_t container) {
        host::partition_status_t status;
        // The status decides between the two paths below: re-initialising asks for confirmation
        // and the existing officer PIN, while a first initialisation chooses a new one.
        if (!steps.report("get_partition_status", plugin.partition_status(container, status))) {
            return false;
        }
        host::secret_string officer;
        // Confirmation comes before the PIN is read, so a declined question asks for no secret.
        if ((status.status & STATUS_INITIALISED) != 0) {
            // Initialising again loses the partition's objects as a zeroisation does.
            if (!confirmed("Initialise " + describe(plugin, container) +
                               " again? Its objects, sessions and user PIN are destroyed.",
                           request.yes)) {
                return false;
            }
            officer = host::read_secret(host::OFFICER_PIN_VARIABLE, OFFICER_PROMPT);
            if (!secret_given(officer, OFFICER_PIN, host::OFFICER_PIN_VARIABLE)) {
                return false;
            }
        } else {
            officer = new_secret(host::OFFICER_PIN_VARIABLE, "new security officer's PIN: ",
                                 "new security officer's PIN again: ", OFFICER_PIN);
            if (officer.empty()) {
                return false;
            }
        }
        // Runs only after a confirmed re-initialisation or a first initialisation with a PIN typed
        // the same twice.
        if (!steps.report("partition_init",
                          plugin.partition_init(container, request.label, officer.str(), {}))) {
            return false;
        }
        // The user is left with no PIN, so reset-pin must follow before the partition can be used
        // as the user.
        steps.note("  container %u initialised as \"%s\"; the user has no PIN until reset-pin\n",
                   container, request.label.c_str());
        return true;
    });
}

int admin_zeroise(const Library& library, const args_t& args, const admin_request_t& request) {
    const Steps steps(true, args.verbose);
    return on_container(library, args, steps, [&](const Plugin& plugin, std::uint32_t container) {
        // Confirmation comes first, so a refusal reads no PIN and opens no session.
        if (!confirmed("Zeroise " + describe(plugin, container) +
                           "? Its objects, PINs and label are destroyed.",
                       request.yes)) {
            return false;
        }
        const auto officer = host::read_secret(host::OFFICER_PIN_VARIABLE, OFFICER_PROMPT);
        if (!secret_given(officer, OFFICER_PIN, host::OFFICER_PIN_VARIABLE)) {
            return false;
        }
        HostSession session(plugin, steps);
        // Short-circuit order: a failed open skips the login, and a failed login skips the
        // zeroisation.
        if (!session.open(container) || !session.login(officer, Plugin::SECURITY_OFFICER) ||
            !steps.report("partition_zeroize",
                          plugin.partition_zeroize(session.handle(), container))) {
            return false;
        }
        // The HSM ended every session of the partition, this one included.
        session.forget();
        steps.note("  container %u is in its null state: no objects, PINs or label\n", container);
        return true;
    });
}

int admin_change_pin(const Library& library, const args_t& args, const admin_request_t& request) {
    // --officer picks the officer's variable, prompt, wording and user type; both PINs are read
    // before any container is touched, so a mismatch stops before any session opens.
    const char* variable = request.officer ? host::OFFICER_PIN_VARIABLE : host::USER_PIN_VARIABLE;
    const char* what = request.officer ? OFFICER_PIN : "PIN";
    const auto current = host::read_secret(variable, request.officer ? OFFICER_PROMPT : "PIN: ");
    if (!secret_given(current, what, variable)) {
        return 1;
    }
    const auto fresh =
        new_secret(host::NEW_PIN_VARIABLE, "new PIN: ", "new PIN again: ", "new PIN");
    if (fresh.empty()) {
        return 1;
    }
    const Steps steps(true, args.verbose);
    const std::uint32_t user = request.officer ? Plugin::SECURITY_OFFICER : Plugin::NORMAL_USER;
    return on_container(library, args, steps, [&](const Plugin& plugin, std::uint32_t container) {
        HostSession session(plugin, steps);
        const bool ok = session.open(container) && session.login(current, user) &&
                        steps.report("change_pin", plugin.change_pin(session.handle(),
                                                                     current.str(), fresh.str()));
        if (ok) {
            steps.note("  the %s is changed\n", what);
        }
        // end() comes first in the expression, so the session is ended even when the change
        // failed; the result is true only when both succeed.
        return session.end() && ok;
    });
}

int admin_reset_pin(const Library& library, const args_t& args) {
    const auto officer = host::read_secret(host::OFFICER_PIN_VARIABLE, OFFICER_PROMPT);
    if (!secret_given(officer, OFFICER_PIN, host::OFFICER_PIN_VARIABLE)) {
        return 1;
    }
    const auto fresh =
        new_secret(host::NEW_PIN_VARIABLE, "user's new PIN: ", "user's new PIN again: ", "new PIN");
    if (fresh.empty()) {
        return 1;
    }
    const Steps steps(true, args.verbose);
    return on_container(library, args, steps, [&](const Plugin& plugin, std::uint32_t container) {
        HostSession session(plugin, steps);
        // The officer logs in and sets the user's PIN; the notice below reports the user as
        // unlocked too.
        const bool ok =
            session.open(container) && session.login(officer, Plugin::SECURITY_OFFICER) &&
            steps.report("reset_pin",
                         plugin.reset_user_pin(session.handle(), container, fresh.str()));
        if (ok) {
            steps.note("  the user's PIN is set, and the user unlocked\n");
        }
        return session.end() && ok;
    });
}

}  // namespace

// The session stays open throughout, so the change back runs in the session that made the first
// change.
bool change_pin_and_back(const Plugin& plugin, const Steps& steps, std::uint32_t container,
                         const host::secret_string& pin, const host::secret_string& fresh) {
    HostSession session(plugin, steps);
    if (!session.open(container) || !session.login(pin) ||
        !steps.report("change_pin", plugin.change_pin(session.handle(), pin.str(), fresh.str()))) {
        return false;
    }
    steps.note("  the user's PIN is changed\n");
    // A failed logout skips the login with the new PIN; either failure still leads to the change
    // back below.
    const bool ok = session.logout() && session.login(fresh);
    if (ok) {
        steps.note("  logged in with the new PIN\n");
    }
    // Changed back whatever happened since, so that the partition keeps the PIN it had.
    const bool back =
        steps.report("change_pin", plugin.change_pin(session.handle(), fresh.str(), pin.str()));
    if (back) {
        steps.note("  the user's PIN is the one it was\n");
    }
    // end() runs before the results are combined, so the session is ended even after a failed
    // step.
    return session.end() && ok && back;
}

int run_admin(const Library& library, const args_t& args) {
    const auto request = host::parse_admin_request(args.words);
    // Each action has its own handler; only reset-pin takes no request, since it needs nothing
    // beyond the secrets.
    switch (request.action) {
        case host::admin_action_t::init:
            return admin_init(library, args, request);
        case host::admin_action_t::zeroise:
            return admin_zeroise(library, args, request);
        case host::admin_action_t::change_pin:
            return admin_change_pin(library, args, request);
        case host::admin_action_t::reset_pin:
            return admin_reset_pin(library, args);
    }
    // Reached only when the action matches none of the four cases.
    return 2;
}

}  // namespace cli
