// Partition administration of the emulated HSM: initialisation from the null state,
// zeroisation, the roles' secrets and the container policies.
//
// Roles. Each partition has a security officer (role 0) and a user (role 1), each with its own
// secret, starting with the options' secrets. Secrets arrive only as challenge answers (the
// challenge followed by the secret under RSA-OAEP, as login takes them), after an
// authentication word of 7. A wrong secret counts towards the lockout policy; a locked user is
// unlocked when the security officer sets a new user secret, and a security officer who locks
// out zeroises the partition.
//
// Requests (offsets as on the wire; answers at most 512 bytes):
//   ORVA_REQUEST_CHALLENGE_NULL_STATE  sessionless: 172 container, 176 challenge type (0). The
//       reply is laid out as ORVA_REQUEST_CHALLENGE's: the count of such challenges issued, the
//       length, the 32 challenge bytes. One is outstanding per application; the next partition
//       initialisation of that application uses it up.
//   ORVA_PARTITION_INIT  172 container; 176 to 195 five words not read; 196 label length L (at
//       most 32); 200 policy count K; 204 the label; then the authentication word, the answer
//       length and the answer; then K policy entries. A partition in the null state takes the
//       answer's secret as its security officer's; an initialised one requires the security
//       officer's secret. Either way the partition is emptied: no objects, no sessions, no user
//       secret; the label (trailing blanks and zeros dropped) and the policies (defaults, then
//       the entries) are set.
//   ORVA_PARTITION_ZEROIZE  172 session, 176 container, 180 command context. Back to the null
//       state, the caller's session included.
//   ORVA_INIT_PIN  172 session, 176 container, 180 role (1: the user), 184 authentication word,
//       188 answer length, 192 answer to the session's challenge. Sets the user's secret.
//   ORVA_SET_PIN  172 session; from 176 two blocks (authentication word, answer length, answer),
//       the new secret's first, then the current secret's, both answering the session's one
//       challenge. Changes the secret of the role logged in on the session (the user's when
//       none is).
//   ORVA_SET_CONTAINER_POLICY  172 session, 176 container, 180 command context, 200 count n, 204
//       n pairs (id, value). All or nothing.
//   ORVA_VALIDATE_CONTAINER_POLICY_SET  sessionless: 172 a word not read, 176 count n, 180 n
//       policy entries. The reply is one result word per entry, in order.
// The officer's commands need a session logged in as the security officer whose container is
// the one named.
#include "service/hsm_admin.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "service/hsm_objects.h"
#include "service/hsm_sessions.h"

