// Key commands of the emulated HSM that send keys and values out: wrapping, derive-and-wrap,
// key check values of a secret sent under the challenge, and random bytes. They are single
// session commands; wrapping needs a logged-in session, the others an open one. Replies are
// described in hsm_keys.cpp.
#include <algorithm>

#include "service/hsm_keys.h"
#include "service/hsm_sessions.h"

namespace service {
namespace {

// get_random rejects a count above 1,048,576 bytes with ORVA_RET_DATA_LEN_RANGE before it looks at
// the reply room.
constexpr std::uint32_t MAX_RANDOM = 1024 * 1024;
// gen_kcv copies this many bytes of the check value into a one-word reply, so the word's last byte
// stays zero.
constexpr std::size_t KCV_SIZE = 3;
constexpr std::size_t WORD = KEY_REPLY_WORD;

namespace wrap_layout {
// Request offsets for wrapping: mechanism type, parameter length, wrapping key handle, key handle,
// then the wrap parameters from byte 192.
constexpr std::size_t TYPE = 176;
constexpr std::size_t PARAM_LENGTH = 180;
constexpr std::size_t WRAPPING_KEY = 184;
constexpr std::size_t KEY = 188;
constexpr std::size_t PARAMS = 192;
}  // namespace wrap_layout

namespace derive_wrap_layout {
// The derive parameters start at 196. The wrap parameters follow them and the key template, except
// with a key-check mechanism, where they start at 196 directly.
constexpr std::size_t WRAP_TYPE = 176;
constexpr std::size_t WRAP_PARAM_LENGTH = 180;
constexpr std::size_t WRAPPING_KEY = 184;
constexpr std::size_t DERIVE_TYPE = 188;
constexpr std::size_t BASE = 192;
constexpr std::size_t DERIVE_PARAMS = 196;
}  // namespace derive_wrap_layout

namespace kcv_layout {
constexpr std::size_t MECHANISM = 176;
constexpr std::size_t MODE = 180;
constexpr std::size_t LENGTH = 184;
constexpr std::size_t ENCRYPTED = 188;
// The only mode gen_kcv accepts. Any other mode answers ORVA_RET_ARGUMENTS_BAD.
constexpr std::uint32_t SECRET_MODE = 7;
// Only the low 16 bits of the mechanism word are used, so 0x12340001 selects mechanism 0x0001.
constexpr std::uint32_t MECHANISM_MASK = 0xFFFF;
constexpr std::size_t MAX_ENCRYPTED = 512;
}  // namespace kcv_layout

constexpr std::size_t RANDOM_COUNT = 176;

// Resolves the handle through role_key to an AES secret key that allows CKA_WRAP. A failure
// answers the wrapping-key error codes, not the plain key ones.
std::uint32_t wrapping_key(command_t& command, std::uint32_t handle, key_material_t& key) {
    return role_key(command, handle, CKO_SECRET_KEY, CKK_AES, CKA_WRAP,
                    ORVA_RET_WRAPPING_KEY_HANDLE_INVALID, ORVA_RET_WRAPPING_KEY_TYPE_INCONSISTENT,
                    key);
}

// The bytes a wrap carries: a secret key's value, or a private key in PKCS #8.
std::uint32_t wrappable(const object_record_t& object, crypto::secret_bytes& material) {
    // Extractability is tested before the class, so an unextractable key answers
    // ORVA_RET_KEY_UNEXTRACTABLE even if its class would also be refused.
    if (!flag_of(object.attributes, CKA_EXTRACTABLE, true)) {
        return ORVA_RET_KEY_UNEXTRACTABLE;
    }
    const auto object_class = number_of(object.attributes, CKA_CLASS);
    const auto* value = value_of(object.attributes, CKA_VALUE);
    // A missing value or class, or any class other than secret or private key, answers
    // ORVA_RET_KEY_TYPE_INCONSISTENT.
    if (value == nullptr || !object_class ||
        (*object_class != CKO_SECRET_KEY && *object_class != CKO_PRIVATE_KEY)) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    material = crypto::secret_bytes(*value);
    return ORVA_RET_OK;
}

// Wraps `material` with the mechanism's parameters checked, answering length and bytes.
std::uint32_t answer_wrapped(command_t& command, std::uint32_t type,
                             std::span<const std::uint8_t> params, std::uint32_t wrapping_handle,
                             const crypto::secret_bytes& material, std::size_t prefix = 0) {
    // The mechanism is validated before the wrapping key, so a bad mechanism or parameters take
    // precedence over a bad key handle.
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_WRAP) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    // Any parameter bytes at all are refused, so only wrap mechanisms without parameters succeed.
    if (!params.empty()) {
        return ORVA_RET_MECHANISM_PARAM_INVALID;
    }
    key_material_t kek;
    if (auto rc = wrapping_key(command, wrapping_handle, kek); rc != ORVA_RET_OK) {
        return rc;
    }
    bytes wrapped;
    if (auto rc = wrap_key(type, kek.value.span(), material.span(), wrapped); rc != ORVA_RET_OK) {
        return rc;
    }
    // The reply must hold at least the prefix and the length word. A smaller one answers
    // ORVA_RET_BUFFER_TOO_SMALL.
    if (!command.reply_fits(prefix + WORD)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    // Stateless: a reply too small for the bytes still tells the length they need.
    const auto room = std::min(wrapped.size(), command.reply_room - prefix - WORD);
    command.body.assign(prefix + WORD + room, 0);
    // The prefix bytes stay zero here. derive_and_wrap writes the status into them afterwards.
    put_u32(command.body, prefix, static_cast<std::uint32_t>(wrapped.size()));
    std::copy_n(wrapped.begin(), room,
                command.body.begin() + static_cast<std::ptrdiff_t>(prefix + WORD));
    return ORVA_RET_OK;
}

// With a key-check mechanism the base key itself is wrapped, after its status when asked for.
std::uint32_t derive_and_wrap(command_t& command) {
    namespace layout = derive_wrap_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto wrap_type = get_u32(command.request, layout::WRAP_TYPE);
    const auto wrap_param_length = get_u32(command.request, layout::WRAP_PARAM_LENGTH);
    const auto wrapping = get_u32(command.request, layout::WRAPPING_KEY);
    const auto type = get_u32(command.request, layout::DERIVE_TYPE);
    const auto base = get_u32(command.request, layout::BASE);
    // The derive mechanism must exist and carry MECH_DERIVE, even when only a key check is wanted.
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_DERIVE) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    crypto::secret_bytes material;
    std::size_t wrap_params_at = layout::DERIVE_PARAMS;
    std::size_t prefix = 0;
    key_check_t check;
    // With a key-check mechanism nothing is derived. The base object must exist, and its own value
    // is wrapped.
    if (mechanism->kind == mechanism_kind::key_check) {
        const auto* object = find_object(command.partition, base);
        if (object == nullptr) {
            return ORVA_RET_KEY_HANDLE_INVALID;
        }
        // Only the status check reserves a leading word for the status.
        if (type == XM_KEY_CHECK_STATUS) {
            prefix = WORD;
            if (auto rc = check_base_key(command, base, check); rc != ORVA_RET_OK) {
                return rc;
            }
            // The body is built before the fit test. On success the reply is 8 bytes: the status
            // word, then a zero length.
            if (check.status != 0) {  // nothing wrapped: the status and a zero length
                command.body.assign(2 * WORD, 0);
                put_u32(command.body, 0, check.status);
                return command.reply_fits(command.body.size()) ? ORVA_RET_OK
                                                               : ORVA_RET_BUFFER_TOO_SMALL;
            }
        }
        if (auto rc = wrappable(*object, material); rc != ORVA_RET_OK) {
            return rc;
        }
    } else {
        crypto::secret_bytes secret;
        std::size_t params_end = 0;
        // derived_secret reads the derive parameters from 196 and reports in params_end where the
        // key template begins.
        if (auto rc = derived_secret(command, *mechanism, base, layout::DERIVE_PARAMS, params_end,
                                     secret);
            rc != ORVA_RET_OK) {
            return rc;
        }
        std::uint32_t result = ORVA_RET_OK;
        // On a parse failure, result carries the code to answer.
        auto parsed = settable_template(command, params_end, result);
        if (!parsed) {
            return result;
        }
        // Held as an object for the moment, so that the key's value is wiped with it.
        object_record_t derived{std::move(parsed->attributes), {}};
        // Extractability comes from the template and is checked before the key is made.
        if (!flag_of(derived.attributes, CKA_EXTRACTABLE, true)) {
            return ORVA_RET_KEY_UNEXTRACTABLE;
        }
        if (auto rc = derived_key(derived.attributes, std::move(secret)); rc != ORVA_RET_OK) {
            return rc;
        }
        // The bytes to wrap are the CKA_VALUE that derived_key left in the attributes. They are
        // copied out before derived goes out of scope.
        material = crypto::secret_bytes(*value_of(derived.attributes, CKA_VALUE));
        // The wrap parameters follow the template, whose byte size settable_template reported.
        wrap_params_at = params_end + parsed->size;
    }
    const auto wrap_params = get_bytes(command.request, wrap_params_at, wrap_param_length);
    if (auto rc = answer_wrapped(command, wrap_type, wrap_params, wrapping, material, prefix);
        rc != ORVA_RET_OK) {
        return rc;
    }
    // The status must be written after answer_wrapped, because answer_wrapped rebuilds the body
    // and would overwrite an earlier write. Here the status is 0, since a nonzero status returned
    // earlier.
    if (prefix != 0) {
        put_u32(command.body, 0, check.status);
    }
    return ORVA_RET_OK;
}

std::uint32_t wrap(command_t& command) {
    namespace layout = wrap_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto param_length = get_u32(command.request, layout::PARAM_LENGTH);
    const auto params = get_bytes(command.request, layout::PARAMS, param_length);
    const auto* object = find_object(command.partition, get_u32(command.request, layout::KEY));
    if (object == nullptr) {
        return ORVA_RET_KEY_HANDLE_INVALID;
    }
    crypto::secret_bytes material;
    if (auto rc = wrappable(*object, material); rc != ORVA_RET_OK) {
        return rc;
    }
    return answer_wrapped(command, get_u32(command.request, layout::TYPE), params,
                          get_u32(command.request, layout::WRAPPING_KEY), material);
}

// The 16-bit argument names the mechanism of the check value; the secret comes as the answer
// to the session's outstanding challenge, which this attempt uses up.
std::uint32_t gen_kcv(command_t& command) {
    namespace layout = kcv_layout;
    // Only a valid session handle is required here. No login is checked.
    auto* session = session_of(command);
    if (session == nullptr) {
        return ORVA_RET_SM_SESSION_HANDLE_INVALID;
    }
    // The challenge is taken and cleared before any argument check, so even a bad mode or length
    // uses it up, and another attempt needs a new challenge. clear leaves the moved-from member
    // empty.
    const auto challenge = std::move(session->challenge);
    session->challenge.clear();
    const auto length = get_u32(command.request, layout::LENGTH);
    // The encrypted answer may be at most 512 bytes.
    if (get_u32(command.request, layout::MODE) != layout::SECRET_MODE ||
        length > layout::MAX_ENCRYPTED) {
        return ORVA_RET_ARGUMENTS_BAD;
    }
    const auto encrypted = get_bytes(command.request, layout::ENCRYPTED, length);
    crypto::secret_bytes secret;
    if (auto rc = open_challenge_answer(command, challenge, encrypted, secret); rc != ORVA_RET_OK) {
        return rc;
    }
    // An answer that opens to an empty secret answers ORVA_RET_DATA_LEN_RANGE.
    if (secret.empty()) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    bytes value;
    const auto mechanism = get_u32(command.request, layout::MECHANISM) & layout::MECHANISM_MASK;
    // A mechanism for which secret_check_value gives no value answers ORVA_RET_MECHANISM_INVALID.
    if (!secret_check_value(mechanism, secret.span(), value)) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    if (!command.reply_fits(WORD)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD, 0);
    std::copy_n(value.begin(), KCV_SIZE, command.body.begin());
    return ORVA_RET_OK;
}

std::uint32_t get_random(command_t& command) {
    // Here false means an open session is enough. Wrapping passes true.
    if (auto rc = check_session(command, false); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto count = get_u32(command.request, RANDOM_COUNT);
    if (count > MAX_RANDOM) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    // The size limit is tested first, so an oversized count answers ORVA_RET_DATA_LEN_RANGE
    // whatever the room.
    if (!command.reply_fits(count)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(count, 0);
    // If random_bytes fails, the answer is ORVA_RET_RNG_ERROR, with the body left as count zero
    // bytes.
    return crypto::random_bytes(command.body) ? ORVA_RET_OK : ORVA_RET_RNG_ERROR;
}

}  // namespace

// Binds each command code to its handler in the dispatch table.
void register_key_export_commands(command_table& table) {
    table.add(ORVA_WRAP_KEY, wrap);
    table.add(ORVA_DERIVE_KEY_AND_WRAP, derive_and_wrap);
    table.add(ORVA_GEN_KCV, gen_kcv);
    table.add(ORVA_GET_RANDOM, get_random);
}

}  // namespace service
