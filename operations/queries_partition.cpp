// Queries of fixed-size answers: mechanism information, a partition's serial number, name,
// status and role state, configuration element descriptions, the key-management state,
// storage figures and policy defaults. Container queries name the container in the first word,
// where session commands carry the session.

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/queries.h"
#include "operations/queries_common.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

// The command that reads a partition policy's default value; the code tables give it no name.
constexpr std::uint32_t DEFAULT_POLICY_VALUE_COMMAND = 0x100;

// Most queries carry one word (a container, a type or a value) in front of the body.
namespace word_query_layout {
// The word sits at the sessionless body's offset. Container queries put the container there; the
// others put a type, a value or zero.
constexpr std::size_t WORD = SESSIONLESS_BODY;
constexpr std::size_t REQUEST_SIZE = HEADER_SIZE;
// Reply offsets hold up to three words from BODY. The reply sizes end right after the first or the
// third word, so THREE_WORD_REPLY is BODY + 12.
constexpr std::size_t FIRST = BODY;  // response
constexpr std::size_t SECOND = FIRST + 4;
constexpr std::size_t THIRD = SECOND + 4;
constexpr std::size_t ONE_WORD_REPLY = FIRST + 4;
constexpr std::size_t THREE_WORD_REPLY = THIRD + 4;
}  // namespace word_query_layout

namespace serial_layout {
// The serial's 8 bytes start one word past BODY; the word at BODY is not read.
constexpr std::size_t SERIAL = BODY + 4;  // response
constexpr std::size_t RESPONSE_SIZE = SERIAL + 8;
}  // namespace serial_layout

namespace name_layout {
// A length word at BODY is followed by up to MAX_PAYLOAD bytes, the shape hand_over_bytes reads.
constexpr std::size_t LENGTH = BODY;  // response
constexpr std::size_t RESPONSE_SIZE = LENGTH + 4 + query_ops::MAX_PAYLOAD;
}  // namespace name_layout

namespace role_state_layout {
// The role goes at the session body's offset, in addition to the container word at WORD.
constexpr std::size_t ROLE = SESSION_BODY;
constexpr std::size_t REQUEST_SIZE = ROLE + 4;
}  // namespace role_state_layout

// ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION: three values; the reply holds three words and a
// description of up to 65,552 bytes.
namespace element_layout {
// The three values lie in consecutive words from the session body's offset.
constexpr std::size_t A = SESSION_BODY;
constexpr std::size_t B = A + 4;
constexpr std::size_t C = B + 4;
constexpr std::size_t REQUEST_SIZE = C + 4;
// The description's length word follows the three reply words at BODY + 12, and its bytes start at
// BODY + 16.
constexpr std::size_t DESC_LENGTH = word_query_layout::THIRD + 4;  // response
constexpr std::size_t DESC = DESC_LENGTH + 4;
constexpr std::size_t RESPONSE_SIZE = DESC + query_ops::MAX_PAYLOAD;
// The rounded response size is pinned, so a change to BODY or MAX_PAYLOAD that moves it stops the
// build.
static_assert(wire::round_up_8(RESPONSE_SIZE) == 65632);
}  // namespace element_layout

namespace storage_layout {
constexpr std::size_t WORDS = BODY;  // response
constexpr std::size_t WORD_COUNT = 5;
// Five words from BODY make 20 bytes of reply.
constexpr std::size_t RESPONSE_SIZE = WORDS + WORD_COUNT * ops::WORD_SIZE;
}  // namespace storage_layout

// A query with `word` in front of the body.
cmd_t word_query(std::uint64_t partition, std::uint32_t word, const command_spec_t& spec) {
    // The command is made from spec first, and the word is then written at WORD.
    cmd_t cmd = make_cmd(partition, spec);
    ops::put_u32(cmd, word_query_layout::WORD, word);
    return cmd;
}

