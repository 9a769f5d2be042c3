// The operations behind the multi-part and single-part commands, on OpenSSL's EVP interfaces.
// ECDSA signatures travel as r and s side by side, each as wide as the curve, as PKCS #11
// has them; OpenSSL's DER form stays inside.
#include "service/crypto_ops.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

namespace service {
namespace {

// One deleter template serves every OpenSSL handle type by taking its free function as a
// parameter.
template <typename T, void (*Free)(T*)>
struct deleter {
    void operator()(T* p) const { Free(p); }
};
using cipher_ctx_ptr =
    std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using mac_ptr = std::unique_ptr<EVP_MAC, deleter<EVP_MAC, EVP_MAC_free>>;
using mac_ctx_ptr = std::unique_ptr<EVP_MAC_CTX, deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using ecdsa_sig_ptr = std::unique_ptr<ECDSA_SIG, deleter<ECDSA_SIG, ECDSA_SIG_free>>;

constexpr std::size_t AES_BLOCK = 16;
// Keeping a step at or below this limit lets data.size() be cast to int for EVP_CipherUpdate.
constexpr std::size_t MAX_STEP = INT_MAX / 2;  // EVP counts in int

// AES key lengths in bytes: 128, 192 and 256 bits.
bool is_aes_size(std::size_t size) {
    return size == 16 || size == 24 || size == 32;
}

// Only CKM_AES_CTR selects CTR; every other mechanism gets CBC. The default case takes sizes other
// than 16 and 24, which relies on check_secret_key having already limited AES keys to 16, 24 or 32
// bytes.
const EVP_CIPHER* aes_cipher(std::uint32_t mechanism, std::size_t key_size) {
    const bool ctr = mechanism == CKM_AES_CTR;
    switch (key_size) {
        case 16:
            return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc();
        case 24:
            return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cbc();
        default:
            return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cbc();
    }
}

// Wraps one EVP cipher context. update appends output to out, and finish checks the total input
// length before EVP flushes the last block.
class cipher_operation : public crypto_operation_t {
  public:
    cipher_operation(cipher_ctx_ptr ctx, bool encrypt, bool padded, bool whole_blocks)
        : ctx_(std::move(ctx)), encrypt_(encrypt), padded_(padded), whole_blocks_(whole_blocks) {}

    // Copies the EVP state, including any buffered partial block, and carries total_ across so
    // that the twin's finish checks see the same length.
    std::unique_ptr<crypto_operation_t> clone() const override {
        cipher_ctx_ptr copy(EVP_CIPHER_CTX_new());
        if (!copy || EVP_CIPHER_CTX_copy(copy.get(), ctx_.get()) != 1) {
            return nullptr;
        }
        auto twin =
            std::make_unique<cipher_operation>(std::move(copy), encrypt_, padded_, whole_blocks_);
        twin->total_ = total_;
        return twin;
    }

    // EVP may write up to one block more than it receives, so out grows by data plus 16 bytes and
    // is then cut back to what was written. For example, CBC fed 10 bytes and then 10 more writes
    // 0 bytes and then 16.
    std::uint32_t update(std::span<const std::uint8_t> data, bytes& out) override {
        if (data.size() > MAX_STEP) {
            return ORVA_RET_DATA_LEN_RANGE;
        }
        const auto at = out.size();
        out.resize(at + data.size() + AES_BLOCK);
        int written = 0;
        if (EVP_CipherUpdate(ctx_.get(), out.data() + at, &written, data.data(),
                             static_cast<int>(data.size())) != 1) {
            return ORVA_RET_GENERAL_ERROR;
        }
        out.resize(at + static_cast<std::size_t>(written));
        total_ += data.size();
        return ORVA_RET_OK;
    }

    // Examples with block ciphers: encrypting 20 bytes without padding gives DATA_LEN_RANGE, while
    // with padding the final step writes one 16-byte block. Decrypting 0 bytes with padding gives
    // ENCRYPTED_DATA_LEN_RANGE. CTR never sets whole_blocks_, so any length passes. A padding
    // check that fails during decryption is reported as ENCRYPTED_DATA_INVALID.
    std::uint32_t finish(bytes& out) override {
        // Whole blocks go in, unless padding fills the last one of a plaintext.
        const bool partial = whole_blocks_ && total_ % AES_BLOCK != 0;
        if (encrypt_ && partial && !padded_) {
            return ORVA_RET_DATA_LEN_RANGE;
        }
        if (!encrypt_ && (partial || (padded_ && total_ == 0))) {
            return ORVA_RET_ENCRYPTED_DATA_LEN_RANGE;
        }
        const auto at = out.size();
        out.resize(at + AES_BLOCK);
        int written = 0;
        if (EVP_CipherFinal_ex(ctx_.get(), out.data() + at, &written) != 1) {
            return encrypt_ ? ORVA_RET_GENERAL_ERROR : ORVA_RET_ENCRYPTED_DATA_INVALID;
        }
        out.resize(at + static_cast<std::size_t>(written));
        return ORVA_RET_OK;
    }

