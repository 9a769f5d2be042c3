// Multi-part operations: init, the updates cut into chunks, the finals, digest-key and cancel.
// Every step after init carries the saved context and takes the session's next sequence number
// of that kind; nothing is retried, since a step the service saw cannot be sent again.

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/common.h"
#include "operations/crypto.h"
#include "operations/crypto_common.h"
#include "plugin/session_maps.h"

namespace {

using namespace request_layout;
using namespace crypto_ops;

// ORVA_ENCRYPT_INIT, ORVA_DECRYPT_INIT, ORVA_SIGN_INIT and ORVA_VERIFY_INIT.
namespace keyed_init_layout {
constexpr std::size_t MECHANISM = SESSION_BODY;
constexpr std::size_t KEY = MECHANISM + 4;
constexpr std::size_t PARAM_LENGTH = KEY + 4;
constexpr std::size_t PARAMS = PARAM_LENGTH + 4;
}  // namespace keyed_init_layout

// ORVA_DIGEST_INIT: no key.
namespace digest_init_layout {
constexpr std::size_t MECHANISM = SESSION_BODY;
constexpr std::size_t PARAM_LENGTH = MECHANISM + 4;
constexpr std::size_t PARAMS = PARAM_LENGTH + 4;
}  // namespace digest_init_layout

namespace init_reply_layout {
constexpr std::size_t CONTEXT_ID = response_layout::BODY;
constexpr std::size_t RESPONSE_SIZE = CONTEXT_ID + sizeof(context_id_t);
}  // namespace init_reply_layout

// Every step that continues an operation: the saved context, then the step's own fields.
namespace step_layout {
constexpr std::size_t CONTEXT_ID = SESSION_BODY;
constexpr std::size_t SEQUENCE = CONTEXT_ID + sizeof(context_id_t);
constexpr std::size_t END_REQUEST_SIZE = SEQUENCE + 8;
// The chunk length, sign parameter, signature length or key handle.
constexpr std::size_t WORD = SEQUENCE + 8;
constexpr std::size_t MARKER = WORD + 4;
constexpr std::size_t DATA = MARKER + 4;
constexpr std::size_t MARKED_REQUEST_SIZE = DATA;
constexpr std::size_t SIGNATURE = WORD + 4;  // verify final carries no marker
}  // namespace step_layout

namespace cancel_layout {
constexpr std::size_t KIND = SESSION_BODY;
constexpr std::size_t MARKER = KIND + 4;
constexpr std::size_t CONTEXT_ID = MARKER + 4;
constexpr std::size_t SEQUENCE = CONTEXT_ID + sizeof(context_id_t);
constexpr std::size_t REQUEST_SIZE = SEQUENCE + 8;
constexpr std::size_t REPLY_ROOM = 12;  // what the service may say about the cancelled operation
constexpr std::size_t RESPONSE_SIZE = response_layout::BODY + REPLY_ROOM;
}  // namespace cancel_layout

// Where an init request puts the mechanism's parameters.
struct init_fields_t {
    std::size_t param_length;
    std::size_t params;
};
constexpr init_fields_t KEYED_INIT{keyed_init_layout::PARAM_LENGTH, keyed_init_layout::PARAMS};
constexpr init_fields_t DIGEST_INIT{digest_init_layout::PARAM_LENGTH, digest_init_layout::PARAMS};

// Where a step carries its saved context.
struct context_fields_t {
    std::size_t id;
    std::size_t sequence;
};
constexpr context_fields_t STEP_CONTEXT{step_layout::CONTEXT_ID, step_layout::SEQUENCE};
constexpr context_fields_t CANCEL_CONTEXT{cancel_layout::CONTEXT_ID, cancel_layout::SEQUENCE};

constexpr std::size_t MAX_CHUNK = 0x10000;
// Output room of an encrypt update with small output.
constexpr std::size_t SMALL_OUTPUT_ROOM = 1024;

// The room a final's reply has for its output. The host may offer less than the output needs
// (a length query offers none), and a service may end the operation on any final, so the reply
// must be able to carry the whole output, which is then held for the host's next final.
struct final_room_t {
    std::size_t beyond_capacity;  // added to the host's capacity
    std::size_t at_least;         // whatever the host's capacity
};
// The cipher finals: the last blocks and their padding.
constexpr final_room_t CIPHER_END_ROOM{32, 0};
// The longest digest (SHA-512).
constexpr final_room_t DIGEST_END_ROOM{0, 64};
// The longest signature of the schemes in use (SLH-DSA's 49,856 bytes, beyond any RSA key).
constexpr final_room_t SIGN_END_ROOM{0, 64 * 1024};

cmd_t build_step(std::uint64_t partition, std::uint32_t session, std::uint32_t code,
                 std::size_t request_size, std::size_t response_size) {
    return make_session_cmd(partition, session, {code, MULTIPART, request_size, response_size});
}

// Writes the session's saved context and its next sequence number into a built step and sends
// it; RC_GENERAL_ERROR, with nothing sent, when the session runs no operation of this kind. The
// step is taken only once the command is ready to go: a sequence number is never used up by a
// request that is not sent.
std::uint32_t send_step(cmd_t& cmd, saved_context_table& contexts, std::uint32_t session,
                        context_fields_t at = STEP_CONTEXT) {
    auto step = contexts.take_step(session);
    if (!step) {
        return RC_GENERAL_ERROR;
    }
    ops::put_bytes(cmd, at.id, step->id);
    ops::put_u64(cmd, at.sequence, step->sequence);
    return send_command(cmd);
}

// The marked word of a step and the data behind it (none in keystream mode, whose data area
// stays zero).
void put_marked(cmd_t& cmd, std::uint32_t word, std::span<const std::uint8_t> data = {}) {
    ops::put_u32(cmd, step_layout::WORD, word);
    ops::put_u32(cmd, step_layout::MARKER, CONTEXT_MARKER);
    ops::put_bytes(cmd, step_layout::DATA, data);
}

// Runs `step(offset, chunk)` over `length` bytes from `start` in chunks of at most MAX_CHUNK;
// the first failure ends the loop.
template <typename Step>
std::uint32_t for_each_chunk(std::size_t length, Step&& step, std::size_t start = 0) {
    for (std::size_t offset = start; offset < length;) {
        const std::size_t chunk = std::min(length - offset, MAX_CHUNK);
        if (std::uint32_t rc = step(offset, chunk); rc != RC_OK) {
            return rc;
        }
        offset += chunk;
    }
    return RC_OK;
}

std::uint32_t start_operation(std::uint32_t code, saved_context_table& contexts,
                              std::uint32_t session, const api_mechanism* mechanism,
                              std::optional<std::uint32_t> key) {
    auto params = mechanism == nullptr ? std::nullopt : ops::mechanism_params(*mechanism);
    if (!params) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    const init_fields_t at = key ? KEYED_INIT : DIGEST_INIT;
    auto request_size =
        ops::bounded_size(wire::round_up_8(at.params), wire::round_up_8(params->size()));
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_session_cmd(
        partition, session, {code, MULTIPART, *request_size, init_reply_layout::RESPONSE_SIZE});
    ops::put_u32(cmd, keyed_init_layout::MECHANISM, mechanism->type);
    if (key) {
        ops::put_u32(cmd, keyed_init_layout::KEY, *key);
    }
    ops::put_u32(cmd, at.param_length, mechanism->param_length);
    ops::put_bytes(cmd, at.params, *params);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;  // an earlier context of this kind stays as it was
    }
    auto id = wire::get_bytes(cmd.response, init_reply_layout::CONTEXT_ID, sizeof(context_id_t));
    if (!id) {
        return REPLY_TOO_SHORT;
    }
    context_id_t saved;
    std::copy(id->begin(), id->end(), saved.begin());
    contexts.start(session, saved);
    return RC_OK;
}

