/*
 * Loads the plug-in library and drives it through the slot table the plug-in fills in. Library
 * owns the dlopen handle and must outlive any Plugin built on it. Plugin finds plugin_initialize
 * and plugin_finalize by name, and reaches every other call in this file through an index into
 * table_. Each wrapper answers NO_SLOT when its entry is null and otherwise returns the slot's own
 * result code.
 */
#include "tools/host/plugin_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/host/host_abi.h"

namespace host {
namespace {

// Passed to plugin_initialize as the interface version the host speaks, together with the table to
// fill.
constexpr int PLUGIN_INTERFACE_VERSION = 1;
constexpr std::uint32_t OK = 0;

using abi::api_integer_block;
using abi::api_memory_block;
using abi::input_block;
namespace slots = abi::slots;

using initialize_fn = std::uint32_t (*)(int, void (**)());
using finalize_fn = std::uint32_t (*)();

// The most handles asked of one FIND_OBJECTS_UPDATE call; a batch shorter than this ends the
// search.
constexpr std::uint32_t FIND_BATCH = 64;
constexpr std::uint32_t LOGIN_AUXILIARY = 0;  // not used by the plug-in: login picks its mode

}  // namespace

std::optional<std::string> plugin_beside_program(const std::string& self, const std::string& name,
                                                 std::string& error) {
    std::error_code code;
    const auto program = std::filesystem::read_symlink(self, code);
    // An empty target is refused along with an unreadable link, because its parent path would be
    // empty and the result relative.
    if (code || program.empty()) {
        error = self + ": " + (code ? code.message() : std::string("empty link"));
        return std::nullopt;
    }
    // The two parent_path steps drop the program name and its bin directory, so a link naming
    // /opt/x/bin/tool yields a path under /opt/x/lib.
    return (program.parent_path().parent_path() / "lib" / "ximora" / name).string();
}

// RTLD_NOW resolves all undefined symbols at load, so a missing dependency fails here rather than
// at a later call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
// afterwards.
Library::Library(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
        // dlerror can answer null, so the fallback text keeps error_ non-empty whenever the load
        // failed.
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "unknown error";
    }
}

Library::~Library() {
    // A failed load leaves handle_ null, and only a real handle is closed.
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
}

void* Library::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

Plugin::~Plugin() {
    // Finalises only when initialize() found plugin_initialize and finalize() has not run since,
    // so a plug-in is not finalised twice.
    if (initialised_) {
        finalize();
    }
}

std::uint32_t Plugin::initialize() {
    auto init = reinterpret_cast<initialize_fn>(library_.symbol("plugin_initialize"));
    if (init == nullptr) {
        return NO_SLOT;
    }
    // Set before the call, so the destructor still finalises when plugin_initialize reports
    // failure.
    initialised_ = true;
    return init(PLUGIN_INTERFACE_VERSION, table_.data());
}

std::uint32_t Plugin::finalize() {
    // Cleared first, so the destructor does not try again even when plugin_finalize is missing.
    initialised_ = false;
    auto fin = reinterpret_cast<finalize_fn>(library_.symbol("plugin_finalize"));
    return fin == nullptr ? NO_SLOT : fin();
}

std::vector<std::uint32_t> Plugin::containers(std::uint32_t& rc) const {
    std::vector<std::uint32_t> containers;
    auto list = slot<slots::get_container_list_fn>(slots::GET_CONTAINER_LIST);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (list == nullptr || release == nullptr) {
        rc = NO_SLOT;
        return containers;
    }
    api_integer_block block{nullptr, 0};
    rc = list(nullptr, 0, 0, &block);
    if (rc == OK && block.data != nullptr) {
        containers.assign(block.data, block.data + block.count);
    }
    // The array is released even when the call failed or left block empty, so whatever the plug-in
    // allocated goes back to it, after the copy.
    release(block.data, block.count);
    return containers;
}

std::uint32_t Plugin::operation_status(std::uint32_t container) const {
    auto status = slot<slots::get_operation_status_fn>(slots::GET_OPERATION_STATUS);
    return status == nullptr ? NO_SLOT : status(nullptr, container);
}

std::uint32_t Plugin::open_session(std::uint32_t container, std::uint32_t& session) const {
    auto open = slot<slots::open_session_fn>(slots::OPEN_SESSION);
    return open == nullptr ? NO_SLOT : open(nullptr, 0, container, &session, 0);
}

std::uint32_t Plugin::close_session(std::uint32_t session) const {
    auto close = slot<slots::session_fn>(slots::CLOSE_SESSION);
    return close == nullptr ? NO_SLOT : close(nullptr, session);
}

std::uint32_t Plugin::login(std::uint32_t session, std::uint32_t container,
                            std::string_view pin) const {
    return login_as(session, container, NORMAL_USER, pin);
}

