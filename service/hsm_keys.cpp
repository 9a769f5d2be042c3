// Key commands of the emulated HSM that make keys: generation of secret keys and key pairs,
// unwrapping and derivation (hsm_key_export.cpp has the commands that send keys and values
// out). They are context-bound and need a logged-in session. New keys are objects like any
// other: their attributes can be read and searched for, their values (CKA_SENSITIVE is set)
// cannot.
//
// Templates. The service sets CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE, CKA_VALUE_LEN, CKA_SENSITIVE,
// CKA_LOCAL, CKA_KEY_GEN_MECHANISM and the public parts of key pairs; a template's own class
// or key type must agree with them, and it may not give a value. Secret keys take their size
// from CKA_VALUE_LEN; EC pairs their curve from the public template's CKA_EC_PARAMS; RSA pairs
// their size from CKA_MODULUS_BITS (and CKA_PUBLIC_EXPONENT, 65537 unless given). The count
// word behind a template must be there; it is not read.
//
// Replies (body after the result word):
//   ORVA_GENERATE_KEY        handle; then, when the client accepts 12 bytes, the first eight
//                            bytes of the key's unique id (its number within the partition)
//   ORVA_GENERATE_KEY_PAIR   private key handle, public key handle
//   ORVA_UNWRAP_KEY, ORVA_DERIVE_KEY   handle
//   ORVA_DERIVE_KEY with XM_KEY_CHECK: check value word, key size in bits;
//                   with XM_KEY_CHECK_STATUS: status, check value word, key size in bits
//   ORVA_WRAP_KEY, ORVA_DERIVE_KEY_AND_WRAP   length, wrapped bytes (derive-and-wrap with
//                            XM_KEY_CHECK_STATUS: status first)
//   ORVA_GEN_KCV             the three bytes of the check value and a zero byte
//   ORVA_GET_RANDOM          the bytes asked for
#include "service/hsm_keys.h"

#include <algorithm>

