/*
 * Builds the lean client's tunnel messages by hand with OpenSSL. open_lean_tunnel sends an
 * unencrypted open request carrying an ephemeral P-384 public key and a random nonce. It then
 * derives a 32-byte key from the ECDH secret with the partition certificate's key and decrypts the
 * reply's sealed block into the tunnel's token and key. After that, lean_protector::wrap seals
 * each command with AES-256-GCM under that key and token, and unwrap authenticates and opens the
 * matching reply. Multi-byte fields sit at fixed offsets, little-endian through put_le and get_le;
 * only the derivation's serial is big-endian.
 */
#include "bench/load/lean_tunnel.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace bench {
namespace {

// Tunnel envelope, request side.
constexpr std::size_t PREFIX_REPLY_LIMIT = 0;
// The prefix has words at offsets 0, 4, 8 and 12. wrap zeroes the word at 8, and the open request
// leaves it zero from construction.
constexpr std::size_t PREFIX_WORD_1 = 4;
constexpr std::size_t PREFIX_WORD_3 = 12;
constexpr std::uint32_t PREFIX_WORD_1_VALUE = 600000;
constexpr std::uint32_t PREFIX_WORD_3_VALUE = 1;
// Request header: type at 16, payload length at 20, the 64-byte token from 24 to 88, a 16-byte IV
// at 88 and a 16-byte tag at 104. The encrypted part starts at 120 with the expiry and sequence,
// and the command follows at COMMAND_OFFSET 136.
constexpr std::size_t REQ_TYPE = 16;
constexpr std::size_t REQ_LENGTH = 20;
constexpr std::size_t REQ_TOKEN = 24;
constexpr std::size_t REQ_IV = 88;
constexpr std::size_t REQ_TAG = 104;
constexpr std::size_t REQ_EXPIRY = 120;
constexpr std::size_t REQ_SEQUENCE = 128;
// The authenticated data is the 72 bytes from REQ_TYPE, 16 up to 88: type, length and token. The
// IV and tag themselves are not covered.
constexpr std::size_t REQ_AAD_SIZE = 72;
constexpr std::size_t ENCRYPTED_FROM = 120;
constexpr std::uint32_t XTC_REQ_V1 = 0x102;
constexpr std::uint32_t XTC_RSP_V1 = 0x103;
// Reply side.
constexpr std::size_t RSP_TYPE = 16;
// Reply header: type at 16, length at 20, status at 24, IV at 32 and tag at 48. The ciphertext
// starts at 64 with the echoed sequence, and the 4-byte result is at 72. The AAD is the 16 bytes
// from 16 to 32, and 76 is the smallest reply that holds the result word.
constexpr std::size_t RSP_LENGTH = 20;
constexpr std::size_t RSP_STATUS = 24;
constexpr std::size_t RSP_IV = 32;
constexpr std::size_t RSP_TAG = 48;
constexpr std::size_t RSP_SEQUENCE = 64;
constexpr std::size_t RSP_RESULT = 72;
constexpr std::size_t RSP_AAD_SIZE = 16;
constexpr std::size_t RSP_MIN = 76;
// Open exchange.
constexpr std::uint32_t XTC_OPEN_REQ_V1 = 0x106;
constexpr std::uint32_t XTC_OPEN_RSP_V1 = 0x107;
// The open request is 312 bytes. Its command starts at COMMAND_OFFSET 136 with its type word, then
// a level word at 140. The encoded point takes up to 104 bytes from 176, the 16-byte nonce sits at
// 280, the point and nonce lengths at 296 and 300, and the 8-byte serial at 304 ends the buffer.
constexpr std::size_t OPEN_REQ_SIZE = 312;
constexpr std::size_t OPEN_RSP_SIZE = 224;
constexpr std::size_t OPEN_CMD_LEVEL = 140;
constexpr std::uint32_t COMMAND_LEVEL = 23;
constexpr std::size_t OPEN_POINT = 176;
constexpr std::size_t OPEN_POINT_ROOM = 104;
constexpr std::size_t OPEN_NONCE = 280;
constexpr std::size_t OPEN_POINT_LENGTH = 296;
constexpr std::size_t OPEN_NONCE_LENGTH = 300;
constexpr std::size_t OPEN_SERIAL = 304;
constexpr std::size_t NONCE_SIZE = 16;
// The open reply is at least 224 bytes: status at 24, then a 112-byte sealed block at 76 holding
// the token and then the key. Its tag is at 188 and its IV at 204, and it carries no AAD.
constexpr std::size_t OPEN_STATUS = 24;
constexpr std::size_t OPEN_SEALED = 76;
constexpr std::size_t OPEN_SEALED_SIZE = 112;
constexpr std::size_t OPEN_TAG = 188;
constexpr std::size_t OPEN_IV = 204;
// ECDH on P-384 yields a 48-byte shared secret, the coordinate size of that curve.
constexpr std::size_t SHARED_SECRET_SIZE = 48;
constexpr std::size_t GCM_IV_SIZE = 16;
constexpr std::size_t GCM_TAG_SIZE = 16;

// Writes the low `size` bytes of value, least significant first; 312 with size 4 becomes 0x38 0x01
// 0x00 0x00. operator[] is unchecked, so the caller keeps offset + size inside the buffer.
void put_le(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint64_t value,
            std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The inverse of put_le: it assembles `size` bytes, least significant first, into a 64-bit value,
// so 0x38 0x01 0x00 0x00 reads as 312. Offsets are unchecked, so callers check the buffer's size
// first.
std::uint64_t get_le(const std::vector<std::uint8_t>& buffer, std::size_t offset,
                     std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint64_t>(buffer[offset + i]) << (8 * i);
    }
    return value;
}

// Deleter so that pkey_ptr releases the key with EVP_PKEY_free.
struct pkey_free_t {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_t>;

// Reads the first PEM certificate in the file and returns its public key. X509_get_pubkey takes
// its own reference, so the key stays valid after the certificate is freed. Throws when the file
// cannot be opened or yields no certificate or key.
pkey_ptr certificate_key(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    pkey_ptr key(certificate != nullptr ? X509_get_pubkey(certificate) : nullptr);
    X509_free(certificate);
    if (!key) {
        throw std::runtime_error("no public key in " + path);
    }
    return key;
}

// Appends a 4-byte big-endian length, then the bytes. A 16-byte nonce encodes as 00 00 00 10
// followed by its bytes. An empty field still gets one zero byte after its zero length, so it
// encodes as five zero bytes.
void append_field(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    if (size == 0) {
        out.push_back(0);
    } else {
        out.insert(out.end(), data, data + size);
    }
}

// SHA-256 over the length-prefixed fields of the tunnel's key derivation.
std::array<std::uint8_t, KEY_SIZE> derive_open_key(const std::uint8_t* z, const std::uint8_t* nonce,
                                                   std::uint64_t serial) {
    // sizeof counts the terminating zero byte, so the algorithm field is 8 bytes and the label
    // field 18.
    static const char ALGORITHM[] = "A256GCM";
    static const char LABEL[] = "XTC_OPEN_KDF v1.0";
    // The serial is written big-endian, unlike the tunnel's fields; serial 1 becomes seven zero
    // bytes, then 01.
    std::uint8_t serial_be[8];
    for (int i = 0; i < 8; ++i) {
        serial_be[i] = static_cast<std::uint8_t>(serial >> (8 * (7 - i)));
    }
    std::vector<std::uint8_t> input;
    // The digest depends on this field order: secret, algorithm, nonce, serial, label, empty. The
    // input totals 52+12+20+12+22+5 = 123 bytes, and SHA-256's 32-byte output fills KEY_SIZE
    // exactly.
    append_field(input, z, SHARED_SECRET_SIZE);
    append_field(input, reinterpret_cast<const std::uint8_t*>(ALGORITHM), sizeof ALGORITHM);
    append_field(input, nonce, NONCE_SIZE);
    append_field(input, serial_be, sizeof serial_be);
    append_field(input, reinterpret_cast<const std::uint8_t*>(LABEL), sizeof LABEL);
    append_field(input, nullptr, 0);
    std::array<std::uint8_t, KEY_SIZE> key{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), key.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("key derivation");
    }
    return key;
}

// Prepares a context for AES-256-GCM with 16-byte IVs; later calls only set key and IV.
bool prepare_gcm(EVP_CIPHER_CTX* context) {
    // The direction given here is replaced by each gcm call. The IV length has to be set before
    // any IV is loaded, which is why it is set once here.
    return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, GCM_IV_SIZE, nullptr) == 1;
}

