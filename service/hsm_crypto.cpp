// Multi-part and single-part cryptography of the emulated HSM: encrypt, decrypt, digest, sign
// and verify, each with an init, steps that carry the saved context id and a sequence number,
// a final step and a cancel.
//
// An init answers a fresh 16-byte context id and replaces the session's earlier operation of
// the same kind. Each later step names that id with a sequence number above the last one
// accepted; a step that repeats or lowers it is refused with ORVA_RET_CONTEXT_INVALID and
// counted. An id that names no operation of that kind in the session gives
// ORVA_RET_OPERATION_NOT_INITIALIZED. A final step, a cancel, a verdict and any cryptographic
// failure end the operation. Keyed operations need a logged-in session, digests an open one.
//
// Replies. Encrypt and decrypt steps answer the output's length, then the output. An update
// whose output would not fit in the reply the client accepts is refused with
// ORVA_RET_BUFFER_TOO_SMALL and changes nothing. A final or single-part reply that does not fit
// carries the full length and as many bytes as fit, and leaves the operation running, so the
// client can learn the length and ask again. Nothing promises that of the real service, so
// one started with final_ends_operation ends the operation on every final instead. AES-CTR
// answers the keystream XOR the data: a client that sends zeros gets the keystream itself, and
// the counter runs on across steps.
#include <algorithm>

#include "service/crypto_ops.h"
#include "service/hsm_objects.h"
#include "service/hsm_sessions.h"

