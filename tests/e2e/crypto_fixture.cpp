/*
 * Builds the crypto fixture's helpers: host memory blocks and mechanisms laid over byte vectors
 * the caller owns, OpenSSL reference results, and drivers that call the plug-in's slots in init,
 * update and final order. SetUp initialises the plug-in and logs a session in on the first
 * container; later helpers reach that container and session through container_ and session_. Each
 * driver stops at the first slot that does not return RC_OK and returns that code, leaving in its
 * output only what the steps before it produced. Every block and mechanism made here points into a
 * vector that must outlive the slot call reading it.
 */
#include "tests/e2e/crypto_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "config/codes.h"

namespace e2e {
namespace {

constexpr u32 USER = 1;
constexpr std::string_view PIN = service::DEFAULT_USER_PIN;
// Room first offered to a final step, and the sign final step's word the HSM does not read.
constexpr std::size_t FINAL_ROOM = 512;
constexpr u32 SIGN_PARAMETER = 0;

// Turns an OpenSSL free function into a stateless deleter, so the fetched cipher and its context
// are freed on every return path, the early ones in reference::cipher included.
template <typename T, void (*Free)(T*)>
struct openssl_deleter {
    void operator()(T* p) const { Free(p); }
};
using cipher_ptr = std::unique_ptr<EVP_CIPHER, openssl_deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using cipher_ctx_ptr =
    std::unique_ptr<EVP_CIPHER_CTX, openssl_deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Lays a host block over the vector's own bytes without copying them. The const_cast is there only
// because the host structure's pointer is not const.
api_memory_block input_block(const bytes& data) {
    return {const_cast<std::uint8_t*>(data.data()), static_cast<u32>(data.size())};
}

}  // namespace

// Least significant byte first: 2048 becomes {0x00, 0x08, 0x00, 0x00}.
bytes u32_value(u32 value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Each byte is i * 31 + (i >> 11) + seed * 101, cut to eight bits. The i * 31 term alone would
// repeat every 256 bytes; the i >> 11 term adds one every 2048 bytes. So with seed 0, byte 0 is 0
// and byte 2048 is 1, and a piece moved by a multiple of 256 bytes still shows up as wrong.
bytes pattern(std::size_t size, unsigned seed) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11) + seed * 101);
    }
    return data;
}

// The value initialisation zeroes every field that is not set below, leaving value_out null. With
// the default empty params, param_length is 0.
api_mechanism mechanism_of(u32 type, const bytes& params) {
    api_mechanism mechanism{};
    mechanism.type = type;
    mechanism.param_length = static_cast<u32>(params.size());
    mechanism.params = const_cast<std::uint8_t*>(params.data());
    return mechanism;
}

namespace reference {

// Gives an empty vector on any failure, including a cipher name OpenSSL does not know. A caller
// cannot tell that apart from a genuinely empty result, such as CTR over no data.
bytes cipher(const char* name, const bytes& key, const bytes& iv, const bytes& data, bool encrypt) {
    cipher_ptr algorithm(EVP_CIPHER_fetch(nullptr, name, nullptr));
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // Encryption can add bytes beyond the input: up to one block of padding for CBC with padding,
    // eight bytes for key wrap. Two blocks of room cover both.
    bytes out(data.size() + 2 * AES_BLOCK);
    int length = 0;
    int last = 0;
    if (!algorithm || !ctx) {
        return {};
    }
    // OpenSSL refuses to initialise a wrap cipher unless this flag is set on the context first.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // A missing IV is passed as null, for ciphers that take none. Each of the three steps must
    // return 1, otherwise the result is empty.
    if (EVP_CipherInit_ex2(ctx.get(), algorithm.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &last) != 1) {
        return {};
    }
    // The final step wrote its bytes after the update's bytes, so the result is exactly the sum of
    // the two lengths.
    out.resize(static_cast<std::size_t>(length + last));
    return out;
}

// With "HMAC", algorithm names a digest; with "CMAC", it names a cipher. A null return means
// failure and gives an empty vector.
bytes mac(const char* mac, const char* algorithm, const bytes& key, const bytes& data) {
    // EVP_MAX_MD_SIZE holds a 32-byte HMAC-SHA256 and a 16-byte CMAC alike; out is trimmed to the
    // length OpenSSL reports.
    bytes out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, mac, nullptr, algorithm, nullptr, key.data(), key.size(), data.data(),
                  data.size(), out.data(), out.size(), &length) == nullptr) {
        return {};
    }
    out.resize(length);
    return out;
}

// An empty vector on failure, otherwise the 32-byte digest.
bytes sha256(const bytes& data) {
    bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

}  // namespace reference

void CryptoFixture::SetUp() {
    // A skip or fatal failure in the base SetUp only returns from that function. The checks here
    // keep the steps below from running on a plug-in that was never brought up.
    PluginFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_RC(initialize(), RC_OK);
    u32 rc = 0;
    const auto containers = container_list(rc);
    ASSERT_RC(rc, RC_OK);
    ASSERT_FALSE(containers.empty());
    // The first container the service lists holds every session and key of a test.
    container_ = containers.front();
    ASSERT_RC(logged_in_session(session_), RC_OK);
}