    // Cipher operations have no verify step.
    std::uint32_t verify(std::span<const std::uint8_t>) override {
        return ORVA_RET_MECHANISM_INVALID;
    }

  private:
    cipher_ctx_ptr ctx_;
    bool encrypt_;
    bool padded_;
    bool whole_blocks_;
    std::uint64_t total_ = 0;  // input bytes so far, for the length checks of the last step
};

// Accumulates a digest. start_operation creates it with SHA-256, and update writes nothing to out.
class digest_operation : public crypto_operation_t {
  public:
    explicit digest_operation(md_ctx_ptr ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<crypto_operation_t> clone() const override {
        md_ctx_ptr copy(EVP_MD_CTX_new());
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
            return nullptr;
        }
        return std::make_unique<digest_operation>(std::move(copy));
    }
    std::uint32_t update(std::span<const std::uint8_t> data, bytes&) override {
        return EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1 ? ORVA_RET_OK
                                                                           : ORVA_RET_GENERAL_ERROR;
    }
    // The buffer starts at EVP_MAX_MD_SIZE and is cut to the digest's real length, which is 32 for
    // SHA-256.
    std::uint32_t finish(bytes& out) override {
        out.assign(EVP_MAX_MD_SIZE, 0);
        unsigned length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1) {
            return ORVA_RET_GENERAL_ERROR;
        }
        out.resize(length);
        return ORVA_RET_OK;
    }
    std::uint32_t verify(std::span<const std::uint8_t>) override {
        return ORVA_RET_MECHANISM_INVALID;
    }

  private:
    md_ctx_ptr ctx_;
};

// HMAC or CMAC over the accumulated data; the output size comes from the MAC context.
class mac_operation : public crypto_operation_t {
  public:
    explicit mac_operation(mac_ctx_ptr ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<crypto_operation_t> clone() const override {
        mac_ctx_ptr copy(EVP_MAC_CTX_dup(ctx_.get()));
        return copy ? std::make_unique<mac_operation>(std::move(copy)) : nullptr;
    }
    std::uint32_t update(std::span<const std::uint8_t> data, bytes&) override {
        return EVP_MAC_update(ctx_.get(), data.data(), data.size()) == 1 ? ORVA_RET_OK
                                                                         : ORVA_RET_GENERAL_ERROR;
    }
    std::uint32_t finish(bytes& out) override {
        out.assign(EVP_MAC_CTX_get_mac_size(ctx_.get()), 0);
        std::size_t length = 0;
        if (EVP_MAC_final(ctx_.get(), out.data(), &length, out.size()) != 1) {
            return ORVA_RET_GENERAL_ERROR;
        }
        out.resize(length);
        return ORVA_RET_OK;
    }
    // Computes the MAC through finish, which ends the context, so no further update can follow. A
    // length mismatch is reported apart from a wrong value, and values are compared in constant
    // time.
    std::uint32_t verify(std::span<const std::uint8_t> signature) override {
        bytes expected;
        if (auto rc = finish(expected); rc != ORVA_RET_OK) {
            return rc;
        }
        if (signature.size() != expected.size()) {
            return ORVA_RET_SIGNATURE_LEN_RANGE;
        }
        return CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0
                   ? ORVA_RET_OK
                   : ORVA_RET_SIGNATURE_INVALID;
    }

  private:
    mac_ctx_ptr ctx_;
};

// ECDSA's DER (r, s) as the two numbers side by side, each `width` bytes; and back.
bool der_to_raw(std::span<const std::uint8_t> der, std::size_t width, bytes& raw) {
    const unsigned char* p = der.data();
    ecdsa_sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        return false;
    }
    raw.assign(2 * width, 0);
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(width)) > 0 &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + width, static_cast<int>(width)) >
               0;
}

// width is half the input, rounded down; verify has already required exactly 2 * width bytes.
// ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed here only on
// failure. An empty result means failure.
bytes raw_to_der(std::span<const std::uint8_t> raw) {
    const auto width = static_cast<int>(raw.size() / 2);
    ecdsa_sig_ptr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), width, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + width, width, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) {
        return {};
    }
    bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Holds a context set up by DigestSignInit or DigestVerifyInit; sign_ decides which half of the
