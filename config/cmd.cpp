/*
 * Calls wipe_buffer on both buffers of a cmd_t before it is destroyed or assigned over, then lets
 * cmd_fields_t copy or move the fields.
 */
#include "config/cmd.h"

#include <utility>

#include "config/wiping.h"

cmd_t::~cmd_t() {
    wipe_buffer(request);
    wipe_buffer(response);
}

cmd_t& cmd_t::operator=(cmd_t&& other) noexcept {
    // Self-assignment is skipped, as wiping first would erase the source.
    if (this != &other) {
        wipe_buffer(request);
        wipe_buffer(response);
        cmd_fields_t::operator=(std::move(other));
    }
    return *this;
}

cmd_t& cmd_t::operator=(const cmd_t& other) {
    if (this != &other) {
        wipe_buffer(request);
        wipe_buffer(response);
        cmd_fields_t::operator=(other);
    }
    return *this;
}
