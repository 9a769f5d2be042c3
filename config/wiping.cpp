#include "config/wiping.h"

#include <openssl/crypto.h>

void wipe_bytes(void* data, std::size_t size) noexcept {
    OPENSSL_cleanse(data, size);
}
