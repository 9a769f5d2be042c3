// Initialising a partition and setting or changing a PIN. None of them sends a secret: each run
// asks for a fresh challenge and sends only the response computed from it and the secret, and
// challenge, response and command rerun together when the service asks for it.

#include <algorithm>
#include <vector>

#include "config/codes.h"
#include "config/wire.h"
#include "operations/admin.h"
#include "operations/admin_common.h"
#include "operations/challenge.h"
#include "operations/common.h"
#include "plugin/session_maps.h"

namespace {

using namespace request_layout;
using response_layout::BODY;

constexpr unsigned CHANGE_FLAGS = MULTIPART | MUTATES;

// Without a secret, the host's value goes into the upper half of the authentication word,
// over a 1.
constexpr std::uint32_t host_auth_word(std::uint32_t host_value) {
    return (host_value << 16) | 1;
}

// The partition has no session before it is initialised: the transport names session 1.
constexpr std::uint32_t INIT_SESSION = 1;

// ORVA_INIT_PIN: container, value, authentication word, the response's length and bytes.
namespace init_pin_layout {
constexpr std::size_t CONTAINER = SESSION_BODY;
constexpr std::size_t VALUE = CONTAINER + 4;
constexpr std::size_t AUTH_WORD = VALUE + 4;
constexpr std::size_t LENGTH = AUTH_WORD + 4;
constexpr std::size_t RESPONSE = LENGTH + 4;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace init_pin_layout

// An (authentication word, length, response) group, from the group's start. ORVA_SET_PIN
// sends two of them, ORVA_PARTITION_INIT one.
namespace auth_group_layout {
constexpr std::size_t AUTH_WORD = 0;
constexpr std::size_t LENGTH = AUTH_WORD + 4;
constexpr std::size_t RESPONSE = LENGTH + 4;
constexpr std::size_t WORDS = RESPONSE;  // what a group takes besides its response
}  // namespace auth_group_layout

// ORVA_SET_PIN: two packed groups.
namespace set_pin_layout {
constexpr std::size_t GROUPS = SESSION_BODY;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace set_pin_layout

// ORVA_REQUEST_CHALLENGE_NULL_STATE, sessionless: the container and the challenge type; the
// reply holds a first word, the challenge length and the challenge.
namespace null_state_layout {
constexpr std::size_t CONTAINER = SESSIONLESS_BODY;
constexpr std::size_t TYPE = CONTAINER + 4;
constexpr std::size_t FIRST_WORD = BODY;  // response
constexpr std::size_t LENGTH = FIRST_WORD + 4;
constexpr std::size_t BYTES = LENGTH + 4;
constexpr command_spec_t SPEC{ORVA_REQUEST_CHALLENGE_NULL_STATE, CHANGE_FLAGS, TYPE + 4,
                              BYTES + CHALLENGE_CAPACITY};
}  // namespace null_state_layout

// ORVA_PARTITION_INIT: the container in the session word, six words, then packed: the
// initialisation data, the (authentication word, length, response) group, the policies.
namespace partition_init_layout {
constexpr std::size_t CONTAINER = SESSIONLESS_BODY;
constexpr std::size_t A = CONTAINER + 4;
constexpr std::size_t B = A + 4;
constexpr std::size_t C = B + 4;
constexpr std::size_t D = C + 4;
constexpr std::size_t F = D + 4;
constexpr std::size_t INIT_LENGTH = F + 4;
constexpr std::size_t POLICY_COUNT = INIT_LENGTH + 4;
constexpr std::size_t PACKED = POLICY_COUNT + 4;
constexpr std::size_t RESPONSE_SIZE = BODY + 4;
}  // namespace partition_init_layout

struct init_words_t {
    std::uint32_t a, b, c, d, f, auth_word;
};

// The host's initialisation data and policies, taken once.
struct init_input_t {
    std::span<const std::uint8_t> data;
    std::span<const api_policy_entry> policies;
};

std::optional<std::size_t> init_request_size(const init_input_t& input, std::size_t response_size) {
    namespace layout = partition_init_layout;
    const std::uint64_t areas = std::uint64_t{input.data.size()} + response_size +
                                std::uint64_t{input.policies.size()} * admin_ops::POLICY_ENTRY_SIZE;
    return ops::bounded_size(layout::PACKED + auth_group_layout::WORDS, areas);
}

std::uint32_t send_init_pin(std::uint64_t partition, std::uint32_t session, std::uint32_t container,
                            std::uint32_t value, std::uint32_t auth_word,
                            const std::vector<std::uint8_t>& response) {
    namespace layout = init_pin_layout;
    cmd_t cmd = make_session_cmd(
        partition, session,
        {ORVA_INIT_PIN, CHANGE_FLAGS, layout::RESPONSE + response.size(), layout::RESPONSE_SIZE});
    ops::put_u32(cmd, layout::CONTAINER, container);
    ops::put_u32(cmd, layout::VALUE, value);
    ops::put_u32(cmd, layout::AUTH_WORD, auth_word);
    ops::put_u32(cmd, layout::LENGTH, static_cast<std::uint32_t>(response.size()));
    ops::put_bytes(cmd, layout::RESPONSE, response);
    return send_command(cmd);
}

// Writes one (authentication word, length, response) group at `at` and returns its end.
std::size_t put_auth_group(cmd_t& cmd, std::size_t at, std::uint32_t auth_word,
                           const std::vector<std::uint8_t>& response) {
    namespace layout = auth_group_layout;
    ops::put_u32(cmd, at + layout::AUTH_WORD, auth_word);
    ops::put_u32(cmd, at + layout::LENGTH, static_cast<std::uint32_t>(response.size()));
    ops::put_bytes(cmd, at + layout::RESPONSE, response);
    return at + layout::RESPONSE + response.size();
}

// The run answered the second secret first, and that response goes first.
std::uint32_t send_set_pin(const challenge_run_t& run) {
    namespace layout = set_pin_layout;
    const auto& second_response = run.responses[0];
    const auto& first_response = run.responses[1];
    const std::size_t request_size = layout::GROUPS + 2 * auth_group_layout::WORDS +
                                     second_response.size() + first_response.size();
    cmd_t cmd = make_session_cmd(run.partition, run.session,
                                 {ORVA_SET_PIN, CHANGE_FLAGS, request_size, layout::RESPONSE_SIZE});
    const std::size_t next_group =
        put_auth_group(cmd, layout::GROUPS, SECRET_MODE, second_response);
    put_auth_group(cmd, next_group, SECRET_MODE, first_response);
    return send_command(cmd);
}

// A challenge of the partition in its null state. A challenge longer than its buffer is
// refused with RC_CHALLENGE_BUFFER_SIZE, as for a session's challenge: the HSM checks the whole
// challenge it issued, so a cut one could only fail there.
std::uint32_t null_state_challenge(std::uint64_t partition, std::uint32_t container,
                                   challenge_t& out) {
    namespace layout = null_state_layout;
    cmd_t cmd = make_cmd(partition, layout::SPEC);
    ops::put_u32(cmd, layout::CONTAINER, container);
    ops::put_u32(cmd, layout::TYPE, CHALLENGE_TYPE);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    auto length = wire::get_u32(cmd.response, layout::LENGTH);
    if (!length) {
        return REPLY_TOO_SHORT;
    }
    if (*length > CHALLENGE_CAPACITY) {
        return RC_CHALLENGE_BUFFER_SIZE;
    }
    auto bytes = wire::get_bytes(cmd.response, layout::BYTES, *length);
    if (!bytes) {
        return REPLY_TOO_SHORT;
    }
    std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
    out.length = *length;
    return RC_OK;
}

std::uint32_t send_partition_init(std::uint64_t partition, std::uint32_t container,
                                  const init_words_t& words, const init_input_t& input,
                                  const std::vector<std::uint8_t>& response) {
    namespace layout = partition_init_layout;
    auto request_size = init_request_size(input, response.size());
    if (!request_size) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    cmd_t cmd = make_cmd(partition,
                         {ORVA_PARTITION_INIT, CHANGE_FLAGS, *request_size, layout::RESPONSE_SIZE});
    cmd.session = INIT_SESSION;
    ops::put_u32(cmd, layout::CONTAINER, container);
    ops::put_u32(cmd, layout::A, words.a);
    ops::put_u32(cmd, layout::B, words.b);
    ops::put_u32(cmd, layout::C, words.c);
    ops::put_u32(cmd, layout::D, words.d);
    ops::put_u32(cmd, layout::F, words.f);
    ops::put_u32(cmd, layout::INIT_LENGTH, static_cast<std::uint32_t>(input.data.size()));
    ops::put_u32(cmd, layout::POLICY_COUNT, static_cast<std::uint32_t>(input.policies.size()));
    ops::put_bytes(cmd, layout::PACKED, input.data);
    const std::size_t policies_at =
        put_auth_group(cmd, layout::PACKED + input.data.size(), words.auth_word, response);
    admin_ops::serialize_policy_set(cmd, policies_at, input.policies);
    const auto sessions = partition_sessions(partition);
    if (std::uint32_t rc = send_command(cmd); rc != RC_OK) {
        return rc;
    }
    forget_partition_sessions(partition, sessions);  // the HSM ended them all
    return RC_OK;
}

// The null-state challenge of the container's partition; the response goes to INIT_SESSION.
std::uint32_t issue_null_state_challenge(std::uint32_t container, challenge_run_t& run) {
    if (std::uint32_t rc = resolve_container(container, run.partition); rc != RC_OK) {
        return rc;
    }
    if (std::uint32_t rc = null_state_challenge(run.partition, container, run.challenge);
        rc != RC_OK) {
        return rc;
    }
    run.session = INIT_SESSION;
    // Looked up again: a restart of the tunnel layer meanwhile may have dropped the container.
    return resolve_container(container, run.partition);
}

}  // namespace

std::uint32_t partition_init(void* host, std::uint32_t container, const api_memory_block* init_data,
                             const api_memory_block* secret, std::uint32_t a, std::uint32_t b,
                             std::uint32_t c, std::uint32_t d, std::uint32_t e, std::uint32_t f,
                             const api_policy_data* policies) {
    const std::uint32_t auth_word = secret != nullptr || c != 0 ? SECRET_MODE : host_auth_word(e);
    return partition_init_exec(host, container, init_data, secret, a, b, c, d, auth_word, f,
                               policies);
}

std::uint32_t partition_init_exec(void*, std::uint32_t container, const api_memory_block* init_data,
                                  const api_memory_block* secret, std::uint32_t a, std::uint32_t b,
                                  std::uint32_t c, std::uint32_t d, std::uint32_t auth_word,
                                  std::uint32_t f, const api_policy_data* policies) {
    // Both are part of what initialises the partition; a missing one is refused before a
    // challenge is spent rather than sent as if it were empty.
    auto data = ops::required_input(init_data);
    auto entries = admin_ops::take_policies(policies);
    if (!data || !entries) {
        return RC_POINTER_INVALID;
    }
    const init_input_t input{*data, *entries};
    if (!init_request_size(input, MAX_OAEP_OUTPUT)) {
        return ops::INPUT_BEYOND_TRANSPORT;
    }
    const init_words_t words{a, b, c, d, f, auth_word};
    return challenge_response(
        [&](challenge_run_t& run) { return issue_null_state_challenge(container, run); }, {secret},
        [&](const challenge_run_t& run) {
            return send_partition_init(run.partition, container, words, input, run.responses[0]);
        });
}

std::uint32_t reset_pin(void* host, std::uint32_t session, std::uint32_t container,
                        std::uint32_t value, const api_memory_block* secret,
                        std::uint32_t host_value) {
    const std::uint32_t auth_word = secret != nullptr ? SECRET_MODE : host_auth_word(host_value);
    return reset_pin_exec(host, session, container, value, secret, auth_word);
}

std::uint32_t reset_pin_exec(void*, std::uint32_t session, std::uint32_t container,
                             std::uint32_t value, const api_memory_block* secret,
                             std::uint32_t auth_word) {
    return challenge_response(
        [&](challenge_run_t& run) { return issue_container_challenge(session, container, run); },
        {secret},
        [&](const challenge_run_t& run) {
            return send_init_pin(run.partition, run.session, container, value, auth_word,
                                 run.responses[0]);
        });
}

std::uint32_t change_pin(void*, std::uint32_t session, const api_memory_block* first,
                         const api_memory_block* second, std::uint16_t, std::uint16_t) {
    if (!ops::required_input(first) || !ops::required_input(second)) {
        return RC_POINTER_INVALID;
    }
    // Both answer the same challenge; the HSM expects the one from the second secret first.
    return challenge_response(
        [&](challenge_run_t& run) { return issue_session_challenge(session, run); },
        {second, first}, send_set_pin);
}
