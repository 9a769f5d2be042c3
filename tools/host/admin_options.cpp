/*
 * Parses the words after `admin` into an admin_request_t. The first word is looked up in a fixed
 * table of actions, and take_option then walks the remaining words, accepting only the options
 * that action lists, rejecting repeats and filling the request's fields. The same table produces
 * the usage text, so the parser and the message list the same actions and operands. Checks on the
 * command as a whole, a required --label and its length, run only after every word is taken.
 */
#include "tools/host/admin_options.h"

#include <algorithm>
#include <stdexcept>

namespace host {
namespace {

constexpr const char* LABEL = "--label";
constexpr const char* YES = "--yes";
constexpr const char* OFFICER = "--officer";

struct admin_syntax_t {
    const char* name;
    admin_action_t action;
    const char* operands;
    // Each entry is matched exactly against a word; --label is the only listed option that falls
    // to the branch that consumes the following word.
    std::vector<const char*> options;  // flags, and --label with its value
};

const std::vector<admin_syntax_t>& syntaxes() {
    static const std::vector<admin_syntax_t> table = {
        {"init", admin_action_t::init, "--label TEXT [--yes]", {LABEL, YES}},
        {"zeroise", admin_action_t::zeroise, "[--yes]", {YES}},
        {"change-pin", admin_action_t::change_pin, "[--officer]", {OFFICER}},
        {"reset-pin", admin_action_t::reset_pin, "", {}},
    };
    return table;
}

const admin_syntax_t& syntax_of(const std::vector<std::string>& words) {
    if (!words.empty()) {
        for (const auto& syntax : syntaxes()) {
            if (words[0] == syntax.name) {
                return syntax;
            }
        }
    }
    // Both an empty command and an unknown action end here, with the whole usage as the message.
    throw std::invalid_argument("usage:\n" + admin_usage());
}

// Records one option of `syntax` at words[i]; answers the index of the last word it took.
std::size_t take_option(const admin_syntax_t& syntax, const std::vector<std::string>& words,
                        std::size_t i, admin_request_t& request, std::vector<std::string>& seen) {
    const std::string& word = words[i];
    const bool allowed =
        std::ranges::any_of(syntax.options, [&](const char* o) { return word == o; });
    if (!allowed) {
        // A word that is not allowed and starts with "--" is reported as an option, and any other
        // word as an operand; for example, "init foo" gives unexpected operand 'foo'.
        throw std::invalid_argument(word.rfind("--", 0) == 0 ? "unknown option '" + word + "'"
                                                             : "unexpected operand '" + word + "'");
    }
    if (std::ranges::count(seen, word) != 0) {
        throw std::invalid_argument(word + " is given twice");
    }
    seen.push_back(word);
    if (word == YES) {
        request.yes = true;
    } else if (word == OFFICER) {
        request.officer = true;
    } else {
        if (i + 1 == words.size()) {
            throw std::invalid_argument(word + " needs a value");
        }
        // Pre-increment moves i onto the value, and the caller's ++i then steps past it; the value
        // is taken whatever it is, so "--label --yes" makes "--yes" the label.
        request.label = words[++i];
    }
    return i;
}

}  // namespace

admin_request_t parse_admin_request(const std::vector<std::string>& words) {
    const auto& syntax = syntax_of(words);
    admin_request_t request;
    request.action = syntax.action;
    std::vector<std::string> seen;
    for (std::size_t i = 1; i < words.size(); ++i) {
        i = take_option(syntax, words, i, request, seen);
    }
    if (request.action == admin_action_t::init) {
        // Presence is checked through seen rather than through an empty label, so an explicitly
        // empty label passes this test.
        if (std::ranges::count(seen, LABEL) == 0) {
            throw std::invalid_argument("init needs --label TEXT");
        }
        if (request.label.size() > MAX_LABEL) {
            throw std::invalid_argument("the label is longer than " + std::to_string(MAX_LABEL) +
                                        " bytes");
        }
    }
    return request;
}

std::string admin_usage() {
    std::string usage;
    for (const auto& syntax : syntaxes()) {
        // The separator goes only between entries, so the text has no trailing newline.
        usage += usage.empty() ? "" : "\n";
        usage += std::string("  ximora-host admin ") + syntax.name;
        if (*syntax.operands != '\0') {
            usage += std::string(" ") + syntax.operands;
        }
    }
    return usage;
}

}  // namespace host