// Runs one GCM pass in place over data, keeping the cipher that prepare_gcm set (the null cipher
// argument leaves it as is). It returns false on any OpenSSL failure; when decrypting, that
// includes a tag mismatch, which EVP_CipherFinal_ex reports.
bool gcm(EVP_CIPHER_CTX* context, bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
         const std::uint8_t* aad, std::size_t aad_size, std::uint8_t* data, std::size_t size,
         std::uint8_t* tag) {
    int length = 0;
    if (EVP_CipherInit_ex(context, nullptr, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        return false;
    }
    // The AAD must go in before the data, and it is skipped when aad_size is 0. GCM is a stream
    // mode, so the update yields exactly size bytes; any other count is treated as failure.
    if ((aad_size > 0 &&
         EVP_CipherUpdate(context, nullptr, &length, aad, static_cast<int>(aad_size)) != 1) ||
        EVP_CipherUpdate(context, data, &length, data, static_cast<int>(size)) != 1 ||
        static_cast<std::size_t>(length) != size) {
        return false;
    }
    if (encrypt) {
        // Final writes no bytes in GCM, and the tag can only be read after it.
        return EVP_CipherFinal_ex(context, data + size, &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, tag) == 1;
    }
    // When decrypting, the expected tag must be set before final, which then checks it.
    return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag) == 1 &&
           EVP_CipherFinal_ex(context, data + size, &length) == 1;
}