namespace service {
namespace {

constexpr std::size_t CHALLENGE_SIZE = 32;
constexpr std::size_t MAX_ANSWER = 512;
constexpr std::size_t MAX_LABEL = 32;
constexpr std::size_t MAX_INIT_CHALLENGES = 256;
constexpr std::uint32_t ONLY_CHALLENGE_TYPE = 0;
constexpr std::uint32_t AUTH_SECRET = 7;
constexpr std::uint32_t AUTH_TRUSTED_PATH = 1;
constexpr std::uint32_t AUTH_METHOD_MASK = 0xFFFF;
constexpr std::size_t WORD = 4;

namespace null_challenge_layout {
constexpr std::size_t TYPE = 176;
constexpr std::size_t RSP_ISSUED = 0;
constexpr std::size_t RSP_LENGTH = 4;
constexpr std::size_t RSP_BYTES = 8;
}  // namespace null_challenge_layout

namespace init_layout {
constexpr std::size_t LABEL_LENGTH = 196;
constexpr std::size_t POLICY_COUNT = 200;
constexpr std::size_t LABEL = 204;
}  // namespace init_layout

// An authentication word, an answer length and the answer, where a request carries them.
namespace answer_layout {
constexpr std::size_t AUTH_WORD = 0;
constexpr std::size_t LENGTH = 4;
constexpr std::size_t ANSWER = 8;
}  // namespace answer_layout

namespace officer_layout {
constexpr std::size_t CONTAINER = 176;
constexpr std::size_t POLICY_COUNT = 200;
constexpr std::size_t POLICY_PAIRS = 204;
constexpr std::size_t PAIR_SIZE = 8;
constexpr std::size_t INIT_PIN_ROLE = 180;
constexpr std::size_t INIT_PIN_ANSWER = 184;
}  // namespace officer_layout

namespace validate_layout {
constexpr std::size_t COUNT = 176;
constexpr std::size_t ENTRIES = 180;
}  // namespace validate_layout

namespace policy_entry {
constexpr std::size_t ID = 0;
constexpr std::size_t VALUE = 4;
constexpr std::size_t SIZE = 12;
}  // namespace policy_entry

constexpr std::size_t SET_PIN_FIRST = 176;

struct setting_t {
    std::uint32_t id;
    std::uint32_t value;
};

// `count` settings of `stride` bytes from `offset`, all of them inside the request.
std::vector<setting_t> read_settings(std::span<const std::uint8_t> request, std::size_t offset,
                                     std::uint32_t count, std::size_t stride) {
    get_bytes(request, offset, stride * count);
    std::vector<setting_t> settings;
    settings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = offset + stride * i;
        settings.push_back(
            {get_u32(request, at + policy_entry::ID), get_u32(request, at + policy_entry::VALUE)});
    }
    return settings;
}

std::uint32_t check_settings(std::span<const setting_t> settings) {
    for (const auto& setting : settings) {
        if (auto rc = check_container_policy(setting.id, setting.value); rc != ORVA_RET_OK) {
            return rc;
        }
    }
    return ORVA_RET_OK;
}

// Whether a destructive policy changed.
bool apply_settings(std::map<std::uint32_t, std::uint32_t>& policies,
                    std::span<const setting_t> settings) {
    bool destructive = false;
    for (const auto& setting : settings) {
        auto& value = policies[setting.id];
        destructive |=
            value != setting.value && find_policy(container_policies(), setting.id)->destructive;
        value = setting.value;
    }
    return destructive;
}

void set_default_policies(std::map<std::uint32_t, std::uint32_t>& policies) {
    policies.clear();
    for (const auto& element : container_policies()) {
        policies[element.id] = element.default_value;
    }
}

std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An answer block at `offset`; nullopt (with the code) when it asks for what is not here.
std::optional<std::span<const std::uint8_t>> answer_at(const command_t& command, std::size_t offset,
                                                       std::uint32_t& result) {
    namespace layout = answer_layout;
    const auto length = get_u32(command.request, offset + layout::LENGTH);
    result = length > MAX_ANSWER ? ORVA_RET_ARGUMENTS_BAD
                                 : check_auth_word(get_u32(command.request, offset));
    if (result != ORVA_RET_OK) {
        return std::nullopt;
    }
    return get_bytes(command.request, offset + layout::ANSWER, length);
}

// The session at 172, logged in as the security officer, on the container at 176.
std::uint32_t check_officer(command_t& command) {
    const auto* session = session_of(command);
    if (session == nullptr) {
        return ORVA_RET_SM_SESSION_HANDLE_INVALID;
    }
    if (get_u32(command.request, officer_layout::CONTAINER) != session->container) {
        return ORVA_RET_CONTAINER_HANDLE_INVALID;
    }
    if (!session->logged_in) {
        return ORVA_RET_USER_NOT_LOGGED_IN;
    }
    return session->user == ROLE_SO ? ORVA_RET_OK : ORVA_RET_USER_TYPE_INVALID;
}

// The session's outstanding challenge, which this attempt uses up.
bytes take_challenge(session_record_t& session) {
    auto challenge = std::move(session.challenge);
    session.challenge.clear();
    return challenge;
}

std::uint32_t request_null_state_challenge(command_t& command) {
    namespace layout = null_challenge_layout;
    if (get_u32(command.request, layout::TYPE) != ONLY_CHALLENGE_TYPE) {
        return ORVA_RET_CHALLENGE_TYPE_INVALID;
    }
    if (!command.reply_fits(layout::RSP_BYTES + CHALLENGE_SIZE)) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    bytes challenge(CHALLENGE_SIZE);
    if (!crypto::random_bytes(challenge)) {
        return ORVA_RET_RNG_ERROR;
    }
    command.hsm.observe_secret(challenge);
    auto& state = command.partition.state();
    const auto app = command.app_id();
    if (!state.init_challenges.contains(app) &&
        state.init_challenges.size() >= MAX_INIT_CHALLENGES) {
        state.init_challenges.erase(state.init_challenges.begin());
    }
    state.init_challenges[app] = challenge;
    ++state.init_challenges_issued;
    command.body.assign(layout::RSP_BYTES + challenge.size(), 0);
    put_u32(command.body, layout::RSP_ISSUED, state.init_challenges_issued);
    put_u32(command.body, layout::RSP_LENGTH, static_cast<std::uint32_t>(challenge.size()));
    put_bytes(command.body, layout::RSP_BYTES, challenge);
    return ORVA_RET_OK;
}

std::string label_of(std::span<const std::uint8_t> data) {
    std::string label(data.begin(), data.end());
    label.erase(label.find_last_not_of(std::string(" \0", 2)) + 1);
    return label;
}

std::uint32_t partition_init(command_t& command) {
    namespace layout = init_layout;
    auto& state = command.partition.state();
    bytes challenge;
    if (auto it = state.init_challenges.find(command.app_id()); it != state.init_challenges.end()) {
        challenge = std::move(it->second);  // one attempt per challenge
        state.init_challenges.erase(it);
    }
    const auto label_length = get_u32(command.request, layout::LABEL_LENGTH);
    const auto count = get_u32(command.request, layout::POLICY_COUNT);
    const auto label = get_bytes(command.request, layout::LABEL, label_length);
    const std::size_t answer_at_offset = layout::LABEL + label_length;
    std::uint32_t result = ORVA_RET_OK;
    auto answer = answer_at(command, answer_at_offset, result);
    if (!answer) {
        return result;
    }
    const auto settings =
        read_settings(command.request, answer_at_offset + answer_layout::ANSWER + answer->size(),
                      count, policy_entry::SIZE);
    if (label_length > MAX_LABEL) {
        return ORVA_RET_DATA_LEN_RANGE;
    }
    crypto::secret_bytes secret;
    if (auto rc = open_challenge_answer(command, challenge, *answer, secret); rc != ORVA_RET_OK) {
        return rc;
    }
    if (auto rc = check_settings(settings); rc != ORVA_RET_OK) {
        return rc;
    }
    std::map<std::uint32_t, std::uint32_t> policies;
    set_default_policies(policies);
    apply_settings(policies, settings);
    if (state.roles[ROLE_SO].secret) {
        if (auto rc = verify_secret(command.partition, ROLE_SO, secret.span()); rc != ORVA_RET_OK) {
            return rc;
        }
    } else if (secret.size() < policies[POLICY_MIN_SECRET_LENGTH] ||
               secret.size() > MAX_SECRET_LENGTH) {
        return ORVA_RET_UM_PIN_LEN_RANGE;
    }
    zeroise(command.partition);
    state.policies = std::move(policies);
    set_secret(state, ROLE_SO, secret.span());
    state.label = label_of(label);
    return ORVA_RET_OK;
}

std::uint32_t partition_zeroize(command_t& command) {
    if (auto rc = check_officer(command); rc != ORVA_RET_OK) {
        return rc;
    }
    zeroise(command.partition);
    return ORVA_RET_OK;
}

std::uint32_t init_pin(command_t& command) {
    namespace layout = officer_layout;
    auto* session = session_of(command);
    if (session == nullptr) {
        return ORVA_RET_SM_SESSION_HANDLE_INVALID;
    }
    const auto challenge = take_challenge(*session);
    std::uint32_t result = ORVA_RET_OK;
    auto answer = answer_at(command, layout::INIT_PIN_ANSWER, result);
    if (!answer) {
        return result;
    }
    if (auto rc = check_officer(command); rc != ORVA_RET_OK) {
        return rc;
    }
    if (get_u32(command.request, layout::INIT_PIN_ROLE) != ROLE_USER) {
        return ORVA_RET_USER_TYPE_INVALID;
    }
    crypto::secret_bytes secret;
    if (auto rc = open_challenge_answer(command, challenge, *answer, secret); rc != ORVA_RET_OK) {
        return rc;
    }
    auto& state = command.partition.state();
    if (auto rc = check_secret_length(state, secret.size()); rc != ORVA_RET_OK) {
        return rc;
    }
    set_secret(state, ROLE_USER, secret.span());
    command.partition.bump_version();
    return ORVA_RET_OK;
}

std::uint32_t set_pin(command_t& command) {
    auto* session = session_of(command);
    if (session == nullptr) {
        return ORVA_RET_SM_SESSION_HANDLE_INVALID;
    }
    const auto challenge = take_challenge(*session);
    const std::uint32_t role = session->logged_in ? session->user : ROLE_USER;
    std::uint32_t result = ORVA_RET_OK;
    auto fresh_answer = answer_at(command, SET_PIN_FIRST, result);
    if (!fresh_answer) {
        return result;
    }
    auto current_answer =
        answer_at(command, SET_PIN_FIRST + answer_layout::ANSWER + fresh_answer->size(), result);
    if (!current_answer) {
        return result;
    }
    crypto::secret_bytes fresh;
    crypto::secret_bytes current;
    if (auto rc = open_challenge_answer(command, challenge, *fresh_answer, fresh);
        rc != ORVA_RET_OK) {
        return rc;
    }
    if (auto rc = open_challenge_answer(command, challenge, *current_answer, current);
        rc != ORVA_RET_OK) {
        return rc;
    }
    auto& state = command.partition.state();
    if (auto rc = check_secret_length(state, fresh.size()); rc != ORVA_RET_OK) {
        return rc;
    }
    if (auto rc = verify_secret(command.partition, role, current.span()); rc != ORVA_RET_OK) {
        return rc;
    }
    set_secret(state, role, fresh.span());
    command.partition.bump_version();
    return ORVA_RET_OK;
}

std::uint32_t set_container_policy(command_t& command) {
    namespace layout = officer_layout;
    const auto settings =
        read_settings(command.request, layout::POLICY_PAIRS,
                      get_u32(command.request, layout::POLICY_COUNT), layout::PAIR_SIZE);
    if (auto rc = check_officer(command); rc != ORVA_RET_OK) {
        return rc;
    }
    if (auto rc = check_settings(settings); rc != ORVA_RET_OK) {
        return rc;
    }
    if (apply_settings(command.partition.state().policies, settings)) {
        destroy_all_objects(command.partition);
    }
    command.partition.bump_version();
    return ORVA_RET_OK;
}

std::uint32_t validate_policy_set(command_t& command) {
    namespace layout = validate_layout;
    const auto settings =
        read_settings(command.request, layout::ENTRIES, get_u32(command.request, layout::COUNT),
                      policy_entry::SIZE);
    if (!command.reply_fits(WORD * settings.size())) {
        return ORVA_RET_BUFFER_TOO_SMALL;
    }
    command.body.assign(WORD * settings.size(), 0);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        put_u32(command.body, WORD * i, check_container_policy(settings[i].id, settings[i].value));
    }
    return ORVA_RET_OK;
}

}  // namespace

