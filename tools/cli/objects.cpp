/*
 * Implements the `session` and `object ACTION` commands and the object steps the demo reuses. An
 * action is chosen from a table by its name and operand count. Its parse function turns the
 * operands into a request before the plug-in is touched, throwing invalid_argument on bad input,
 * and its run function uses the request inside a logged-in session. Each shared step reports its
 * slot's result and, on success, notes what it found or made.
 */
#include "tools/cli/objects.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tools/host/templates.h"

namespace cli {
namespace {

// What an object action works on, read from its operands before the plug-in starts.
struct object_request_t {
    // The read and destroy actions fill handle; only read fills type.
    std::vector<std::uint8_t> tmpl;  // serialised; empty: no template
    std::uint32_t handle = 0;
    std::uint32_t type = 0;
};

std::vector<std::uint8_t> read_template_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        // Errors are thrown as invalid_argument, so they are reported like any other operand
        // error.
        throw std::invalid_argument("cannot read " + path);
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        return host::serialise_template(host::parse_template_text(text.str()));
    } catch (const std::invalid_argument& error) {
        // Parse errors are prefixed with the path, e.g. "key.txt: " followed by the parser's
        // message.
        throw std::invalid_argument(path + ": " + error.what());
    }
}

struct object_action_t {
    const char* name;
    const char* operands;
    // The minimum and maximum count operands after the action word only; operands is the text
    // printed in the usage message.
    std::size_t min_operands;
    std::size_t max_operands;
    void (*parse)(const std::vector<std::string>&, object_request_t&);
    bool (*run)(const Plugin&, const Steps&, std::uint32_t session, const object_request_t&);
};

const std::vector<object_action_t>& object_actions() {
    // Built once, on the first call, and shared by every later lookup and usage message.
    static const std::vector<object_action_t> table = {
        {"create", "TEMPLATE-FILE", 1, 1,
         [](const std::vector<std::string>& ops, object_request_t& request) {
             request.tmpl = read_template_file(ops[0]);
         },
         [](const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const object_request_t& request) {
             std::uint32_t handle = 0;
             return create(plugin, steps, session, request.tmpl, handle);
         }},
        {"find", "[TEMPLATE-FILE]", 0, 1,
         [](const std::vector<std::string>& ops, object_request_t& request) {
             if (!ops.empty()) {
                 request.tmpl = read_template_file(ops[0]);
             }
         },
         [](const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const object_request_t& request) {
             std::vector<std::uint32_t> handles;
             return find(plugin, steps, session, request.tmpl, handles);
         }},
        {"read", "HANDLE ATTRIBUTE-TYPE", 2, 2,
         [](const std::vector<std::string>& ops, object_request_t& request) {
             request.handle = number_operand(ops[0], "handle");
             // Accepts either a 32-bit number or one of the names attribute_names lists.
             if (!host::parse_attribute_type(ops[1], request.type)) {
                 throw std::invalid_argument("attribute type '" + ops[1] +
                                             "' is neither a 32-bit number nor one of " +
                                             host::attribute_names());
             }
         },
         [](const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const object_request_t& request) {
             std::vector<std::uint8_t> value;
             return read_attribute(plugin, steps, session, request.handle, request.type, value);
         }},
        {"destroy", "HANDLE", 1, 1,
         [](const std::vector<std::string>& ops, object_request_t& request) {
             request.handle = number_operand(ops[0], "handle");
         },
         [](const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const object_request_t& request) {
             return steps.report("destroy_object", plugin.destroy_object(session, request.handle));
         }},
    };
    return table;
}

const object_action_t& object_action(const args_t& args) {
    if (!args.words.empty()) {
        for (const auto& action : object_actions()) {
            // Only computed when words is non-empty, so the subtraction cannot wrap.
            const std::size_t operands = args.words.size() - 1;
            // A known name with the wrong count does not match; for example, "find a b" has 2
            // operands, more than the 1 allowed, and falls through to the usage message.
            if (args.words[0] == action.name && operands >= action.min_operands &&
                operands <= action.max_operands) {
                return action;
            }
        }
    }
    std::string usage = "usage:";
    for (const auto& action : object_actions()) {
        usage += std::string("\n  ximora-host object ") + action.name + " " + action.operands;
    }
    // The usage message lists every action's form, one per line.
    throw std::invalid_argument(usage);
}

}  // namespace

bool show_session_info(const Plugin& plugin, const Steps& steps, std::uint32_t session) {
    host::session_info_t info;
    if (!steps.report("get_session_info", plugin.session_info(session, info))) {
        return false;
    }
    steps.note("  container %u, state %u, user %u, flags 0x%X\n", info.container, info.state,
               info.user, info.flags);
    return true;
}

bool find(const Plugin& plugin, const Steps& steps, std::uint32_t session,
          const std::vector<std::uint8_t>& tmpl, std::vector<std::uint32_t>& handles) {
    // Starts from empty whatever the caller passed in.
    handles.clear();
    if (!steps.report("find_objects", plugin.find_objects(session, tmpl, handles))) {
        return false;
    }
    // The count, the handles and the newline build a single output line from three notes.
    steps.note("  %zu object(s)", handles.size());
    for (std::uint32_t handle : handles) {
        steps.note(" %u", handle);
    }
    steps.note("\n");
    return true;
}

bool read_attribute(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                    std::uint32_t handle, std::uint32_t type, std::vector<std::uint8_t>& value) {
    if (!steps.report("get_attribute_value",
                      plugin.attribute_value(session, handle, type, value))) {
        return false;
    }
    steps.note("  object %u attribute 0x%X: %s\n", handle, type, host::render_value(value).c_str());
    return true;
}

bool create(const Plugin& plugin, const Steps& steps, std::uint32_t session,
            const std::vector<std::uint8_t>& tmpl, std::uint32_t& handle) {
    if (!steps.report("create_object", plugin.create_object(session, tmpl, handle))) {
        return false;
    }
    steps.note("  object %u\n", handle);
    return true;
}

int run_session(const Library& library, const args_t& args) {
    const Steps steps(true, args.verbose);
    // in_logged_in_session turns the lambda's bool into the command's exit status.
    return in_logged_in_session(library, args, steps,
                                [&](const Plugin& plugin, std::uint32_t session) {
                                    return show_session_info(plugin, steps, session);
                                });
}

int run_object(const Library& library, const args_t& args) {
    // The action is chosen and its operands parsed before any session is opened, so a usage or
    // operand error ends the command before the plug-in is used.
    const auto& action = object_action(args);
    object_request_t request;
    // The action word is dropped, so ops[0] in each parse function is the first real operand.
    action.parse({args.words.begin() + 1, args.words.end()}, request);
    const Steps steps(true, args.verbose);
    return in_logged_in_session(library, args, steps,
                                [&](const Plugin& plugin, std::uint32_t session) {
                                    return action.run(plugin, steps, session, request);
                                });
}

}  // namespace cli
