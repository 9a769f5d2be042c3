// The challenge-response sequence: a fresh challenge, the partition's challenge certificates
// verified, and the challenge and each secret encrypted under the verified leaf's RSA key.

#include "operations/challenge.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "config/wiping.h"
#include "config/wire.h"
#include "operations/common.h"
#include "xtc/cert.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

namespace challenge_layout {
// The request is the session header and one type word; the reply holds the first word, the
// challenge's whole length, and then as many of its bytes as the response buffer allows.
constexpr std::size_t TYPE = SESSION_BODY;
constexpr std::size_t REQUEST_SIZE = TYPE + 4;
constexpr std::size_t FIRST_WORD = BODY;  // response
constexpr std::size_t LENGTH = FIRST_WORD + 4;
constexpr std::size_t BYTES = LENGTH + 4;
}  // namespace challenge_layout

namespace pec_layout {
// One bound for the three certificates together, not for each one. The response buffer is
// CERTIFICATES plus this bound, so any reply whose three lengths add up to no more than it fits.
constexpr std::size_t MAX_CERTIFICATES = 0x3400;  // all three together
constexpr std::size_t LEAF_LENGTH = BODY;         // response
constexpr std::size_t SECOND_LENGTH = LEAF_LENGTH + 4;
constexpr std::size_t THIRD_LENGTH = SECOND_LENGTH + 4;
constexpr std::size_t CERTIFICATES = THIRD_LENGTH + 4;
// ORVA_GET_PEC sends only the header, with no body.
constexpr command_spec_t SPEC{ORVA_GET_PEC, MULTIPART, HEADER_SIZE,
                              CERTIFICATES + MAX_CERTIFICATES};
}  // namespace pec_layout

// Checks every field it needs before writing to `*first_out` or `challenge`, so a failure leaves
// the caller's outputs as they were.
std::uint32_t read_challenge(const cmd_t& cmd, std::uint32_t* first_out,
                             api_memory_block& challenge) {
    namespace layout = challenge_layout;
    auto first = wire::get_u32(cmd.response, layout::FIRST_WORD);
    auto length = wire::get_u32(cmd.response, layout::LENGTH);
    if (!first || !length) {
        return REPLY_TOO_SHORT;
    }
    // The copy is capped at the caller's capacity. For example, if the HSM reports 80 bytes into a
    // 64-byte block, 64 are copied and `length` becomes 80.
    const std::uint32_t copied = std::min(*length, challenge.length);
    auto bytes = wire::get_bytes(cmd.response, layout::BYTES, copied);
    // A null data pointer only asks for the length, so missing challenge bytes are an error only
    // when there is somewhere to copy them.
    if (challenge.data != nullptr && !bytes) {
        return REPLY_TOO_SHORT;
    }
    if (first_out != nullptr) {
        *first_out = *first;
    }
    // This is the whole reported length, even when fewer bytes were copied, so the caller can tell
    // that the challenge was cut.
    challenge.length = *length;
    if (challenge.data != nullptr && copied != 0) {
        std::memcpy(challenge.data, bytes->data(), copied);
    }
    return RC_OK;
}

using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Copies the bytes, because the certificate readers take owned vectors.
std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// The leaf's key from an ORVA_GET_PEC reply, after the lengths and the chain were checked.
std::uint32_t challenge_key(const cmd_t& cmd, xtc::pkey_handle& key) {
    namespace layout = pec_layout;
    auto leaf = wire::get_u32(cmd.response, layout::LEAF_LENGTH);
    auto second = wire::get_u32(cmd.response, layout::SECOND_LENGTH);
    auto third = wire::get_u32(cmd.response, layout::THIRD_LENGTH);
    if (!leaf || !second || !third) {
        return REPLY_TOO_SHORT;
    }
    // Each length is checked on its own as well as in the sum. For example, 0x1000, 0x1000 and
    // 0x1500 pass one by one, but their sum, 0x3500, is over 0x3400 and gives RC_BUFFER_TOO_SMALL.
    const std::size_t total = std::size_t{*leaf} + *second + *third;
    if (*leaf > layout::MAX_CERTIFICATES || *second > layout::MAX_CERTIFICATES ||
        *third > layout::MAX_CERTIFICATES || total > layout::MAX_CERTIFICATES) {
        return RC_BUFFER_TOO_SMALL;
    }
    auto certificates = wire::get_bytes(cmd.response, layout::CERTIFICATES, total);
    if (!certificates) {
        return REPLY_TOO_SHORT;
    }
    // The certificates lie back to back: the leaf first, then the second and the third, which form
    // the chain passed for verification.
    auto leaf_cert = xtc::read_cert(to_vector(certificates->first(*leaf)));
    auto chain = xtc::read_certs(std::vector<std::vector<std::uint8_t>>{
        to_vector(certificates->subspan(*leaf, *second)),
        to_vector(certificates->subspan(*leaf + *second, *third))});
    if (!leaf_cert || !chain) {
        return ORVA_RET_INVALID_CERTIFICATE_DATA;
    }
    // An empty key handle from get_cert_key is reported as invalid certificate data.
    key = xtc::get_cert_key(xtc::PEC_CHAIN, leaf_cert, chain);
    return key ? RC_OK : ORVA_RET_INVALID_CERTIFICATE_DATA;
}