// Current time in seconds since the epoch plus lifetime_sec, which is 120 by default; at time 1000
// this gives 1120.
std::uint64_t expiry(const lean_tunnel_t& tunnel) {
    return static_cast<std::uint64_t>(std::time(nullptr)) + tunnel.lifetime_sec;
}

}  // namespace

// Throws on any failure. The tunnel's token, key and sequence change only at the end, after the
// reply has authenticated.
void open_lean_tunnel(lean_tunnel_t& tunnel, tls_connection& connection,
                      const std::string& head_without_length, const std::string& certificate_pem) {
    const pkey_ptr partition = certificate_key(certificate_pem);
    // A fresh key for every open, so each open has its own shared secret even against the same
    // partition key.
    const pkey_ptr ephemeral(EVP_EC_gen("P-384"));
    if (!ephemeral) {
        throw std::runtime_error("ephemeral key");
    }
    std::vector<std::uint8_t> request(OPEN_REQ_SIZE, 0);
    // Word 0 is the reply limit, here the open reply's 224 bytes; wrap puts the caller's limit
    // there instead.
    put_le(request, PREFIX_REPLY_LIMIT, OPEN_RSP_SIZE, 4);
    put_le(request, PREFIX_WORD_1, PREFIX_WORD_1_VALUE, 4);
    put_le(request, PREFIX_WORD_3, PREFIX_WORD_3_VALUE, 4);
    put_le(request, REQ_TYPE, XTC_OPEN_REQ_V1, 4);
    // The length counts the bytes from 120 to the end: 312 - 120 = 192. The open request is sent
    // unencrypted, so its token, IV and tag stay zero.
    put_le(request, REQ_LENGTH, OPEN_REQ_SIZE - ENCRYPTED_FROM, 4);
    put_le(request, REQ_EXPIRY, expiry(tunnel), 8);
    put_le(request, COMMAND_OFFSET, XTC_OPEN_REQ_V1, 4);
    put_le(request, OPEN_CMD_LEVEL, COMMAND_LEVEL, 4);
    std::size_t point_size = 0;
    // The encoded point is written straight into its slot, and the call fails if it needs more
    // than 104 bytes. Its actual length is stored at 296.
    if (EVP_PKEY_get_octet_string_param(ephemeral.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        request.data() + OPEN_POINT, OPEN_POINT_ROOM,
                                        &point_size) != 1 ||
        RAND_bytes(request.data() + OPEN_NONCE, NONCE_SIZE) != 1) {
        throw std::runtime_error("open request");
    }
    put_le(request, OPEN_POINT_LENGTH, point_size, 4);
    put_le(request, OPEN_NONCE_LENGTH, NONCE_SIZE, 4);
    put_le(request, OPEN_SERIAL, tunnel.serial, 8);

    http_reply_t reply;
    // Completes the Content-Length value: head, then "312", then the blank line.
    connection.exchange(head_without_length + std::to_string(request.size()) + "\r\n\r\n", request,
                        reply);
    auto& response = reply.body;
    // Checked before any decryption. The type word is read at offset 16, the same place as
    // RSP_TYPE.
    if (reply.status != 200 || response.size() < OPEN_RSP_SIZE ||
        get_le(response, REQ_TYPE, 4) != XTC_OPEN_RSP_V1 || get_le(response, OPEN_STATUS, 4) != 0) {
        throw std::runtime_error("the service refused the open exchange");
    }

    std::array<std::uint8_t, SHARED_SECRET_SIZE> z{};
    std::size_t z_size = z.size();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
        EVP_PKEY_CTX_new(ephemeral.get(), nullptr), EVP_PKEY_CTX_free);
    // The secret must be exactly 48 bytes, because derive_open_key reads that many.
    if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer(derive.get(), partition.get()) != 1 ||
        EVP_PKEY_derive(derive.get(), z.data(), &z_size) != 1 || z_size != SHARED_SECRET_SIZE) {
        throw std::runtime_error("ECDH");
    }
    const auto open_key = derive_open_key(z.data(), request.data() + OPEN_NONCE, tunnel.serial);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    // A context just for this decryption, freed on every path by its unique_ptr. Decryption
    // happens in place in reply.body, so on success bytes 76 to 188 hold plaintext.
    if (!context || !prepare_gcm(context.get()) ||
        !gcm(context.get(), false, open_key.data(), response.data() + OPEN_IV, nullptr, 0,
             response.data() + OPEN_SEALED, OPEN_SEALED_SIZE, response.data() + OPEN_TAG)) {
        throw std::runtime_error("open response does not authenticate");
    }
    // The sealed block holds 64 bytes of token and then 32 of key; its last 16 bytes are not read.
    std::copy_n(response.begin() + OPEN_SEALED, TOKEN_SIZE, tunnel.token.begin());
    std::copy_n(response.begin() + OPEN_SEALED + TOKEN_SIZE, KEY_SIZE, tunnel.key.begin());
    // A new tunnel restarts its sequence, so wrap hands out 0, 1, 2 and so on.
    tunnel.next_sequence = 0;
}

