#pragma once
// The plug-in as a host sees it: the library loaded with dlopen, initialised with a slot table,
// and the slots this tool calls, with the types the host calls them with (host_abi.h). A slot
// the plug-in left empty answers NO_SLOT.

#include <array>
#include <cstdint>
#include <optional>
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

/// The plug-in `name` where an installed host finds it: in lib/ximora under the prefix whose bin/
/// holds the program the link `self` names. Nothing, with the reason in `error`, when the link
/// cannot be read: a path relative to the working directory would load whatever lies there.
std::optional<std::string> plugin_beside_program(const std::string& self, const std::string& name,
                                                 std::string& error);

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

/// A container policy or capability: its identifier and value.
struct policy_t {
    std::uint32_t id = 0;
    std::uint32_t value = 0;
    bool operator==(const policy_t&) const = default;
};

/// The words get_partition_status answers, in order.
struct partition_status_t {
    std::uint32_t status = 0;
    std::uint32_t objects = 0;
    std::uint32_t sessions = 0;
};

/// The five words get_container_storage answers, in order.
struct storage_t {
    std::uint32_t total = 0;
    std::uint32_t used = 0;
    std::uint32_t free = 0;
    std::uint32_t objects = 0;
    std::uint32_t most_objects = 0;
};

/// The words get_mechanism_info answers, in order.
struct mechanism_info_t {
    std::uint32_t min_key = 0;
    std::uint32_t max_key = 0;
    std::uint32_t flags = 0;
};

/// What get_config_element_desc answers about one capability or policy element.
struct element_description_t {
    std::uint32_t lowest = 0;
    std::uint32_t capability = 0;
    std::uint32_t flags = 0;
    std::string name;
};

/// The host's information indexes (get_command, get_command2) this tool reads.
inline constexpr std::uint32_t ITEM_FIRMWARE_VERSION = 12;
inline constexpr std::uint32_t ITEM_ROLE_POLICIES = 49;
inline constexpr std::uint32_t ITEM_ROLE_DESCRIPTORS = 50;

/// The plug-in between plugin_initialize and plugin_finalize. The destructor finalises when
/// initialize() was called and finalize() was not, as a host does even after a failed start.
class Plugin {
  public:
    static constexpr std::size_t SLOT_COUNT = 137;
    /// The user types that log in: the partition's security officer, who administers it, and
    /// its normal user, who works with its objects.
    static constexpr std::uint32_t SECURITY_OFFICER = 0;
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
    /// Logs in as the normal user.
    std::uint32_t login(std::uint32_t session, std::uint32_t container, std::string_view pin) const;
    std::uint32_t login_as(std::uint32_t session, std::uint32_t container, std::uint32_t user,
                           std::string_view pin) const;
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

    // Partition administration (plugin_admin.cpp). Secrets travel as challenge answers only.

    /// Initialises the partition of `container`, named `label`, with `policies` over the
    /// defaults. `officer_pin` becomes the officer's secret of a partition in its null state;
    /// an initialised partition must be given its officer's current secret.
    std::uint32_t partition_init(std::uint32_t container, std::string_view label,
                                 std::string_view officer_pin,
                                 std::span<const policy_t> policies) const;
    /// Needs the officer logged in on `session`, a session of `container`.
    std::uint32_t partition_zeroize(std::uint32_t session, std::uint32_t container) const;
    /// Changes the secret of the role logged in on `session` from `current` to `fresh`.
    std::uint32_t change_pin(std::uint32_t session, std::string_view current,
                             std::string_view fresh) const;
    /// The officer logged in on `session` gives the normal user of `container` the secret
    /// `fresh`, which also unlocks it.
    std::uint32_t reset_user_pin(std::uint32_t session, std::uint32_t container,
                                 std::string_view fresh) const;
    std::uint32_t set_container_policies(std::uint32_t session, std::uint32_t container,
                                         std::span<const policy_t> policies) const;
    /// One result code per policy, in order: whether the HSM would take it.
    std::uint32_t validate_policies(std::span<const policy_t> policies,
                                    std::vector<std::uint32_t>& results) const;
    /// Cloning an object: the target's token, the source's blob of object `handle` for that
    /// token, and the object the target makes of the blob. `replicate` chooses replication.
    std::uint32_t clone_target_init(std::uint32_t session, bool replicate,
                                    std::vector<std::uint8_t>& token) const;
    std::uint32_t clone_as_source(std::uint32_t session, std::uint32_t handle,
                                  std::span<const std::uint8_t> token, bool replicate,
                                  std::vector<std::uint8_t>& blob) const;
    std::uint32_t clone_as_target(std::uint32_t session, std::span<const std::uint8_t> blob,
                                  bool replicate, std::uint32_t& handle) const;

