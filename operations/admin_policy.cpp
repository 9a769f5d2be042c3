// Zeroising a partition and setting its policies, each as a context-bound sequence rerun as a
// whole, and validating a policy set, sent once. The two context-bound commands carry the
// container in front of the command context.

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/admin_common.h"
#include "operations/common.h"
#include "plugin/session_maps.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

constexpr unsigned CHANGE_FLAGS = MULTIPART | MUTATES;

// ORVA_PARTITION_ZEROIZE and ORVA_SET_CONTAINER_POLICY: the container after the session word,
// the command context after the container.
namespace container_bound_layout {
constexpr std::size_t CONTAINER = SESSION_BODY;
constexpr std::size_t CONTAINER_CONTEXT = CONTAINER + 4;
constexpr std::size_t FIELDS = CONTAINER_CONTEXT + CONTEXT_SIZE;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace container_bound_layout

// ORVA_SET_CONTAINER_POLICY: the pair count, then (identifier, value) pairs.
namespace set_policy_layout {
constexpr std::size_t COUNT = container_bound_layout::FIELDS;
constexpr std::size_t PAIRS = COUNT + 4;
constexpr std::size_t PAIR_ID = 0;  // from the pair's start
constexpr std::size_t PAIR_VALUE = PAIR_ID + 4;
constexpr std::size_t PAIR_SIZE = PAIR_VALUE + 4;
}  // namespace set_policy_layout

// ORVA_VALIDATE_CONTAINER_POLICY_SET, sessionless: the host's value, the entry count and the
// entries; the reply holds one result word per entry.
namespace validate_layout {
constexpr std::size_t VALUE = SESSIONLESS_BODY;
constexpr std::size_t COUNT = VALUE + 4;
constexpr std::size_t ENTRIES = COUNT + 4;
constexpr std::size_t RESULTS = BODY;  // response
constexpr std::size_t RESULT_SIZE = ops::WORD_SIZE;
}  // namespace validate_layout

// The container-bound command with its container written; the context follows when sent.
cmd_t container_bound_cmd(std::uint64_t partition, std::uint32_t session, std::uint32_t container,
                          std::uint32_t code, std::size_t request_size) {
    namespace layout = container_bound_layout;
    cmd_t cmd = make_session_cmd(partition, session,
                                 {code, CHANGE_FLAGS, request_size, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::CONTAINER, container);
    return cmd;
}

std::uint32_t zeroize_once(std::uint32_t session, std::uint32_t container) {
    namespace layout = container_bound_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session_container(session, container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd =
        container_bound_cmd(partition, session, container, ORVA_PARTITION_ZEROIZE, layout::FIELDS);
    const auto sessions = partition_sessions(partition);
    if (std::uint32_t rc = send_context_bound(cmd, session, layout::CONTAINER_CONTEXT);
        rc != RC_OK) {
        return rc;
    }
    forget_partition_sessions(partition, sessions);  // the HSM ended them all
    return RC_OK;
}

// `ids` and `values` are the host's arrays as taken on entry, of one count.
std::uint32_t set_policy_once(std::uint32_t session, std::uint32_t container,
                              const api_integer_block& ids, const api_integer_block& values,
                              std::size_t request_size) {
    namespace layout = set_policy_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session_container(session, container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd =
        container_bound_cmd(partition, session, container, ORVA_SET_CONTAINER_POLICY, request_size);
    ops::put_u32(cmd, layout::COUNT, ids.count);
    for (std::size_t i = 0; i < ids.count; ++i) {
        const std::size_t pair = layout::PAIRS + i * layout::PAIR_SIZE;
        ops::put_u32(cmd, pair + layout::PAIR_ID, ids.data[i]);
        ops::put_u32(cmd, pair + layout::PAIR_VALUE, values.data[i]);
    }
    return send_context_bound(cmd, session, container_bound_layout::CONTAINER_CONTEXT);
}

}  // namespace

std::uint32_t partition_zeroize(void*, std::uint32_t session, std::uint32_t container) {
    return retried([&] { return zeroize_once(session, container); });
}

std::uint32_t set_container_policy(void*, std::uint32_t session, std::uint32_t container,
                                   const api_integer_block* ids, const api_integer_block* values) {
    namespace layout = set_policy_layout;
    if (ids == nullptr || values == nullptr) {
        return RC_POINTER_INVALID;
    }
    // Taken once, so every run sends the pairs the request was sized for.
    const api_integer_block id_list = *ids;
    const api_integer_block value_list = *values;
    if (id_list.count != value_list.count) {
        return ORVA_RET_DATA_INVALID;
    }
    if (id_list.count != 0 && (id_list.data == nullptr || value_list.data == nullptr)) {
        return RC_POINTER_INVALID;
    }
    auto request_size = ops::bounded_size(layout::PAIRS, id_list.count, layout::PAIR_SIZE);
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    return retried(
        [&] { return set_policy_once(session, container, id_list, value_list, *request_size); });
}

std::uint32_t validate_container_policy_set(void*, std::uint32_t value,
                                            const api_policy_data* policies,
                                            api_integer_block* results) {
    namespace layout = validate_layout;
    if (policies == nullptr || results == nullptr) {
        return RC_POINTER_INVALID;
    }
    auto entries = admin_ops::take_policies(policies);
    if (!entries) {
        return RC_POINTER_INVALID;
    }
    const auto count = static_cast<std::uint32_t>(entries->size());
    // A result word takes less room than its entry, so the reply of a request that goes is
    // never capped.
    auto request_size = ops::bounded_size(layout::ENTRIES, count, admin_ops::POLICY_ENTRY_SIZE);
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_cmd(DEFAULT_PARTITION,
                         {ORVA_VALIDATE_CONTAINER_POLICY_SET, NO_FLAGS, *request_size,
                          ops::capped_response_size(layout::RESULTS, count, layout::RESULT_SIZE)});
    ops::put_u32(cmd, layout::VALUE, value);
    ops::put_u32(cmd, layout::COUNT, count);
    admin_ops::serialize_policy_set(cmd, layout::ENTRIES, *entries);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return ops::hand_over_words(cmd, layout::RESULTS, count, *results);
}
