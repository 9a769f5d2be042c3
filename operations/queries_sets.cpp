// Lists from the HSM: the mechanism list, and the capability and policy sets of the HSM and of
// a container as two arrays of one count. A count the reply cannot hold is refused before
// anything is allocated.

#include <cstdlib>
#include <memory>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/queries.h"
#include "operations/queries_common.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

// The count a mechanism list reply gives when the HSM could not tell.
constexpr std::uint32_t UNKNOWN_COUNT = 0xFFFFFFFF;

// Replies of a count and its items; container queries name the container in the first word.
namespace list_layout {
constexpr std::size_t CONTAINER = SESSIONLESS_BODY;
constexpr std::size_t REQUEST_SIZE = HEADER_SIZE;
constexpr std::size_t COUNT = BODY;  // response
constexpr std::size_t ITEMS = COUNT + 4;
constexpr std::size_t PAIR_ID = 0;  // from the pair's start
constexpr std::size_t PAIR_VALUE = PAIR_ID + 4;
constexpr std::size_t PAIR_SIZE = PAIR_VALUE + 4;
constexpr std::size_t RESPONSE_SIZE = ITEMS + query_ops::MAX_PAYLOAD;
}  // namespace list_layout

// Two HSM-wide policies read as fixed values to the host, whatever the HSM reports.
struct fixed_policy_t {
    std::uint32_t id;
    std::uint32_t value;
};
constexpr fixed_policy_t FIXED_HSM_POLICIES[] = {{1, 0}, {0, 1}};

struct free_deleter {
    void operator()(std::uint32_t* p) const { std::free(p); }
};
using word_array = std::unique_ptr<std::uint32_t, free_deleter>;

word_array allocate_words(std::uint32_t count) {
    return word_array(
        static_cast<std::uint32_t*>(std::malloc(std::size_t{count} * sizeof(std::uint32_t))));
}

void fix_hsm_policies(const std::uint32_t* ids, std::uint32_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        for (const auto& fixed : FIXED_HSM_POLICIES) {
            if (ids[i] == fixed.id) {
                values[i] = fixed.value;
            }
        }
    }
}

// The pairs of a set reply into two new arrays. REPLY_TOO_SHORT, nothing written, when the
// reply does not hold its count of pairs; RC_MEMORY_ALLOCATION, with both arrays null and
// both counts 0, when either allocation fails.
std::uint32_t hand_over_pairs(const cmd_t& cmd, bool hsm_policies, api_integer_block& ids,
                              api_integer_block& values) {
    namespace layout = list_layout;
    auto count = wire::get_u32(cmd.response, layout::COUNT);
    if (!count) {
        return REPLY_TOO_SHORT;
    }
    auto pairs = wire::get_bytes(cmd.response, layout::ITEMS, *count * layout::PAIR_SIZE);
    if (!pairs) {
        return REPLY_TOO_SHORT;
    }
    ids = {nullptr, 0};
    values = {nullptr, 0};
    if (*count == 0) {
        return RC_OK;
    }
    word_array id_array = allocate_words(*count);
    word_array value_array = allocate_words(*count);
    if (!id_array || !value_array) {
        return RC_MEMORY_ALLOCATION;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t pair = i * layout::PAIR_SIZE;
        id_array.get()[i] = *wire::get_u32(*pairs, pair + layout::PAIR_ID);
        value_array.get()[i] = *wire::get_u32(*pairs, pair + layout::PAIR_VALUE);
    }
    if (hsm_policies) {
        fix_hsm_policies(id_array.get(), value_array.get(), *count);
    }
    ids = {id_array.release(), *count};
    values = {value_array.release(), *count};
    return RC_OK;
}

cmd_t list_cmd(std::uint64_t partition, std::uint32_t code) {
    return make_cmd(partition,
                    {code, NO_FLAGS, list_layout::REQUEST_SIZE, list_layout::RESPONSE_SIZE});
}

std::uint32_t hsm_set(std::uint32_t code, api_integer_block* ids, api_integer_block* values) {
    if (ids == nullptr || values == nullptr) {
        return RC_POINTER_INVALID;
    }
    cmd_t cmd = list_cmd(DEFAULT_PARTITION, code);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return hand_over_pairs(cmd, code == ORVA_GET_HSM_POLICY_SET, *ids, *values);
}

std::uint32_t container_set(std::uint32_t code, std::uint32_t container, api_integer_block* ids,
                            api_integer_block* values) {
    if (ids == nullptr || values == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = list_cmd(partition, code);
    ops::put_u32(cmd, list_layout::CONTAINER, container);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return hand_over_pairs(cmd, false, *ids, *values);
}

}  // namespace

std::uint32_t get_mechanism_list(void*, api_integer_block* out) {
    namespace layout = list_layout;
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    cmd_t cmd = list_cmd(DEFAULT_PARTITION, ORVA_GET_MECH_LIST);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto count = wire::get_u32(cmd.response, layout::COUNT);
    if (!count) {
        return REPLY_TOO_SHORT;
    }
    if (*count == UNKNOWN_COUNT) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    return ops::hand_over_words(cmd, layout::ITEMS, *count, *out);
}

std::uint32_t get_hsm_capabilities(void*, api_integer_block* ids_out,
                                   api_integer_block* values_out) {
    return hsm_set(ORVA_GET_HSM_CAPABILITY_SET, ids_out, values_out);
}

std::uint32_t get_hsm_policies(void*, api_integer_block* ids_out, api_integer_block* values_out) {
    return hsm_set(ORVA_GET_HSM_POLICY_SET, ids_out, values_out);
}

std::uint32_t get_container_capabilities(void*, std::uint32_t container, api_integer_block* ids_out,
                                         api_integer_block* values_out) {
    return container_set(ORVA_GET_CONTAINER_CAPABILITY_SET, container, ids_out, values_out);
}

std::uint32_t get_container_policies(void*, std::uint32_t container, api_integer_block* ids_out,
                                     api_integer_block* values_out) {
    return container_set(ORVA_GET_CONTAINER_POLICY_SET, container, ids_out, values_out);
}