// Queries built with this carry no flags and a request of the header's size, so only their reply
// size differs.
command_spec_t word_query_spec(std::uint32_t code, std::size_t response_size) {
    return {code, NO_FLAGS, word_query_layout::REQUEST_SIZE, response_size};
}

// Resolves the container and sends the query built for its partition.
template <typename Build>
std::uint32_t send_container_query(std::uint32_t container, cmd_t& cmd, Build&& build) {
    // build runs only after the container resolves. On a failed resolution cmd keeps its default
    // value and nothing is sent; the caller reads the reply from cmd afterwards.
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    cmd = build(partition);
    return send_command(cmd);
}

std::uint32_t read_three(const cmd_t& cmd, std::uint32_t* first, std::uint32_t* second,
                         std::uint32_t* third) {
    namespace layout = word_query_layout;
    return ops::read_words(
        cmd, {{layout::FIRST, first}, {layout::SECOND, second}, {layout::THIRD, third}});
}

}  // namespace

std::uint32_t get_mechanism_info(void*, std::uint32_t type, std::uint32_t* first_out,
                                 std::uint32_t* second_out, std::uint32_t* third_out) {
    // The type rides in the word of a default-partition query, and the reply is three words.
    cmd_t cmd =
        word_query(DEFAULT_PARTITION, type,
                   word_query_spec(ORVA_GET_MECH_INFO, word_query_layout::THREE_WORD_REPLY));
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return read_three(cmd, first_out, second_out, third_out);
}

std::uint32_t partition_serial_no_get(void*, std::uint32_t container, std::uint64_t* serial_out) {
    cmd_t cmd;
    // The container both picks the partition and is sent in the word.
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                return word_query(
                    partition, container,
                    word_query_spec(ORVA_PARTITION_SERNUM_GET, serial_layout::RESPONSE_SIZE));
            });
        rc != RC_OK) {
        return rc;
    }
    // A null serial_out is not refused: the query is still sent, and RC_OK is returned without
    // reading the reply.
    if (serial_out == nullptr) {
        return RC_OK;
    }
    auto serial = wire::get_u64(cmd.response, serial_layout::SERIAL);
    // A reply ending before SERIAL + 8 gives REPLY_TOO_SHORT.
    if (!serial) {
        return REPLY_TOO_SHORT;
    }
    *serial_out = *serial;
    return RC_OK;
}

std::uint32_t get_container_name(void*, std::uint32_t container, api_memory_block* out) {
    // The pointer is checked before resolving, so a null out sends nothing.
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    cmd_t cmd;
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                return word_query(
                    partition, container,
                    word_query_spec(ORVA_GET_CONTAINER_NAME, name_layout::RESPONSE_SIZE));
            });
        rc != RC_OK) {
        return rc;
    }
    // The name's bytes are copied into a new malloc'd block in out; an empty name leaves it null
    // and zero.
    return ops::hand_over_bytes(cmd, name_layout::LENGTH, *out);
}

std::uint32_t get_partition_status(void*, std::uint32_t container, std::uint32_t* first_out,
                                   std::uint32_t* second_out, std::uint32_t* third_out) {
    cmd_t cmd;
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                return word_query(partition, container,
                                  word_query_spec(ORVA_GET_CONTAINER_STATUS,
                                                  word_query_layout::THREE_WORD_REPLY));
            });
        rc != RC_OK) {
        return rc;
    }
    // The reply has the same three-word shape as the mechanism query but comes from the
    // container's partition.
    return read_three(cmd, first_out, second_out, third_out);
}

std::uint32_t get_partition_role_state(void*, std::uint32_t container, std::uint32_t role,
                                       std::uint32_t* state_out) {
    namespace layout = role_state_layout;
    cmd_t cmd;
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                // Unlike the other word queries, this one carries MULTIPART and a request that
                // extends to the role word.
                cmd_t query = word_query(partition, container,
                                         {ORVA_ROLE_STATE_GET, MULTIPART, layout::REQUEST_SIZE,
                                          word_query_layout::ONE_WORD_REPLY});
                ops::put_u32(query, layout::ROLE, role);
                return query;
            });
        rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, word_query_layout::FIRST, state_out);
}

