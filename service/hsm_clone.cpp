// Cloning and replication of objects between partitions of the emulated HSM. Three steps,
// each a single session command of a logged-in session:
//
//   target init  (ORVA_CLONE_AS_TARGET_INIT, ORVA_REPLICATE_AS_TARGET_INIT) on the target:
//       172 session, 176 input length, 180 input (not read). Answers a token that names the
//       target partition and a fresh exchange nonce, and remembers the exchange for the session.
//   source       (ORVA_CLONE_AS_SOURCE, ORVA_REPLICATE_AS_SOURCE) on the source: 172 session,
//       176 kind (0: an object), 180 the object's handle, 184 input length, 188 the token.
//       Answers a blob carrying the object to that target.
//   target       (ORVA_CLONE_AS_TARGET, ORVA_REPLICATE_AS_TARGET) on the target: 172 session,
//       176 kind (0), 180 a word not read, 184 input length, 188 the blob. Stores the object and
//       answers its handle.
//
// Tokens and blobs are sealed with AES-256-GCM under a key only this service holds, so neither
// can be forged or changed; a blob is bound to its target partition and to the exchange of
// the target's init, which it uses up, so it is taken once. A clone gets a fresh unique id; a
// replica keeps the source's and replaces an object of the target that has it. The three
// steps must agree on clone or replication, and each partition's policy must allow it.
//
// Replies: a length, then the bytes (the token, the blob: a blob too long for the reply still
// tells its length); the target answers the new handle.
//
// Token (64 bytes):  0 magic "XCT1", 4 flags (1: replication), 8 target serial, 16 nonce,
//                    32 IV, 48 tag over bytes 0 to 31.
// Blob:              0 magic "XCB1", 4 flags, 8 target serial, 16 nonce, 32 source serial,
//                    40 sealed length n, 44 IV, 60 tag over bytes 0 to 43 and the sealed part,
//                    76 the n sealed bytes: the 12-byte unique id, then the object's template.
#include <algorithm>

#include "service/hsm_admin.h"
#include "service/hsm_objects.h"

