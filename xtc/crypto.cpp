/*
 * Wraps OpenSSL's EVP interface to provide EC key generation, ECDH, a SHA-256 concatenation KDF,
 * AES-256-GCM in both directions, random bytes and a seconds clock. The KDF path runs xtc_kdf into
 * xtc_kdf_input, then concat_nist_kdf, which pushes each length prefix and field through a sink
 * into one running digest. Both GCM directions first share gcm_check_arguments and then gcm_start
 * before their own update, tag and final steps. Every OpenSSL context is owned by a unique_ptr, so
 * it is freed on each early return.
 */
#include "xtc/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <climits>
#include <memory>

#include "xtc/seams.h"

namespace xtc {

namespace testing {
// Points at the real clock, generator and key factory by default; open_exchange and protect call
// through these members, so a test can swap any of them.
hooks_t s_hooks{&system_clock_seconds, &random_bytes, &create_ec_key};
}  // namespace testing

namespace {

using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The KDF's fixed fields include the terminating zero byte of their text.
template <std::size_t N>
std::span<const std::uint8_t> text_with_nul(const char (&text)[N]) {
    // N counts the terminating zero, so "A256GCM" yields 8 bytes, not 7.
    return {reinterpret_cast<const std::uint8_t*>(text), N};
}

constexpr char KDF_ALGORITHM_ID[] = "A256GCM";
constexpr char KDF_PARTY_INFO[] = "XTC_OPEN_KDF v1.0";
// OpenSSL's ctrl and update calls take int lengths, hence the int copies of the sizes.
constexpr int GCM_IV_LENGTH = static_cast<int>(GCM_IV_SIZE);
constexpr int GCM_TAG_LENGTH = static_cast<int>(GCM_TAG_SIZE);

template <std::size_t N>
std::array<std::uint8_t, N> big_endian(std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        // Byte i from the right gets bits 8i and up, so big_endian<4>(0x0102) gives 00 00 01 02;
        // bits above 8N are dropped.
        bytes[N - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Fetched once: a built-in cipher object makes OpenSSL look its implementation up again in
// the provider store, under a lock every thread shares, at every use.
// Freed when the library is unloaded.
const EVP_CIPHER* aes_256_gcm() noexcept {
    // The function-local static is initialised once, even when several threads call at the same
    // time.
    static const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> s_aes_256_gcm(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), EVP_CIPHER_free);
    // If the fetch failed, the built-in cipher object is used instead, which is slower but works
    // the same.
    return s_aes_256_gcm ? s_aes_256_gcm.get() : EVP_aes_256_gcm();
}

// Steps shared by both directions up to the additional data; 0 or a gcm_error.
int gcm_start(EVP_CIPHER_CTX* ctx, int encrypt, const std::uint8_t* aad, int aad_length,
              const std::uint8_t* key, const std::uint8_t* iv) {
    // The cipher and direction are chosen here without key or IV, which leaves room to change the
    // IV length before they are set.
    if (EVP_CipherInit_ex(ctx, aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1) {
        return GCM_SETUP_FAILED;
    }
    // The IV length must be set before the IV is given, or OpenSSL uses 12 bytes of it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, GCM_IV_LENGTH, nullptr) != 1) {
        return GCM_IV_LENGTH_REJECTED;
    }
    // The key must hold 32 bytes and the IV 16; only the pointers are checked.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt) != 1) {
        return GCM_KEY_IV_REJECTED;
    }
    int ignored = 0;
    // With a null output, the update only adds the additional data to the tag. When the length is
    // zero this step is skipped.
    if (aad_length >= 1 && EVP_CipherUpdate(ctx, nullptr, &ignored, aad, aad_length) != 1) {
        return GCM_AAD_REJECTED;
    }
    return 0;
}

// Argument checks shared by both directions; 0 or a gcm_error.
int gcm_check_arguments(const std::uint8_t* in, int length, const std::uint8_t* aad, int aad_length,
                        const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* out,
                        const std::uint8_t* tag) {
    // Each bad argument maps to the error of the step that would consume it. A zero length allows
    // null data pointers.
    if (key == nullptr || iv == nullptr) {
        return GCM_KEY_IV_REJECTED;
    }
    if (aad_length < 0 || (aad_length > 0 && aad == nullptr)) {
        return GCM_AAD_REJECTED;
    }
    if (length < 0 || (length > 0 && (in == nullptr || out == nullptr))) {
        return GCM_UPDATE_FAILED;
    }
    return tag == nullptr ? GCM_TAG_REJECTED : 0;
}

}  // namespace

// Any exception, such as an allocation failure while building the handle, gives a null handle
// rather than escaping.
pkey_handle create_ec_key(const char* curve) try {
    if (curve == nullptr) {
        return {};
    }
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), curve) <= 0) {
        return {};
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        return {};
    }
    // From here the handle owns the key and frees it with EVP_PKEY_free.
    return pkey_handle(key, EVP_PKEY_free);
} catch (...) {
    return {};
}

std::size_t do_ecdh(const pkey_handle& peer, const pkey_handle& own, std::uint8_t* out,
                    std::size_t capacity) noexcept {
    if (!peer || !own || out == nullptr) {
        return 0;
    }
    // The context is built from our own key because it holds the private scalar.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr), EVP_PKEY_CTX_free);
    // Validating the peer rejects points off the curve before they are multiplied.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) <= 0) {
        return 0;
    }
    std::size_t length = 0;
    // Calling with a null buffer only reports the secret's size, 48 for P-384. Anything larger
    // than capacity is refused before out is written.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0 || length == 0 || length > capacity) {
        return 0;
    }
    // The second call writes the secret and may lower length to the count actually written.
    if (EVP_PKEY_derive(ctx.get(), out, &length) <= 0) {
        return 0;
    }
    return length;
}