u32 CryptoFixture::logged_in_session(u32& session) {
    // If the open fails, its code is returned and the login is never tried.
    if (u32 rc = open_session(container_, &session); rc != RC_OK) {
        return rc;
    }
    // The PIN goes to the login slot as raw bytes in a host block, with no terminator.
    const bytes pin(PIN.begin(), PIN.end());
    const auto secret = input_block(pin);
    return slot<slots::login_fn>(slots::LOGIN)(nullptr, session, container_, USER, &secret, 0,
                                               false);
}

u32 CryptoFixture::create_secret(u32 session, u32 key_type, const bytes& value, u32& handle) {
    // Only class, key type and value define the key. The value is the caller's own, which lets
    // reference:: recompute every result made with it.
    const auto tmpl = host::serialise_template({{CKA_CLASS, u32_value(CKO_SECRET_KEY)},
                                                {CKA_KEY_TYPE, u32_value(key_type)},
                                                {CKA_VALUE, value},
                                                {CKA_LABEL, {'e', '2', 'e'}}});
    const auto block = input_block(tmpl);
    return slot<slots::create_object_fn>(slots::CREATE_OBJECT)(nullptr, session, &block, 0,
                                                               &handle);
}

u32 CryptoFixture::generate_key(u32 session, u32 mechanism,
                                const std::vector<host::attribute_t>& tmpl, u32& handle) {
    const auto serialised = host::serialise_template(tmpl);
    const auto block = input_block(serialised);
    // The mechanism carries no parameters here.
    const auto api = mechanism_of(mechanism);
    // The count passed is the number of attributes in the template, not its serialised size.
    return slot<slots::generate_key_fn>(slots::GENERATE_KEY)(
        nullptr, session, &api, &block, static_cast<u32>(tmpl.size()), &handle);
}

u32 CryptoFixture::generate_key_pair(u32 session, u32 mechanism,
                                     const std::vector<host::attribute_t>& public_tmpl,
                                     const std::vector<host::attribute_t>& private_tmpl,
                                     u32& public_key, u32& private_key) {
    const auto first = host::serialise_template(public_tmpl);
    const auto second = host::serialise_template(private_tmpl);
    const auto first_block = input_block(first);
    const auto second_block = input_block(second);
    const auto api = mechanism_of(mechanism);
    // The two templates travel in separate blocks, but the count is their attributes added
    // together: one public attribute and an empty private template give 1.
    return slot<slots::generate_key_pair_fn>(slots::GENERATE_KEY_PAIR)(
        nullptr, session, &api, &first_block, &second_block,
        static_cast<u32>(public_tmpl.size() + private_tmpl.size()), &public_key, &private_key);
}

u32 CryptoFixture::init(std::size_t index, u32 session, const api_mechanism& mechanism, u32 key) {
    // Only a digest init takes no key, so only DIGEST_INIT gets the keyless signature. Every other
    // slot index is called with the key as its last argument.
    if (index == slots::DIGEST_INIT) {
        return slot<slots::digest_init_fn>(index)(nullptr, session, &mechanism);
    }
    return slot<slots::keyed_init_fn>(index)(nullptr, session, &mechanism, key);
}

u32 CryptoFixture::cipher_update(std::size_t index, u32 session, const api_cipher_mode& mode,
                                 const bytes& in, bytes& out) {
    // The input size plus two blocks of room covers any bytes an update may release beyond its
    // input: 40 000 bytes in gives 40 032 bytes of room.
    out.assign(in.size() + 2 * AES_BLOCK, 0);
    const auto input = input_block(in);
    api_memory_block output{out.data(), static_cast<u32>(out.size())};
    const u32 rc =
        slot<slots::cipher_update_fn>(index)(nullptr, session, &mode, 0, &input, &output);
    // The slot reports its output length in the block. The expectation catches a length past the
    // room, and the min below keeps the resize inside it anyway.
    EXPECT_LE(output.length, out.size());
    // A failed update leaves out empty, so a caller that appends it adds nothing.
    out.resize(rc == RC_OK ? std::min<std::size_t>(output.length, out.size()) : 0);
    return rc;
}

u32 CryptoFixture::data_update(std::size_t index, u32 session, const bytes& in) {
    const auto input = input_block(in);
    return slot<slots::data_update_fn>(index)(nullptr, session, &input);
}