std::uint32_t oaep_encrypt(const xtc::pkey_handle& key, std::span<const std::uint8_t> plaintext,
                           std::vector<std::uint8_t>& out) {
    // A fresh context for each encryption, freed on every return path by the unique_ptr.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    if (!ctx) {
        return RC_MEMORY_ALLOCATION;
    }
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha512()) <= 0) {
        return RC_DATA_INVALID;
    }
    // `out` is sized to the largest possible block before the call; the in/out `length` tells
    // EVP_PKEY_encrypt the room it has, and it returns the actual ciphertext size.
    out.assign(MAX_OAEP_OUTPUT, 0);
    std::size_t length = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plaintext.data(), plaintext.size()) <= 0) {
        // Cleared on failure, so the caller never holds a partial ciphertext.
        out.clear();
        return RC_DATA_INVALID;
    }
    out.resize(length);
    return RC_OK;
}

}  // namespace

std::uint32_t send_challenge_request(std::uint32_t session, std::uint32_t container,
                                     std::uint32_t* first_out, api_memory_block& challenge) {
    namespace layout = challenge_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session_container(session, container, partition); rc != RC_OK) {
        return rc;
    }
    // The response is sized from the caller's capacity through capped_response_size, so a very
    // large or zero `challenge.length` still gives a bounded buffer.
    cmd_t cmd = make_session_cmd(partition, session,
                                 {ORVA_REQUEST_CHALLENGE, MULTIPART | MUTATES, layout::REQUEST_SIZE,
                                  ops::capped_response_size(layout::BYTES, challenge.length)});
    ops::put_u32(cmd, layout::TYPE, CHALLENGE_TYPE);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return read_challenge(cmd, first_out, challenge);
}

std::uint32_t obtain_challenge(std::uint32_t session, std::uint32_t container, challenge_t& out) {
    // `block` writes straight into `out.bytes`; `out.length` is set only once the challenge is
    // known to fit.
    api_memory_block block{out.bytes.data(), CHALLENGE_CAPACITY};
    if (std::uint32_t rc = send_challenge_request(session, container, &out.first_word, block);
        rc != RC_OK) {
        return rc;
    }
    if (block.length > CHALLENGE_CAPACITY) {
        return RC_CHALLENGE_BUFFER_SIZE;
    }
    out.length = block.length;
    return RC_OK;
}

std::uint32_t do_challenge_response(std::span<const std::uint8_t> challenge,
                                    const api_memory_block* secret, std::vector<std::uint8_t>& out,
                                    std::uint64_t partition, std::uint32_t session) {
    auto secret_bytes = ops::required_input(secret);
    if (!secret_bytes) {
        return RC_POINTER_INVALID;
    }
    // Sessionless, yet the transport names the session the challenge belongs to.
    cmd_t cmd = make_cmd(partition, pec_layout::SPEC);
    cmd.session = session;
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    xtc::pkey_handle key;
    if (std::uint32_t rc = challenge_key(cmd, key); rc != RC_OK) {
        return rc;
    }
    // This is checked after the certificates are fetched. For example, a 64-byte challenge with a
    // 448-byte secret makes exactly 512 bytes and passes, while a 449-byte secret is refused.
    if (challenge.size() + secret_bytes->size() > MAX_CHALLENGE_PLAINTEXT) {
        return ORVA_RET_DATA_INVALID;
    }
    std::vector<std::uint8_t> plaintext(challenge.size() + secret_bytes->size());
    // Ties the plaintext that holds the secret to buffer_wipe before any secret byte is copied
    // into it.
    buffer_wipe wipe(plaintext);
    std::copy(challenge.begin(), challenge.end(), plaintext.begin());
    std::copy(secret_bytes->begin(), secret_bytes->end(), plaintext.begin() + challenge.size());
    return oaep_encrypt(key, plaintext, out);
}

// The challenge is asked for first; the partition is resolved again afterwards for the run.
// `run.session` is set even if that last lookup fails.
std::uint32_t issue_container_challenge(std::uint32_t session, std::uint32_t container,
                                        challenge_run_t& run) {
    if (std::uint32_t rc = obtain_challenge(session, container, run.challenge); rc != RC_OK) {
        return rc;
    }
    run.session = session;
    return resolve_session_container(session, container, run.partition);
}

// Resolves the partition first, because the challenge is asked for through the container that
// partition maps to.
std::uint32_t issue_session_challenge(std::uint32_t session, challenge_run_t& run) {
    if (std::uint32_t rc = resolve_session(session, run.partition); rc != RC_OK) {
        return rc;
    }
    run.session = session;
    return obtain_challenge(session, partition_to_container(run.partition), run.challenge);
}

std::uint32_t answer_challenge(challenge_run_t& run,
                               std::span<const api_memory_block* const> secrets) {
    // Sized to the number of secrets up front, so response `i` answers `secrets[i]`. On a failure,
    // the responses already computed stay in the run.
    run.responses.assign(secrets.size(), {});
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        if (std::uint32_t rc = do_challenge_response(run.challenge.view(), secrets[i],
                                                     run.responses[i], run.partition, run.session);
            rc != RC_OK) {
            return rc;
        }
    }
    return RC_OK;
}