namespace service {
namespace {

// Every handle and number in these replies is one 4-byte word, so store_keys sizes its reply as
// WORD times the key count: 4 bytes for one key, 8 for a pair.
constexpr std::size_t WORD = KEY_REPLY_WORD;

namespace generate_layout {
// Both generate commands read the mechanism word here; for a pair, the private template starts
// where the public one ends, at 200 plus the public template's parsed size.
constexpr std::size_t TYPE = 196;
constexpr std::size_t TEMPLATE = 200;  // key generation mechanisms take no parameters
}  // namespace generate_layout

namespace unwrap_layout {
constexpr std::size_t TYPE = 196;
constexpr std::size_t PARAM_LENGTH = 200;
constexpr std::size_t KEY = 204;
// Only the start of the variable part is fixed: PARAM_LENGTH bytes of parameters, then a length
// word and the wrapped bytes, then the template. With no parameters and 40 wrapped bytes, the
// template starts at 208 + 4 + 40 = 252.
constexpr std::size_t PARAMS = 208;
}  // namespace unwrap_layout

namespace derive_layout {
constexpr std::size_t TYPE = 196;
constexpr std::size_t BASE = 200;
// For ECDH1 the peer point starts here and the template follows it; for the key-check mechanisms
// only the count word sits here.
constexpr std::size_t PARAMS = 204;
}  // namespace derive_layout

// A 4-byte value written with put_u32, which number_of reads back with get_u32 because its length
// is exactly four.
bytes word_bytes(std::uint32_t value) {
    bytes out(WORD);
    put_u32(out, 0, value);
    return out;
}

// A template followed by its count word.
std::optional<parsed_template_t> template_with_count(const command_t& command, std::size_t offset,
                                                     std::uint32_t& result) {
    auto parsed = settable_template(command, offset, result);
    if (parsed) {
        // The word is read and dropped. parsed->size covers the header and all attributes, so
        // offset + size is the first byte after the last attribute.
        get_u32(command.request, offset + parsed->size);
    }
    // A request that ends before a template header yields an empty template of size 0, so the
    // count word is then read at offset itself.
    return parsed;
}

// A template attribute the service sets must, when the template gives it, say the same.
bool agrees(const std::vector<attribute_t>& attributes, std::uint32_t type, std::uint32_t value) {
    const auto given = number_of(attributes, type);
    // An absent attribute agrees with anything. A present one must be 4 or 8 bytes long and equal:
    // a 2-byte CKA_CLASS makes number_of empty and so disagrees, whatever its bytes.
    return value_of(attributes, type) == nullptr || (given && *given == value);
}

bool secret_size_fits(std::uint32_t key_type, std::size_t size) {
    const auto* generator =
        find_mechanism(key_type == CKK_AES ? CKM_AES_KEY_GEN : CKM_GENERIC_SECRET_KEY_GEN);
    // The bounds come from the key type's generation mechanism even for unwrapped and derived
    // keys, so all three paths accept the same sizes. AES sizes must also divide by 8: 16, 24 and
    // 32 pass that test, 20 does not.
    return size >= generator->min_key_size && size <= generator->max_key_size &&
           (key_type != CKK_AES || size % 8 == 0);
}

// Completes a secret key's attributes around its value.
std::uint32_t make_secret_key(std::vector<attribute_t>& attributes, std::uint32_t key_type,
                              crypto::secret_bytes value, bool local) {
    // Unwrap and derive pass the template's own key type, which is checked only here.
    if (key_type != CKK_AES && key_type != CKK_GENERIC_SECRET) {
        return ORVA_RET_TEMPLATE_INCONSISTENT;
    }
    // The service supplies the value, so a template that brings one is inconsistent even when its
    // class agrees.
    if (!agrees(attributes, CKA_CLASS, CKO_SECRET_KEY) ||
        value_of(attributes, CKA_VALUE) != nullptr) {
        return ORVA_RET_TEMPLATE_INCONSISTENT;
    }
    // The size tested is the byte length of the material actually held, not the template's
    // CKA_VALUE_LEN.
    if (!secret_size_fits(key_type, value.size())) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    // All checks come before these writes. set_attribute replaces an existing attribute, wiping
    // its old bytes, so the service's class, type and length override agreeing template entries.
    set_attribute(attributes, CKA_CLASS, word_bytes(CKO_SECRET_KEY));
    set_attribute(attributes, CKA_KEY_TYPE, word_bytes(key_type));
    set_attribute(attributes, CKA_VALUE_LEN, word_bytes(static_cast<std::uint32_t>(value.size())));
    set_attribute(attributes, CKA_VALUE, bytes(value.span().begin(), value.span().end()));
    // The flag is set unconditionally, so the objects code refuses to read, search for or change
    // the value of any key made here.
    set_attribute(attributes, CKA_SENSITIVE, bytes{1});
    set_attribute(attributes, CKA_LOCAL, bytes{local ? std::uint8_t{1} : std::uint8_t{0}});
    return ORVA_RET_OK;
}

// Stores new key objects and answers their handles, last one first, when the reply fits.
std::uint32_t store_keys(command_t& command, std::vector<object_record_t> keys) {
    // Both the reply size and the partition's room are checked before the first add_object, so
    // either every key is stored or none is.
    if (!command.reply_fits(WORD * keys.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    if (auto rc = room_for(command, keys); rc != ORVA_RET_OK) {
        return rc;
    }
    command.body.assign(WORD * keys.size(), 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Key i goes to word keys.size()-1-i. For a pair, keys[0] (public) lands in word 1 and
        // keys[1] (private) in word 0.
        put_u32(command.body, WORD * (keys.size() - 1 - i),
                add_object(command, std::move(keys[i])));
    }
    return ORVA_RET_OK;
}

std::uint32_t generate_key(command_t& command) {
    namespace layout = generate_layout;
    // Making keys needs a logged-in session, not only an open one.
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto type = get_u32(command.request, layout::TYPE);
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_GENERATE) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    std::uint32_t result = ORVA_RET_OK;
    auto parsed = template_with_count(command, layout::TEMPLATE, result);
    if (!parsed) {
        return result;
    }
    auto& attributes = parsed->attributes;
    // Every generating mechanism other than CKM_AES_KEY_GEN makes a generic secret key.
    const auto key_type = type == CKM_AES_KEY_GEN ? CKK_AES : CKK_GENERIC_SECRET;
    // A CKA_VALUE_LEN that is neither 4 nor 8 bytes long counts as missing, so it ends in
    // ORVA_RET_TEMPLATE_INCOMPLETE below.
    const auto length = number_of(attributes, CKA_VALUE_LEN);
    if (!agrees(attributes, CKA_KEY_TYPE, key_type)) {
        return ORVA_RET_TEMPLATE_INCONSISTENT;
    }
    if (!length) {
        return ORVA_RET_TEMPLATE_INCOMPLETE;
    }
    if (!secret_size_fits(key_type, *length)) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    // The length is in bytes: a CKA_VALUE_LEN of 32 gives a 256-bit key.
    crypto::secret_bytes value(static_cast<std::size_t>(*length));
    if (!crypto::random_bytes(value.span())) {
        return ORVA_RET_RNG_ERROR;
    }
    // make_secret_key repeats the size test and adds the class and no-value checks; `true` marks
    // the key as CKA_LOCAL.
    if (auto rc = make_secret_key(attributes, key_type, std::move(value), true);
        rc != ORVA_RET_OK) {
        return rc;
    }
    // This is set here rather than in make_secret_key because unwrapped and derived keys have no
    // generation mechanism.
    set_attribute(attributes, CKA_KEY_GEN_MECHANISM, word_bytes(type));
    if (auto rc = store_keys(command, {object_record_t{std::move(attributes), {}}});
        rc != ORVA_RET_OK) {
        return rc;
    }
    // The key's number within the partition, when the client takes it.
    if (command.reply_fits(WORD + sizeof(std::uint64_t))) {
        // The handle is read back from the word store_keys just wrote, so this is the new object.
        // Its unique id begins with the partition's objects_made counter in little-endian order: a
        // counter of 3 gives 03 00 00 00 00 00 00 00.
        const auto* made = find_object(command.partition, get_u32(command.body, 0));
        command.body.insert(command.body.end(), made->ouid.begin(),
                            made->ouid.begin() + sizeof(std::uint64_t));
    }
    return ORVA_RET_OK;
}

// The key pair a mechanism makes from the public template's size or curve.
std::uint32_t new_key_pair(std::uint32_t type, const std::vector<attribute_t>& public_template,
                           crypto::pkey_ptr& pair) {
    // Only the RSA branch uses this; generate_key_pair has already checked that the mechanism
    // exists.
    const auto* mechanism = find_mechanism(type);
    // Every pair mechanism other than CKM_EC_KEY_PAIR_GEN is handled as RSA.
    if (type == CKM_EC_KEY_PAIR_GEN) {
        const auto* params = value_of(public_template, CKA_EC_PARAMS);
        if (params == nullptr) {
            return ORVA_RET_TEMPLATE_INCOMPLETE;
        }
        // curve_of gives no curve for parameters it does not recognise, and that is reported as a
        // bad attribute value.
        const char* curve = curve_of(*params);
        if (curve == nullptr) {
            return ORVA_RET_ATTRIBUTE_VALUE_INVALID;
        }
        pair = generate_ec_key(curve);
        return pair ? ORVA_RET_OK : ORVA_RET_GENERAL_ERROR;
    }
    // Only the public template's size is consulted; a CKA_MODULUS_BITS in the private template is
    // ignored.
    const auto bits = number_of(public_template, CKA_MODULUS_BITS);
    if (!bits) {
        return ORVA_RET_TEMPLATE_INCOMPLETE;
    }
    if (*bits < mechanism->min_key_size || *bits > mechanism->max_key_size) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    const auto* exponent = value_of(public_template, CKA_PUBLIC_EXPONENT);
    pair = generate_rsa_key(
        static_cast<std::uint32_t>(*bits),
        exponent ? std::span<const std::uint8_t>(*exponent) : std::span<const std::uint8_t>());
    // Any failure of generate_rsa_key, including one caused by the given exponent, is reported as
    // ORVA_RET_ATTRIBUTE_VALUE_INVALID, unlike the EC branch.
    return pair ? ORVA_RET_OK : ORVA_RET_ATTRIBUTE_VALUE_INVALID;
}

std::uint32_t generate_key_pair(command_t& command) {
    namespace layout = generate_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto type = get_u32(command.request, layout::TYPE);
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_GENERATE_KEY_PAIR) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    std::uint32_t result = ORVA_RET_OK;
    // The public template has no count word after it. A public template holding one 4-byte
    // attribute takes 8 + 8 + 4 = 20 bytes, so the private template starts at 220.
    auto public_part = settable_template(command, layout::TEMPLATE, result);
    if (!public_part) {
        return result;
    }
    auto private_part = template_with_count(command, layout::TEMPLATE + public_part->size, result);
    if (!private_part) {
        return result;
    }
    const auto key_type = type == CKM_EC_KEY_PAIR_GEN ? CKK_EC : CKK_RSA;
    // Each template is checked against its own role: public class for the first, private class for
    // the second, and the mechanism's key type for both.
    if (!agrees(public_part->attributes, CKA_CLASS, CKO_PUBLIC_KEY) ||
        !agrees(private_part->attributes, CKA_CLASS, CKO_PRIVATE_KEY) ||
        !agrees(public_part->attributes, CKA_KEY_TYPE, key_type) ||
        !agrees(private_part->attributes, CKA_KEY_TYPE, key_type)) {
        return ORVA_RET_TEMPLATE_INCONSISTENT;
    }
    crypto::pkey_ptr pair;
    if (auto rc = new_key_pair(type, public_part->attributes, pair); rc != ORVA_RET_OK) {
        return rc;
    }
    // Index 1 is the private key. The loop passes i == 1 to key_attributes for it, and store_keys'
    // reversal puts its handle first.
    std::vector<object_record_t> keys(2);
    keys[0].attributes = std::move(public_part->attributes);
    keys[1].attributes = std::move(private_part->attributes);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A failure on either template abandons both before anything is stored.
        if (!key_attributes(pair.get(), i == 1, keys[i].attributes)) {
            return ORVA_RET_GENERAL_ERROR;
        }
        set_attribute(keys[i].attributes, CKA_LOCAL, bytes{1});
        set_attribute(keys[i].attributes, CKA_KEY_GEN_MECHANISM, word_bytes(type));
    }
    return store_keys(command, std::move(keys));  // the private key's handle comes first
}

std::uint32_t unwrap(command_t& command) {
    namespace layout = unwrap_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto type = get_u32(command.request, layout::TYPE);
    const auto param_length = get_u32(command.request, layout::PARAM_LENGTH);
    const auto params = get_bytes(command.request, layout::PARAMS, param_length);
    const auto wrapped_at = layout::PARAMS + param_length;
    const auto wrapped =
        get_bytes(command.request, wrapped_at + WORD, get_u32(command.request, wrapped_at));
    std::uint32_t result = ORVA_RET_OK;
    // The template is parsed before the mechanism is checked, so a malformed template is reported
    // ahead of an unknown mechanism.
    auto parsed = template_with_count(command, wrapped_at + WORD + wrapped.size(), result);
    if (!parsed) {
        return result;
    }
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_UNWRAP) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    // No unwrap mechanism takes parameters here, so any parameter bytes are rejected.
    if (!params.empty()) {
        return ORVA_RET_MECHANISM_PARAM_INVALID;
    }
    key_material_t kek;
    // The unwrapping key must be an AES secret key. Through role_key, a key without CKA_UNWRAP is
    // still allowed; only one that sets it to zero is refused.
    if (auto rc = role_key(command, get_u32(command.request, layout::KEY), CKO_SECRET_KEY, CKK_AES,
                           CKA_UNWRAP, ORVA_RET_UNWRAPPING_KEY_HANDLE_INVALID,
                           ORVA_RET_UNWRAPPING_KEY_TYPE_INCONSISTENT, kek);
        rc != ORVA_RET_OK) {
        return rc;
    }
    auto& attributes = parsed->attributes;
    const auto object_class = number_of(attributes, CKA_CLASS);
    const auto key_type = number_of(attributes, CKA_KEY_TYPE);
    // Class and key type must both be given as 4- or 8-byte numbers, because the material alone
    // does not say which kind of object to make.
    if (!object_class || !key_type) {
        return ORVA_RET_TEMPLATE_INCOMPLETE;
    }
    crypto::secret_bytes material;
    if (auto rc = unwrap_key(type, kek.value.span(), wrapped, material); rc != ORVA_RET_OK) {
        return rc;
    }
    if (*object_class == CKO_SECRET_KEY) {
        const auto length = number_of(attributes, CKA_VALUE_LEN);
        // CKA_VALUE_LEN is optional, but if given it must match: a template saying 16 for 32
        // unwrapped bytes is inconsistent.
        if (length && *length != material.size()) {
            return ORVA_RET_TEMPLATE_INCONSISTENT;
        }
        if (auto rc = make_secret_key(attributes, static_cast<std::uint32_t>(*key_type),
                                      std::move(material), false);
            rc != ORVA_RET_OK) {
            return rc;
        }
    } else {
        // Every class other than a secret key is treated as a DER private key. The key type is
        // checked first, so a public-key class with valid material fails only on the class test
        // below.
        auto key = private_key_from_der(material.span());
        if (!is_key_type(key.get(), static_cast<std::uint32_t>(*key_type))) {
            return ORVA_RET_WRAPPED_KEY_INVALID;
        }
        if (*object_class != CKO_PRIVATE_KEY || !key_attributes(key.get(), true, attributes)) {
            return ORVA_RET_TEMPLATE_INCONSISTENT;
        }
        // Unwrapped keys were not made inside the partition, so they are marked non-local, as
        // secret keys are through make_secret_key's `false`.
        set_attribute(attributes, CKA_LOCAL, bytes{0});
    }
    return store_keys(command, {object_record_t{std::move(attributes), {}}});
}