std::uint32_t get_config_element_desc(void*, std::uint32_t container, std::uint32_t a,
                                      std::uint32_t b, std::uint32_t c, std::uint32_t* first_out,
                                      std::uint32_t* second_out, std::uint32_t* third_out,
                                      api_memory_block* desc_out) {
    namespace layout = element_layout;
    cmd_t cmd;
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                cmd_t query = word_query(partition, container,
                                         {ORVA_GET_CONFIGURATION_ELEMENT_DESCRIPTION, NO_FLAGS,
                                          layout::REQUEST_SIZE, layout::RESPONSE_SIZE});
                // a, b and c go in order after the container word.
                ops::put_u32(query, layout::A, a);
                ops::put_u32(query, layout::B, b);
                ops::put_u32(query, layout::C, c);
                return query;
            });
        rc != RC_OK) {
        return rc;
    }
    // The description is checked first, so a reply that lacks it changes no output.
    if (desc_out != nullptr) {
        auto length = wire::get_u32(cmd.response, layout::DESC_LENGTH);
        if (!length || !wire::fits(cmd.response.size(), layout::DESC, *length)) {
            return REPLY_TOO_SHORT;
        }
    }
    if (std::uint32_t rc = read_three(cmd, first_out, second_out, third_out); rc != RC_OK) {
        return rc;
    }
    // Without desc_out, the description is neither checked nor copied.
    if (desc_out == nullptr) {
        return RC_OK;
    }
    // The length was checked above, so this copy fails only on allocation. In that case the three
    // words are already written.
    return ops::hand_over_bytes(cmd, layout::DESC_LENGTH, *desc_out);
}

std::uint32_t mtk_get_state(void*, std::uint32_t* state_out) {
    // The word is zero, and the state comes from the default partition.
    cmd_t cmd = word_query(DEFAULT_PARTITION, 0,
                           word_query_spec(ORVA_MTK_GET_STATE, word_query_layout::ONE_WORD_REPLY));
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, word_query_layout::FIRST, state_out);
}

std::uint32_t get_container_storage(void*, std::uint32_t container, std::uint32_t* record_out) {
    namespace layout = storage_layout;
    // record_out must hold five words; a null pointer is refused before anything is sent.
    if (record_out == nullptr) {
        return RC_POINTER_INVALID;
    }
    cmd_t cmd;
    if (std::uint32_t rc = send_container_query(
            container, cmd,
            [&](std::uint64_t partition) {
                return word_query(
                    partition, container,
                    word_query_spec(ORVA_GET_CONTAINER_STORAGE_INFO, layout::RESPONSE_SIZE));
            });
        rc != RC_OK) {
        return rc;
    }
    // All five words are bounds-checked together, so a short reply writes none of them.
    auto words = wire::get_bytes(cmd.response, layout::WORDS, layout::WORD_COUNT * ops::WORD_SIZE);
    if (!words) {
        return REPLY_TOO_SHORT;
    }
    for (std::size_t i = 0; i < layout::WORD_COUNT; ++i) {
        // Each read lies inside words, so its value is always present.
        record_out[i] = *wire::get_u32(*words, i * ops::WORD_SIZE);
    }
    return RC_OK;
}

std::uint32_t get_default_partition_policy_value(void*, std::uint32_t value,
                                                 std::uint32_t* default_out) {
    // The value asked about rides in the word, and the reply is its one-word default.
    cmd_t cmd = word_query(
        DEFAULT_PARTITION, value,
        word_query_spec(DEFAULT_POLICY_VALUE_COMMAND, word_query_layout::ONE_WORD_REPLY));
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, word_query_layout::FIRST, default_out);
}
