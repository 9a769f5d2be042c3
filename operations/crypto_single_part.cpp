// Single-part encryption, decryption, signing and verification: one command each, with the
// mechanism and all the data in it. No saved context is read or written.

#include <algorithm>
#include <optional>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/crypto.h"
#include "operations/crypto_common.h"

namespace {

using namespace request_layout;
using namespace crypto_ops;

// ORVA_ENCRYPT_SINGLEPART, ORVA_DECRYPT_SINGLEPART, ORVA_SIGN_SINGLEPART and
// ORVA_VERIFY_SINGLEPART: the mechanism, then the parameters padded to a multiple of 8, then
// the data and what follows it.
namespace single_part_layout {
constexpr std::size_t MECHANISM = SESSION_BODY;
constexpr std::size_t KEY = MECHANISM + 4;
constexpr std::size_t DATA_LENGTH = KEY + 4;
constexpr std::size_t PARAM_LENGTH = DATA_LENGTH + 4;
constexpr std::size_t PARAMS = PARAM_LENGTH + 4;
}  // namespace single_part_layout

// Where the data goes: behind the parameters, padded to a multiple of 8.
std::size_t data_offset(std::span<const std::uint8_t> params) {
    return single_part_layout::PARAMS + wire::round_up_8(params.size());
}

// Where the sign parameter or the signature length goes: behind the data, padded likewise.
std::size_t trailer_offset(std::span<const std::uint8_t> params,
                           std::span<const std::uint8_t> data) {
    return data_offset(params) + wire::round_up_8(data.size());
}

cmd_t build_single_part(std::uint64_t partition, std::uint32_t session, std::uint32_t code,
                        std::size_t request_size, std::size_t response_size) {
    return make_session_cmd(partition, session, {code, NO_FLAGS, request_size, response_size});
}

// Everything up to the data: mechanism, key, data length and parameters.
void put_head(cmd_t& cmd, const api_mechanism& mechanism, std::span<const std::uint8_t> params,
              std::uint32_t key, std::size_t data_length) {
    namespace layout = single_part_layout;
    ops::put_u32(cmd, layout::MECHANISM, mechanism.type);
    ops::put_u32(cmd, layout::KEY, key);
    ops::put_u32(cmd, layout::DATA_LENGTH, static_cast<std::uint32_t>(data_length));
    ops::put_u32(cmd, layout::PARAM_LENGTH, mechanism.param_length);
    ops::put_bytes(cmd, layout::PARAMS, params);
}

// ORVA_ENCRYPT_SINGLEPART or ORVA_DECRYPT_SINGLEPART, or none when the input would make the
// request larger than the transport carries. Keystream mode sends no data: the service returns
// keystream as long as the input.
std::optional<cmd_t> build_cipher(std::uint32_t code, std::uint64_t partition,
                                  std::uint32_t session, const api_mechanism& mechanism,
                                  std::span<const std::uint8_t> params, const api_cipher_mode& mode,
                                  std::uint32_t key, std::span<const std::uint8_t> input,
                                  std::uint32_t capacity) {
    const bool keystream = mode.keystream != 0;
    const std::uint64_t area = keystream ? 0 : round_to_block(input.size(), block_size(mode));
    auto request_size = ops::bounded_size(data_offset(params), area);
    if (!request_size) {
        return std::nullopt;
    }
    cmd_t cmd = build_single_part(partition, session, code, *request_size,
                                  ops::capped_response_size(output_layout::DATA, capacity));
    put_head(cmd, mechanism, params, key, input.size());
    ops::put_bytes(cmd, data_offset(params), keystream ? std::span<const std::uint8_t>{} : input);
    return cmd;
}

// The host receives input XOR keystream. It is computed from the reply rather than in the
// host's buffer, so the input and the output may be the same memory; at most the capacity is
// written, and keystream beyond the input passes unchanged.
std::uint32_t deliver_keystream(const cmd_t& cmd, std::span<const std::uint8_t> input,
                                api_memory_block& out) {
    auto keystream = ops::read_output(cmd, output_layout::LENGTH, out.length);
    if (!keystream) {
        return REPLY_TOO_SHORT;
    }
    for (std::size_t i = 0; i < keystream->bytes.size(); ++i) {
        out.data[i] = keystream->bytes[i] ^ (i < input.size() ? input[i] : 0);
    }
    out.length = keystream->length;
    return RC_OK;
}

// The mode and the output block are taken once, so what the host's structures say meanwhile
// cannot move a write outside the buffer.
std::uint32_t cipher_single_part(std::uint32_t code, std::uint32_t session,
                                 const api_mechanism* mechanism, const api_cipher_mode* mode,
                                 std::uint32_t key, const api_memory_block* in,
                                 api_memory_block* out) {
    auto input = ops::required_input(in);
    auto params = mechanism == nullptr ? std::nullopt : ops::mechanism_params(*mechanism);
    if (mode == nullptr || out == nullptr || !input || !params) {
        return RC_POINTER_INVALID;
    }
    const api_cipher_mode taken = *mode;
    api_memory_block output = *out;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    // Keystream output is as long as the input: a length query is answered here, and a buffer
    // too small for it learns the length it needs.
    if (keystream_length_only(taken, output.data)) {
        out->length = static_cast<std::uint32_t>(input->size());
        return RC_OK;
    }
    if (!keystream_fits(taken, input->size(), output.length)) {
        out->length = static_cast<std::uint32_t>(input->size());
        return RC_BUFFER_TOO_SMALL;
    }
    auto cmd = build_cipher(code, partition, session, *mechanism, *params, taken, key, *input,
                            output.length);
    if (!cmd) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    if (std::uint32_t rc = send_command(*cmd); rc != RC_OK) {
        return rc;
    }
    const std::uint32_t rc = taken.keystream != 0 ? deliver_keystream(*cmd, *input, output)
                                                  : deliver_output(*cmd, output);
    out->length = output.length;
    return rc;
}

}  // namespace

