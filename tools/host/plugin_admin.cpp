// The plug-in's partition administration slots as the host calls them: initialisation,
// zeroisation, the roles' secrets, container policies and the three steps of cloning.
#include <string_view>

#include "tools/host/host_abi.h"
#include "tools/host/plugin_host.h"

namespace host {
namespace {

constexpr std::uint32_t OK = 0;
namespace slots = abi::slots;
using abi::api_integer_block;
using abi::api_memory_block;
using abi::input_block;
using abi::output_block;

// Words of partition_init the HSM does not read; with a secret given, the fifth (which would
// choose a trusted path) does not matter either.
constexpr std::uint32_t UNREAD = 0;
// The user reset_pin gives a secret to.
constexpr std::uint32_t RESET_ROLE = Plugin::NORMAL_USER;
// validate_container_policy_set's first word, which travels to the HSM unread.
constexpr std::uint32_t VALIDATE_WORD = 0;
// What clone_as_source and clone_as_target move: one object.
constexpr std::uint32_t CLONE_OBJECT = 0;
constexpr std::uint16_t UNUSED_HALF = 0;
// Room first offered for a clone token or blob; a longer one is asked for again at its length.
constexpr std::size_t BLOB_ROOM = 4096;
// A blob longer than the room its own length asked for: the plug-in's buffer-too-small code.
constexpr std::uint32_t BLOB_GREW = 0xC0000006;
// The 64-bit words of the clone steps that the plug-in does not read.
constexpr std::uint64_t UNUSED_WORD = 0;

api_memory_block text_block(std::string_view text) {
    return input_block({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<abi::api_policy_entry> entries_of(std::span<const policy_t> policies) {
    std::vector<abi::api_policy_entry> entries;
    entries.reserve(policies.size());
    for (const auto& policy : policies) {
        entries.push_back({policy.value, policy.id, UNUSED_HALF, UNUSED_HALF});
    }
    return entries;
}

// A step that answers a blob of a length it reports: asked once more with room for all of it
// when the first room was too small, so that no blob is ever cut.
template <typename Step>
std::uint32_t whole_blob(std::vector<std::uint8_t>& blob, const Step& step) {
    blob.assign(BLOB_ROOM, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto out = output_block(blob);
        const std::uint32_t rc = step(out);
        if (rc != OK) {
            blob.clear();
            return rc;
        }
        if (out.length <= blob.size()) {
            blob.resize(out.length);
            return OK;
        }
        blob.assign(out.length, 0);
    }
    blob.clear();
    return BLOB_GREW;
}

}  // namespace

std::uint32_t Plugin::partition_init(std::uint32_t container, std::string_view label,
                                     std::string_view officer_pin,
                                     std::span<const policy_t> policies) const {
    auto init = slot<slots::partition_init_fn>(slots::PARTITION_INIT);
    if (init == nullptr) {
        return NO_SLOT;
    }
    const auto data = text_block(label);
    const auto secret = text_block(officer_pin);
    auto entries = entries_of(policies);
    const abi::api_policy_data set{entries.data(), static_cast<std::uint32_t>(entries.size())};
    return init(nullptr, container, &data, &secret, UNREAD, UNREAD, UNREAD, UNREAD, UNREAD, UNREAD,
                &set);
}

std::uint32_t Plugin::partition_zeroize(std::uint32_t session, std::uint32_t container) const {
    auto zeroize = slot<slots::partition_zeroize_fn>(slots::PARTITION_ZEROIZE);
    return zeroize == nullptr ? NO_SLOT : zeroize(nullptr, session, container);
}

std::uint32_t Plugin::change_pin(std::uint32_t session, std::string_view current,
                                 std::string_view fresh) const {
    auto change = slot<slots::change_pin_fn>(slots::CHANGE_PIN);
    if (change == nullptr) {
        return NO_SLOT;
    }
    const auto old_secret = text_block(current);
    const auto new_secret = text_block(fresh);
    return change(nullptr, session, &old_secret, &new_secret, UNUSED_HALF, UNUSED_HALF);
}

std::uint32_t Plugin::reset_user_pin(std::uint32_t session, std::uint32_t container,
                                     std::string_view fresh) const {
    auto reset = slot<slots::reset_pin_fn>(slots::RESET_PIN);
    if (reset == nullptr) {
        return NO_SLOT;
    }
    const auto secret = text_block(fresh);
    return reset(nullptr, session, container, RESET_ROLE, &secret, UNREAD);
}

std::uint32_t Plugin::set_container_policies(std::uint32_t session, std::uint32_t container,
                                             std::span<const policy_t> policies) const {
    auto set = slot<slots::set_container_policy_fn>(slots::SET_CONTAINER_POLICY);
    if (set == nullptr) {
        return NO_SLOT;
    }
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> values;
    for (const auto& policy : policies) {
        ids.push_back(policy.id);
        values.push_back(policy.value);
    }
    const auto count = static_cast<std::uint32_t>(policies.size());
    const api_integer_block id_block{ids.data(), count};
    const api_integer_block value_block{values.data(), count};
    return set(nullptr, session, container, &id_block, &value_block);
}

std::uint32_t Plugin::validate_policies(std::span<const policy_t> policies,
                                        std::vector<std::uint32_t>& results) const {
    auto validate =
        slot<slots::validate_container_policy_set_fn>(slots::VALIDATE_CONTAINER_POLICY_SET);
    auto release = slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS);
    if (validate == nullptr || release == nullptr) {
        return NO_SLOT;
    }
    auto entries = entries_of(policies);
    const abi::api_policy_data set{entries.data(), static_cast<std::uint32_t>(entries.size())};
    api_integer_block out{nullptr, 0};
    const std::uint32_t rc = validate(nullptr, VALIDATE_WORD, &set, &out);
    results.clear();
    if (rc == OK && out.data != nullptr) {
        results.assign(out.data, out.data + out.count);
    }
    release(out.data, out.count);
    return rc;
}

std::uint32_t Plugin::clone_target_init(std::uint32_t session, bool replicate,
                                        std::vector<std::uint8_t>& token) const {
    auto init = slot<slots::clone_target_init_fn>(slots::CLONE_TARGET_INIT);
    if (init == nullptr) {
        return NO_SLOT;
    }
    // The target's init reads no input of this host's.
    const api_memory_block nothing{nullptr, 0};
    return whole_blob(token, [&](api_memory_block& out) {
        return init(nullptr, session, UNUSED_WORD, &nothing, &out, replicate ? 1 : 0);
    });
}

std::uint32_t Plugin::clone_as_source(std::uint32_t session, std::uint32_t handle,
                                      std::span<const std::uint8_t> token, bool replicate,
                                      std::vector<std::uint8_t>& blob) const {
    auto source = slot<slots::clone_as_source_fn>(slots::CLONE_AS_SOURCE);
    if (source == nullptr) {
        return NO_SLOT;
    }
    const auto input = input_block(token);
    return whole_blob(blob, [&](api_memory_block& out) {
        return source(nullptr, session, CLONE_OBJECT, handle, &input, &out, replicate ? 1 : 0);
    });
}

std::uint32_t Plugin::clone_as_target(std::uint32_t session, std::span<const std::uint8_t> blob,
                                      bool replicate, std::uint32_t& handle) const {
    auto target = slot<slots::clone_as_target_fn>(slots::CLONE_AS_TARGET);
    if (target == nullptr) {
        return NO_SLOT;
    }
    const auto input = input_block(blob);
    return target(nullptr, session, UNUSED_WORD, &input, CLONE_OBJECT, UNREAD, &handle,
                  replicate ? 1 : 0);
}

}  // namespace host
