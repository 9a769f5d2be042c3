/*
 * Carries out the host's object calls as HSM commands on the partition that a session or container
 * resolves to. Create, copy, modify and destroy share one path, and `retried` reruns it whole.
 * Each attempt checks the template, resolves the session, writes the body at its layout's offsets,
 * sends it bound to the session's context and reads back a handle word. Size queries and attribute
 * reads are sent once as plain session commands, and the unique id goes by container with no
 * session. Replies are read through wire getters, and a none from them becomes REPLY_TOO_SHORT.
 */
#include "operations/objects.h"

#include <algorithm>
#include <cstring>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

namespace create_layout {
// The template sits right behind the body and the trailer word right behind the template, so the
// trailer's offset moves with the template's length; create_once computes it.
constexpr std::size_t TEMPLATE = CONTEXT_BODY;  // then the trailer word
constexpr std::size_t NEW_OBJECT = BODY;        // response
// The reply holds one word behind BODY, the new object's handle.
constexpr std::size_t RESPONSE_SIZE = NEW_OBJECT + 4;
}  // namespace create_layout

// ORVA_DESTROY_OBJECT, ORVA_COPY_OBJECT and ORVA_MODIFY_OBJECT: the object, then a template.
namespace object_change_layout {
constexpr std::size_t OBJECT = CONTEXT_BODY;
constexpr std::size_t TEMPLATE = OBJECT + 4;
constexpr std::size_t NEW_OBJECT = BODY;  // response of ORVA_COPY_OBJECT
// One layout serves all three codes, so the response always reserves the handle word even though
// only ORVA_COPY_OBJECT's handle is asked for.
constexpr std::size_t RESPONSE_SIZE = NEW_OBJECT + 4;
}  // namespace object_change_layout

// ORVA_GET_OBJECT_SIZE, ORVA_GET_ATTRIBUTE_SIZE and ORVA_GET_ATTRIBUTE_VALUE.
namespace object_query_layout {
constexpr std::size_t OBJECT = SESSION_BODY;
constexpr std::size_t ATTRIBUTE_TYPE = OBJECT + 4;
// The attribute word is always counted in the request, but query_size writes it only for
// ORVA_GET_ATTRIBUTE_SIZE.
constexpr std::size_t REQUEST_SIZE = ATTRIBUTE_TYPE + 4;
constexpr std::size_t SIZE = BODY;  // response
constexpr std::size_t RESPONSE_SIZE = SIZE + 4;
}  // namespace object_query_layout

namespace attribute_value_layout {
// The attribute reply is the value's length, a kind word, then the value's bytes.
constexpr std::size_t LENGTH = BODY;  // response
constexpr std::size_t KIND = LENGTH + 4;
constexpr std::size_t VALUE = KIND + 4;
}  // namespace attribute_value_layout

namespace ouid_layout {
// With no session, the container goes in the body itself; request and reply sizes are fixed, so
// one SPEC covers every call.
constexpr std::size_t CONTAINER = SESSIONLESS_BODY;
constexpr std::size_t FIRST_WORD = CONTAINER + 4;
constexpr std::size_t SECOND_WORD = FIRST_WORD + 4;
constexpr std::size_t OUID = BODY;  // response
constexpr command_spec_t SPEC{ORVA_GET_OUID, NO_FLAGS, SECOND_WORD + 4, OUID + OUID_SIZE};
}  // namespace ouid_layout

// A value the HSM marks as one 32-bit word must be four bytes long.
constexpr std::uint32_t WORD_VALUE_KIND = 1;
using ops::WORD_SIZE;
// Attributes whose 32-bit value the HSM keeps in the opposite byte order to the host.
constexpr std::uint32_t REVERSED_WORD_ATTRIBUTES[] = {0x80001101, 0x80001102};

constexpr unsigned CHANGE_FLAGS = MULTIPART | MUTATES;

std::uint32_t create_once(std::uint32_t session, const api_memory_block* tmpl,
                          std::uint32_t trailer_word, std::uint32_t* handle_out) {
    namespace layout = create_layout;
    // A missing template fails here, before the session is resolved or anything is sent.
    auto bytes = ops::required_input(tmpl);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // For a 20-byte template the trailer word starts at CONTEXT_BODY + 20 and the request ends
    // WORD_SIZE bytes later.
    const std::size_t trailer = layout::TEMPLATE + bytes->size();
    cmd_t cmd = make_session_cmd(
        partition, session,
        {ORVA_CREATE_OBJECT, CHANGE_FLAGS, trailer + WORD_SIZE, layout::RESPONSE_SIZE});
    ops::put_bytes(cmd, layout::TEMPLATE, *bytes);
    ops::put_u32(cmd, trailer, trailer_word);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, layout::NEW_OBJECT, handle_out);
}

