// The protected reply's checks behind the tag: the input gives the clear header (type, claimed
// length, status, spare word) and the plaintext after the sequence number (result word and
// body); the harness seals it under the tunnel key with the expected sequence number, so the
// tag verifies and the length, status and sequence checks and the reply's cut are reached.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/wire.h"
#include "tests/support/xtc_test_support.h"
#include "xtc/crypto.h"
#include "xtc/envelope.h"
#include "xtc/xtc.h"

namespace {

namespace rsp = xtc::rsp_v1;

constexpr std::size_t CLEAR_HEADER = rsp::IV - rsp::TYPE;  // type, length, status, spare word
constexpr std::size_t SEQUENCE_SIZE = rsp::RESULT - rsp::SEQUENCE;

xtc::tunnel_handle* s_tunnel = nullptr;

// Seals `count` bytes from the sequence number on, as the partition would.
void seal(std::vector<std::uint8_t>& reply, std::size_t count) {
    std::uint8_t* plain = reply.data() + rsp::ENCRYPTED;
    xtc::encrypt_gcm(plain, static_cast<int>(count), reply.data() + rsp::AAD,
                     static_cast<int>(rsp::AAD_SIZE), (*s_tunnel)->key.data(),
                     reply.data() + rsp::IV, plain, reply.data() + rsp::TAG);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto& vector = xtc_test::vectors().at("unwrap");
    s_tunnel = new xtc::tunnel_handle(
        xtc_test::open_tunnel(xtc_test::hex_at(vector, "tunnel_key"), xtc_test::bytes(64)));
    (*s_tunnel)->last_sequence = 0x0102030405060708;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < CLEAR_HEADER) {
        return 0;
    }
    std::vector<std::uint8_t> reply(rsp::RESULT, 0);
    std::copy(data, data + CLEAR_HEADER, reply.begin() + rsp::TYPE);
    if (!wire::put_u64(reply, rsp::SEQUENCE, (*s_tunnel)->last_sequence)) {
        std::abort();  // the harness's own layout mistake, not a finding about the input
    }
    reply.insert(reply.end(), data + CLEAR_HEADER, data + size);

    // Seal what the claimed length covers when it fits, so that a length shorter than the
    // reply still authenticates; otherwise seal everything and let the length check refuse it.
    const std::size_t available = reply.size() - rsp::ENCRYPTED;
    const auto claimed = static_cast<std::int32_t>(*wire::get_u32(reply, rsp::LENGTH));
    const bool fits = claimed >= static_cast<std::int32_t>(SEQUENCE_SIZE) &&
                      static_cast<std::size_t>(claimed) <= available;
    seal(reply, fits ? static_cast<std::size_t>(claimed) : available);

    if (!xtc::unwrap(reply, *s_tunnel)) {
        return 0;
    }
    // Only the sealed part may remain, and it always holds the result word.
    if (!wire::get_u32(reply, rsp::RESULT) || reply.size() != rsp::ENCRYPTED + claimed) {
        __builtin_trap();
    }
    return 0;
}