// ORVA_SIGN, ORVA_VERIFY or ORVA_DIGEST over the input: no output, only a result per chunk.
std::uint32_t data_update(std::uint32_t code, saved_context_table& contexts, std::uint32_t session,
                          const api_memory_block* in) {
    auto input = ops::required_input(in);
    if (!input) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    return for_each_chunk(input->size(), [&](std::size_t offset, std::size_t chunk) {
        cmd_t cmd = build_step(partition, session, code, step_layout::DATA + chunk,
                               RESULT_ONLY_RESPONSE_SIZE);
        put_marked(cmd, static_cast<std::uint32_t>(chunk), input->subspan(offset, chunk));
        return send_step(cmd, contexts, session);
    });
}

// One encrypt or decrypt update in progress: what each chunk needs. The mode, the input and the
// output's data and capacity are taken once, so what the host's structures say meanwhile cannot
// move a write outside the buffer.
struct cipher_update_t {
    std::uint32_t code;
    saved_context_table& contexts;
    std::uint64_t partition;
    std::uint32_t session;
    api_cipher_mode mode;
    std::span<const std::uint8_t> input;
    std::uint8_t* output;
    std::uint32_t capacity;
    api_memory_block& out;       // receives `produced` as its length
    std::uint32_t produced = 0;  // output so far, or the length it needs
    std::size_t consumed = 0;    // input the service has taken, whose output is in hand
    wiped_bytes counted{};       // the output so far when the host asked only for its length
    wiped_bytes beyond{};        // the output of the chunk that outgrew the capacity
};

