// Read-only queries of the emulated HSM: ORVA_GET items, mechanisms, the partition's serial,
// name, status, roles, capabilities, policies and storage. None needs a session; container
// queries carry the client's container number at 172, and the partition is the one the
// request addresses. Every answer is taken from the partition's state as it is, and a list
// whose entries do not all fit in the reply is refused with ORVA_RET_BUFFER_TOO_SMALL rather
// than cut short.
//
// Replies (body after the result word; words 32-bit little-endian):
//   ORVA_GET_MECH_LIST                count n, n mechanism numbers (the mechanism table's order)
//   ORVA_GET_MECH_INFO                172 mechanism: smallest key, largest key, function flags
//   ORVA_PARTITION_SERNUM_GET         8 (the serial's size), the 64-bit serial
//   ORVA_GET_CONTAINER_NAME           length n, the label's n bytes
//   ORVA_GET_CONTAINER_STATUS         status bits, objects stored, sessions open
//   ORVA_ROLE_STATE_GET               176 role: the role's state word
//   ORVA_GET_HSM_CAPABILITY_SET, ORVA_GET_HSM_POLICY_SET, ORVA_GET_CONTAINER_CAPABILITY_SET,
//   ORVA_GET_CONTAINER_POLICY_SET     count n, n pairs (id, value)
//   ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION  176 scope (0 container, 1 HSM), 180 id, 184 a
//                                     word not read: lowest value, capability, flags (1:
//                                     destructive), name length n, the name
//   ORVA_MTK_GET_STATE                0: the master tamper key is intact
//   ORVA_GET_CONTAINER_STORAGE_INFO   total bytes, used, free, objects stored, most objects
//   ORVA_GET_DEFAULT_POLICY_VALUE     172 container policy id: its default value
#include <algorithm>
#include <string>

#include "service/hsm_admin.h"
#include "service/hsm_objects.h"
#include "service/mechanisms.h"