namespace service {
namespace {

constexpr std::uint32_t CLONE_OBJECT = 0;
constexpr std::uint32_t REPLICATE_FLAG = 1;
constexpr std::size_t MAX_EXCHANGES = 256;
constexpr std::size_t WORD = 4;

namespace request_layout {
constexpr std::size_t INIT_INPUT_LENGTH = 176;
constexpr std::size_t INIT_INPUT = 180;
constexpr std::size_t KIND = 176;
constexpr std::size_t HANDLE = 180;
constexpr std::size_t INPUT_LENGTH = 184;
constexpr std::size_t INPUT = 188;
}  // namespace request_layout

constexpr std::size_t RSP_LENGTH = 0;
constexpr std::size_t RSP_DATA = 4;

namespace token_layout {
constexpr std::uint32_t MAGIC_WORD = 0x31544358;  // "XCT1"
constexpr std::size_t MAGIC = 0;
constexpr std::size_t FLAGS = 4;
constexpr std::size_t TARGET = 8;
constexpr std::size_t NONCE = 16;
constexpr std::size_t AUTHENTICATED = 32;
constexpr std::size_t IV = 32;
constexpr std::size_t TAG = 48;
constexpr std::size_t SIZE = 64;
}  // namespace token_layout

namespace blob_layout {
constexpr std::uint32_t MAGIC_WORD = 0x31424358;  // "XCB1"
constexpr std::size_t MAGIC = 0;
constexpr std::size_t FLAGS = 4;
constexpr std::size_t TARGET = 8;
constexpr std::size_t NONCE = 16;
constexpr std::size_t SOURCE = 32;
constexpr std::size_t SEALED_LENGTH = 40;
constexpr std::size_t AUTHENTICATED = 44;
constexpr std::size_t IV = 44;
constexpr std::size_t TAG = 60;
constexpr std::size_t SEALED = 76;
}  // namespace blob_layout

namespace template_layout {
constexpr std::uint32_t FORMAT_WORD = 12;
constexpr std::size_t HEADER_SIZE = 8;
constexpr std::size_t ATTRIBUTE_HEADER_SIZE = 8;
}  // namespace template_layout

// Fixed-size fields of a token or blob, to read and to fill.
template <std::size_t N>
std::span<const std::uint8_t, N> view(std::span<const std::uint8_t> message, std::size_t at) {
    return get_bytes(message, at, N).first<N>();
}

template <std::size_t N>
std::span<std::uint8_t, N> slot(std::span<std::uint8_t> message, std::size_t at) {
    return field(message, at, N).first<N>();
}

std::uint32_t flags_of(bool replicate) {
    return replicate ? REPLICATE_FLAG : 0;
}

std::uint32_t check_allowed(const command_t& command, bool replicate) {
    const auto policy = replicate ? POLICY_ALLOW_REPLICATION : POLICY_ALLOW_CLONING;
    return policy_value(command.partition.state(), policy) != 0 ? ORVA_RET_OK
                                                                : ORVA_RET_OPERATION_RESTRICTED;
}

// The unique id, then the attributes as a template.
crypto::secret_bytes serialise(const object_record_t& object) {
    namespace format = template_layout;
    std::size_t size = OUID_SIZE + format::HEADER_SIZE;
    for (const auto& attribute : object.attributes) {
        size += format::ATTRIBUTE_HEADER_SIZE + attribute.value.size();
    }
    crypto::secret_bytes out(size);
    auto data = out.span();
    put_bytes(data, 0, object.ouid);
    put_u32(data, OUID_SIZE, format::FORMAT_WORD);
    put_u32(data, OUID_SIZE + 4, static_cast<std::uint32_t>(object.attributes.size()));
    std::size_t at = OUID_SIZE + format::HEADER_SIZE;
    for (const auto& attribute : object.attributes) {
        put_u32(data, at, attribute.type);
        put_u32(data, at + 4, static_cast<std::uint32_t>(attribute.value.size()));
        put_bytes(data, at + format::ATTRIBUTE_HEADER_SIZE, attribute.value);
        at += format::ATTRIBUTE_HEADER_SIZE + attribute.value.size();
    }
    return out;
}

std::optional<object_record_t> deserialise(std::span<const std::uint8_t> plain) {
    std::uint32_t result = ORVA_RET_OK;
    auto parsed = parse_template(plain, OUID_SIZE, result);
    if (!parsed || parsed->attributes.empty() || OUID_SIZE + parsed->size != plain.size()) {
        return std::nullopt;
    }
    object_record_t object{std::move(parsed->attributes), {}};
    put_bytes(object.ouid, 0, get_bytes(plain, 0, OUID_SIZE));
    return object;
}

// Length, then as many bytes as the reply takes.
std::uint32_t answer_bytes(command_t& command, std::span<const std::uint8_t> data) {
    if (!command.reply_fits(RSP_DATA)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    const auto room = std::min(data.size(), command.reply_room - RSP_DATA);
    command.body.assign(RSP_DATA + room, 0);
    put_u32(command.body, RSP_LENGTH, static_cast<std::uint32_t>(data.size()));
    put_bytes(command.body, RSP_DATA, data.first(room));
    return ORVA_RET_OK;
}

void remember_exchange(hsm_state_t& state, const exchange_nonce_t& nonce,
                       clone_exchange_t exchange) {
    state.clone_exchanges[nonce] = exchange;
    state.clone_order.push_back(nonce);
    while (state.clone_order.size() > MAX_EXCHANGES) {
        state.clone_exchanges.erase(state.clone_order.front());
        state.clone_order.pop_front();
    }
}

std::uint32_t target_init(command_t& command, bool replicate) {
    namespace layout = token_layout;
    if (auto rc = check_session(command, true); rc != ORVA_RET_OK) {
        return rc;
    }
    get_bytes(command.request, request_layout::INIT_INPUT,
              get_u32(command.request, request_layout::INIT_INPUT_LENGTH));
    if (auto rc = check_allowed(command, replicate); rc != ORVA_RET_OK) {
        return rc;
    }
    if (!command.reply_fits(RSP_DATA + layout::SIZE)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    bytes token(layout::SIZE, 0);
    exchange_nonce_t nonce;
    if (!crypto::random_bytes(nonce) ||
        !crypto::random_bytes(slot<GCM_IV_SIZE>(token, layout::IV))) {
        return ORVA_RET_RNG_ERROR;
    }
    put_u32(token, layout::MAGIC, layout::MAGIC_WORD);
    put_u32(token, layout::FLAGS, flags_of(replicate));
    put_u64(token, layout::TARGET, command.partition.serial());
    put_bytes(token, layout::NONCE, nonce);
    if (!crypto::gcm_seal(command.hsm.clone_key(), view<GCM_IV_SIZE>(token, layout::IV),
                          get_bytes(token, 0, layout::AUTHENTICATED), {},
                          slot<GCM_TAG_SIZE>(token, layout::TAG))) {
        return ORVA_RET_GENERAL_ERROR;
    }
    remember_exchange(command.partition.state(), nonce, {command.word0(), replicate});
    return answer_bytes(command, token);
}

// The kind word and the input both steps after the init carry; nullopt with the code when
// they are not acceptable.
std::optional<std::span<const std::uint8_t>> clone_input(command_t& command, bool replicate,
                                                         std::uint32_t& result) {
    namespace layout = request_layout;
    if (result = check_session(command, true); result != ORVA_RET_OK) {
        return std::nullopt;
    }
    const auto input =
        get_bytes(command.request, layout::INPUT, get_u32(command.request, layout::INPUT_LENGTH));
    if (get_u32(command.request, layout::KIND) != CLONE_OBJECT) {
        result = ORVA_RET_ARGUMENTS_BAD;
        return std::nullopt;
    }
    if (result = check_allowed(command, replicate); result != ORVA_RET_OK) {
        return std::nullopt;
    }
    return input;
}

std::uint32_t clone_as_source(command_t& command, bool replicate) {
    namespace layout = blob_layout;
    std::uint32_t result = ORVA_RET_OK;
    const auto token = clone_input(command, replicate, result);
    if (!token) {
        return result;
    }
    if (token->size() != token_layout::SIZE ||
        get_u32(*token, token_layout::MAGIC) != token_layout::MAGIC_WORD ||
        !crypto::gcm_open(command.hsm.clone_key(), view<GCM_IV_SIZE>(*token, token_layout::IV),
                          get_bytes(*token, 0, token_layout::AUTHENTICATED), {},
                          view<GCM_TAG_SIZE>(*token, token_layout::TAG)) ||
        get_u32(*token, token_layout::FLAGS) != flags_of(replicate)) {
        return ORVA_RET_DATA_INVALID;
    }
    const auto* object =
        find_object(command.partition, get_u32(command.request, request_layout::HANDLE));
    if (object == nullptr) {
        return ORVA_RET_OBJECT_HANDLE_INVALID;
    }
    const auto plain = serialise(*object);
    bytes blob(layout::SEALED + plain.size(), 0);
    put_u32(blob, layout::MAGIC, layout::MAGIC_WORD);
    put_u32(blob, layout::FLAGS, flags_of(replicate));
    put_u64(blob, layout::TARGET, get_u64(*token, token_layout::TARGET));
    put_bytes(blob, layout::NONCE,
              get_bytes(*token, token_layout::NONCE, sizeof(exchange_nonce_t)));
    put_u64(blob, layout::SOURCE, command.partition.serial());
    put_u32(blob, layout::SEALED_LENGTH, static_cast<std::uint32_t>(plain.size()));
    put_bytes(blob, layout::SEALED, plain.span());
    auto sealed = std::span(blob).subspan(layout::SEALED);
    if (!crypto::random_bytes(slot<GCM_IV_SIZE>(blob, layout::IV)) ||
        !crypto::gcm_seal(command.hsm.clone_key(), view<GCM_IV_SIZE>(blob, layout::IV),
                          get_bytes(blob, 0, layout::AUTHENTICATED), sealed,
                          slot<GCM_TAG_SIZE>(blob, layout::TAG))) {
        crypto::wipe(blob);
        return ORVA_RET_GENERAL_ERROR;
    }
    return answer_bytes(command, blob);
}

// Replaces the object with the replica's unique id, or adds one; the handle either way.
std::uint32_t store_replica(command_t& command, object_record_t object) {
    auto& objects = command.partition.state().objects;
    auto it = std::ranges::find_if(
        objects, [&](const auto& entry) { return entry.second.ouid == object.ouid; });
    if (it != objects.end()) {
        it->second.attributes.swap(object.attributes);
        command.partition.bump_version();
        return it->first;
    }
    const auto ouid = object.ouid;
    const auto handle = add_object(command, std::move(object));
    objects.at(handle).ouid = ouid;
    return handle;
}

std::uint32_t clone_as_target(command_t& command, bool replicate) {
    namespace layout = blob_layout;
    std::uint32_t result = ORVA_RET_OK;
    const auto blob = clone_input(command, replicate, result);
    if (!blob) {
        return result;
    }
    if (blob->size() < layout::SEALED || get_u32(*blob, layout::MAGIC) != layout::MAGIC_WORD ||
        get_u32(*blob, layout::SEALED_LENGTH) != blob->size() - layout::SEALED) {
        return ORVA_RET_DATA_INVALID;
    }
    crypto::secret_bytes plain(blob->subspan(layout::SEALED));
    if (!crypto::gcm_open(command.hsm.clone_key(), view<GCM_IV_SIZE>(*blob, layout::IV),
                          get_bytes(*blob, 0, layout::AUTHENTICATED), plain.span(),
                          view<GCM_TAG_SIZE>(*blob, layout::TAG)) ||
        get_u64(*blob, layout::TARGET) != command.partition.serial() ||
        get_u32(*blob, layout::FLAGS) != flags_of(replicate)) {
        return ORVA_RET_DATA_INVALID;
    }
    exchange_nonce_t nonce;
    put_bytes(nonce, 0, get_bytes(*blob, layout::NONCE, nonce.size()));
    auto& exchanges = command.partition.state().clone_exchanges;
    auto exchange = exchanges.find(nonce);
    if (exchange == exchanges.end() || exchange->second.session != command.word0() ||
        exchange->second.replicate != replicate) {
        return ORVA_RET_CHALLENGE_INVALID;  // used already, or another session's
    }
    auto object = deserialise(plain.span());
    if (!object) {
        return ORVA_RET_DATA_INVALID;
    }
    if (auto rc = room_for(command, {&*object, 1}); rc != ORVA_RET_OK) {
        return rc;
    }
    if (!command.reply_fits(WORD)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    exchanges.erase(exchange);
    const auto handle = replicate ? store_replica(command, std::move(*object))
                                  : add_object(command, std::move(*object));
    command.body.assign(WORD, 0);
    put_u32(command.body, 0, handle);
    return ORVA_RET_OK;
}

template <std::uint32_t (*Step)(command_t&, bool), bool Replicate>
std::uint32_t step(command_t& command) {
    return Step(command, Replicate);
}

}  // namespace

void register_clone_commands(command_table& table) {
    table.add(ORVA_CLONE_AS_TARGET_INIT, step<target_init, false>);
    table.add(ORVA_REPLICATE_AS_TARGET_INIT, step<target_init, true>);
    table.add(ORVA_CLONE_AS_SOURCE, step<clone_as_source, false>);
    table.add(ORVA_REPLICATE_AS_SOURCE, step<clone_as_source, true>);
    table.add(ORVA_CLONE_AS_TARGET, step<clone_as_target, false>);
    table.add(ORVA_REPLICATE_AS_TARGET, step<clone_as_target, true>);
}

}  // namespace service
