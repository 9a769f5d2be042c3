#include "tools/cli/info.h"

#include <cstdio>

namespace cli {
namespace {

constexpr std::uint32_t OK = 0;

const char* status_text(std::uint32_t status) {
    switch (status) {
        case 1:
            return "operational";
        case 2:
            return "not operational";
        default:
            return "unknown container";
    }
}

}  // namespace

int run_version(const Library& library, const args_t&) {
    using get_version_fn = void (*)(std::int32_t*, std::int32_t*);
    using get_description_fn = const char* (*)();
    auto get_version = reinterpret_cast<get_version_fn>(library.symbol("plugin_get_version"));
    auto get_description =
        reinterpret_cast<get_description_fn>(library.symbol("plugin_get_description"));
    if (get_version == nullptr || get_description == nullptr) {
        complain("the library does not export the plug-in interface");
        return 1;
    }
    std::int32_t major = 0;
    std::int32_t minor = 0;
    get_version(&major, &minor);
    std::printf("%s %d.%d\n", get_description(), major, minor);
    return 0;
}

int list_containers(const Plugin& plugin, const Steps& steps, bool with_status) {
    std::uint32_t rc = OK;
    auto containers = plugin.containers(rc);
    if (!steps.report("get_container_list", rc)) {
        return 1;
    }
    std::printf("%zu container(s)\n", containers.size());
    for (std::uint32_t container : containers) {
        if (with_status) {
            std::printf("  container %u: %s\n", container,
                        status_text(plugin.operation_status(container)));
        } else {
            std::printf("  container %u\n", container);
        }
    }
    return 0;
}

int run_containers(const Library& library, bool with_status) {
    const Steps steps(true);
    Plugin plugin(library);
    if (!initialise(plugin, steps)) {
        return 1;
    }
    const int rc = list_containers(plugin, steps, with_status);
    return finalise(plugin, steps) ? rc : 1;
}

}  // namespace cli
