// The plug-in's partition and HSM information slots as the host calls them. Lists, names and
// pairs come back in the plug-in's buffers, which go back through slots 2 and 3 on every path.
#include <algorithm>

#include "tools/host/host_abi.h"
#include "tools/host/plugin_host.h"

namespace host {
namespace {

constexpr std::uint32_t OK = 0;
namespace slots = abi::slots;
using abi::api_integer_block;
using abi::api_memory_block;

// get_container_storage writes this many words into the caller's array, in the order of
// storage_t's fields.
constexpr std::size_t STORAGE_WORDS = 5;
// The third word of get_config_element_desc, which the HSM does not read.
constexpr std::uint32_t UNREAD = 0;

// An item asked for twice: its length with no room, then its bytes into room of that length.
template <typename Get>
std::uint32_t sized_item(std::vector<std::uint8_t>& data, const Get& get) {
    // Cleared first, so a failure or a zero length leaves data empty. A zero length returns the
    // first call's code without making a second call.
    data.clear();
    std::uint32_t length = 0;
    if (std::uint32_t rc = get(nullptr, &length); rc != OK || length == 0) {
        return rc;
    }
    // The second call gets room for exactly the length the first call reported, and it reports in
    // length how much it used.
    data.assign(length, 0);
    const std::uint32_t rc = get(data.data(), &length);
    // The kept length is the smaller of the two. If 10 bytes were reserved, an answer of 8 keeps 8
    // and an answer of 12 still keeps 10; a failure keeps none.
    data.resize(rc == OK ? std::min<std::size_t>(length, data.size()) : 0);
    return rc;
}

// The pairs of two arrays the plug-in allocated, which go back to it whatever they hold.
std::vector<policy_t> take_pairs(std::uint32_t rc, api_integer_block& ids,
                                 api_integer_block& values, slots::delete_integers_fn release) {
    std::vector<policy_t> set;
    if (rc == OK && ids.data != nullptr && values.data != nullptr) {
        // Only as many pairs as the shorter array holds are kept, so 5 ids and 4 values give 4
        // pairs.
        for (std::uint32_t i = 0; i < std::min(ids.count, values.count); ++i) {
            set.push_back({ids.data[i], values.data[i]});
        }
    }
    // Both arrays go back to the plug-in on failure too, and even when one of them is null, only
    // after the pairs have been copied out.
    release(ids.data, ids.count);
    release(values.data, values.count);
    return set;
}

// The bytes of a block the plug-in allocated, which goes back to it whatever it holds.
std::vector<std::uint8_t> take_bytes(std::uint32_t rc, api_memory_block& block,
                                     slots::delete_bytes_fn release) {
    std::vector<std::uint8_t> bytes;
    if (rc == OK && block.data != nullptr) {
        bytes.assign(block.data, block.data + block.length);
    }
    // Released after the copy on success and failure alike, so the returned vector never points
    // into plug-in memory.
    release(block.data, block.length);
    return bytes;
}

}  // namespace

std::uint32_t Plugin::serial_number(std::uint32_t container, std::uint64_t& serial) const {
    auto get = slot<slots::partition_serial_no_get_fn>(slots::PARTITION_SERIAL_NO_GET);
    // serial is written only by the slot, so it keeps its old value when the slot is empty.
    return get == nullptr ? NO_SLOT : get(nullptr, container, &serial);
}

std::uint32_t Plugin::container_name(std::uint32_t container, std::string& name) const {
    auto get = slot<slots::get_container_name_fn>(slots::GET_CONTAINER_NAME);
    auto release = slot<slots::delete_bytes_fn>(slots::DELETE_BYTES);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_memory_block out{nullptr, 0};
    const std::uint32_t rc = get(nullptr, container, &out);
    const auto bytes = take_bytes(rc, out, release);
    // The bytes are taken as they are, with no search for a terminator, and name becomes empty
    // when the call failed.
    name.assign(bytes.begin(), bytes.end());
    return rc;
}

std::uint32_t Plugin::partition_status(std::uint32_t container, partition_status_t& status) const {
    auto get = slot<slots::get_partition_status_fn>(slots::GET_PARTITION_STATUS);
    return get == nullptr
               ? NO_SLOT
               : get(nullptr, container, &status.status, &status.objects, &status.sessions);
}

std::uint32_t Plugin::role_state(std::uint32_t container, std::uint32_t user,
                                 std::uint32_t& state) const {
    auto get = slot<slots::get_partition_role_state_fn>(slots::GET_PARTITION_ROLE_STATE);
    return get == nullptr ? NO_SLOT : get(nullptr, container, user, &state);
}

std::uint32_t Plugin::container_storage(std::uint32_t container, storage_t& storage) const {
    auto get = slot<slots::get_container_storage_fn>(slots::GET_CONTAINER_STORAGE);
    if (get == nullptr) {
        return NO_SLOT;
    }
    // Zeroed before the call, and storage is assigned only on success; otherwise it keeps its
    // earlier contents.
    std::uint32_t words[STORAGE_WORDS] = {};
    const std::uint32_t rc = get(nullptr, container, words);
    if (rc == OK) {
        storage = {words[0], words[1], words[2], words[3], words[4]};
    }
    return rc;
}

std::uint32_t Plugin::container_set(std::size_t index, std::uint32_t container,
                                    std::vector<policy_t>& set) const {
    auto get = slot<slots::get_container_sets_fn>(index);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_integer_block ids{nullptr, 0};
    api_integer_block values{nullptr, 0};
    const std::uint32_t rc = get(nullptr, container, &ids, &values);
    // set is replaced on every path past the slot check, and it becomes empty when the call fails.
    set = take_pairs(rc, ids, values, release);
    return rc;
}

std::uint32_t Plugin::container_policies(std::uint32_t container,
                                         std::vector<policy_t>& policies) const {
    return container_set(slots::GET_CONTAINER_POLICIES, container, policies);
}

std::uint32_t Plugin::container_capabilities(std::uint32_t container,
                                             std::vector<policy_t>& capabilities) const {
    return container_set(slots::GET_CONTAINER_CAPABILITIES, container, capabilities);
}

std::uint32_t Plugin::mechanism_list(std::vector<std::uint32_t>& types) const {
    auto get = slot<slots::get_mechanism_list_fn>(slots::GET_MECHANISM_LIST);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_integer_block out{nullptr, 0};
    const std::uint32_t rc = get(nullptr, &out);
    // Cleared before the result is checked, so a failed call leaves types empty rather than
    // holding an earlier list.
    types.clear();
    if (rc == OK && out.data != nullptr) {
        types.assign(out.data, out.data + out.count);
    }
    release(out.data, out.count);
    return rc;
}

std::uint32_t Plugin::mechanism_info(std::uint32_t type, mechanism_info_t& info) const {
    auto get = slot<slots::get_mechanism_info_fn>(slots::GET_MECHANISM_INFO);
    return get == nullptr ? NO_SLOT : get(nullptr, type, &info.min_key, &info.max_key, &info.flags);
}

std::uint32_t Plugin::item(std::uint32_t index, std::vector<std::uint8_t>& data) const {
    auto get = slot<slots::get_command_fn>(slots::GET_COMMAND);
    if (get == nullptr) {
        return NO_SLOT;
    }
    // The information item is read with get_command: a null buffer first to learn the length, then
    // a buffer of that length.
    return sized_item(data, [&](std::uint8_t* dest, std::uint32_t* length) {
        return get(nullptr, index, dest, length);
    });
}

std::uint32_t Plugin::container_item(std::uint32_t index, std::uint32_t container,
                                     std::vector<std::uint8_t>& data) const {
    auto get = slot<slots::get_command2_fn>(slots::GET_COMMAND2);
    if (get == nullptr) {
        return NO_SLOT;
    }
    // The container is the only parameter word, which is why the count passed is 1.
    const std::uint32_t params[] = {container};
    return sized_item(data, [&](std::uint8_t* dest, std::uint32_t* length) {
        return get(nullptr, index, params, 1, dest, length);
    });
}

// Works like container_set but without a container argument; the HSM's own sets come back as id
// and value arrays in plug-in memory.
std::uint32_t Plugin::hsm_set(std::size_t index, std::vector<policy_t>& set) const {
    auto get = slot<slots::get_hsm_sets_fn>(index);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_integer_block ids{nullptr, 0};
    api_integer_block values{nullptr, 0};
    const std::uint32_t rc = get(nullptr, &ids, &values);
    set = take_pairs(rc, ids, values, release);
    return rc;
}

std::uint32_t Plugin::hsm_capabilities(std::vector<policy_t>& capabilities) const {
    return hsm_set(slots::GET_HSM_CAPABILITIES, capabilities);
}

std::uint32_t Plugin::hsm_policies(std::vector<policy_t>& policies) const {
    return hsm_set(slots::GET_HSM_POLICIES, policies);
}

std::uint32_t Plugin::element_description(std::uint32_t container, std::uint32_t scope,
                                          std::uint32_t id, element_description_t& element) const {
    auto get = slot<slots::get_config_element_desc_fn>(slots::GET_CONFIG_ELEMENT_DESC);
    auto release = slot<slots::delete_bytes_fn>(slots::DELETE_BYTES);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_memory_block name{nullptr, 0};
    // lowest, capability and flags are written straight by the slot, while the name arrives in a
    // plug-in block that is copied and then released.
    const std::uint32_t rc = get(nullptr, container, scope, id, UNREAD, &element.lowest,
                                 &element.capability, &element.flags, &name);
    const auto bytes = take_bytes(rc, name, release);
    // name becomes empty when the call failed, while the numeric fields keep whatever the slot
    // left in them.
    element.name.assign(bytes.begin(), bytes.end());
    return rc;
}

std::uint32_t Plugin::mtk_state(std::uint32_t& state) const {
    auto get = slot<slots::mtk_get_state_fn>(slots::MTK_GET_STATE);
    // state is written only by the slot; an empty slot leaves it untouched.
    return get == nullptr ? NO_SLOT : get(nullptr, &state);
}

std::uint32_t Plugin::default_policy_value(std::uint32_t id, std::uint32_t& value) const {
    auto get = slot<slots::get_default_partition_policy_value_fn>(
        slots::GET_DEFAULT_PARTITION_POLICY_VALUE);
    return get == nullptr ? NO_SLOT : get(nullptr, id, &value);
}

std::uint32_t Plugin::twc3(std::uint32_t session, std::vector<std::uint8_t>& certificate) const {
    auto get = slot<slots::get_twc3_fn>(slots::GET_TWC3);
    auto release = slot<slots::delete_bytes_fn>(slots::DELETE_BYTES);
    if (get == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    api_memory_block out{nullptr, 0};
    const std::uint32_t rc = get(nullptr, session, &out);
    // The certificate is copied out before the plug-in's block is released, and a failure leaves
    // it empty.
    certificate = take_bytes(rc, out, release);
    return rc;
}

}  // namespace host