// ORVA_DESTROY_OBJECT, ORVA_COPY_OBJECT or ORVA_MODIFY_OBJECT of one object; a template only
// for the latter two, and a new handle only from ORVA_COPY_OBJECT.
std::uint32_t change_object_once(std::uint32_t code, std::uint32_t session, std::uint32_t object,
                                 const api_memory_block* tmpl, std::uint32_t* handle_out) {
    namespace layout = object_change_layout;
    // Only optional_input's none is refused; destroy_object passes a null template through this
    // path.
    auto bytes = ops::optional_input(tmpl);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = make_session_cmd(
        partition, session,
        {code, CHANGE_FLAGS, layout::TEMPLATE + bytes->size(), layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::OBJECT, object);
    ops::put_bytes(cmd, layout::TEMPLATE, *bytes);
    if (std::uint32_t rc = send_context_bound(cmd, session); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, layout::NEW_OBJECT, handle_out);
}

std::uint32_t retried_change(std::uint32_t code, std::uint32_t session, std::uint32_t object,
                             const api_memory_block* tmpl, std::uint32_t* handle_out) {
    // The lambda reruns the whole of change_object_once, so each attempt checks the template,
    // resolves the session and builds a new command.
    return retried([&] { return change_object_once(code, session, object, tmpl, handle_out); });
}

// ORVA_GET_OBJECT_SIZE or ORVA_GET_ATTRIBUTE_SIZE: one word back.
std::uint32_t query_size(std::uint32_t code, std::uint32_t session, std::uint32_t object,
                         std::uint32_t attribute_type, std::uint32_t* size_out) {
    namespace layout = object_query_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {code, NO_FLAGS, layout::REQUEST_SIZE, layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::OBJECT, object);
    // ORVA_GET_OBJECT_SIZE leaves the attribute word unwritten; get_object_size passes 0 for it
    // anyway.
    if (code == ORVA_GET_ATTRIBUTE_SIZE) {
        ops::put_u32(cmd, layout::ATTRIBUTE_TYPE, attribute_type);
    }
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return ops::read_u32(cmd, layout::SIZE, size_out);
}

// The kind word and the attribute type decide whether a value must be one word, and whether
// that word is reversed into the host's byte order.
std::uint32_t check_word_value(std::uint32_t kind, std::uint32_t attribute_type,
                               api_memory_block& value) {
    // A kind-1 value must be exactly one word and returns here, so it is never reversed, even for
    // an attribute in REVERSED_WORD_ATTRIBUTES.
    if (kind == WORD_VALUE_KIND) {
        return value.length == WORD_SIZE ? RC_OK : RC_DATA_INVALID;
    }
    if (std::ranges::find(REVERSED_WORD_ATTRIBUTES, attribute_type) ==
        std::end(REVERSED_WORD_ATTRIBUTES)) {
        return RC_OK;
    }
    // For the two listed attributes the value's length, by now the reply's, must be one word; a
    // reply of 01 02 03 04 reaches the host as 04 03 02 01.
    if (value.length != WORD_SIZE) {
        return RC_DATA_INVALID;
    }
    // A length-only request has no bytes to reverse, so only the length is checked.
    if (value.data != nullptr) {
        std::reverse(value.data, value.data + WORD_SIZE);
    }
    return RC_OK;
}

std::uint32_t read_attribute_value(const cmd_t& cmd, std::uint32_t attribute_type,
                                   api_memory_block& value) {
    namespace layout = attribute_value_layout;
    // The capacity is kept before value.length is replaced by the reply's length.
    const std::uint32_t capacity = value.length;
    auto length = wire::get_u32(cmd.response, layout::LENGTH);
    auto kind = wire::get_u32(cmd.response, layout::KIND);
    // Both header words are needed, even when the host asks only for the length.
    if (!length || !kind) {
        return REPLY_TOO_SHORT;
    }
    if (value.data != nullptr) {
        // A reply can outgrow the host's capacity by the few bytes of rounding the response
        // buffer allows; such a value is reported exactly like one the transport refused,
        // with `length` still the capacity.
        if (*length > capacity) {
            return ORVA_RET_BUFFER_TOO_SMALL;
        }
        auto bytes = wire::get_bytes(cmd.response, layout::VALUE, *length);
        if (!bytes) {
            return REPLY_TOO_SHORT;
        }
        // Exactly *length bytes are copied, which the check above keeps within the capacity.
        std::copy(bytes->begin(), bytes->end(), value.data);
    }
    // This is set only after the fit checks, so a too-small buffer keeps its capacity; a value
    // that check_word_value refuses has already been copied and its length set.
    value.length = *length;
    return check_word_value(*kind, attribute_type, value);
}

}  // namespace