// interface is legal.
class signature_operation : public crypto_operation_t {
  public:
    // `width` is the size of each ECDSA number; 0 for RSA.
    signature_operation(md_ctx_ptr ctx, crypto::pkey_ptr key, bool sign, std::size_t width)
        : ctx_(std::move(ctx)), key_(std::move(key)), sign_(sign), width_(width) {}

    std::unique_ptr<crypto_operation_t> clone() const override {
        md_ctx_ptr copy(EVP_MD_CTX_new());
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
            return nullptr;
        }
        return std::make_unique<signature_operation>(std::move(copy), key_, sign_, width_);
    }
    std::uint32_t update(std::span<const std::uint8_t> data, bytes&) override {
        const int ok = sign_ ? EVP_DigestSignUpdate(ctx_.get(), data.data(), data.size())
                             : EVP_DigestVerifyUpdate(ctx_.get(), data.data(), data.size());
        return ok == 1 ? ORVA_RET_OK : ORVA_RET_GENERAL_ERROR;
    }
    // The first call with a null buffer returns the maximum length, and the second writes the
    // signature. An ECDSA DER signature can come out shorter than that maximum, hence the resize.
    // In verify mode the operation cannot finish and reports MECHANISM_INVALID.
    std::uint32_t finish(bytes& out) override {
        std::size_t length = 0;
        if (!sign_ || EVP_DigestSignFinal(ctx_.get(), nullptr, &length) != 1) {
            return sign_ ? ORVA_RET_GENERAL_ERROR : ORVA_RET_MECHANISM_INVALID;
        }
        bytes der(length);
        if (EVP_DigestSignFinal(ctx_.get(), der.data(), &length) != 1) {
            return ORVA_RET_GENERAL_ERROR;
        }
        der.resize(length);
        if (width_ == 0) {
            out = std::move(der);
            return ORVA_RET_OK;
        }
        return der_to_raw(der, width_, out) ? ORVA_RET_OK : ORVA_RET_GENERAL_ERROR;
    }
    // The expected length is 2 * width for ECDSA and the key's size in bytes for RSA, for example
    // 256 for a 2048-bit modulus. If the signature cannot be turned into DER, the result is
    // SIGNATURE_INVALID.
    std::uint32_t verify(std::span<const std::uint8_t> signature) override {
        const auto expected =
            width_ ? 2 * width_ : static_cast<std::size_t>(EVP_PKEY_get_size(key_.get()));
        if (sign_) {
            return ORVA_RET_MECHANISM_INVALID;
        }
        if (signature.size() != expected) {
            return ORVA_RET_SIGNATURE_LEN_RANGE;
        }
        const bytes der =
            width_ ? raw_to_der(signature) : bytes(signature.begin(), signature.end());
        return !der.empty() && EVP_DigestVerifyFinal(ctx_.get(), der.data(), der.size()) == 1
                   ? ORVA_RET_OK
                   : ORVA_RET_SIGNATURE_INVALID;
    }

  private:
    md_ctx_ptr ctx_;
    crypto::pkey_ptr key_;  // held for the context's sake
    bool sign_;
    std::size_t width_;
};

// A secret key of `key_type` whose size the mechanism takes.
std::uint32_t check_secret_key(const mechanism_t& mechanism, const key_material_t* key,
                               std::uint32_t key_type) {
    if (key == nullptr || key->object_class != CKO_SECRET_KEY || key->key_type != key_type) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    const auto size = key->size();
    if (size < mechanism.min_key_size || size > mechanism.max_key_size ||
        (key_type == CKK_AES && !is_aes_size(size))) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    return ORVA_RET_OK;
}

// The key is checked before the parameters, so a bad key is reported ahead of a bad parameter
// length. Padding is set explicitly because EVP pads by default; only CKM_AES_CBC_PAD keeps it.
std::uint32_t start_cipher(bool encrypt, const mechanism_t& mechanism,
                           std::span<const std::uint8_t> params, const key_material_t* key,
                           std::unique_ptr<crypto_operation_t>& operation) {
    if (auto rc = check_secret_key(mechanism, key, CKK_AES); rc != ORVA_RET_OK) {
        return rc;
    }
    // CBC takes the IV, CTR the whole initial counter block.
    if (params.size() != AES_BLOCK) {
        return ORVA_RET_MECHANISM_PARAM_INVALID;
    }
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    const bool padded = mechanism.type == CKM_AES_CBC_PAD;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), aes_cipher(mechanism.type, key->value.size()), nullptr,
                          key->value.span().data(), params.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0) != 1) {
        return ORVA_RET_GENERAL_ERROR;
    }
    operation = std::make_unique<cipher_operation>(std::move(ctx), encrypt, padded,
                                                   mechanism.kind == mechanism_kind::block_cipher);
    return ORVA_RET_OK;
}

