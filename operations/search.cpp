// Object searches. The service does not remember a search between requests: each step carries
// the search context of the init reply and the session's next sequence number.

#include <array>
#include <cstdlib>
#include <memory>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/objects.h"
#include "operations/search.h"
#include "operations/sessions.h"
#include "plugin/boundary.h"
#include "plugin/session_maps.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

namespace find_init_layout {
constexpr std::size_t TEMPLATE = SESSION_BODY;
constexpr std::size_t SEARCH_ID = BODY;  // response
constexpr std::size_t RESPONSE_SIZE = SEARCH_ID + sizeof(context_id_t);
}  // namespace find_init_layout

// ORVA_FIND_OBJECTS_UPDATE and ORVA_FIND_OBJECTS_FINAL: the search context, then the step's
// own fields.
namespace find_step_layout {
constexpr std::size_t SEARCH_ID = SESSION_BODY;
constexpr std::size_t SEQUENCE = SEARCH_ID + sizeof(context_id_t);
constexpr std::size_t MAX_COUNT = SEQUENCE + 8;  // update only
constexpr std::size_t FINAL_REQUEST_SIZE = MAX_COUNT;
constexpr std::size_t FINAL_RESPONSE_SIZE = BODY + 4;
constexpr std::size_t UPDATE_REQUEST_SIZE = MAX_COUNT + 8;  // a zero word after the count
constexpr std::size_t COUNT = BODY;                         // response
constexpr std::size_t HANDLES = COUNT + 4;
}  // namespace find_step_layout

// The count an update reply gives when the HSM could not tell how many objects it found.
constexpr std::uint32_t UNKNOWN_COUNT = 0xFFFFFFFF;
constexpr std::size_t HANDLE_SIZE = sizeof(std::uint32_t);

// The template get_object_handle searches with: a leading word 12 and the attribute count,
// then the object-unique-id attribute as type, length and value.
namespace ouid_template {
constexpr std::uint32_t LEAD_WORD = 12;
constexpr std::uint32_t ATTRIBUTE_COUNT = 1;
constexpr std::uint32_t OUID_ATTRIBUTE = 0x80000005;
constexpr std::size_t LEAD = 0;
constexpr std::size_t COUNT = LEAD + 4;
constexpr std::size_t TYPE = COUNT + 4;
constexpr std::size_t LENGTH = TYPE + 4;
constexpr std::size_t VALUE = LENGTH + 4;
constexpr std::size_t SIZE = VALUE + OUID_SIZE;
}  // namespace ouid_template

std::array<std::uint8_t, ouid_template::SIZE> make_ouid_template(const std::uint8_t* ouid) {
    namespace layout = ouid_template;
    std::array<std::uint8_t, layout::SIZE> tmpl{};
    put_u32(tmpl, layout::LEAD, layout::LEAD_WORD);
    put_u32(tmpl, layout::COUNT, layout::ATTRIBUTE_COUNT);
    put_u32(tmpl, layout::TYPE, layout::OUID_ATTRIBUTE);
    put_u32(tmpl, layout::LENGTH, static_cast<std::uint32_t>(OUID_SIZE));
    put_bytes(tmpl, layout::VALUE, std::span<const std::uint8_t>(ouid, OUID_SIZE));
    return tmpl;
}

cmd_t build_search_step(std::uint64_t partition, std::uint32_t session, std::uint32_t code,
                        std::size_t request_size, std::size_t response_size) {
    return make_session_cmd(partition, session, {code, MULTIPART, request_size, response_size});
}

// Writes the session's search context and next sequence number into a built step; false when
// the session runs no search.
bool take_step_into(cmd_t& cmd, std::uint32_t session) {
    namespace layout = find_step_layout;
    auto step = s_find_objects_context_map.take_step(session);
    if (!step) {
        return false;
    }
    ops::put_bytes(cmd, layout::SEARCH_ID, step->id);
    ops::put_u64(cmd, layout::SEQUENCE, step->sequence);
    return true;
}

// The handles of an update reply, in a malloc'd array the host releases through slot 3.
std::uint32_t read_found_handles(const cmd_t& cmd, std::uint32_t max_count,
                                 api_integer_block& list) {
    namespace layout = find_step_layout;
    auto count = wire::get_u32(cmd.response, layout::COUNT);
    if (!count) {
        return REPLY_TOO_SHORT;
    }
    if (*count == UNKNOWN_COUNT) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    // More handles than asked for: what the transport reports for a reply that outgrows the
    // buffer, which rounding can let through by one handle.
    if (*count > max_count) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    auto handles = wire::get_bytes(cmd.response, layout::HANDLES, *count * HANDLE_SIZE);
    if (!handles) {
        return REPLY_TOO_SHORT;
    }
    if (*count == 0) {
        list.data = nullptr;
        list.count = 0;
        return RC_OK;
    }
    auto* array = static_cast<std::uint32_t*>(std::malloc(*count * HANDLE_SIZE));
    if (array == nullptr) {
        list.data = nullptr;
        list.count = 0;
        return RC_MEMORY_ALLOCATION;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        array[i] = *wire::get_u32(*handles, i * HANDLE_SIZE);
    }
    list.data = array;
    list.count = *count;
    return RC_OK;
}