std::uint32_t encrypt_single_part(void*, std::uint32_t session, const api_mechanism* mechanism,
                                  const api_cipher_mode* mode, std::uint32_t key,
                                  const api_memory_block* in, api_memory_block* out) {
    return cipher_single_part(ORVA_ENCRYPT_SINGLEPART, session, mechanism, mode, key, in, out);
}

std::uint32_t decrypt_single_part(void*, std::uint32_t session, const api_mechanism* mechanism,
                                  const api_cipher_mode* mode, std::uint32_t key,
                                  const api_memory_block* in, api_memory_block* out) {
    return cipher_single_part(ORVA_DECRYPT_SINGLEPART, session, mechanism, mode, key, in, out);
}

std::uint32_t sign_single_part(void*, std::uint32_t session, const api_mechanism* mechanism,
                               std::uint32_t key, const api_memory_block* data,
                               std::uint32_t sign_parameter, api_memory_block* signature) {
    auto bytes = ops::required_input(data);
    auto params = mechanism == nullptr ? std::nullopt : ops::mechanism_params(*mechanism);
    if (signature == nullptr || !bytes || !params) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    const std::size_t parameter_at = trailer_offset(*params, *bytes);
    auto request_size = ops::bounded_size(parameter_at, sizeof sign_parameter);
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd =
        build_single_part(partition, session, ORVA_SIGN_SINGLEPART, *request_size,
                          ops::capped_response_size(output_layout::DATA, signature->length));
    put_head(cmd, *mechanism, *params, key, bytes->size());
    ops::put_bytes(cmd, data_offset(*params), *bytes);
    ops::put_u32(cmd, parameter_at, sign_parameter);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    return deliver_output(cmd, *signature);
}

std::uint32_t verify_single_part(void*, std::uint32_t session, const api_mechanism* mechanism,
                                 std::uint32_t key, const api_memory_block* data,
                                 const api_memory_block* signature) {
    auto bytes = ops::required_input(data);
    auto signature_bytes = ops::required_input(signature);
    auto params = mechanism == nullptr ? std::nullopt : ops::mechanism_params(*mechanism);
    if (!bytes || !signature_bytes || !params) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    const std::size_t length_at = trailer_offset(*params, *bytes);
    const std::size_t signature_at = length_at + sizeof(std::uint32_t);
    auto request_size = ops::bounded_size(signature_at, signature_bytes->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = build_single_part(partition, session, ORVA_VERIFY_SINGLEPART, *request_size,
                                  RESULT_ONLY_RESPONSE_SIZE);
    put_head(cmd, *mechanism, *params, key, bytes->size());
    ops::put_bytes(cmd, data_offset(*params), *bytes);
    ops::put_u32(cmd, length_at, static_cast<std::uint32_t>(signature_bytes->size()));
    ops::put_bytes(cmd, signature_at, *signature_bytes);
    return send_command(cmd);  // the HSM's verdict
}