// CKM_AES_CMAC uses CMAC with an AES key and picks the CBC cipher matching the key size. Every
// other MAC mechanism uses HMAC-SHA256 with a generic secret key.
std::uint32_t start_mac(const mechanism_t& mechanism, const key_material_t* key,
                        std::unique_ptr<crypto_operation_t>& operation) {
    const bool cmac = mechanism.type == CKM_AES_CMAC;
    if (auto rc = check_secret_key(mechanism, key, cmac ? CKK_AES : CKK_GENERIC_SECRET);
        rc != ORVA_RET_OK) {
        return rc;
    }
    mac_ptr mac(EVP_MAC_fetch(nullptr, cmac ? "CMAC" : "HMAC", nullptr));
    mac_ctx_ptr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    const auto size = key->value.size();
    std::string algorithm = !cmac        ? "SHA256"
                            : size == 16 ? "AES-128-CBC"
                            : size == 24 ? "AES-192-CBC"
                                         : "AES-256-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(cmac ? OSSL_MAC_PARAM_CIPHER : OSSL_MAC_PARAM_DIGEST,
                                         algorithm.data(), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), key->value.span().data(), size, params) != 1) {
        return ORVA_RET_GENERAL_ERROR;
    }
    operation = std::make_unique<mac_operation>(std::move(ctx));
    return ORVA_RET_OK;
}

// CKM_ECDSA_SHA256 needs an EC key; every other mechanism needs RSA. Signing requires a
// private-key object and verifying a public-key object, and both hash with SHA-256.
std::uint32_t start_signature(bool sign, const mechanism_t& mechanism, const key_material_t* key,
                              std::unique_ptr<crypto_operation_t>& operation) {
    const bool ecdsa = mechanism.type == CKM_ECDSA_SHA256;
    if (key == nullptr || !key->pkey || key->key_type != (ecdsa ? CKK_EC : CKK_RSA) ||
        key->object_class != (sign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    const auto bits = key->size();
    if (bits < mechanism.min_key_size || bits > mechanism.max_key_size) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    const int ok = !ctx   ? 0
                   : sign ? EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                                  key->pkey.get(), nullptr)
                          : EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                                    key->pkey.get(), nullptr);
    if (ok != 1) {
        return ORVA_RET_GENERAL_ERROR;
    }
    // bits is rounded up to whole bytes: 256 gives 32, 384 gives 48, and 521 gives 66.
    const std::size_t width = ecdsa ? (bits + 7) / 8 : 0;
    operation = std::make_unique<signature_operation>(std::move(ctx), key->pkey, sign, width);
    return ORVA_RET_OK;
}

}  // namespace

// mechanism.flags is a bit mask that must include function. Only cipher kinds take parameters, and
// any other kind given some is refused before dispatch. For ciphers, MECH_ENCRYPT chooses
// encryption and any other permitted function chooses decryption. A digest needs no key.
std::uint32_t start_operation(std::uint32_t function, const mechanism_t& mechanism,
                              std::span<const std::uint8_t> params, const key_material_t* key,
                              std::unique_ptr<crypto_operation_t>& operation) {
    if ((mechanism.flags & function) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    if (mechanism.kind != mechanism_kind::block_cipher &&
        mechanism.kind != mechanism_kind::keystream_cipher && !params.empty()) {
        return ORVA_RET_MECHANISM_PARAM_INVALID;
    }
    switch (mechanism.kind) {
        case mechanism_kind::block_cipher:
        case mechanism_kind::keystream_cipher:
            return start_cipher(function == MECH_ENCRYPT, mechanism, params, key, operation);
        case mechanism_kind::digest: {
            md_ctx_ptr ctx(EVP_MD_CTX_new());
            if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
                return ORVA_RET_GENERAL_ERROR;
            }
            operation = std::make_unique<digest_operation>(std::move(ctx));
            return ORVA_RET_OK;
        }
        case mechanism_kind::mac:
            return start_mac(mechanism, key, operation);
        case mechanism_kind::signature:
            return start_signature(function == MECH_SIGN, mechanism, key, operation);
        default:
            return ORVA_RET_MECHANISM_INVALID;
    }
}

}  // namespace service