// For example, the field ab cd ef is sent as 00 00 00 03 ab cd ef, and an empty field as 00 00 00
// 00 00.
bool concat_nist_kdf(std::span<const std::span<const std::uint8_t>> fields, const kdf_sink& sink) {
    static constexpr std::array<std::uint8_t, 1> EMPTY_FIELD{0};
    for (const auto& field : fields) {
        // The check keeps the length representable in the 4-byte prefix.
        if (field.size() > UINT32_MAX) {
            return false;
        }
        const auto length = big_endian<4>(field.size());
        // The first false from the sink stops the whole encoding.
        if (!sink(length) || !sink(field.empty() ? std::span(EMPTY_FIELD) : field)) {
            return false;
        }
    }
    return true;
}

bool xtc_kdf_input(const std::uint8_t* secret, std::size_t secret_length, const std::uint8_t* nonce,
                   std::size_t nonce_length, std::uint64_t serial, const kdf_sink& sink) {
    // A null pointer with length 0 is accepted as an empty field and encoded as a zero length plus
    // one zero byte.
    if ((secret == nullptr && secret_length > 0) || (nonce == nullptr && nonce_length > 0)) {
        return false;
    }
    const auto serial_bytes = big_endian<8>(serial);
    // The order is fixed: secret, algorithm text, nonce, serial, party text, and a trailing empty
    // field. Serial 5, for example, goes out as 00 00 00 08 followed by 00 00 00 00 00 00 00 05.
    const std::array<std::span<const std::uint8_t>, 6> fields{
        std::span(secret, secret_length), text_with_nul(KDF_ALGORITHM_ID),
        std::span(nonce, nonce_length),   std::span<const std::uint8_t>(serial_bytes),
        text_with_nul(KDF_PARTY_INFO),    std::span<const std::uint8_t>(),
    };
    return concat_nist_kdf(fields, sink);
}

int xtc_kdf(const std::uint8_t* secret, std::size_t secret_length, const std::uint8_t* nonce,
            std::size_t nonce_length, std::uint64_t serial, std::uint8_t* out) noexcept try {
    // Each failing stage has its own code: -1 null output, -2 digest setup, -3 input or update, -4
    // finalisation, -5 exception.
    if (out == nullptr) {
        return -1;
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return -2;
    }
    // Each piece goes straight into the digest, so the input is never gathered in one buffer.
    const auto update = [&ctx](std::span<const std::uint8_t> piece) {
        return EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
    };
    if (!xtc_kdf_input(secret, secret_length, nonce, nonce_length, serial, update)) {
        return -3;
    }
    // One SHA-256 block of output is exactly the key length, so no counter is needed.
    unsigned int length = 0;
    // out must hold 32 bytes. Any digest size other than XTC_KEY_SIZE is reported as an error.
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1 || length != XTC_KEY_SIZE) {
        return -4;
    }
    return static_cast<int>(length);
} catch (...) {
    return -5;
}

int decrypt_gcm(const std::uint8_t* ciphertext, int length, const std::uint8_t* aad, int aad_length,
                const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* out,
                const std::uint8_t* tag) noexcept {
    if (int rc = gcm_check_arguments(ciphertext, length, aad, aad_length, key, iv, out, tag)) {
        return rc;
    }
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        return GCM_NO_CONTEXT;
    }
    if (int rc = gcm_start(ctx.get(), 0, aad, aad_length, key, iv)) {
        return rc;
    }
    int produced = 0;
    // The update is skipped for empty input, so null in and out pointers reach no OpenSSL call.
    if (length > 0 && EVP_DecryptUpdate(ctx.get(), out, &produced, ciphertext, length) != 1) {
        return GCM_UPDATE_FAILED;
    }
    // The expected tag has to be set before the final call, because that call verifies it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_LENGTH,
                            const_cast<std::uint8_t*>(tag)) != 1) {
        return GCM_TAG_REJECTED;
    }
    int last = 0;
    // The final call writes nothing for GCM; the offset is only taken when out is non-null.
    if (EVP_DecryptFinal_ex(ctx.get(), out == nullptr ? nullptr : out + produced, &last) != 1) {
        return GCM_FINAL_FAILED;
    }
    // GCM adds no padding, so callers treat any result other than the input length as a failure.
    return produced + last;
}

int encrypt_gcm(const std::uint8_t* plaintext, int length, const std::uint8_t* aad, int aad_length,
                const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* out,
                std::uint8_t* tag) noexcept {
    if (int rc = gcm_check_arguments(plaintext, length, aad, aad_length, key, iv, out, tag)) {
        return rc;
    }
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        return GCM_NO_CONTEXT;
    }
    if (int rc = gcm_start(ctx.get(), 1, aad, aad_length, key, iv)) {
        return rc;
    }
    int produced = 0;
    if (length > 0 && EVP_EncryptUpdate(ctx.get(), out, &produced, plaintext, length) != 1) {
        return GCM_UPDATE_FAILED;
    }
    int last = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out == nullptr ? nullptr : out + produced, &last) != 1) {
        return GCM_FINAL_FAILED;
    }
    // The tag exists only once the final call has run, so it is read last.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_LENGTH, tag) != 1) {
        return GCM_TAG_REJECTED;
    }
    return produced + last;
}

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int count; an empty span succeeds without calling the generator.
    if (out.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::uint64_t system_clock_seconds() noexcept {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 reads as 0 rather than wrapping to a huge unsigned value.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace xtc