std::uint32_t answer_key_check(command_t& command, std::uint32_t type, std::uint32_t base) {
    key_check_t check;
    if (auto rc = check_base_key(command, base, check); rc != ORVA_RET_OK) {
        return rc;
    }
    const bool with_status = type == XM_KEY_CHECK_STATUS;
    // Plain XM_KEY_CHECK fails on a base key without a check value; the status form reports it
    // instead.
    if (!with_status && check.status != 0) {
        return ORVA_RET_KEY_TYPE_INCONSISTENT;
    }
    std::vector<std::uint32_t> words{check.value, check.bits};
    if (with_status) {
        // The status form's order is status, value, bits. An AES-256 key gives 0, its value word,
        // 256; a private key gives 0x80000001, 0, 0.
        words.insert(words.begin(), check.status);
    }
    if (!command.reply_fits(WORD * words.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD * words.size(), 0);
    for (std::size_t i = 0; i < words.size(); ++i) {
        put_u32(command.body, WORD * i, words[i]);
    }
    return ORVA_RET_OK;
}

std::uint32_t derive(command_t& command) {
    namespace layout = derive_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    const auto type = get_u32(command.request, layout::TYPE);
    const auto base = get_u32(command.request, layout::BASE);
    const auto* mechanism = find_mechanism(type);
    if (mechanism == nullptr || (mechanism->flags & MECH_DERIVE) == 0) {
        return ORVA_RET_MECHANISM_INVALID;
    }
    if (mechanism->kind == mechanism_kind::key_check) {
        // Key-check mechanisms make no key and read no template; they only answer about the base
        // key.
        get_u32(command.request, layout::PARAMS);  // the count word; no template
        return answer_key_check(command, type, base);
    }
    std::size_t params_end = 0;
    crypto::secret_bytes secret;
    if (auto rc = derived_secret(command, *mechanism, base, layout::PARAMS, params_end, secret);
        rc != ORVA_RET_OK) {
        return rc;
    }
    std::uint32_t result = ORVA_RET_OK;
    // derived_secret has set params_end just past the peer point, so the template is read from
    // there.
    auto parsed = template_with_count(command, params_end, result);
    if (!parsed) {
        return result;
    }
    if (auto rc = derived_key(parsed->attributes, std::move(secret)); rc != ORVA_RET_OK) {
        return rc;
    }
    return store_keys(command, {object_record_t{std::move(parsed->attributes), {}}});
}

}  // namespace