std::uint32_t create_object(void*, std::uint32_t session, const api_memory_block* tmpl,
                            std::uint32_t trailer_word, std::uint32_t* handle_out) {
    // As with retried_change, each attempt reruns create_once whole.
    return retried([&] { return create_once(session, tmpl, trailer_word, handle_out); });
}

std::uint32_t destroy_object(void*, std::uint32_t session, std::uint32_t object) {
    return retried_change(ORVA_DESTROY_OBJECT, session, object, nullptr, nullptr);
}

std::uint32_t destroy_multiple_objects(void*, std::uint32_t session, const api_integer_block* list,
                                       std::uint32_t* done_out) {
    // An empty list may have null data; it ends with RC_OK and 0 destroyed.
    if (list == nullptr || (list->data == nullptr && list->count != 0)) {
        return RC_POINTER_INVALID;
    }
    const std::uint32_t count = list->count;
    std::uint32_t index = 0;
    std::uint32_t rc = RC_OK;
    // Each handle is its own retried command. For handles 7, 8, 9, where 8 fails with another
    // code, the loop stops at index 1 and returns that code.
    for (; index < count; ++index) {
        rc = destroy_object(nullptr, session, list->data[index]);
        // An object that is already gone is as good as destroyed.
        if (rc != RC_OK && rc != ORVA_RET_OBJECT_HANDLE_INVALID) {
            break;
        }
    }
    // This is the index of the first handle that failed, or the count when every handle went
    // through.
    if (done_out != nullptr) {
        *done_out = index;
    }
    // A handle already gone at the end still counts: index equals count, so the result is RC_OK
    // rather than the last rc.
    return index == count ? RC_OK : rc;
}

std::uint32_t copy_object(void*, std::uint32_t session, std::uint32_t object,
                          const api_memory_block* tmpl, std::uint32_t* handle_out) {
    return retried_change(ORVA_COPY_OBJECT, session, object, tmpl, handle_out);
}

std::uint32_t set_attribute_value(void*, std::uint32_t session, std::uint32_t object,
                                  const api_memory_block* tmpl) {
    return retried_change(ORVA_MODIFY_OBJECT, session, object, tmpl, nullptr);
}

std::uint32_t get_object_size(void*, std::uint32_t session, std::uint32_t object,
                              std::uint32_t* size_out) {
    return query_size(ORVA_GET_OBJECT_SIZE, session, object, 0, size_out);
}

std::uint32_t get_attribute_size(void*, std::uint32_t session, std::uint32_t object,
                                 std::uint32_t attribute_type, std::uint32_t* size_out) {
    return query_size(ORVA_GET_ATTRIBUTE_SIZE, session, object, attribute_type, size_out);
}

std::uint32_t get_attribute_value(void*, std::uint32_t session, std::uint32_t object,
                                  std::uint32_t attribute_type, api_memory_block* value) {
    namespace layout = object_query_layout;
    // Only the block itself must exist; a null `data` asks for the length alone.
    if (value == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // The reply is sized from the host's capacity, behind the length and kind words.
    const std::size_t response_size =
        ops::capped_response_size(attribute_value_layout::VALUE, value->length);
    cmd_t cmd =
        make_session_cmd(partition, session,
                         {ORVA_GET_ATTRIBUTE_VALUE, NO_FLAGS, layout::REQUEST_SIZE, response_size});
    ops::put_u32(cmd, layout::OBJECT, object);
    ops::put_u32(cmd, layout::ATTRIBUTE_TYPE, attribute_type);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return read_attribute_value(cmd, attribute_type, *value);
}

std::uint32_t get_object_ouid(void*, std::uint32_t container, std::uint32_t first_word,
                              std::uint32_t second_word, std::uint8_t* ouid_out) {
    namespace layout = ouid_layout;
    if (ouid_out == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    // The call is resolved by container, not session, and the command goes out through make_cmd
    // with no session.
    if (std::uint32_t rc = resolve_container(container, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = make_cmd(partition, layout::SPEC);
    ops::put_u32(cmd, layout::CONTAINER, container);
    ops::put_u32(cmd, layout::FIRST_WORD, first_word);
    ops::put_u32(cmd, layout::SECOND_WORD, second_word);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    // The reply must carry all OUID_SIZE bytes; a shorter one writes nothing to the host.
    auto ouid = wire::get_bytes(cmd.response, layout::OUID, OUID_SIZE);
    if (!ouid) {
        return REPLY_TOO_SHORT;
    }
    std::memcpy(ouid_out, ouid->data(), OUID_SIZE);
    return RC_OK;
}
