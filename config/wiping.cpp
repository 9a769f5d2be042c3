#include "config/wiping.h"

#include <openssl/crypto.h>

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipe_buffer(std::vector<std::uint8_t>& bytes) noexcept {
    // Bytes past the size may still hold an earlier, longer content; growing within the
    // capacity never allocates.
    bytes.resize(bytes.capacity());
    wipe_bytes(bytes);
}

void wipe_string(std::string& text) noexcept {
    text.resize(text.capacity());  // within the capacity: no allocation, the spare bytes join in
    wipe_bytes(text.data(), text.size());
    text.clear();
}