// The checks run in order: handle, loadable key, class and type, then usage. So an object of the
// wrong type that also lacks the usage reports `wrong`.
std::uint32_t role_key(command_t& command, std::uint32_t handle, std::uint32_t object_class,
                       std::uint32_t key_type, std::uint32_t usage, std::uint32_t missing,
                       std::uint32_t wrong, key_material_t& key) {
    const auto* object = find_object(command.partition, handle);
    if (object == nullptr) {
        return missing;
    }
    if (load_key(*object, key) != ORVA_RET_OK || key.object_class != object_class ||
        key.key_type != key_type) {
        return wrong;
    }
    return flag_of(object->attributes, usage, true) ? ORVA_RET_OK
                                                    : ORVA_RET_KEY_INVALID_FOR_OPERATION;
}

std::uint32_t derived_secret(command_t& command, const mechanism_t& mechanism,
                             std::uint32_t base_handle, std::size_t params_at,
                             std::size_t& params_end, crypto::secret_bytes& secret) {
    key_material_t base;
    // The base must be an EC private key whose CKA_DERIVE is not explicitly cleared.
    if (auto rc = role_key(command, base_handle, CKO_PRIVATE_KEY, CKK_EC, CKA_DERIVE,
                           ORVA_RET_KEY_HANDLE_INVALID, ORVA_RET_KEY_TYPE_INCONSISTENT, base);
        rc != ORVA_RET_OK) {
        return rc;
    }
    // The size compared is the base key's size() against the derive mechanism's limits.
    if (base.size() < mechanism.min_key_size || base.size() > mechanism.max_key_size) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    // The point's length comes from the base key's curve rather than from a length word, which is
    // why params_end is returned to the caller.
    const auto point = get_bytes(command.request, params_at, ec_point_size(base.pkey.get()));
    params_end = params_at + point.size();
    // A point that ecdh cannot use, such as one not on the curve, is reported as a bad mechanism
    // parameter.
    return ecdh(base.pkey.get(), point, secret) ? ORVA_RET_OK : ORVA_RET_MECHANISM_PARAM_INVALID;
}

