/*
 * Answers the host's local slots from state the plug-in holds itself: a fixed single-slot
 * description, a zeroed M-of-N record, the protocol level, the tunnel layer's container list, and
 * the release of memory it handed out. Only get_operation_status may wait, on a StatusMonitor
 * probe. Memory given to the host comes from malloc and goes back through delete_integers or
 * delete_bytes, which wipe it before freeing.
 */
#include "plugin/local_slots.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "config/codes.h"
#include "config/wiping.h"
#include "health/StatusMonitor.h"
#include "plugin/command.h"
#include "plugin/plugin_state.h"
#include "rest/command_deadline.h"
#include "xtc/xtc.h"

namespace {

constexpr std::string_view SLOT_NAME_TEXT = "Ximora Slot 1";
constexpr std::string_view SLOT_DESCRIPTION_TEXT = "Ximora Slot";
constexpr std::uint32_t SLOT_FLAGS = 0x0000201F;

constexpr std::uint32_t OPERATIONAL = 1;
constexpr std::uint32_t NOT_OPERATIONAL = 2;
constexpr std::uint32_t UNKNOWN_CONTAINER = 0;

// Writes the text without a terminator, and its byte count as a 64-bit word at length_offset: the
// slot name puts 13 at SLOT_NAME_LENGTH.
void put_text(std::span<std::uint8_t> record, std::size_t offset, std::size_t length_offset,
              std::string_view text) {
    put_bytes(record, offset, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    put_u64(record, length_offset, text.size());
}

}  // namespace

std::uint32_t get_slot_count() {
    return 1;
}

// A null pointer or zero size is RC_POINTER_INVALID before the size is compared; any size from 1
// to 191 is RC_BUFFER_TOO_SMALL, and a larger buffer has only its first 192 bytes written.
std::uint32_t get_slot_info(void* info, std::uint64_t size) {
    if (info == nullptr || size == 0) {
        return RC_POINTER_INVALID;
    }
    if (size < slot_info_layout::SIZE) {
        return RC_BUFFER_TOO_SMALL;
    }
    std::span<std::uint8_t> record(static_cast<std::uint8_t*>(info), slot_info_layout::SIZE);
    namespace layout = slot_info_layout;
    put_u64(record, layout::VERSION, 1);
    put_text(record, layout::SLOT_NAME, layout::SLOT_NAME_LENGTH, SLOT_NAME_TEXT);
    put_text(record, layout::DESCRIPTION, layout::DESCRIPTION_LENGTH, SLOT_DESCRIPTION_TEXT);
    put_u32(record, layout::RESERVED, 0);
    put_u32(record, layout::FLAGS, SLOT_FLAGS);
    return RC_OK;
}

// Null is ignored. count is in bytes here but in words for delete_integers, whose 3 words wipe 12
// bytes; both free with std::free, so only malloc'd memory belongs here.
void delete_bytes(std::uint8_t* bytes, std::uint32_t count) {
    if (bytes != nullptr) {
        wipe_bytes(bytes, count);
        std::free(bytes);
    }
}

void delete_integers(std::uint32_t* words, std::uint32_t count) {
    if (words != nullptr) {
        wipe_bytes(words, std::size_t{count} * sizeof(std::uint32_t));
        std::free(words);
    }
}

std::uint32_t get_mofn_status(void* /*host*/, void* record) {
    if (record == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::memset(record, 0, MOFN_STATUS_SIZE);
    return RC_OK;
}

// A null destination is still RC_OK.
std::uint32_t get_protocol_level(void* /*host*/, std::uint16_t* level) {
    if (level != nullptr) {
        *level = PROTOCOL_LEVEL;
    }
    return RC_OK;
}

std::uint32_t get_container_list(void* /*host*/, std::uint32_t, std::uint32_t,
                                 api_integer_block* out) {
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::vector<std::uint32_t> containers;
    if (auto state = xtc_state()) {
        containers = xtc::containerList(*state);
    }
    // The output is reset before any allocation, so an empty list or a failed malloc leaves
    // nothing for the host to release; without a tunnel layer the list is empty.
    out->count = 0;
    out->data = nullptr;
    if (containers.empty()) {
        return RC_OK;
    }
    auto* data =
        static_cast<std::uint32_t*>(std::malloc(containers.size() * sizeof(std::uint32_t)));
    if (data == nullptr) {
        return RC_MEMORY_ALLOCATION;
    }
    std::memcpy(data, containers.data(), containers.size() * sizeof(std::uint32_t));
    out->data = data;
    out->count = static_cast<std::uint32_t>(containers.size());
    return RC_OK;
}

std::uint32_t get_operation_status(void* /*host*/, std::uint32_t container) {
    auto state = xtc_state();
    std::uint64_t serial = state ? xtc::containerToSerialNumber(*state, container) : 0;
    // An unknown container answers 0 before the plug-in state is looked at, so it stays 0 even
    // while the plug-in is not running.
    if (serial == 0) {
        return UNKNOWN_CONTAINER;
    }
    if (plugin_state() != PLUGIN_RUNNING) {
        return NOT_OPERATIONAL;
    }
    // A wait for another query's probe ends with this call's own bound, if it has one.
    const bool online =
        StatusMonitor::isOnline(serial, bounded_deadline(StatusMonitor::PROBE_WAIT));
    return online ? OPERATIONAL : NOT_OPERATIONAL;
}
