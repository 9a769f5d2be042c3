// The open exchange: an ephemeral ECDH on P-384 against the partition's certified key, from
// which the partition's sealed tunnel token and key are unsealed.

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>

#include "config/codes.h"
#include "config/wiping.h"
#include "config/wire.h"
#include "xtc/envelope.h"
#include "xtc/seams.h"
#include "xtc/xtc.h"

namespace xtc {

// Drops the keys and nonce even when the exchange never reached finish.
open_exchange_t::~open_exchange_t() {
    forget();
}

// Runs after a failed begin, after every finish and in the destructor, so each begin is good for
// at most one finish.
void open_exchange_t::forget() noexcept {
    // Freeing the EC key clears its private scalar.
    ephemeral_key_.reset();
    partition_key_.reset();
    wipe_bytes(nonce_);
    // Serial 0 and a null ephemeral key together make a later finish refuse to unseal.
    serial_ = 0;
}

std::uint32_t open_exchange_t::begin(const state_t& state, const tunnel_handle& tunnel,
                                     std::span<std::uint8_t> request) noexcept {
    bool prepared = false;
    try {
        prepared = prepare(state, tunnel, request);
    } catch (...) {
        prepared = false;
    }
    // On failure, any half-written nonce or point is wiped from the request, and the cleared state
    // makes finish return an error.
    if (!prepared) {
        wipe_bytes(request);
        forget();
        return ORVA_RET_XTC_ERROR;
    }
    return 0;
}

bool open_exchange_t::prepare(const state_t& state, const tunnel_handle& tunnel,
                              std::span<std::uint8_t> request) {
    // The request must be exactly one v1 open request. The nonce is drawn first, through the test
    // hook.
    if (!tunnel || request.size() != open_req_v1::SIZE || !testing::s_hooks.random(nonce_)) {
        return false;
    }
    // The serial is kept so that finish can check the tunnel still holds the same one.
    serial_ = tunnel->serial;
    partition_key_ = get_pub_key(state, serial_);
    ephemeral_key_ = testing::s_hooks.ephemeral_key(XTC_CURVE);
    if (!partition_key_ || !ephemeral_key_) {
        return false;
    }
    auto point = request.subspan(open_req_v1::POINT, open_req_v1::POINT_CAPACITY);
    // Zeroing first leaves the bytes after the encoded point as zeros in the request.
    std::fill(point.begin(), point.end(), std::uint8_t{0});
    std::size_t point_length = 0;
    if (EVP_PKEY_get_octet_string_param(ephemeral_key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &point_length) != 1 ||
        point_length == 0 || point_length > point.size()) {
        return false;
    }
    // Each field is written at its fixed offset; wrap then adds the header and encrypts only if
    // the tunnel is open.
    return wire::put_bytes(request, open_req_v1::NONCE, nonce_) &&
           wire::put_u32(request, open_req_v1::POINT_LENGTH,
                         static_cast<std::uint32_t>(point_length)) &&
           wire::put_u32(request, open_req_v1::NONCE_LENGTH, NONCE_SIZE) &&
           wire::put_u64(request, open_req_v1::SERIAL, serial_) && wrap(request, tunnel);
}

std::uint32_t open_exchange_t::finish(state_t& state, const tunnel_handle& tunnel,
                                      std::span<std::uint8_t> response) noexcept {
    const scoped_wipe wipe_response(response);
    std::uint32_t rc = ORVA_RET_XTC_ERROR;
    try {
        // Nothing is unsealed unless begin succeeded and the tunnel's serial is unchanged.
        if (tunnel && ephemeral_key_ && tunnel->serial == serial_) {
            rc = unseal(state, *tunnel, response);
        }
    } catch (...) {
        rc = ORVA_RET_XTC_ERROR;
    }
    // The state is cleared whatever the outcome, so the ephemeral key is used for one response
    // only.
    forget();
    return rc;
}

std::uint32_t open_exchange_t::unseal(state_t& state, tunnel_t& tunnel,
                                      std::span<std::uint8_t> response) {
    // The whole fixed layout must fit before any field offset is read.
    if (response.size() < open_rsp_v1::SIZE) {
        return ORVA_RET_XTC_ERROR;
    }
    const auto type = wire::get_u32(response, open_rsp_v1::TYPE);
    const auto status = wire::get_u32(response, open_rsp_v1::STATUS);
    if (!type || !status || *type != ORVA_XTC_OPEN_RSP_V1) {
        return ORVA_RET_XTC_ERROR;
    }
    // A non-zero status from the peer is passed back unchanged, and nothing is decrypted.
    if (*status != 0) {
        return *status;
    }
    secret_array<ECDH_SECRET_SIZE> z;
    // The shared secret must fill all 48 bytes; a shorter result is treated as failure.
    if (do_ecdh(partition_key_, ephemeral_key_, z.data(), z.size()) != z.size()) {
        return ORVA_RET_XTC_ERROR;
    }
    secret_array<XTC_KEY_SIZE> k;
    // The key depends on the secret, the nonce sent in the request and the serial, so each
    // exchange yields a fresh key.
    if (xtc_kdf(z.data(), z.size(), nonce_.data(), nonce_.size(), serial_, k.data()) !=
        static_cast<int>(k.size())) {
        return ORVA_RET_XTC_ERROR;
    }
    std::uint8_t* sealed = response.data() + open_rsp_v1::SEALED;
    constexpr int sealed_size = static_cast<int>(open_rsp_v1::SEALED_SIZE);
    // Decryption happens in place, with no additional data. Any result other than the sealed size
    // means the tag did not authenticate.
    if (decrypt_gcm(sealed, sealed_size, nullptr, 0, k.data(), response.data() + open_rsp_v1::IV,
                    sealed, response.data() + open_rsp_v1::TAG) != sealed_size) {
        return ORVA_RET_XTC_ERROR;
    }
    const auto token_length = wire::get_u32(response, open_rsp_v1::TOKEN_LENGTH);
    const auto key_length = wire::get_u32(response, open_rsp_v1::KEY_LENGTH);
    // Both lengths must match exactly before the token and key are taken from their fixed offsets.
    if (token_length != TOKEN_SIZE || key_length != KEY_SIZE) {
        return ORVA_RET_XTC_ERROR;
    }
    const auto token = response.subspan<open_rsp_v1::TOKEN, TOKEN_SIZE>();
    const auto key = response.subspan<open_rsp_v1::KEY, KEY_SIZE>();
    // The tunnel is connected with the unsealed token and key, then stored back into state.
    if (tunnel_connect(tunnel, token, key) != 0 || !update_tunnel(state, tunnel)) {
        return ORVA_RET_XTC_ERROR;
    }
    return 0;
}

}  // namespace xtc