// Ends the search and closes the session of get_object_handle on every path; their results
// do not change the operation's.
class temporary_session {
  public:
    explicit temporary_session(std::uint32_t session) : session_(session) {}
    ~temporary_session() {
        if (searching_) {
            boundary::guarded<find_objects_final>::call(nullptr, session_);
        }
        boundary::guarded<close_session>::call(nullptr, session_);
    }
    temporary_session(const temporary_session&) = delete;
    temporary_session& operator=(const temporary_session&) = delete;

    void searching() { searching_ = true; }

  private:
    std::uint32_t session_;
    bool searching_ = false;
};

struct free_deleter {
    void operator()(std::uint32_t* p) const { std::free(p); }
};

}  // namespace

std::uint32_t find_objects_init(void*, std::uint32_t session, const api_memory_block* tmpl) {
    namespace layout = find_init_layout;
    auto bytes = ops::optional_input(tmpl);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_FIND_OBJECTS_INIT, MULTIPART,
                                  layout::TEMPLATE + bytes->size(), layout::RESPONSE_SIZE});
    ops::put_bytes(cmd, layout::TEMPLATE, *bytes);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    context_id_t id;
    auto reply_id = wire::get_bytes(cmd.response, layout::SEARCH_ID, id.size());
    if (!reply_id) {
        return REPLY_TOO_SHORT;
    }
    std::copy(reply_id->begin(), reply_id->end(), id.begin());
    s_find_objects_context_map.start(session, id);
    return RC_OK;
}

std::uint32_t find_objects_update(void*, std::uint32_t session, api_integer_block* list_out,
                                  std::uint32_t max_count) {
    namespace layout = find_step_layout;
    if (list_out == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // The HSM is told the host's count; the buffer holds what one reply can carry of it.
    cmd_t cmd =
        build_search_step(partition, session, ORVA_FIND_OBJECTS_UPDATE, layout::UPDATE_REQUEST_SIZE,
                          ops::capped_response_size(layout::HANDLES, max_count, HANDLE_SIZE));
    ops::put_u32(cmd, layout::MAX_COUNT, max_count);
    // The step is taken only once the command is ready to go: a sequence number is never used
    // up by a request that is not sent.
    if (!take_step_into(cmd, session)) {
        return RC_GENERAL_ERROR;
    }
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return read_found_handles(cmd, max_count, *list_out);
}

std::uint32_t find_objects_final(void*, std::uint32_t session) {
    namespace layout = find_step_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = build_search_step(partition, session, ORVA_FIND_OBJECTS_FINAL,
                                  layout::FINAL_REQUEST_SIZE, layout::FINAL_RESPONSE_SIZE);
    // The entry stays: the next init replaces it, the session's close removes it.
    if (!take_step_into(cmd, session)) {
        return ORVA_RET_CONTEXT_INVALID;
    }
    return send_command(cmd);
}

std::uint32_t get_object_handle(void*, std::uint32_t container, const std::uint8_t* ouid,
                                std::uint32_t* found_out, std::uint32_t* handle_out) {
    if (ouid == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint32_t session = 0;
    if (std::uint32_t rc = open_session(nullptr, 0, container, &session, 0); rc != RC_OK) {
        return rc;
    }
    temporary_session cleanup(session);
    auto tmpl = make_ouid_template(ouid);
    const api_memory_block block{tmpl.data(), static_cast<std::uint32_t>(tmpl.size())};
    if (std::uint32_t rc = find_objects_init(nullptr, session, &block); rc != RC_OK) {
        return rc;
    }
    cleanup.searching();
    api_integer_block found{nullptr, 0};
    const std::uint32_t rc = find_objects_update(nullptr, session, &found, 1);
    std::unique_ptr<std::uint32_t, free_deleter> owned(found.data);
    if (rc == RC_OK) {
        const bool one = found.count == 1;
        if (found_out != nullptr) {
            *found_out = one ? 1 : 0;
        }
        if (handle_out != nullptr) {
            *handle_out = one ? found.data[0] : 0;
        }
    }
    return rc;
}
