// A protected reply as it arrives from the service, unwrapped under the fixed tunnel key of the
// tunnel vectors: without the key the fuzzer gets past the tag only through the vector's reply,
// so this target probes everything in front of the tag (sealed_reply probes what is behind it).
#include <cstdint>
#include <vector>

#include "config/wire.h"
#include "tests/support/xtc_test_support.h"
#include "xtc/envelope.h"
#include "xtc/xtc.h"

namespace {

xtc::tunnel_handle* s_tunnel = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto& vector = xtc_test::vectors().at("unwrap");
    s_tunnel = new xtc::tunnel_handle(
        xtc_test::open_tunnel(xtc_test::hex_at(vector, "tunnel_key"), xtc_test::bytes(64)));
    (*s_tunnel)->last_sequence = vector.at("sequence").get<std::uint64_t>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> reply(data, data + size);
    if (!xtc::unwrap(reply, *s_tunnel)) {
        return 0;
    }
    // What the send path reads next: a reply that unwraps always carries its result word.
    if (!wire::get_u32(reply, xtc::rsp_v1::RESULT)) {
        __builtin_trap();
    }
    return 0;
}