u32 CryptoFixture::final_step(std::size_t index, u32 session, bytes& out) {
    // Each call starts with fresh zeroed room. 512 bytes is well above the largest final output in
    // these tests, a 256-byte RSA-2048 signature.
    out.assign(FINAL_ROOM, 0);
    api_memory_block output{out.data(), static_cast<u32>(out.size())};
    // SIGN_FINAL alone takes an extra word, SIGN_PARAMETER. The encrypt, decrypt and digest finals
    // share final_fn.
    const u32 rc =
        index == slots::SIGN_FINAL
            ? slot<slots::sign_final_fn>(index)(nullptr, session, SIGN_PARAMETER, &output)
            : slot<slots::final_fn>(index)(nullptr, session, &output);
    EXPECT_LE(output.length, out.size()) << "every final output here fits the first room";
    // A failed final step leaves out empty.
    out.resize(rc == RC_OK ? std::min<std::size_t>(output.length, out.size()) : 0);
    return rc;
}

u32 CryptoFixture::cipher(bool encrypt, u32 session, const api_mechanism& mechanism,
                          const api_cipher_mode& mode, u32 key, const bytes& in, bytes& out,
                          std::size_t update_size) {
    const std::size_t init_slot = encrypt ? slots::ENCRYPT_INIT : slots::DECRYPT_INIT;
    const std::size_t update_slot = encrypt ? slots::ENCRYPT_UPDATE : slots::DECRYPT_UPDATE;
    const std::size_t final_slot = encrypt ? slots::ENCRYPT_FINAL : slots::DECRYPT_FINAL;
    // out is cleared first, so a failure at init returns with it empty.
    out.clear();
    if (u32 rc = init(init_slot, session, mechanism, key); rc != RC_OK) {
        return rc;
    }
    bytes piece;
    bytes produced;
    // The offset moves on by the size of the piece just sent. Empty input skips the loop, so only
    // init and final run; with CBC padding that final alone yields a 16-byte block.
    for (std::size_t offset = 0; offset < in.size(); offset += piece.size()) {
        // With WHOLE the remainder always wins, giving one update of everything. With 40 000, an
        // input of 150 000 goes as 40 000, 40 000, 40 000 and 30 000.
        const std::size_t size = std::min(update_size, in.size() - offset);
        piece.assign(in.begin() + static_cast<std::ptrdiff_t>(offset),
                     in.begin() + static_cast<std::ptrdiff_t>(offset + size));
        // A failing update returns at once without a final step, and out keeps what the earlier
        // updates produced.
        if (u32 rc = cipher_update(update_slot, session, mode, piece, produced); rc != RC_OK) {
            return rc;
        }
        out.insert(out.end(), produced.begin(), produced.end());
    }
    // The final step runs even when no update did. Its code is returned as it is, after its
    // output, which is empty on failure, has been appended.
    const u32 rc = final_step(final_slot, session, produced);
    out.insert(out.end(), produced.begin(), produced.end());
    return rc;
}

u32 CryptoFixture::sign(u32 session, const api_mechanism& mechanism, u32 key, const bytes& data,
                        bytes& signature) {
    signature.clear();
    if (u32 rc = init(slots::SIGN_INIT, session, mechanism, key); rc != RC_OK) {
        return rc;
    }
    // The whole data goes in one update, so any cutting into commands is left to the plug-in.
    if (u32 rc = data_update(slots::SIGN_UPDATE, session, data); rc != RC_OK) {
        return rc;
    }
    return final_step(slots::SIGN_FINAL, session, signature);
}

u32 CryptoFixture::verify(u32 session, const api_mechanism& mechanism, u32 key, const bytes& data,
                          const bytes& signature) {
    if (u32 rc = init(slots::VERIFY_INIT, session, mechanism, key); rc != RC_OK) {
        return rc;
    }
    if (u32 rc = data_update(slots::VERIFY_UPDATE, session, data); rc != RC_OK) {
        return rc;
    }
    const auto block = input_block(signature);
    // The signature is an input here, so verify has no output and no final room. A mismatch shows
    // only as this slot's code.
    return slot<slots::verify_final_fn>(slots::VERIFY_FINAL)(nullptr, session, &block);
}

u32 CryptoFixture::digest(u32 session, const api_mechanism& mechanism, const bytes& data,
                          bytes& out) {
    out.clear();
    // A digest has no key, so 0 stands in for it and init's digest path ignores it.
    if (u32 rc = init(slots::DIGEST_INIT, session, mechanism, 0); rc != RC_OK) {
        return rc;
    }
    if (u32 rc = data_update(slots::DIGEST_UPDATE, session, data); rc != RC_OK) {
        return rc;
    }
    return final_step(slots::DIGEST_FINAL, session, out);
}

void CryptoFixture::expect_no_violations() {
    // All counts come from the engine behind the fixture. The message breaks the total down so
    // that a failure shows which kind of violation occurred.
    const auto counts = engine().violations();
    EXPECT_EQ(counts.total(), 0u) << "saved contexts " << counts.saved_context_sequences
                                  << ", tunnel sequences " << counts.sequence_reuses
                                  << ", contexts " << counts.context_reuses << "/"
                                  << counts.context_mismatches << ", tags " << counts.tag_failures;
}

}  // namespace e2e
