#include "tools/host/secret_text.h"

#include <openssl/crypto.h>

namespace host {

void wipe_text(std::string& text) noexcept {
    // Bytes past the size may still hold an earlier, longer content.
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

void wiping_delete_t::operator()(char* bytes) const noexcept {
    if (bytes != nullptr) {
        OPENSSL_cleanse(bytes, size);
        delete[] bytes;
    }
}

}  // namespace host