    // Partition information (plugin_queries.cpp).

    std::uint32_t serial_number(std::uint32_t container, std::uint64_t& serial) const;
    std::uint32_t container_name(std::uint32_t container, std::string& name) const;
    std::uint32_t partition_status(std::uint32_t container, partition_status_t& status) const;
    std::uint32_t role_state(std::uint32_t container, std::uint32_t user,
                             std::uint32_t& state) const;
    std::uint32_t container_storage(std::uint32_t container, storage_t& storage) const;
    std::uint32_t container_policies(std::uint32_t container,
                                     std::vector<policy_t>& policies) const;
    std::uint32_t container_capabilities(std::uint32_t container,
                                         std::vector<policy_t>& capabilities) const;
    std::uint32_t mechanism_list(std::vector<std::uint32_t>& types) const;
    std::uint32_t mechanism_info(std::uint32_t type, mechanism_info_t& info) const;
    /// The HSM's information item `index`: its length first, then its bytes.
    std::uint32_t item(std::uint32_t index, std::vector<std::uint8_t>& data) const;
    /// An item about one container: `index` with the container number as its parameter.
    std::uint32_t container_item(std::uint32_t index, std::uint32_t container,
                                 std::vector<std::uint8_t>& data) const;

    // The HSM's own information (plugin_queries.cpp).

    std::uint32_t hsm_capabilities(std::vector<policy_t>& capabilities) const;
    std::uint32_t hsm_policies(std::vector<policy_t>& policies) const;
    /// Element `id` of the capability and policy table `scope` names, as the HSM numbers them,
    /// asked through `container`.
    std::uint32_t element_description(std::uint32_t container, std::uint32_t scope,
                                      std::uint32_t id, element_description_t& element) const;
    std::uint32_t mtk_state(std::uint32_t& state) const;
    /// The value container policy `id` takes on a fresh partition.
    std::uint32_t default_policy_value(std::uint32_t id, std::uint32_t& value) const;
    /// The certificate of the session's partition that challenge answers are encrypted to.
    std::uint32_t twc3(std::uint32_t session, std::vector<std::uint8_t>& certificate) const;

    /// Any slot, cast to the type the host calls it with (host_abi.h), for callers that need a
    /// step this class does not wrap; null when the plug-in left it empty.
    template <typename Fn>
    Fn slot(std::size_t index) const {
        return reinterpret_cast<Fn>(table_[index]);
    }

  private:
    std::uint32_t find_batches(std::uint32_t session, std::vector<std::uint32_t>& handles) const;
    /// A capability or policy set of `container` through `index`, one of those two slots.
    std::uint32_t container_set(std::size_t index, std::uint32_t container,
                                std::vector<policy_t>& set) const;
    /// The HSM's capability or policy set through `index`, one of those two slots.
    std::uint32_t hsm_set(std::size_t index, std::vector<policy_t>& set) const;

    using slot_t = void (*)();
    const Library& library_;
    std::array<slot_t, SLOT_COUNT> table_{};
    bool initialised_ = false;
};

}  // namespace host