const char* role_name(std::uint32_t role) {
    return role == ROLE_SO ? "Security Officer" : "User";
}

void set_first_state(partition_t& partition) {
    auto& state = partition.state();
    const auto& options = partition.options();
    set_secret(state, ROLE_SO, text_bytes(options.so_pin));
    set_secret(state, ROLE_USER, text_bytes(options.user_pin));
    state.label = "ximora-" + std::to_string(partition.serial());
    set_default_policies(state.policies);
}

void end_all_sessions(partition_t& partition) {
    auto& sessions = partition.state().sessions;
    std::set<std::array<std::uint8_t, APP_ID_SIZE>> apps;
    for (const auto& [handle, record] : sessions) {
        apps.insert(record.app);
        end_searches_of(partition, handle);
        end_operations_of(partition, handle);
    }
    sessions.clear();
    for (const auto& app : apps) {
        partition.bump_app_sessions(app);
    }
}

void destroy_all_objects(partition_t& partition) {
    auto& state = partition.state();
    // Operations hold copies of their keys; searches only handles, which they skip once gone.
    for (const auto& [id, operation] : state.operations) {
        partition.forget_saved_context(id);
    }
    state.operations.clear();
    state.objects.clear();
    partition.bump_version();
}

void zeroise(partition_t& partition) {
    end_all_sessions(partition);
    destroy_all_objects(partition);
    auto& state = partition.state();
    for (auto& role : state.roles) {
        role = role_record_t{};
    }
    state.label.clear();
    set_default_policies(state.policies);
    state.clone_exchanges.clear();
    state.clone_order.clear();
    partition.bump_version();
}

