#include "tools/cli/demo.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/info.h"
#include "tools/cli/objects.h"
#include "tools/host/keys.h"
#include "tools/host/templates.h"

namespace cli {
namespace {

using bytes = std::vector<std::uint8_t>;

// The user PIN the stand-in service accepts, used when $XIMORA_PIN is not set.
constexpr const char* DEMO_PIN = "userpin";

// Labelled with this process's id, so that a search finds the demo's objects alone even on a
// partition other runs have used.
std::string demo_label(const char* what) {
    return std::string("ximora demo ") + what + " " + std::to_string(::getpid());
}

bytes to_bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A search by the demo's template must find exactly `expected`.
bool find_exactly(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                  const bytes& tmpl, const std::vector<std::uint32_t>& expected) {
    std::vector<std::uint32_t> handles;
    if (!find(plugin, steps, session, tmpl, handles)) {
        return false;
    }
    if (handles != expected) {
        complain("the search found other objects than expected");
        return false;
    }
    return true;
}

bool read_label(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                std::uint32_t handle, const bytes& expected) {
    bytes label;
    if (!read_attribute(plugin, steps, session, handle, host::CKA_LABEL, label)) {
        return false;
    }
    if (label != expected) {
        complain("the label read back differs from the one written");
        return false;
    }
    return true;
}

bool demo_objects(const Plugin& plugin, const Steps& steps, std::uint32_t session) {
    const auto label = to_bytes(demo_label("object"));
    const auto tmpl = host::serialise_template({{host::CKA_LABEL, label}});
    std::uint32_t handle = 0;
    if (!create(plugin, steps, session, tmpl, handle)) {
        return false;
    }
    std::uint32_t size = 0;
    const bool ok = find_exactly(plugin, steps, session, tmpl, {handle}) &&
                    read_label(plugin, steps, session, handle, label) &&
                    steps.report("get_object_size", plugin.object_size(session, handle, size));
    if (ok) {
        steps.note("  object %u: %u bytes\n", handle, size);
    }
    // Destroyed whatever happened above, so that a failed step leaves nothing behind.
    const bool destroyed = steps.report("destroy_object", plugin.destroy_object(session, handle));
    return ok && destroyed && find_exactly(plugin, steps, session, tmpl, {});
}

bool demo_session(const Plugin& plugin, const Steps& steps, const args_t& args) {
    std::puts("== session: open, log in ($XIMORA_PIN, else the stand-in service's demo PIN)");
    HostSession session(plugin, steps);
    if (!open_and_login(plugin, steps, args, session, host::pin_or(DEMO_PIN)) ||
        !show_session_info(plugin, steps, session.handle())) {
        return false;
    }
    std::puts("== objects: create, find by template, read an attribute, size, destroy, find");
    const bool ok = demo_objects(plugin, steps, session.handle());
    std::puts("== log out, close the session");
    return session.end() && ok;
}

}  // namespace

int run_demo(const Library& library, const args_t& args) {
    const Steps steps(true);
    std::puts("== load");
    if (run_version(library, args) != 0) {
        return 1;
    }
    std::puts("== initialise (tunnel, transport, application id)");
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    std::puts("== containers and their operational status");
    bool ok = list_containers(plugin, steps, true) == 0 && demo_session(plugin, steps, args);
    std::puts("== finalise");
    ok = finalise(plugin, steps) && ok;
    return ok ? 0 : 1;
}

}  // namespace cli
