// The ORVA_GET items a partition of the emulated HSM answers (the core family answers the
// firmware version). Items about hardware this stand-in does not have (temperatures, tamper
// state, certificates of the device, logs, M of N) are not answered: ORVA_RET_DATA_INVALID.
//
// Item data (words 32-bit little-endian):
//   ORVA_GT_LABEL        32 bytes: the label, padded with blanks
//   ORVA_GT_MFG          32 bytes: "Ximora", padded with blanks
//   ORVA_GT_MODEL        16 bytes: "ximora-service", padded with blanks
//   ORVA_GT_TSN          16 bytes: the partition's serial in decimal, padded with blanks
//   ORVA_GT_FLAGS        token flags, PKCS #11's bits: RNG, login required, user secret set,
//                        initialised, user locked
//   ORVA_GT_SESSIONS     sessions open, most sessions
//   ORVA_GT_PIN          shortest and longest secret the policies allow now
//   ORVA_GT_DEFAULT_MIN_MAX_PIN_LEN  the same with default policies
//   ORVA_GT_TPC, ORVA_GT_TPV, ORVA_GT_FPV  bit i set when container capability i is offered,
//                        container policy i is not 0, HSM policy i is not 0
//   ORVA_GT_TSV          the partition's status bits (as ORVA_GET_CONTAINER_STATUS)
//   ORVA_GT_EXTENDED_TPV count n, n pairs (container policy id, value)
//   ORVA_GT_TWC3         the certificate challenge answers are encrypted to (DER)
//   ORVA_GT_HSM_STORAGE_INFO  storage of the HSM: total, allotted to partitions, not allotted
//   ORVA_GT_NUMBER_OF_CONTAINERS_ALLOWED  the number of partitions
//   ORVA_GT_MAX_SINGLE_PART_SIZE  the most data a single-part command takes
//   ORVA_GT_PARTITION_ROLE_POLICIES  one 1,120-byte record per role (below)
//   ORVA_GT_PARTITION_ROLE_DESCRIPTORS  one 84-byte element per role (below)
//   ORVA_GT_TIME_OF_DAY  seconds since 1970, 64-bit
//
// Role descriptor (84 bytes): 0 role, 4 state word (as ORVA_ROLE_STATE_GET), 8 name (32 bytes,
// zero padded), 40 failed attempts in a row, 44 failed attempts allowed, 48 to 83 zero.
// Role policy record (1,120 bytes): 0 role, 4 group count (3), 8 name (20 bytes), then three
// groups of 364 bytes: a byte group id, a byte count of elements used, a 16-bit zero, a
// 24-byte name, then four 84-byte elements: 0 policy id, 4 value, 8 name (32 bytes), 40 flags
// (1: fixed by the service), 44 lowest value, 48 highest value, 52 to 83 zero. Policies taken
// from the container policies carry their ids; the fixed ones are 0x100 (longest secret) and
// 0x101 (the role may change its own secret).
#include <algorithm>
#include <string>

#include "service/hsm_admin.h"
#include "service/mechanisms.h"