std::uint32_t derived_key(std::vector<attribute_t>& attributes, crypto::secret_bytes secret) {
    const auto key_type = number_of(attributes, CKA_KEY_TYPE);
    const auto length = number_of(attributes, CKA_VALUE_LEN);
    // A generic secret may omit the length and takes the whole secret; an AES key must state it.
    if (!key_type || (*key_type == CKK_AES && !length)) {
        return ORVA_RET_TEMPLATE_INCOMPLETE;
    }
    // From a 32-byte secret, CKA_VALUE_LEN 16 keeps the first 16 bytes, while 48 fails here.
    if (length && *length > secret.size()) {
        return ORVA_RET_KEY_SIZE_RANGE;
    }
    secret.truncate(length.value_or(secret.size()));
    // The truncated secret still goes through make_secret_key, which refuses key types other than
    // AES and generic secret and sizes outside the generation limits.
    return make_secret_key(attributes, static_cast<std::uint32_t>(*key_type), std::move(secret),
                           false);
}

std::uint32_t check_base_key(command_t& command, std::uint32_t handle, key_check_t& check) {
    const auto* object = find_object(command.partition, handle);
    if (object == nullptr) {
        // A missing handle is the only error. Every other problem with the base key becomes a
        // status in the report.
        return ORVA_RET_KEY_HANDLE_INVALID;
    }
    key_material_t key;
    bytes value;
    if (load_key(*object, key) != ORVA_RET_OK || key.object_class != CKO_SECRET_KEY ||
        !check_value(key.key_type == CKK_AES ? CKM_AES_CMAC : CKM_SHA256_HMAC, key.value.span(),
                     value)) {
        check.status = CHECK_STATUS_NO_VALUE;
        return ORVA_RET_OK;
    }
    check.value = get_u32(value, 0);
    // The bit count comes from the stored value's byte length: a 32-byte key reports 256.
    check.bits = static_cast<std::uint32_t>(8 * key.value.size());
    return ORVA_RET_OK;
}

void register_key_commands(command_table& table) {
    table.add(ORVA_GENERATE_KEY, generate_key);
    table.add(ORVA_GENERATE_KEY_PAIR, generate_key_pair);
    table.add(ORVA_UNWRAP_KEY, unwrap);
    // ORVA_DERIVE_KEY covers both the key-check mechanisms and ECDH1; derive tells them apart by
    // the mechanism's kind.
    table.add(ORVA_DERIVE_KEY, derive);
}

}  // namespace service
