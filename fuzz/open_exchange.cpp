// The open exchange's reading of the partition's reply, with the ephemeral key, nonce and clock
// of the tunnel vectors fixed so that a seed built from the vector's reply gets past the tag.
// With the first byte odd, the 112 sealed bytes of the reply are taken as plaintext and sealed
// under the vector's derived key, so the checks behind the tag are reached as well.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/codes.h"
#include "config/wire.h"
#include "tests/support/xtc_test_support.h"
#include "xtc/crypto.h"
#include "xtc/envelope.h"
#include "xtc/xtc.h"

namespace {

using xtc_test::bytes;
using xtc_test::hex_at;

constexpr std::uint64_t TIMEOUT = 120;
constexpr std::size_t COMMAND_CODE = 136;

struct fixture_t {
    xtc_test::fixed_hooks hooks;
    std::uint64_t serial = 0;
    bytes nonce;
    bytes derived_key;
    xtc::state_handle state;
};

fixture_t* s_fixture = nullptr;

const nlohmann::json& vector() {
    return xtc_test::vectors().at("open_exchange");
}

void seal_in_place(bytes& reply) {
    if (reply.size() < xtc::open_rsp_v1::SIZE) {
        return;
    }
    std::uint8_t* sealed = reply.data() + xtc::open_rsp_v1::SEALED;
    xtc::encrypt_gcm(sealed, static_cast<int>(xtc::open_rsp_v1::SEALED_SIZE), nullptr, 0,
                     s_fixture->derived_key.data(), reply.data() + xtc::open_rsp_v1::IV, sealed,
                     reply.data() + xtc::open_rsp_v1::TAG);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    s_fixture = new fixture_t;
    s_fixture->serial = vector().at("serial").get<std::uint64_t>();
    s_fixture->nonce = hex_at(vector(), "nonce");
    s_fixture->derived_key = hex_at(vector(), "kdf_key");
    xtc_test::fixed_hooks::now = vector().at("expiry").get<std::uint64_t>() - TIMEOUT;
    xtc_test::fixed_hooks::ephemeral =
        xtc_test::ec_key(hex_at(vector(), "ephemeral_public_point"),
                         vector().at("ephemeral_private_scalar").get<std::string>());
    s_fixture->state = xtc::make_state(
        TIMEOUT,
        {{s_fixture->serial, xtc_test::ec_key(hex_at(vector(), "partition_public_point"))}});
    return s_fixture->state ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    xtc::state_t& state = *s_fixture->state;
    if (!xtc::reset_states(state)) {
        return 0;
    }
    xtc_test::fixed_hooks::random_blocks.assign(1, s_fixture->nonce);
    const xtc::tunnel_handle tunnel = xtc::get_tunnel_copy(state, s_fixture->serial);

    bytes request(xtc::open_req_v1::SIZE);
    if (!wire::put_u32(request, COMMAND_CODE, ORVA_XTC_OPEN_REQ_V1)) {
        std::abort();  // the harness's own layout mistake, not a finding about the input
    }
    xtc::open_exchange_t exchange;
    if (exchange.begin(state, tunnel, request) != 0) {
        return 0;
    }
    bytes reply(data + 1, data + size);
    if (data[0] & 1) {
        seal_in_place(reply);
    }
    if (exchange.finish(state, tunnel, reply) == 0 && tunnel->state != xtc::TUNNEL_OPEN) {
        __builtin_trap();  // success must leave the tunnel open
    }
    return 0;
}