std::uint32_t policy_value(const hsm_state_t& state, std::uint32_t id) {
    auto it = state.policies.find(id);
    if (it != state.policies.end()) {
        return it->second;
    }
    const auto* element = find_policy(container_policies(), id);
    return element ? element->default_value : 0;
}

std::uint32_t role_state(const hsm_state_t& state, std::uint32_t role) {
    const auto& record = state.roles.at(role);
    std::uint32_t word = (record.secret ? ROLE_SECRET_SET : 0) | (record.locked ? ROLE_LOCKED : 0);
    return word | (std::min<std::uint32_t>(record.failures, 0xFFFF) << ROLE_FAILURES_SHIFT);
}

std::uint32_t partition_status(const hsm_state_t& state) {
    const auto& user = state.roles[ROLE_USER];
    return (state.roles[ROLE_SO].secret ? PARTITION_INITIALIZED : 0) |
           (user.secret ? PARTITION_USER_SECRET_SET : 0) |
           (user.locked ? PARTITION_USER_LOCKED : 0);
}

std::uint32_t verify_secret(partition_t& partition, std::uint32_t role,
                            std::span<const std::uint8_t> given) {
    auto& state = partition.state();
    auto& record = state.roles.at(role);
    if (!record.secret) {
        return ORVA_RET_USER_PIN_NOT_INITIALIZED;
    }
    if (record.locked) {
        return ORVA_RET_CONTAINER_LOCKED;
    }
    const auto expected = record.secret->span();
    if (given.size() == expected.size() &&
        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0) {
        record.failures = 0;
        return ORVA_RET_OK;
    }
    if (++record.failures < policy_value(state, POLICY_FAILED_LOGINS)) {
        return ORVA_RET_UM_PIN_INCORRECT;
    }
    if (role == ROLE_SO) {
        zeroise(partition);
    } else {
        record.locked = true;
        partition.bump_version();
    }
    return ORVA_RET_UM_PIN_INCORRECT_CONTAINER_LOCKED;
}

