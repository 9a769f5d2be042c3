#include "config/cmd.h"

#include <openssl/crypto.h>

#include <utility>

void wipe_buffer(std::vector<std::uint8_t>& bytes) noexcept {
    // Bytes past the size may still hold an earlier, longer content; growing within the
    // capacity never allocates.
    bytes.resize(bytes.capacity());
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

cmd_t::~cmd_t() {
    wipe_buffer(request);
    wipe_buffer(response);
}

cmd_t& cmd_t::operator=(cmd_t&& other) noexcept {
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