namespace service {
namespace {

constexpr std::uint32_t CONTEXT_MARKER = 0x11223344;
constexpr std::uint32_t MAX_CHUNK = 0x10000;

namespace init_layout {
constexpr std::size_t TYPE = 176;
constexpr std::size_t KEY = 180;
constexpr std::size_t PARAM_LENGTH = 184;
constexpr std::size_t PARAMS = 188;
constexpr std::size_t DIGEST_PARAM_LENGTH = 180;
constexpr std::size_t DIGEST_PARAMS = 184;
}  // namespace init_layout

// Every continuing step but cancel.
namespace step_layout {
constexpr std::size_t ID = 176;
constexpr std::size_t SEQUENCE = 192;
constexpr std::size_t WORD = 200;  // chunk, sign parameter, signature length or key handle
constexpr std::size_t MARKER = 204;
constexpr std::size_t SIGNATURE = 204;
constexpr std::size_t DATA = 208;
}  // namespace step_layout

namespace cancel_layout {
constexpr std::size_t KIND = 176;
constexpr std::size_t MARKER = 180;
constexpr std::size_t ID = 184;
constexpr std::size_t SEQUENCE = 200;
}  // namespace cancel_layout

namespace single_layout {
constexpr std::size_t TYPE = 176;
constexpr std::size_t KEY = 180;
constexpr std::size_t DATA_LENGTH = 184;
constexpr std::size_t PARAM_LENGTH = 188;
constexpr std::size_t PARAMS = 192;
}  // namespace single_layout

constexpr std::size_t RSP_LENGTH = 0;
constexpr std::size_t RSP_DATA = 4;

std::size_t round8(std::size_t n) {
    return (n + 7) / 8 * 8;
}

// The key attribute that allows each function; a key without it allows it.
std::uint32_t usage_attribute(std::uint32_t function) {
    switch (function) {
        case MECH_ENCRYPT:
            return CKA_ENCRYPT;
        case MECH_DECRYPT:
            return CKA_DECRYPT;
        case MECH_SIGN:
            return CKA_SIGN;
        default:
            return CKA_VERIFY;
    }
}

// Checks the session, the mechanism and the key, then starts the operation.
std::uint32_t begin(command_t& command, std::uint32_t function, std::uint32_t type,
                    std::uint32_t key_handle, std::span<const std::uint8_t> params,
                    std::unique_ptr<crypto_operation_t>& operation) {
    if (auto rc = check_session(command, function != MECH_DIGEST); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & function) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    if (function == MECH_DIGEST) {
        return start_operation(function, *mechanism, params, nullptr, operation);
    }
    const auto* object = find_object(command.partition, key_handle);
    if (object == nullptr) {
        return ORVA_RET_KEY_HANDLE_INVALID;
    }
    key_material_t key;
    if (auto rc = load_key(*object, key); rc != ORVA_RET_OK) {
        return rc;
    }
    if (!flag_of(object->attributes, usage_attribute(function), true)) {
        return ORVA_RET_KEY_INVALID_FOR_OPERATION;
    }
    return start_operation(function, *mechanism, params, &key, operation);
}

std::uint32_t init(command_t& command, std::uint32_t function) {
    namespace layout = init_layout;
    const bool digest = function == MECH_DIGEST;
    const auto length =
        get_u32(command.request, digest ? layout::DIGEST_PARAM_LENGTH : layout::PARAM_LENGTH);
    const auto params =
        get_bytes(command.request, digest ? layout::DIGEST_PARAMS : layout::PARAMS, length);
    const auto key_handle = digest ? 0 : get_u32(command.request, layout::KEY);
    std::unique_ptr<crypto_operation_t> operation;
    if (auto rc = begin(command, function, get_u32(command.request, layout::TYPE), key_handle,
                        params, operation);
        rc != ORVA_RET_OK) {
        return rc;
    }
    saved_context_id_t id;
    if (!crypto::random_bytes(id)) {
        return ORVA_RET_GENERAL_ERROR;
    }
    if (!command.reply_fits(id.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    // One operation of a kind per session: a new init replaces the one it ran.
    auto& operations = command.partition.state().operations;
    for (auto it = operations.begin(); it != operations.end();) {
        if (it->second.session == command.word0() && it->second.kind == function) {
            command.partition.forget_saved_context(it->first);
            it = operations.erase(it);
        } else {
            ++it;
        }
    }
    operations.emplace(id, operation_record_t{command.word0(), function, std::move(operation)});
    command.body.assign(id.begin(), id.end());
    return ORVA_RET_OK;
}

// A continuing step: the session's operation of `kind` named at `id_offset`, after the step's
// sequence number was checked. nullptr with `result` set otherwise.
operation_record_t* step(command_t& command, std::uint32_t kind, std::size_t id_offset,
                         std::size_t sequence_offset, saved_context_id_t& id,
                         std::uint32_t& result) {
    if (result = check_session(command, false); result != ORVA_RET_OK) {
        return nullptr;
    }
    auto source = get_bytes(command.request, id_offset, id.size());
    std::copy(source.begin(), source.end(), id.begin());
    const auto sequence = get_u64(command.request, sequence_offset);
    auto& operations = command.partition.state().operations;
    auto it = operations.find(id);
    if (it == operations.end() || it->second.session != command.word0() ||
        it->second.kind != kind) {
        result = ORVA_RET_OPERATION_NOT_INITIALIZED;
        return nullptr;
    }
    if (!command.advance_saved_context(id, sequence)) {
        result = ORVA_RET_CONTEXT_INVALID;
        return nullptr;
    }
    return &it->second;
}

void end_operation(command_t& command, const saved_context_id_t& id) {
    command.partition.state().operations.erase(id);
    command.partition.forget_saved_context(id);
}

bool has_marker(const command_t& command, std::size_t offset) {
    return get_u32(command.request, offset) == CONTEXT_MARKER;
}

// Length, then as many output bytes as the reply takes; false when not all of them fit.
bool put_output(command_t& command, const bytes& output) {
    if (!command.reply_fits(RSP_DATA)) {
        return false;
    }
    const auto room = std::min(output.size(), command.reply_room - RSP_DATA);
    command.body.assign(RSP_DATA + room, 0);
    put_u32(command.body, RSP_LENGTH, static_cast<std::uint32_t>(output.size()));
    std::copy_n(output.begin(), room, command.body.begin() + RSP_DATA);
    return room == output.size();
}

// The reply of a command that keeps no state: the length, and what of the output fits.
std::uint32_t answer_output(command_t& command, const bytes& output) {
    if (!command.reply_fits(RSP_DATA)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    put_output(command, output);
    return ORVA_RET_OK;
}

// A clone of the operation to work on; the original stays as it is until the step commits.
std::unique_ptr<crypto_operation_t> working_copy(const operation_record_t& record) {
    return record.operation->clone();
}

std::uint32_t update(command_t& command, std::uint32_t kind) {
    namespace layout = step_layout;
    saved_context_id_t id;
    std::uint32_t result = ORVA_RET_OK;
    auto* record = step(command, kind, layout::ID, layout::SEQUENCE, id, result);
    if (record == nullptr) {
        return result;
    }
    const auto chunk = get_u32(command.request, layout::WORD);
    if (!has_marker(command, layout::MARKER)) {
        return ORVA_RET_ARGUMENTS_BAD;
    }
    if (chunk > MAX_CHUNK) {
        end_operation(command, id);
        return ORVA_RET_DATA_LEN_RANGE;
    }
    auto data = get_bytes(command.request, layout::DATA, chunk);
    auto work = working_copy(*record);
    bytes output;
    if (!work) {
        return ORVA_RET_GENERAL_ERROR;
    }
    if (auto rc = work->update(data, output); rc != ORVA_RET_OK) {
        end_operation(command, id);
        return rc;
    }
    if (kind == MECH_ENCRYPT || kind == MECH_DECRYPT) {
        if (!command.reply_fits(RSP_DATA + output.size())) {
            return ORVA_RET_BUFFER_TOO_SMALL;
        }
        put_output(command, output);
    }
    record->operation = std::move(work);
    return ORVA_RET_OK;
}

// ORVA_ENCRYPT_END, ORVA_DECRYPT_END, ORVA_DIGEST_END and ORVA_SIGN_END (with its marker; its
// sign parameter is not read).
std::uint32_t final_step(command_t& command, std::uint32_t kind) {
    namespace layout = step_layout;
    saved_context_id_t id;
    std::uint32_t result = ORVA_RET_OK;
    auto* record = step(command, kind, layout::ID, layout::SEQUENCE, id, result);
    if (record == nullptr) {
        return result;
    }
    if (kind == MECH_SIGN && !has_marker(command, layout::MARKER)) {
        return ORVA_RET_ARGUMENTS_BAD;
    }
    auto work = working_copy(*record);
    bytes output;
    if (!work) {
        return ORVA_RET_GENERAL_ERROR;
    }
    if (auto rc = work->finish(output); rc != ORVA_RET_OK) {
        end_operation(command, id);
        return rc;
    }
    const bool whole = put_output(command, output);
    if (whole || command.partition.options().final_ends_operation) {
        end_operation(command, id);
    }
    return command.reply_fits(RSP_DATA) ? ORVA_RET_OK : ORVA_RET_BUFFER_TOO_SMALL;
}

std::uint32_t verify_final(command_t& command) {
    namespace layout = step_layout;
    saved_context_id_t id;
    std::uint32_t result = ORVA_RET_OK;
    auto* record = step(command, MECH_VERIFY, layout::ID, layout::SEQUENCE, id, result);
    if (record == nullptr) {
        return result;
    }
    const auto length = get_u32(command.request, layout::WORD);
    const auto signature = get_bytes(command.request, layout::SIGNATURE, length);
    const auto verdict = record->operation->verify(signature);
    end_operation(command, id);
    return verdict;
}

// The value of a secret key goes into the digest.
std::uint32_t digest_key(command_t& command) {
    namespace layout = step_layout;
    saved_context_id_t id;
    std::uint32_t result = ORVA_RET_OK;
    auto* record = step(command, MECH_DIGEST, layout::ID, layout::SEQUENCE, id, result);
    if (record == nullptr) {
        return result;
    }
    if (!has_marker(command, layout::MARKER)) {
        return ORVA_RET_ARGUMENTS_BAD;
    }
    const auto* object = find_object(command.partition, get_u32(command.request, layout::WORD));
    if (object == nullptr) {
        return ORVA_RET_KEY_HANDLE_INVALID;
    }
    key_material_t key;
    if (load_key(*object, key) != ORVA_RET_OK || key.object_class != CKO_SECRET_KEY) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    bytes ignored;
    if (auto rc = record->operation->update(key.value.span(), ignored); rc != ORVA_RET_OK) {
        end_operation(command, id);
        return rc;
    }
    return ORVA_RET_OK;
}

std::uint32_t cancel(command_t& command) {
    namespace layout = cancel_layout;
    const auto kind = get_u32(command.request, layout::KIND);
    if (!has_marker(command, layout::MARKER)) {
        return ORVA_RET_ARGUMENTS_BAD;
    }
    saved_context_id_t id;
    std::uint32_t result = ORVA_RET_OK;
    if (step(command, kind, layout::ID, layout::SEQUENCE, id, result) == nullptr) {
        return result;
    }
    end_operation(command, id);
    return ORVA_RET_OK;
}

// The pieces of a single-part request: mechanism, parameters, data and what follows them.
struct single_part_t {
    std::uint32_t type;
    std::uint32_t key;
    std::span<const std::uint8_t> params;
    std::uint32_t data_length;
    std::size_t data_offset;
    std::size_t after_data;  // the sign parameter or the signature length
};

single_part_t single_part(const command_t& command) {
    namespace layout = single_layout;
    single_part_t part{};
    part.type = get_u32(command.request, layout::TYPE);
    part.key = get_u32(command.request, layout::KEY);
    part.data_length = get_u32(command.request, layout::DATA_LENGTH);
    const auto param_length = get_u32(command.request, layout::PARAM_LENGTH);
    part.params = get_bytes(command.request, layout::PARAMS, param_length);
    part.data_offset = layout::PARAMS + round8(param_length);
    part.after_data = part.data_offset + round8(part.data_length);
    return part;
}

std::uint32_t cipher_single_part(command_t& command, std::uint32_t function) {
    const auto part = single_part(command);
    if (part.data_length > MAX_SINGLE_PART) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    std::unique_ptr<crypto_operation_t> operation;
    if (auto rc = begin(command, function, part.type, part.key, part.params, operation);
        rc != ORVA_RET_OK) {
        return rc;
    }
    // A keystream client sends no data: the keystream itself, the output for zeros, answers it.
    const bool keystream = find_mechanism(part.type)->kind == mechanism_kind::keystream_cipher;
    bytes zeros;
    std::span<const std::uint8_t> data;
    if (keystream && command.request.size() <= part.data_offset) {
        zeros.assign(part.data_length, 0);
        data = zeros;
    } else {
        data = get_bytes(command.request, part.data_offset, part.data_length);
    }
    bytes output;
    if (auto rc = operation->update(data, output); rc != ORVA_RET_OK) {
        return rc;
    }
    if (auto rc = operation->finish(output); rc != ORVA_RET_OK) {
        return rc;
    }
    return answer_output(command, output);
}

// ORVA_SIGN_SINGLEPART (`sign`, then the sign parameter, not read) or ORVA_VERIFY_SINGLEPART
// (then the signature's length and bytes).
std::uint32_t signature_single_part(command_t& command, bool sign) {
    const auto part = single_part(command);
    const auto data = get_bytes(command.request, part.data_offset, part.data_length);
    const auto trailer = get_u32(command.request, part.after_data);
    const auto signature =
        sign ? std::span<const std::uint8_t>()
             : get_bytes(command.request, part.after_data + sizeof(std::uint32_t), trailer);
    std::unique_ptr<crypto_operation_t> operation;
    if (auto rc = begin(command, sign ? MECH_SIGN : MECH_VERIFY, part.type, part.key, part.params,
                        operation);
        rc != ORVA_RET_OK) {
        return rc;
    }
    bytes output;
    if (auto rc = operation->update(data, output); rc != ORVA_RET_OK) {
        return rc;
    }
    if (!sign) {
        return operation->verify(signature);
    }
    if (auto rc = operation->finish(output); rc != ORVA_RET_OK) {
        return rc;
    }
    return answer_output(command, output);
}

struct kind_commands_t {
    std::uint32_t kind;
    std::uint32_t init;
    std::uint32_t update;
    std::uint32_t final_step;  // 0: its final step has a handler of its own
};
constexpr kind_commands_t KIND_COMMANDS[] = {
    {MECH_ENCRYPT, ORVA_ENCRYPT_INIT, ORVA_ENCRYPT, ORVA_ENCRYPT_END},
    {MECH_DECRYPT, ORVA_DECRYPT_INIT, ORVA_DECRYPT, ORVA_DECRYPT_END},
    {MECH_DIGEST, ORVA_DIGEST_INIT, ORVA_DIGEST, ORVA_DIGEST_END},
    {MECH_SIGN, ORVA_SIGN_INIT, ORVA_SIGN, ORVA_SIGN_END},
    {MECH_VERIFY, ORVA_VERIFY_INIT, ORVA_VERIFY, 0},
};

}  // namespace

void register_crypto_commands(command_table& table) {
    for (const auto& kind : KIND_COMMANDS) {
        const auto function = kind.kind;
        table.add(kind.init, [function](command_t& command) { return init(command, function); });
        table.add(kind.update,
                  [function](command_t& command) { return update(command, function); });
        if (kind.final_step != 0) {
            table.add(kind.final_step,
                      [function](command_t& command) { return final_step(command, function); });
        }
    }
    table.add(ORVA_VERIFY_END, verify_final);
    table.add(ORVA_DIGEST_KEY, digest_key);
    table.add(ORVA_CANCEL_CRYPTO_OPERATION, cancel);
    table.add(ORVA_ENCRYPT_SINGLEPART,
              [](command_t& command) { return cipher_single_part(command, MECH_ENCRYPT); });
    table.add(ORVA_DECRYPT_SINGLEPART,
              [](command_t& command) { return cipher_single_part(command, MECH_DECRYPT); });
    table.add(ORVA_SIGN_SINGLEPART,
              [](command_t& command) { return signature_single_part(command, true); });
    table.add(ORVA_VERIFY_SINGLEPART,
              [](command_t& command) { return signature_single_part(command, false); });
}

}  // namespace service