namespace service {
namespace {

constexpr std::size_t WORD = 4;
constexpr std::uint32_t SCOPE_CONTAINER = 0;
constexpr std::uint32_t SCOPE_HSM = 1;
constexpr std::uint32_t ELEMENT_DESTRUCTIVE = 0x1;
constexpr std::uint32_t MTK_INTACT = 0;
constexpr std::size_t SERIAL_SIZE = 8;

namespace request_layout {
constexpr std::size_t ROLE = 176;
constexpr std::size_t SCOPE = 176;
constexpr std::size_t ELEMENT = 180;
}  // namespace request_layout

namespace description_layout {
constexpr std::size_t LOWEST = 0;
constexpr std::size_t CAPABILITY = 4;
constexpr std::size_t FLAGS = 8;
constexpr std::size_t NAME_LENGTH = 12;
constexpr std::size_t NAME = 16;
}  // namespace description_layout

std::uint32_t answer_words(command_t& command, std::span<const std::uint32_t> words) {
    if (!command.reply_fits(WORD * words.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD * words.size(), 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
        put_u32(command.body, WORD * i, words[i]);
    }
    return ORVA_RET_OK;
}

// A count of entries, then their words.
std::uint32_t answer_list(command_t& command, std::size_t entries,
                          std::span<const std::uint32_t> words) {
    std::vector<std::uint32_t> counted{static_cast<std::uint32_t>(entries)};
    counted.insert(counted.end(), words.begin(), words.end());
    return answer_words(command, counted);
}

std::uint32_t answer_text(command_t& command, const std::string& text) {
    if (!command.reply_fits(WORD + text.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD + text.size(), 0);
    put_u32(command.body, 0, static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), command.body.begin() + WORD);
    return ORVA_RET_OK;
}

// Pairs (id, capability) or (id, value in force) of a table.
std::vector<std::uint32_t> pairs(std::span<const policy_element_t> table, bool capabilities,
                                 const hsm_state_t* state) {
    std::vector<std::uint32_t> words;
    for (const auto& element : table) {
        words.push_back(element.id);
        words.push_back(capabilities ? element.capability
                        : state      ? policy_value(*state, element.id)
                                     : element.default_value);
    }
    return words;
}

std::uint32_t policy_set(command_t& command, bool hsm, bool capabilities) {
    const auto table = hsm ? hsm_policies() : container_policies();
    return answer_list(command, table.size(),
                       pairs(table, capabilities, hsm ? nullptr : &command.partition.state()));
}

std::uint32_t mechanism_list(command_t& command) {
    std::vector<std::uint32_t> types;
    for (const auto& mechanism : mechanisms()) {
        types.push_back(mechanism.type);
    }
    return answer_list(command, types.size(), types);
}

std::uint32_t mechanism_info(command_t& command) {
    const auto* mechanism = find_mechanism(command.word0());
    if (mechanism == nullptr) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    const std::uint32_t words[] = {mechanism->min_key_size, mechanism->max_key_size,
                                   mechanism->flags};
    return answer_words(command, words);
}

std::uint32_t serial_number(command_t& command) {
    if (!command.reply_fits(WORD + SERIAL_SIZE)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD + SERIAL_SIZE, 0);
    put_u32(command.body, 0, SERIAL_SIZE);
    put_u64(command.body, WORD, command.partition.serial());
    return ORVA_RET_OK;
}

std::uint32_t container_status(command_t& command) {
    const auto& state = command.partition.state();
    const std::uint32_t words[] = {partition_status(state),
                                   static_cast<std::uint32_t>(state.objects.size()),
                                   static_cast<std::uint32_t>(state.sessions.size())};
    return answer_words(command, words);
}

std::uint32_t role_state_of(command_t& command) {
    const auto role = get_u32(command.request, request_layout::ROLE);
    if (role >= ROLE_COUNT) {
        return ORVA_RET_USER_TYPE_INVALID;
    }
    const std::uint32_t word = role_state(command.partition.state(), role);
    return answer_words(command, {&word, 1});
}

std::uint32_t element_description(command_t& command) {
    namespace layout = description_layout;
    const auto scope = get_u32(command.request, request_layout::SCOPE);
    const auto table = scope == SCOPE_HSM ? hsm_policies() : container_policies();
    const auto* element =
        scope == SCOPE_HSM || scope == SCOPE_CONTAINER
            ? find_policy(table, get_u32(command.request, request_layout::ELEMENT))
            : nullptr;
    if (element == nullptr) {
        return ORVA_RET_RM_ELEMENT_ID_INVALID;
    }
    const std::string name = element->name;
    if (!command.reply_fits(layout::NAME + name.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(layout::NAME + name.size(), 0);
    put_u32(command.body, layout::LOWEST, element->lowest);
    put_u32(command.body, layout::CAPABILITY, element->capability);
    put_u32(command.body, layout::FLAGS, element->destructive ? ELEMENT_DESTRUCTIVE : 0);
    put_u32(command.body, layout::NAME_LENGTH, static_cast<std::uint32_t>(name.size()));
    std::copy(name.begin(), name.end(), command.body.begin() + layout::NAME);
    return ORVA_RET_OK;
}

std::uint32_t storage_info(command_t& command) {
    const auto storage = storage_of(command.partition);
    const std::uint32_t words[] = {storage.total, storage.used, storage.free, storage.objects,
                                   storage.object_capacity};
    return answer_words(command, words);
}

std::uint32_t default_policy_value(command_t& command) {
    const auto* element = find_policy(container_policies(), command.word0());
    if (element == nullptr) {
        return ORVA_RET_RM_ELEMENT_ID_INVALID;
    }
    return answer_words(command, {&element->default_value, 1});
}

}  // namespace

void register_query_commands(command_table& table) {
    table.add(ORVA_GET_MECH_LIST, mechanism_list);
    table.add(ORVA_GET_MECH_INFO, mechanism_info);
    table.add(ORVA_PARTITION_SERNUM_GET, serial_number);
    table.add(ORVA_GET_CONTAINER_NAME, [](command_t& command) {
        return answer_text(command, command.partition.state().label);
    });
    table.add(ORVA_GET_CONTAINER_STATUS, container_status);
    table.add(ORVA_ROLE_STATE_GET, role_state_of);
    table.add(ORVA_GET_HSM_CAPABILITY_SET,
              [](command_t& command) { return policy_set(command, true, true); });
    table.add(ORVA_GET_HSM_POLICY_SET,
              [](command_t& command) { return policy_set(command, true, false); });
    table.add(ORVA_GET_CONTAINER_CAPABILITY_SET,
              [](command_t& command) { return policy_set(command, false, true); });
    table.add(ORVA_GET_CONTAINER_POLICY_SET,
              [](command_t& command) { return policy_set(command, false, false); });
    table.add(ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION, element_description);
    table.add(ORVA_MTK_GET_STATE, [](command_t& command) {
        const std::uint32_t state = MTK_INTACT;
        return answer_words(command, {&state, 1});
    });
    table.add(ORVA_GET_CONTAINER_STORAGE_INFO, storage_info);
    table.add(ORVA_GET_DEFAULT_POLICY_VALUE, default_policy_value);
}

}  // namespace service
