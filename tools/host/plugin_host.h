#pragma once
// The plug-in as a host sees it: the library loaded with dlopen, initialised with a slot table,
// and the slots this tool calls, with the types the host calls them with (host_abi.h). A slot
// the plug-in left empty answers NO_SLOT.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr std::uint32_t NO_SLOT = 0xC0000002;  // the plug-in's general error

class Library {
  public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    /// Why the library did not load.
    const std::string& error() const { return error_; }
    void* symbol(const char* name) const;

  private:
    void* handle_;
    std::string error_;
};

/// A mechanism as the host passes it: its number and its parameter bytes.
struct mechanism_t {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> params;
};

/// How a cipher's data is cut into blocks (a power of two), and whether the service answers
/// keystream that the plug-in combines with the data.
struct cipher_mode_t {
    std::uint32_t block_size = 1;
    bool keystream = false;
};

/// The kinds of multi-part operation, each with its init, update and final slots.
enum class operation_t { encrypt, decrypt, digest, sign, verify };

/// The kind's name as its slots start ("encrypt" for encrypt_init, ...).
const char* operation_name(operation_t operation);

struct session_info_t {
    std::uint32_t container = 0;
    std::uint32_t state = 0;  // the words the HSM reports, in order
    std::uint32_t user = 0;
    std::uint32_t flags = 0;
};

/// The plug-in between plugin_initialize and plugin_finalize. The destructor finalises when
/// initialize() was called and finalize() was not, as a host does even after a failed start.
class Plugin {
  public:
    static constexpr std::size_t SLOT_COUNT = 137;
    /// The user type this host logs in as: the partition's normal user.
    static constexpr std::uint32_t NORMAL_USER = 1;

    explicit Plugin(const Library& library) : library_(library) {}
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::uint32_t initialize();
    std::uint32_t finalize();

    std::vector<std::uint32_t> containers(std::uint32_t& rc) const;
    std::uint32_t operation_status(std::uint32_t container) const;

    std::uint32_t open_session(std::uint32_t container, std::uint32_t& session) const;
    std::uint32_t close_session(std::uint32_t session) const;
    std::uint32_t login(std::uint32_t session, std::uint32_t container, std::string_view pin) const;
    std::uint32_t logout(std::uint32_t session) const;
    std::uint32_t session_info(std::uint32_t session, session_info_t& info) const;

    std::uint32_t create_object(std::uint32_t session, std::span<const std::uint8_t> tmpl,
                                std::uint32_t& handle) const;
    std::uint32_t destroy_object(std::uint32_t session, std::uint32_t handle) const;
    std::uint32_t object_size(std::uint32_t session, std::uint32_t handle,
                              std::uint32_t& size) const;
    /// Attribute size, then value into a buffer of that size.
    std::uint32_t attribute_value(std::uint32_t session, std::uint32_t handle, std::uint32_t type,
                                  std::vector<std::uint8_t>& value) const;
    /// A whole search: init with `tmpl` (none when empty), updates until a short batch, final.
    std::uint32_t find_objects(std::uint32_t session, std::span<const std::uint8_t> tmpl,
                               std::vector<std::uint32_t>& handles) const;

    /// Starts a multi-part operation of `operation` with `key` (which a digest does not use).
    std::uint32_t init(operation_t operation, std::uint32_t session, const mechanism_t& mechanism,
                       std::uint32_t key) const;
    /// One encrypt or decrypt update; `out` becomes what the HSM returned for `in`.
    std::uint32_t cipher_update(operation_t operation, std::uint32_t session,
                                const cipher_mode_t& mode, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>& out) const;
    /// One digest, sign or verify update.
    std::uint32_t update(operation_t operation, std::uint32_t session,
                         std::span<const std::uint8_t> in) const;
    /// The final step of an encrypt, decrypt, digest or sign operation. When the whole output
    /// did not fit, the HSM keeps the operation and the step is asked again with room for it.
    std::uint32_t finish(operation_t operation, std::uint32_t session,
                         std::vector<std::uint8_t>& out) const;
    /// The final step of a verification: the HSM's verdict on `signature`.
    std::uint32_t verify_finish(std::uint32_t session,
                                std::span<const std::uint8_t> signature) const;

    /// A secret key made by `mechanism` from a serialised template of `count` attributes.
    std::uint32_t generate_key(std::uint32_t session, std::uint32_t mechanism,
                               std::span<const std::uint8_t> tmpl, std::uint32_t count,
                               std::uint32_t& handle) const;
    /// A key pair; `count` is the number of attributes in both templates.
    std::uint32_t generate_key_pair(std::uint32_t session, std::uint32_t mechanism,
                                    std::span<const std::uint8_t> public_tmpl,
                                    std::span<const std::uint8_t> private_tmpl, std::uint32_t count,
                                    std::uint32_t& public_key, std::uint32_t& private_key) const;
    /// Fills `out` with random bytes from the HSM.
    std::uint32_t generate_random(std::uint32_t session, std::span<std::uint8_t> out) const;

  private:
    template <typename Fn>
    Fn slot(std::size_t index) const {
        return reinterpret_cast<Fn>(table_[index]);
    }
    std::uint32_t find_batches(std::uint32_t session, std::vector<std::uint32_t>& handles) const;

    using slot_t = void (*)();
    const Library& library_;
    std::array<slot_t, SLOT_COUNT> table_{};
    bool initialised_ = false;
};

}  // namespace host