using held_update_t = saved_context_table::held_update_t;

std::optional<input_digest_t> digest_of(std::span<const std::uint8_t> bytes) {
    input_digest_t digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::uint32_t saturated_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

// Holds the output of everything the service has consumed in this update and the host did not
// take, for the host's next update with the same input: the service must not see that input
// again. Without a digest of the input nothing is held, as nothing could be matched.
void hold_update_output(cipher_update_t& update) {
    auto digest = digest_of(update.input.first(update.consumed));
    if (!digest) {
        return;
    }
    held_update_t held;
    held.consumed = update.consumed;
    held.input = *digest;
    if (update.output != nullptr) {
        held.output.reserve(update.produced + update.beyond.size());
        held.output.assign(update.output, update.output + update.produced);
    } else {
        held.output = std::move(update.counted);
    }
    held.output.insert(held.output.end(), update.beyond.begin(), update.beyond.end());
    update.contexts.hold_update(update.session, std::move(held));
}

// An earlier update of this session whose output the host did not take, and whose input this
// update begins with: its output comes first, and its input is not sent again. RC_BUFFER_TOO_SMALL,
// holding it still, when it alone outgrows the capacity. A held output this update does not
// continue is dropped.
std::uint32_t resume_held_update(cipher_update_t& update) {
    auto held = update.contexts.take_held_update(update.session);
    if (!held || held->consumed > update.input.size() ||
        digest_of(update.input.first(held->consumed)) != held->input) {
        return RC_OK;
    }
    update.produced = saturated_u32(held->output.size());
    update.out.length = update.produced;
    if (held->output.size() > update.capacity) {
        update.contexts.hold_update(update.session, std::move(*held));
        return RC_BUFFER_TOO_SMALL;
    }
    update.consumed = held->consumed;
    if (update.output != nullptr) {
        std::copy(held->output.begin(), held->output.end(), update.output);
    } else {
        update.counted = std::move(held->output);
    }
    return RC_OK;
}

std::optional<std::size_t> cipher_response_size(const cipher_update_t& update, std::size_t chunk,
                                                std::uint64_t padded) {
    const std::uint64_t block = block_size(update.mode);
    if (update.code == ORVA_DECRYPT) {
        return ops::bounded_size(output_layout::DATA, chunk + 2 * block);
    }
    if (update.mode.small_output != 0) {
        return output_layout::DATA + SMALL_OUTPUT_ROOM;
    }
    return ops::bounded_size(output_layout::DATA, padded + 2 * block);
}

// Keystream covers exactly the chunk, so the reply's length word is not read; the capacity
// was checked against the whole input before the first chunk.
std::uint32_t apply_keystream(const cmd_t& cmd, cipher_update_t& update, std::size_t offset,
                              std::size_t chunk) {
    auto keystream = wire::get_bytes(cmd.response, output_layout::DATA, chunk);
    if (!keystream) {
        return REPLY_TOO_SHORT;
    }
    for (std::size_t i = 0; i < chunk; ++i) {
        update.output[offset + i] = update.input[offset + i] ^ (*keystream)[i];
    }
    update.produced += static_cast<std::uint32_t>(chunk);
    update.out.length = update.produced;
    update.consumed = offset + chunk;
    return RC_OK;
}

// Appends the output of the chunk that ends at `consumed`; when it would outgrow the capacity
// the host learns the length needed so far instead, and that output is kept to be held with the
// rest (the service has consumed the chunk all the same).
std::uint32_t append_output(const cmd_t& cmd, cipher_update_t& update, std::size_t consumed) {
    const std::uint64_t room = update.capacity - std::min(update.capacity, update.produced);
    auto output = ops::read_output(cmd, output_layout::LENGTH, room);
    if (!output) {
        return REPLY_TOO_SHORT;
    }
    const std::uint64_t total = std::uint64_t{update.produced} + output->length;
    if (total > update.capacity) {
        update.out.length = saturated_u32(total);
        // A reply without the whole output leaves its chunk to be sent again, as it always was.
        if (auto whole = wire::get_bytes(cmd.response, output_layout::DATA, output->length)) {
            update.beyond.assign(whole->begin(), whole->end());
            update.consumed = consumed;
        }
        return RC_BUFFER_TOO_SMALL;
    }
    if (update.output != nullptr) {
        std::copy(output->bytes.begin(), output->bytes.end(), update.output + update.produced);
    } else {
        update.counted.insert(update.counted.end(), output->bytes.begin(), output->bytes.end());
    }
    update.produced = static_cast<std::uint32_t>(total);
    update.out.length = update.produced;
    update.consumed = consumed;
    return RC_OK;
}

std::uint32_t cipher_chunk(cipher_update_t& update, std::size_t offset, std::size_t chunk) {
    const std::uint64_t padded = round_to_block(chunk, block_size(update.mode));
    auto request_size = ops::bounded_size(step_layout::DATA, padded);
    auto response_size = cipher_response_size(update, chunk, padded);
    if (!request_size || !response_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    const bool keystream = update.mode.keystream != 0;
    cmd_t cmd =
        build_step(update.partition, update.session, update.code, *request_size, *response_size);
    put_marked(cmd, static_cast<std::uint32_t>(chunk),
               keystream ? std::span<const std::uint8_t>{} : update.input.subspan(offset, chunk));
    if (std::uint32_t rc = send_step(cmd, update.contexts, update.session); rc != RC_OK) {
        return rc;  // the output keeps what earlier chunks produced
    }
    return keystream ? apply_keystream(cmd, update, offset, chunk)
                     : append_output(cmd, update, offset + chunk);
}

std::uint32_t cipher_update(std::uint32_t code, saved_context_table& contexts,
                            std::uint32_t session, const api_cipher_mode* mode,
                            const api_memory_block* in, api_memory_block* out) {
    auto input = ops::required_input(in);
    if (mode == nullptr || out == nullptr || !input) {
        return RC_POINTER_INVALID;
    }
    cipher_update_t update{code, contexts, 0, session, *mode, *input, out->data, out->length, *out};
    if (!keystream_fits(update.mode, input->size(), update.capacity)) {
        return RC_BUFFER_TOO_SMALL;
    }
    if (std::uint32_t rc = resolve_session(session, update.partition); rc != RC_OK) {
        return rc;
    }
    out->length = 0;
    if (input->empty()) {
        contexts.forget_held_update(session);  // not the update that output was held for
        return RC_OK;
    }
    if (keystream_length_only(update.mode, update.output)) {
        if (!contexts.find(session)) {
            return RC_GENERAL_ERROR;
        }
        out->length = static_cast<std::uint32_t>(input->size());
        return RC_OK;
    }
    if (std::uint32_t rc = resume_held_update(update); rc != RC_OK) {
        return rc;
    }
    const std::uint32_t rc = for_each_chunk(
        input->size(),
        [&](std::size_t offset, std::size_t chunk) { return cipher_chunk(update, offset, chunk); },
        update.consumed);
    // Whatever stopped the update short of handing the host everything, the service keeps what
    // it consumed: its output waits for the host's next call with the same input.
    if ((rc != RC_OK || update.output == nullptr) && update.consumed > 0) {
        hold_update_output(update);
    }
    return rc;
}

std::span<std::uint8_t> host_room(const api_memory_block& out) {
    return out.data != nullptr ? std::span<std::uint8_t>(out.data, out.length)
                               : std::span<std::uint8_t>{};
}

// The response buffer of a final has room beyond the host's capacity, so the service may send
// the whole output, and so end the operation, while the host can take only part of it. The
// output is kept for the session's next final rather than lost.
void hold_output_beyond_room(const cmd_t& cmd, saved_context_table& contexts, std::uint32_t session,
                             const api_memory_block& out) {
    auto length = wire::get_u32(cmd.response, output_layout::LENGTH);
    if (!length || *length <= host_room(out).size()) {
        return;
    }
    if (auto whole = wire::get_bytes(cmd.response, output_layout::DATA, *length)) {
        contexts.hold_output(session, *whole);
    }
}

// The response size of a final: its room, at most what the transport carries.
std::size_t final_response_size(const final_room_t& room, std::uint32_t capacity) {
    const std::uint64_t output = std::max<std::uint64_t>(capacity, room.at_least);
    return ops::capped_response_size(output_layout::DATA + room.beyond_capacity, output);
}

// ORVA_ENCRYPT_END, ORVA_DECRYPT_END, ORVA_DIGEST_END and ORVA_SIGN_END (the only one with a
// sign parameter).
std::uint32_t finish_with_output(std::uint32_t code, saved_context_table& contexts,
                                 std::uint32_t session, api_memory_block* out,
                                 const final_room_t& room,
                                 std::optional<std::uint32_t> sign_parameter = std::nullopt) {
    if (out == nullptr) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    contexts.forget_held_update(session);  // an update's retry ends here
    if (auto held = contexts.deliver_held_output(session, host_room(*out))) {
        out->length = static_cast<std::uint32_t>(held->length);
        return RC_OK;
    }
    const std::size_t request_size =
        sign_parameter ? step_layout::MARKED_REQUEST_SIZE : step_layout::END_REQUEST_SIZE;
    cmd_t cmd =
        build_step(partition, session, code, request_size, final_response_size(room, out->length));
    if (sign_parameter) {
        put_marked(cmd, *sign_parameter);
    }
    if (std::uint32_t rc = send_step(cmd, contexts, session); rc != RC_OK) {
        return rc;
    }
    hold_output_beyond_room(cmd, contexts, session, *out);
    return deliver_output(cmd, *out);
}

// Cancels the session's operation of `kind`, whose saved contexts `contexts` holds. The saved
// context stays: the next init of that kind replaces it. An output held from a final goes, so
// a final after the cancel does not hand it over.
std::uint32_t cancel_crypto(std::uint32_t session, std::uint32_t kind,
                            saved_context_table& contexts) {
    namespace layout = cancel_layout;
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    contexts.forget_held_output(session);
    contexts.forget_held_update(session);
    cmd_t cmd = build_step(partition, session, ORVA_CANCEL_CRYPTO_OPERATION, layout::REQUEST_SIZE,
                           layout::RESPONSE_SIZE);
    ops::put_u32(cmd, layout::KIND, kind);
    ops::put_u32(cmd, layout::MARKER, CONTEXT_MARKER);
    return send_step(cmd, contexts, session, CANCEL_CONTEXT);
}

}  // namespace

std::uint32_t encrypt_init(void*, std::uint32_t session, const api_mechanism* mechanism,
                           std::uint32_t key) {
    return start_operation(ORVA_ENCRYPT_INIT, s_encrypt_context_map, session, mechanism, key);
}

std::uint32_t encrypt_update(void*, std::uint32_t session, const api_cipher_mode* mode,
                             std::uint64_t, const api_memory_block* in, api_memory_block* out) {
    return cipher_update(ORVA_ENCRYPT, s_encrypt_context_map, session, mode, in, out);
}

std::uint32_t encrypt_final(void*, std::uint32_t session, api_memory_block* out) {
    return finish_with_output(ORVA_ENCRYPT_END, s_encrypt_context_map, session, out,
                              CIPHER_END_ROOM);
}

std::uint32_t encrypt_cancel(void*, std::uint32_t session) {
    return cancel_crypto(session, ENCRYPT_KIND, s_encrypt_context_map);
}

std::uint32_t decrypt_init(void*, std::uint32_t session, const api_mechanism* mechanism,
                           std::uint32_t key) {
    return start_operation(ORVA_DECRYPT_INIT, s_decrypt_context_map, session, mechanism, key);
}

std::uint32_t decrypt_update(void*, std::uint32_t session, const api_cipher_mode* mode,
                             std::uint64_t, const api_memory_block* in, api_memory_block* out) {
    return cipher_update(ORVA_DECRYPT, s_decrypt_context_map, session, mode, in, out);
}

std::uint32_t decrypt_final(void*, std::uint32_t session, api_memory_block* out) {
    return finish_with_output(ORVA_DECRYPT_END, s_decrypt_context_map, session, out,
                              CIPHER_END_ROOM);
}

std::uint32_t decrypt_cancel(void*, std::uint32_t session) {
    return cancel_crypto(session, DECRYPT_KIND, s_decrypt_context_map);
}

std::uint32_t digest_init(void*, std::uint32_t session, const api_mechanism* mechanism) {
    return start_operation(ORVA_DIGEST_INIT, s_digest_context_map, session, mechanism,
                           std::nullopt);
}

std::uint32_t digest_update(void*, std::uint32_t session, const api_memory_block* in) {
    return data_update(ORVA_DIGEST, s_digest_context_map, session, in);
}

std::uint32_t digest_key(void*, std::uint32_t session, std::uint32_t key) {
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    cmd_t cmd = build_step(partition, session, ORVA_DIGEST_KEY, step_layout::MARKED_REQUEST_SIZE,
                           RESULT_ONLY_RESPONSE_SIZE);
    put_marked(cmd, key);
    return send_step(cmd, s_digest_context_map, session);
}

std::uint32_t digest_final(void*, std::uint32_t session, api_memory_block* out) {
    return finish_with_output(ORVA_DIGEST_END, s_digest_context_map, session, out, DIGEST_END_ROOM);
}

std::uint32_t digest_cancel(void*, std::uint32_t session) {
    return cancel_crypto(session, DIGEST_KIND, s_digest_context_map);
}

std::uint32_t sign_init(void*, std::uint32_t session, const api_mechanism* mechanism,
                        std::uint32_t key) {
    return start_operation(ORVA_SIGN_INIT, s_sign_context_map, session, mechanism, key);
}

std::uint32_t sign_update(void*, std::uint32_t session, const api_memory_block* in) {
    return data_update(ORVA_SIGN, s_sign_context_map, session, in);
}

std::uint32_t sign_final(void*, std::uint32_t session, std::uint32_t sign_parameter,
                         api_memory_block* signature) {
    return finish_with_output(ORVA_SIGN_END, s_sign_context_map, session, signature, SIGN_END_ROOM,
                              sign_parameter);
}

std::uint32_t sign_cancel(void*, std::uint32_t session) {
    return cancel_crypto(session, SIGN_KIND, s_sign_context_map);
}

std::uint32_t verify_init(void*, std::uint32_t session, const api_mechanism* mechanism,
                          std::uint32_t key) {
    return start_operation(ORVA_VERIFY_INIT, s_verify_context_map, session, mechanism, key);
}

std::uint32_t verify_update(void*, std::uint32_t session, const api_memory_block* in) {
    return data_update(ORVA_VERIFY, s_verify_context_map, session, in);
}

std::uint32_t verify_final(void*, std::uint32_t session, const api_memory_block* signature) {
    auto bytes = ops::required_input(signature);
    if (!bytes) {
        return RC_POINTER_INVALID;
    }
    std::uint64_t partition = 0;
    if (std::uint32_t rc = resolve_session(session, partition); rc != RC_OK) {
        return rc;
    }
    auto request_size = ops::bounded_size(step_layout::SIGNATURE, bytes->size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd =
        build_step(partition, session, ORVA_VERIFY_END, *request_size, RESULT_ONLY_RESPONSE_SIZE);
    ops::put_u32(cmd, step_layout::WORD, static_cast<std::uint32_t>(bytes->size()));
    ops::put_bytes(cmd, step_layout::SIGNATURE, *bytes);
    return send_step(cmd, s_verify_context_map, session);  // the HSM's verdict
}

std::uint32_t verify_cancel(void*, std::uint32_t session) {
    return cancel_crypto(session, VERIFY_KIND, s_verify_context_map);
}