// One context per protector, prepared once, so wrap and unwrap only load a key and an IV. The
// context carries state within each call, which is why each worker thread owns its own protector.
lean_protector::lean_protector() : context_(EVP_CIPHER_CTX_new()) {
    if (context_ == nullptr || !prepare_gcm(context_)) {
        EVP_CIPHER_CTX_free(context_);
        throw std::runtime_error("cipher context");
    }
}

lean_protector::~lean_protector() {
    EVP_CIPHER_CTX_free(context_);
}

// request must already hold the command from COMMAND_OFFSET 136. The header is rewritten in full
// on every call, so the buffer can be reused. For a 200-byte request, the length field is 80, and
// the 80 bytes from 120 are encrypted.
std::uint64_t lean_protector::wrap(lean_tunnel_t& tunnel, std::vector<std::uint8_t>& request,
                                   std::uint32_t reply_limit) {
    put_le(request, PREFIX_REPLY_LIMIT, reply_limit, 4);
    put_le(request, PREFIX_WORD_1, PREFIX_WORD_1_VALUE, 4);
    // Zeroes the prefix word at offset 8.
    put_le(request, PREFIX_WORD_3 - 4, 0, 4);
    put_le(request, PREFIX_WORD_3, PREFIX_WORD_3_VALUE, 4);
    put_le(request, REQ_TYPE, XTC_REQ_V1, 4);
    put_le(request, REQ_LENGTH, request.size() - ENCRYPTED_FROM, 4);
    // The token sits in the region that is authenticated but not encrypted, 24 to 88.
    std::copy(tunnel.token.begin(), tunnel.token.end(), request.begin() + REQ_TOKEN);
    // fetch_add gives every wrap on a shared tunnel its own number, even across threads. The
    // caller passes that number to unwrap to match the reply.
    const std::uint64_t sequence = tunnel.next_sequence.fetch_add(1);
    put_le(request, REQ_EXPIRY, expiry(tunnel), 8);
    put_le(request, REQ_SEQUENCE, sequence, 8);
    // A new random IV for each message. It is written before encryption because the IV lies
    // outside both the AAD and the ciphertext; the tag goes to 104.
    if (RAND_bytes(request.data() + REQ_IV, GCM_IV_SIZE) != 1 ||
        !gcm(context_, true, tunnel.key.data(), request.data() + REQ_IV, request.data() + REQ_TYPE,
             REQ_AAD_SIZE, request.data() + ENCRYPTED_FROM, request.size() - ENCRYPTED_FROM,
             request.data() + REQ_TAG)) {
        throw std::runtime_error("wrap");
    }
    return sequence;
}

// Returns false rather than throwing for a reply that is short, of another type, has a nonzero
// status, fails authentication or answers another sequence. result is set only on success.
bool lean_protector::unwrap(const lean_tunnel_t& tunnel, std::vector<std::uint8_t>& reply,
                            std::uint64_t sequence, std::uint32_t& result) {
    if (reply.size() < RSP_MIN) {
        return false;
    }
    // The length is read as signed, so a word with its top bit set is rejected as negative instead
    // of becoming a huge size.
    const auto length = static_cast<std::int32_t>(get_le(reply, RSP_LENGTH, 4));
    // Size and header checks run before decryption, and the sequence is compared only after it,
    // since it lies in the ciphertext. A length of 24 requires a reply of at least 64 + 24 = 88
    // bytes.
    if (length < 0 || reply.size() < static_cast<std::size_t>(length) + RSP_SEQUENCE ||
        get_le(reply, RSP_TYPE, 4) != XTC_RSP_V1 || get_le(reply, RSP_STATUS, 4) != 0 ||
        !gcm(context_, false, tunnel.key.data(), reply.data() + RSP_IV, reply.data() + RSP_TYPE,
             RSP_AAD_SIZE, reply.data() + RSP_SEQUENCE, static_cast<std::size_t>(length),
             reply.data() + RSP_TAG) ||
        get_le(reply, RSP_SEQUENCE, 8) != sequence) {
        return false;
    }
    result = static_cast<std::uint32_t>(get_le(reply, RSP_RESULT, 4));
    return true;
}

}  // namespace bench