std::uint32_t Plugin::login_as(std::uint32_t session, std::uint32_t container, std::uint32_t user,
                               std::string_view pin) const {
    auto login = slot<slots::login_fn>(slots::LOGIN);
    if (login == nullptr) {
        return NO_SLOT;
    }
    // The PIN is passed as its bytes and its size, so the string_view needs no terminator.
    const auto secret =
        input_block({reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()});
    return login(nullptr, session, container, user, &secret, LOGIN_AUXILIARY, false);
}

std::uint32_t Plugin::logout(std::uint32_t session) const {
    auto logout = slot<slots::session_fn>(slots::LOGOUT);
    return logout == nullptr ? NO_SLOT : logout(nullptr, session);
}

std::uint32_t Plugin::session_info(std::uint32_t session, session_info_t& info) const {
    auto get = slot<slots::get_session_info_fn>(slots::GET_SESSION_INFO);
    if (get == nullptr) {
        return NO_SLOT;
    }
    // The slot also writes session words this tool does not report; they land in a local and are
    // dropped.
    abi::api_session_words unused{};
    return get(nullptr, session, &unused, &info.container, &info.state, &info.user, &info.flags);
}

std::uint32_t Plugin::create_object(std::uint32_t session, std::span<const std::uint8_t> tmpl,
                                    std::uint32_t& handle) const {
    auto create = slot<slots::create_object_fn>(slots::CREATE_OBJECT);
    if (create == nullptr) {
        return NO_SLOT;
    }
    const auto block = input_block(tmpl);
    return create(nullptr, session, &block, 0, &handle);
}

std::uint32_t Plugin::destroy_object(std::uint32_t session, std::uint32_t handle) const {
    auto destroy = slot<slots::destroy_object_fn>(slots::DESTROY_OBJECT);
    return destroy == nullptr ? NO_SLOT : destroy(nullptr, session, handle);
}

std::uint32_t Plugin::object_size(std::uint32_t session, std::uint32_t handle,
                                  std::uint32_t& size) const {
    auto get = slot<slots::get_object_size_fn>(slots::GET_OBJECT_SIZE);
    return get == nullptr ? NO_SLOT : get(nullptr, session, handle, &size);
}

std::uint32_t Plugin::attribute_value(std::uint32_t session, std::uint32_t handle,
                                      std::uint32_t type, std::vector<std::uint8_t>& value) const {
    auto get_size = slot<slots::get_attribute_size_fn>(slots::GET_ATTRIBUTE_SIZE);
    auto get_value = slot<slots::get_attribute_value_fn>(slots::GET_ATTRIBUTE_VALUE);
    if (get_size == nullptr || get_value == nullptr) {
        return NO_SLOT;
    }
    std::uint32_t size = 0;
    // The size call comes first, so the value call gets a buffer exactly that large.
    if (std::uint32_t rc = get_size(nullptr, session, handle, type, &size); rc != OK) {
        return rc;
    }
    value.assign(size, 0);
    api_memory_block block{value.data(), size};
    const std::uint32_t rc = get_value(nullptr, session, handle, type, &block);
    // A failure, or a reported length beyond the buffer, leaves value empty. With size 32, an
    // answer of 20 keeps 20 bytes and an answer of 40 keeps none.
    value.resize(rc == OK && block.length <= size ? block.length : 0);
    return rc;
}

std::uint32_t Plugin::find_objects(std::uint32_t session, std::span<const std::uint8_t> tmpl,
                                   std::vector<std::uint32_t>& handles) const {
    auto init = slot<slots::find_objects_init_fn>(slots::FIND_OBJECTS_INIT);
    auto final = slot<slots::session_fn>(slots::FIND_OBJECTS_FINAL);
    if (init == nullptr || final == nullptr) {
        return NO_SLOT;
    }
    const auto block = input_block(tmpl);
    // An empty template is passed as null rather than as an empty block.
    if (std::uint32_t rc = init(nullptr, session, tmpl.empty() ? nullptr : &block); rc != OK) {
        return rc;
    }
    const std::uint32_t rc = find_batches(session, handles);
    // Once init has succeeded, the search is closed with FIND_OBJECTS_FINAL even when fetching
    // batches failed. The batch failure is the code returned.
    const std::uint32_t final_rc = final(nullptr, session);
    return rc != OK ? rc : final_rc;
}

std::uint32_t Plugin::find_batches(std::uint32_t session,
                                   std::vector<std::uint32_t>& handles) const {
    auto update = slot<slots::find_objects_update_fn>(slots::FIND_OBJECTS_UPDATE);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (update == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    for (;;) {
        api_integer_block batch{nullptr, 0};
        const std::uint32_t rc = update(nullptr, session, &batch, FIND_BATCH);
        if (rc == OK && batch.data != nullptr) {
            handles.insert(handles.end(), batch.data, batch.data + batch.count);
        }
        release(batch.data, batch.count);
        // A full batch means more may follow. 130 matches take batches of 64, 64 and 2, while
        // exactly 128 need a third call that comes back empty.
        if (rc != OK || batch.count < FIND_BATCH) {
            return rc;
        }
    }
}

}  // namespace host
