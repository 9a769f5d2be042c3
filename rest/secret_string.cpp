#include "rest/secret_string.h"

#include <openssl/crypto.h>

void wipe_string(std::string& text) noexcept {
    text.resize(text.capacity());  // within the capacity: no allocation, the spare bytes join in
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}