std::uint32_t check_secret_length(const hsm_state_t& state, std::size_t length) {
    return length < policy_value(state, POLICY_MIN_SECRET_LENGTH) || length > MAX_SECRET_LENGTH
               ? ORVA_RET_UM_PIN_LEN_RANGE
               : ORVA_RET_OK;
}

void set_secret(hsm_state_t& state, std::uint32_t role, std::span<const std::uint8_t> secret) {
    auto& record = state.roles.at(role);
    record.secret.emplace(secret);
    record.failures = 0;
    record.locked = false;
}

std::uint32_t check_auth_word(std::uint32_t word) {
    if (word == AUTH_SECRET) {
        return ORVA_RET_OK;
    }
    return (word & AUTH_METHOD_MASK) == AUTH_TRUSTED_PATH ? ORVA_RET_PED_UNPLUGGED
                                                          : ORVA_RET_ARGUMENTS_BAD;
}

storage_t storage_of(const partition_t& partition) {
    constexpr std::size_t MOST = UINT32_MAX;
    const auto& options = partition.options();
    const auto& state = partition.state();
    const auto total = std::min(options.storage_capacity, MOST);
    const auto used = std::min(stored_bytes(state), MOST);
    return {static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(used),
            static_cast<std::uint32_t>(total > used ? total - used : 0),
            static_cast<std::uint32_t>(std::min(state.objects.size(), MOST)),
            static_cast<std::uint32_t>(std::min(options.object_capacity, MOST))};
}

void register_admin_commands(command_table& table) {
    table.add(ORVA_REQUEST_CHALLENGE_NULL_STATE, request_null_state_challenge);
    table.add(ORVA_PARTITION_INIT, partition_init);
    table.add(ORVA_PARTITION_ZEROIZE, partition_zeroize);
    table.add(ORVA_INIT_PIN, init_pin);
    table.add(ORVA_SET_PIN, set_pin);
    table.add(ORVA_SET_CONTAINER_POLICY, set_container_policy);
    table.add(ORVA_VALIDATE_CONTAINER_POLICY_SET, validate_policy_set);
}

}  // namespace service