namespace service {
namespace {

constexpr std::size_t WORD = 4;
constexpr std::size_t LABEL_SIZE = 32;
constexpr std::size_t MFG_SIZE = 32;
constexpr std::size_t MODEL_SIZE = 16;
constexpr std::size_t SERIAL_TEXT_SIZE = 16;
constexpr char MANUFACTURER[] = "Ximora";
constexpr char MODEL[] = "ximora-service";

// PKCS #11 token flags.
constexpr std::uint32_t CKF_RNG = 0x1;
constexpr std::uint32_t CKF_LOGIN_REQUIRED = 0x4;
constexpr std::uint32_t CKF_USER_PIN_INITIALIZED = 0x8;
constexpr std::uint32_t CKF_TOKEN_INITIALIZED = 0x400;
constexpr std::uint32_t CKF_USER_PIN_LOCKED = 0x40000;

constexpr std::uint32_t ROLE_POLICY_MAX_SECRET = 0x100;
constexpr std::uint32_t ROLE_POLICY_CHANGE_OWN_SECRET = 0x101;
constexpr std::uint32_t ROLE_POLICY_FIXED = 0x1;

namespace descriptor_layout {
constexpr std::size_t ROLE = 0;
constexpr std::size_t STATE = 4;
constexpr std::size_t NAME = 8;
constexpr std::size_t NAME_SIZE = 32;
constexpr std::size_t FAILURES = 40;
constexpr std::size_t FAILURES_ALLOWED = 44;
constexpr std::size_t SIZE = 84;
}  // namespace descriptor_layout

namespace record_layout {
constexpr std::size_t ROLE = 0;
constexpr std::size_t GROUP_COUNT = 4;
constexpr std::size_t NAME = 8;
constexpr std::size_t NAME_SIZE = 20;
constexpr std::size_t HEAD_SIZE = 28;
constexpr std::size_t GROUPS = 3;
constexpr std::size_t GROUP_SIZE = 364;
constexpr std::size_t GROUP_ID = 0;
constexpr std::size_t GROUP_USED = 1;
constexpr std::size_t GROUP_NAME = 4;
constexpr std::size_t GROUP_NAME_SIZE = 24;
constexpr std::size_t ELEMENTS = 4;
constexpr std::size_t ELEMENT_SIZE = 84;
constexpr std::size_t ELEMENT_ID = 0;
constexpr std::size_t ELEMENT_VALUE = 4;
constexpr std::size_t ELEMENT_NAME = 8;
constexpr std::size_t ELEMENT_NAME_SIZE = 32;
constexpr std::size_t ELEMENT_FLAGS = 40;
constexpr std::size_t ELEMENT_LOWEST = 44;
constexpr std::size_t ELEMENT_HIGHEST = 48;
constexpr std::size_t SIZE = HEAD_SIZE + GROUPS * GROUP_SIZE;
static_assert(SIZE == 1120 && HEAD_SIZE + ELEMENTS * ELEMENT_SIZE == GROUP_SIZE);
}  // namespace record_layout

struct role_policy_t {
    std::uint32_t id;
    std::string name;
    std::uint32_t value;
    std::uint32_t lowest;
    std::uint32_t highest;
    bool fixed;
};

struct policy_group_t {
    std::uint8_t id;
    const char* name;
    std::vector<role_policy_t> policies;  // at most four
};

// `text` in a field of `width` bytes, cut to it, the rest filled with `pad`.
void put_text(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t width,
              const std::string& text, std::uint8_t pad) {
    auto target = field(buffer, offset, width);
    std::fill(target.begin(), target.end(), pad);
    std::copy_n(text.begin(), std::min(width, text.size()), target.begin());
}

bytes padded_text(const std::string& text, std::size_t width) {
    bytes out(width);
    put_text(out, 0, width, text, ' ');
    return out;
}

bytes words(std::initializer_list<std::uint32_t> values) {
    bytes out(WORD * values.size());
    std::size_t at = 0;
    for (auto value : values) {
        put_u32(out, at, value);
        at += WORD;
    }
    return out;
}

// Bit i for each element i of `table` that `set` picks.
template <typename Pick>
bytes bit_vector(std::span<const policy_element_t> table, Pick set) {
    std::uint32_t bits = 0;
    for (const auto& element : table) {
        if (element.id < 32 && set(element)) {
            bits |= 1u << element.id;
        }
    }
    return words({bits});
}

policy_element_t container_element(std::uint32_t id) {
    return *find_policy(container_policies(), id);
}

role_policy_t from_container(const hsm_state_t& state, std::uint32_t id) {
    const auto element = container_element(id);
    return {id, element.name, policy_value(state, id), element.lowest, element.capability, false};
}

std::vector<policy_group_t> role_policies(const hsm_state_t& state) {
    return {
        {1,
         "secret",
         {from_container(state, POLICY_MIN_SECRET_LENGTH),
          {ROLE_POLICY_MAX_SECRET, "maximum secret length", MAX_SECRET_LENGTH, MAX_SECRET_LENGTH,
           MAX_SECRET_LENGTH, true}}},
        {2, "lockout", {from_container(state, POLICY_FAILED_LOGINS)}},
        {3, "changes", {{ROLE_POLICY_CHANGE_OWN_SECRET, "may change own secret", 1, 1, 1, true}}},
    };
}

bytes role_policy_records(const hsm_state_t& state) {
    namespace layout = record_layout;
    bytes out(layout::SIZE * ROLE_COUNT, 0);
    const auto groups = role_policies(state);
    for (std::uint32_t role = 0; role < ROLE_COUNT; ++role) {
        const auto record = role * layout::SIZE;
        put_u32(out, record + layout::ROLE, role);
        put_u32(out, record + layout::GROUP_COUNT, static_cast<std::uint32_t>(groups.size()));
        put_text(out, record + layout::NAME, layout::NAME_SIZE, role_name(role), 0);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const auto group = record + layout::HEAD_SIZE + g * layout::GROUP_SIZE;
            out[group + layout::GROUP_ID] = groups[g].id;
            out[group + layout::GROUP_USED] = static_cast<std::uint8_t>(groups[g].policies.size());
            put_text(out, group + layout::GROUP_NAME, layout::GROUP_NAME_SIZE, groups[g].name, 0);
            for (std::size_t e = 0; e < groups[g].policies.size(); ++e) {
                const auto& policy = groups[g].policies[e];
                const auto element = group + layout::HEAD_SIZE + e * layout::ELEMENT_SIZE;
                put_u32(out, element + layout::ELEMENT_ID, policy.id);
                put_u32(out, element + layout::ELEMENT_VALUE, policy.value);
                put_text(out, element + layout::ELEMENT_NAME, layout::ELEMENT_NAME_SIZE,
                         policy.name, 0);
                put_u32(out, element + layout::ELEMENT_FLAGS, policy.fixed ? ROLE_POLICY_FIXED : 0);
                put_u32(out, element + layout::ELEMENT_LOWEST, policy.lowest);
                put_u32(out, element + layout::ELEMENT_HIGHEST, policy.highest);
            }
        }
    }
    return out;
}

bytes role_descriptors(const hsm_state_t& state) {
    namespace layout = descriptor_layout;
    bytes out(layout::SIZE * ROLE_COUNT, 0);
    for (std::uint32_t role = 0; role < ROLE_COUNT; ++role) {
        const auto at = role * layout::SIZE;
        put_u32(out, at + layout::ROLE, role);
        put_u32(out, at + layout::STATE, role_state(state, role));
        put_text(out, at + layout::NAME, layout::NAME_SIZE, role_name(role), 0);
        put_u32(out, at + layout::FAILURES, state.roles[role].failures);
        put_u32(out, at + layout::FAILURES_ALLOWED, policy_value(state, POLICY_FAILED_LOGINS));
    }
    return out;
}

bytes token_flags(const hsm_state_t& state) {
    const auto status = partition_status(state);
    std::uint32_t flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    flags |= (status & PARTITION_INITIALIZED) ? CKF_TOKEN_INITIALIZED : 0;
    flags |= (status & PARTITION_USER_SECRET_SET) ? CKF_USER_PIN_INITIALIZED : 0;
    flags |= (status & PARTITION_USER_LOCKED) ? CKF_USER_PIN_LOCKED : 0;
    return words({flags});
}

bytes policy_pairs(const hsm_state_t& state) {
    const auto table = container_policies();
    bytes out(WORD + 2 * WORD * table.size());
    put_u32(out, 0, static_cast<std::uint32_t>(table.size()));
    for (std::size_t i = 0; i < table.size(); ++i) {
        put_u32(out, WORD + 2 * WORD * i, table[i].id);
        put_u32(out, 2 * WORD + 2 * WORD * i, policy_value(state, table[i].id));
    }
    return out;
}

bytes hsm_storage(const command_t& command) {
    const auto partitions = command.hsm.serials().size();
    const auto total =
        std::min<std::size_t>(command.hsm.options().storage_capacity * partitions, UINT32_MAX);
    return words({static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(total), 0});
}

using reader_t = std::optional<bytes> (*)(command_t&);

struct item_t {
    std::uint32_t item;
    reader_t read;
};

const item_t ITEMS[] = {
    {ORVA_GT_LABEL,
     [](command_t& c) -> std::optional<bytes> {
         return padded_text(c.partition.state().label, LABEL_SIZE);
     }},
    {ORVA_GT_MFG,
     [](command_t&) -> std::optional<bytes> { return padded_text(MANUFACTURER, MFG_SIZE); }},
    {ORVA_GT_MODEL,
     [](command_t&) -> std::optional<bytes> { return padded_text(MODEL, MODEL_SIZE); }},
    {ORVA_GT_TSN,
     [](command_t& c) -> std::optional<bytes> {
         return padded_text(std::to_string(c.partition.serial()), SERIAL_TEXT_SIZE);
     }},
    {ORVA_GT_FLAGS,
     [](command_t& c) -> std::optional<bytes> { return token_flags(c.partition.state()); }},
    {ORVA_GT_SESSIONS,
     [](command_t& c) -> std::optional<bytes> {
         return words({static_cast<std::uint32_t>(c.partition.state().sessions.size()),
                       static_cast<std::uint32_t>(c.hsm.options().session_capacity)});
     }},
    {ORVA_GT_PIN,
     [](command_t& c) -> std::optional<bytes> {
         return words(
             {policy_value(c.partition.state(), POLICY_MIN_SECRET_LENGTH), MAX_SECRET_LENGTH});
     }},
    {ORVA_GT_DEFAULT_MIN_MAX_PIN_LEN,
     [](command_t&) -> std::optional<bytes> {
         return words(
             {container_element(POLICY_MIN_SECRET_LENGTH).default_value, MAX_SECRET_LENGTH});
     }},
    {ORVA_GT_TPC,
     [](command_t&) -> std::optional<bytes> {
         return bit_vector(container_policies(),
                           [](const policy_element_t& e) { return e.capability != 0; });
     }},
    {ORVA_GT_TPV,
     [](command_t& c) -> std::optional<bytes> {
         const auto& state = c.partition.state();
         return bit_vector(container_policies(), [&](const policy_element_t& e) {
             return policy_value(state, e.id) != 0;
         });
     }},
    {ORVA_GT_FPV,
     [](command_t&) -> std::optional<bytes> {
         return bit_vector(hsm_policies(),
                           [](const policy_element_t& e) { return e.default_value != 0; });
     }},
    {ORVA_GT_TSV,
     [](command_t& c) -> std::optional<bytes> {
         return words({partition_status(c.partition.state())});
     }},
    {ORVA_GT_EXTENDED_TPV,
     [](command_t& c) -> std::optional<bytes> { return policy_pairs(c.partition.state()); }},
    {ORVA_GT_TWC3,
     [](command_t& c) -> std::optional<bytes> {
         const auto& chain = c.hsm.options().challenge_chain;
         return chain ? std::optional<bytes>(chain->leaf) : std::nullopt;
     }},
    {ORVA_GT_HSM_STORAGE_INFO, [](command_t& c) -> std::optional<bytes> { return hsm_storage(c); }},
    {ORVA_GT_NUMBER_OF_CONTAINERS_ALLOWED,
     [](command_t& c) -> std::optional<bytes> {
         return words({static_cast<std::uint32_t>(c.hsm.serials().size())});
     }},
    {ORVA_GT_MAX_SINGLE_PART_SIZE,
     [](command_t&) -> std::optional<bytes> { return words({MAX_SINGLE_PART}); }},
    {ORVA_GT_PARTITION_ROLE_POLICIES,
     [](command_t& c) -> std::optional<bytes> { return role_policy_records(c.partition.state()); }},
    {ORVA_GT_PARTITION_ROLE_DESCRIPTORS,
     [](command_t& c) -> std::optional<bytes> { return role_descriptors(c.partition.state()); }},
    {ORVA_GT_TIME_OF_DAY,
     [](command_t& c) -> std::optional<bytes> {
         bytes out(sizeof(std::uint64_t));
         put_u64(out, 0, static_cast<std::uint64_t>(std::max<std::int64_t>(c.now, 0)));
         return out;
     }},
};

}  // namespace

void register_get_items(command_table& table) {
    for (const auto& item : ITEMS) {
        table.add_get_item(item.item, item.read);
    }
}

}  // namespace service
