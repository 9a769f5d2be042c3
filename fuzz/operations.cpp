// Every operation's reading of its reply. A scripted partition completes the tunnel once, then
// answers each command of the chosen operation with the fuzz bytes as its sealed body, so the
// input reaches the operation's parsing and the host's outputs. Setup steps that must succeed
// first (a multi-part init, a search init) get plain well-formed replies.
//
// Input: operation (byte 0), mode (byte 1), parameter (byte 2), then the reply body.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <vector>

#include "config/codes.h"
#include "operations/admin.h"
#include "operations/crypto.h"
#include "operations/keys.h"
#include "operations/keys_common.h"
#include "operations/login.h"
#include "operations/objects.h"
#include "operations/queries.h"
#include "operations/search.h"
#include "operations/sessions.h"
#include "plugin/command.h"
#include "plugin/session_maps.h"
#include "tests/support/fake_hsm.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// Serial of the one partition the fake HSM is built with in LLVMFuzzerInitialize, and the
// partition SESSION is mapped to before each input.
constexpr std::uint64_t PARTITION = 501;
constexpr std::uint32_t CONTAINER = 1000000;  // the first (only) partition's container
// Handle passed by every session-scoped call; it is mapped to PARTITION before each input so the
// plug-in finds the partition to send to.
constexpr std::uint32_t SESSION = 0x51;
// Object handle the calls name; wrap_key and derive_and_wrap also pass KEY + 1 as their second
// key.
constexpr std::uint32_t KEY = 0x777;
// Size of host_t::buffer and the first, full choice in ROOMS.
constexpr std::size_t OUTPUT_CAPACITY = 4096;
// Operation, mode and parameter bytes; inputs shorter than this are skipped, and the reply body
// starts right after them.
constexpr std::size_t HEADER = 3;

// Mode bits: the result word the replies carry, the host's output room, and whether the
// command-context replies are fuzzed as well.
constexpr std::uint32_t RESULTS[] = {RC_OK, RC_OK, RC_RETRY, ORVA_RET_CONTEXT_INVALID};
// Mode bits 0 and 1 index RESULTS, so two of the four values give RC_OK; for example mode 0x02
// makes every fuzzed reply carry RC_RETRY.
constexpr std::uint8_t RESULT_MASK = 0x03;
// Mode bits 2 and 3 index ROOMS: mode 0x08 gives (0x08 >> 2) & 0x03 = 2, room 0, so host_t::out
// gets a null pointer and length 0.
constexpr std::uint8_t ROOM_SHIFT = 2;
constexpr std::uint8_t ROOM_MASK = 0x03;
// 16 and 1 are short rooms, smaller than many replies, so the paths that find too little output
// room are reached.
constexpr std::uint32_t ROOMS[] = {OUTPUT_CAPACITY, 16, 0, 1};  // 0: a length query
// Mode bit 4: when set, the open-context replies also carry the fuzzed result and body instead of
// the well-formed ones.
constexpr std::uint8_t FUZZ_CONTEXT = 0x10;

// Mechanism types picked by the parameter byte: a plain one and the two that derive values.
constexpr std::uint32_t MECHANISMS[] = {0x1082, key_ops::DERIVE_VALUES,
                                        key_ops::DERIVE_VALUES_WITH_STATUS};

// The reply plan the answer callback follows. LLVMFuzzerTestOneInput rewrites it before the setup
// step and again before the call.
struct script_t {
    // While true, every command gets a well_formed reply, whatever its code.
    bool setup = false;
    bool fuzz_context = false;
    std::uint32_t result = RC_OK;
    bytes_t body;
};
// Shared by LLVMFuzzerTestOneInput, which writes it, and answer, which the fake HSM calls for each
// command it receives.
script_t s_script;

// Builds a canned reply by command code. Context opens get a 20-byte body and session opens a
// 4-byte body; any other command gets filler bytes.
fake::reply_t well_formed(const fake::received_t& received) {
    switch (received.code) {
        case ORVA_OPEN_CONTEXT_SESSION:
        case ORVA_OPEN_CONTEXT_SESSIONLESS:
            return fake::with_body(
                {0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        case ORVA_OPEN_SESSION:
            return fake::with_body({0x00, 0x01, 0x00, 0x00});
        default: {
            // A saved-context or search id and room, as far as the command's reply buffer takes:
            // the transport refuses a longer reply.
            const std::size_t room = received.response_capacity -
                                     std::min(received.response_capacity, response_layout::BODY);
            // At most 40 bytes of 0xA1, fewer when the room is smaller.
            return fake::with_body(bytes_t(std::min<std::size_t>(40, room), 0xA1));
        }
    }
}

// Installed as the fake HSM's script. Each command of the chosen operation gets the same reply
// unless a rule above sends it to well_formed.
fake::reply_t answer(const fake::received_t& received) {
    const bool context = received.code == ORVA_OPEN_CONTEXT_SESSION ||
                         received.code == ORVA_OPEN_CONTEXT_SESSIONLESS;
    // Context opens stay well-formed by default, so the fuzz bytes reach the operation's own reply
    // parsing rather than stopping at the context step.
    if (s_script.setup || (context && !s_script.fuzz_context)) {
        return well_formed(received);
    }
    // A reply with the mode's result word and the raw fuzz body. Each command gets its own copy of
    // the body.
    fake::reply_t reply;
    reply.result = s_script.result;
    reply.body = s_script.body;
    return reply;
}

// The host's side of one call: inputs, and outputs that the plug-in fills or allocates.
struct host_t {
    std::uint8_t param = 0;
    // Taken from mode bits 2 and 3 in the constructor; the field's initial value is always
    // overwritten.
    std::uint32_t room = OUTPUT_CAPACITY;
    // Backs out whenever room is not zero.
    std::array<std::uint8_t, OUTPUT_CAPACITY> buffer{};
    // Zero bytes shared by in, tmpl and both mechanisms' parameters.
    std::array<std::uint8_t, 64> input{};
    api_memory_block out{};
    // in and tmpl both start at input's first byte, so they overlap.
    api_memory_block in{input.data(), 32};
    api_memory_block tmpl{input.data(), 24};
    // id_block and value_block below point into these arrays; copying host_t would leave them
    // pointing at the source object.
    std::array<std::uint32_t, 2> ids{1, 2};
    std::array<std::uint32_t, 2> values{3, 4};
    api_integer_block id_block{ids.data(), 2};
    api_integer_block value_block{values.data(), 2};
    // Starts null and empty so the plug-in can allocate it; the destructor frees whatever it
    // holds.
    api_integer_block list{nullptr, 0};
    api_integer_block second_list{nullptr, 0};
    api_policy_entry entries[2]{{1, 2, 3, 4}, {5, 6, 7, 8}};
    api_policy_data policies{entries, 2};
    // Target of mechanism's fourth field, which the derive mechanisms are given.
    std::uint64_t value = 0;
    api_mechanism mechanism{};
    api_mechanism second_mechanism{};
    api_cipher_mode mode{};
    api_session_info info{};
    // Scalar outputs that the operations write and nothing reads back.
    std::uint32_t w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    std::uint64_t serial = 0;

    // Example with parameter 0x47 (71): the mechanism is MECHANISMS[71 % 3 = 2],
    // DERIVE_VALUES_WITH_STATUS. The cipher mode is 1 << (71 % 5) = 2, with bit 0x40 set giving 1
    // and bit 0x80 clear giving 0.
    explicit host_t(std::uint8_t mode_byte, std::uint8_t parameter) : param(parameter) {
        room = ROOMS[(mode_byte >> ROOM_SHIFT) & ROOM_MASK];
        // A zero room gives a null data pointer with length 0, not an empty view of buffer.
        out = {room == 0 ? nullptr : buffer.data(), room};
        mechanism = {
            MECHANISMS[parameter % std::size(MECHANISMS)], 16, input.data(), &value, 0, 0, 0, 0};
        // Fixed mechanism for the crypto, sign, verify and wrap calls; unlike mechanism, it does
        // not vary with the parameter and has no output pointer.
        second_mechanism = {0x1082, 16, input.data(), nullptr, 0, 0, 0, 0};
        mode = {static_cast<std::uint32_t>(1u << (parameter % 5)),
                static_cast<std::uint8_t>(parameter & 0x40 ? 1 : 0),
                static_cast<std::uint8_t>(parameter & 0x80 ? 1 : 0)};
    }
    // Copies are barred because out, in, tmpl, the integer blocks and policies point into this
    // object's own arrays.
    host_t(const host_t&) = delete;
    host_t& operator=(const host_t&) = delete;

    // Releases what the plug-in allocated for the host, as slots 2 and 3 would.
    ~host_t() {
        // Frees out only when the plug-in replaced its pointer. When room is 0, out.data stays
        // null, and free of null does nothing.
        if (out.data != buffer.data()) {
            std::free(out.data);
        }
        // Both lists start null, so free does nothing when the plug-in allocated nothing.
        std::free(list.data);
        std::free(second_list.data);
    }
};

// An operation runs setup, if present, under well-formed replies, then runs call under the fuzzed
// replies. Both act on the same host_t.
struct operation_t {
    // LLVMFuzzerTestOneInput skips an empty setup; a non-empty one must return RC_OK or the run
    // traps.
    std::function<std::uint32_t(host_t&)> setup;  // may be empty
    // The result is discarded: any return code is accepted, and only crashes or sanitizer reports
    // count as findings.
    std::function<std::uint32_t(host_t&)> call;
};

// clang-format off
const operation_t OPERATIONS[] = {
    // Sessions and login.
    {{}, [](host_t& h) { return open_session(nullptr, 0, CONTAINER, &h.w1, 0); }},
    {{}, [](host_t&) { return close_session(nullptr, SESSION); }},
    {{}, [](host_t&) { return close_all_sessions(nullptr, CONTAINER, nullptr); }},
    {{}, [](host_t&) { return clean_access(nullptr, CONTAINER); }},
    {{}, [](host_t&) { return close_application_id(nullptr, 0, CONTAINER); }},
    {{}, [](host_t&) { return logout(nullptr, SESSION); }},
    {{}, [](host_t& h) { return get_session_info(nullptr, SESSION, &h.info, &h.w1, &h.w2, &h.w3, &h.w4); }},
    {{}, [](host_t& h) { return login(nullptr, SESSION, CONTAINER, h.param % 4, &h.in, 0, false); }},
    {{}, [](host_t& h) { return login_exec(nullptr, SESSION, CONTAINER, h.param % 4, &h.in, h.param, false); }},
    {{}, [](host_t& h) { return request_challenge(nullptr, SESSION, CONTAINER, h.param, &h.w1, &h.out); }},
    // Objects and searches.
    {{}, [](host_t& h) { return create_object(nullptr, SESSION, &h.tmpl, 0, &h.w1); }},
    {{}, [](host_t&) { return destroy_object(nullptr, SESSION, KEY); }},
    {{}, [](host_t& h) { return destroy_multiple_objects(nullptr, SESSION, &h.id_block, &h.w1); }},
    {{}, [](host_t& h) { return copy_object(nullptr, SESSION, KEY, &h.tmpl, &h.w1); }},
    {{}, [](host_t& h) { return get_object_size(nullptr, SESSION, KEY, &h.w1); }},
    {{}, [](host_t& h) { return get_attribute_size(nullptr, SESSION, KEY, h.param, &h.w1); }},
    {{}, [](host_t& h) { return get_attribute_value(nullptr, SESSION, KEY, h.param, &h.out); }},
    {{}, [](host_t& h) { return set_attribute_value(nullptr, SESSION, KEY, &h.tmpl); }},
    {{}, [](host_t& h) { return get_object_ouid(nullptr, CONTAINER, 1, 2, h.buffer.data()); }},
    {{}, [](host_t& h) { return get_object_handle(nullptr, CONTAINER, h.input.data(), &h.w1, &h.w2); }},
    {{}, [](host_t& h) { return find_objects_init(nullptr, SESSION, &h.tmpl); }},
    {[](host_t& h) { return find_objects_init(nullptr, SESSION, &h.tmpl); },
     [](host_t& h) { return find_objects_update(nullptr, SESSION, &h.list, h.param); }},
    {[](host_t& h) { return find_objects_init(nullptr, SESSION, &h.tmpl); },
     [](host_t&) { return find_objects_final(nullptr, SESSION); }},
    // Multi-part and single-part cryptography.
    {{}, [](host_t& h) { return encrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); }},
    {[](host_t& h) { return encrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return encrypt_update(nullptr, SESSION, &h.mode, 0, &h.in, &h.out); }},
    {[](host_t& h) { return encrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return encrypt_final(nullptr, SESSION, &h.out); }},
    {{}, [](host_t& h) { return encrypt_single_part(nullptr, SESSION, &h.second_mechanism, &h.mode, KEY, &h.in, &h.out); }},
    {[](host_t& h) { return decrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return decrypt_update(nullptr, SESSION, &h.mode, 0, &h.in, &h.out); }},
    {[](host_t& h) { return decrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return decrypt_final(nullptr, SESSION, &h.out); }},
    {{}, [](host_t& h) { return decrypt_single_part(nullptr, SESSION, &h.second_mechanism, &h.mode, KEY, &h.in, &h.out); }},
    {[](host_t& h) { return decrypt_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t&) { return decrypt_cancel(nullptr, SESSION); }},
    {{}, [](host_t& h) { return digest_init(nullptr, SESSION, &h.second_mechanism); }},
    {[](host_t& h) { return digest_init(nullptr, SESSION, &h.second_mechanism); },
     [](host_t& h) { return digest_update(nullptr, SESSION, &h.in); }},
    {[](host_t& h) { return digest_init(nullptr, SESSION, &h.second_mechanism); },
     [](host_t&) { return digest_key(nullptr, SESSION, KEY); }},
    {[](host_t& h) { return digest_init(nullptr, SESSION, &h.second_mechanism); },
     [](host_t& h) { return digest_final(nullptr, SESSION, &h.out); }},
    {{}, [](host_t& h) { return sign_single_part(nullptr, SESSION, &h.second_mechanism, KEY, &h.in, 0, &h.out); }},
    {[](host_t& h) { return sign_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return sign_update(nullptr, SESSION, &h.in); }},
    {[](host_t& h) { return sign_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return sign_final(nullptr, SESSION, 0, &h.out); }},
    {{}, [](host_t& h) { return verify_single_part(nullptr, SESSION, &h.second_mechanism, KEY, &h.in, &h.tmpl); }},
    {[](host_t& h) { return verify_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return verify_update(nullptr, SESSION, &h.in); }},
    {[](host_t& h) { return verify_init(nullptr, SESSION, &h.second_mechanism, KEY); },
     [](host_t& h) { return verify_final(nullptr, SESSION, &h.tmpl); }},
    // Keys.
    {{}, [](host_t& h) { return generate_kcv(nullptr, SESSION, &h.in, 0, h.param); }},
    {{}, [](host_t& h) { return generate_key(nullptr, SESSION, &h.mechanism, &h.tmpl, 1, &h.w1); }},
    {{}, [](host_t& h) { return generate_key_pair(nullptr, SESSION, &h.mechanism, &h.tmpl, &h.tmpl, 1, &h.w1, &h.w2); }},
    {{}, [](host_t& h) { return wrap_key(nullptr, SESSION, &h.second_mechanism, KEY, KEY + 1, &h.out); }},
    {{}, [](host_t& h) { return unwrap_key(nullptr, SESSION, &h.second_mechanism, KEY, &h.in, &h.tmpl, 1, &h.w1); }},
    {{}, [](host_t& h) { return derive_key(nullptr, SESSION, &h.mechanism, KEY, &h.tmpl, 1, &h.w1); }},
    {{}, [](host_t& h) { return derive_and_wrap(nullptr, SESSION, &h.mechanism, KEY, &h.tmpl, &h.second_mechanism, KEY + 1, &h.out); }},
    {{}, [](host_t& h) { return generate_random(nullptr, SESSION, &h.out); }},
    // Partition administration.
    {{}, [](host_t& h) { return partition_init(nullptr, CONTAINER, &h.tmpl, &h.in, 1, 2, 3, 4, 5, 6, &h.policies); }},
    {{}, [](host_t& h) { return partition_init_exec(nullptr, CONTAINER, &h.tmpl, &h.in, 1, 2, 3, 4, h.param, 6, &h.policies); }},
    {{}, [](host_t&) { return partition_zeroize(nullptr, SESSION, CONTAINER); }},
    {{}, [](host_t& h) { return reset_pin(nullptr, SESSION, CONTAINER, h.param, &h.in, 0); }},
    {{}, [](host_t& h) { return reset_pin_exec(nullptr, SESSION, CONTAINER, h.param, &h.in, h.param); }},
    {{}, [](host_t& h) { return change_pin(nullptr, SESSION, &h.in, &h.tmpl, 0, 0); }},
    {{}, [](host_t& h) { return set_container_policy(nullptr, SESSION, CONTAINER, &h.id_block, &h.value_block); }},
    {{}, [](host_t& h) { return validate_container_policy_set(nullptr, h.param, &h.policies, &h.list); }},
    {{}, [](host_t& h) { return clone_target_init(nullptr, SESSION, 0, &h.in, &h.out, h.param & 1); }},
    {{}, [](host_t& h) { return clone_as_source(nullptr, SESSION, 1, 2, &h.in, &h.out, h.param & 1); }},
    {{}, [](host_t& h) { return clone_as_target(nullptr, SESSION, 0, &h.in, 1, 2, &h.w1, h.param & 1); }},
    // Partition and HSM queries.
    {{}, [](host_t& h) { return get_command(nullptr, h.param, h.out.data, &h.out.length); }},
    {{}, [](host_t& h) { return get_command2(nullptr, h.param, h.ids.data(), 2, h.out.data, &h.out.length); }},
    {{}, [](host_t& h) { return get_twc3(nullptr, SESSION, &h.out); }},
    {{}, [](host_t& h) { return get_mechanism_list(nullptr, &h.list); }},
    {{}, [](host_t& h) { return get_mechanism_info(nullptr, h.param, &h.w1, &h.w2, &h.w3); }},
    {{}, [](host_t& h) { return partition_serial_no_get(nullptr, CONTAINER, &h.serial); }},
    {{}, [](host_t& h) { return get_container_name(nullptr, CONTAINER, &h.out); }},
    {{}, [](host_t& h) { return get_partition_status(nullptr, CONTAINER, &h.w1, &h.w2, &h.w3); }},
    {{}, [](host_t& h) { return get_partition_role_state(nullptr, CONTAINER, h.param, &h.w1); }},
    {{}, [](host_t& h) { return get_hsm_capabilities(nullptr, &h.list, &h.second_list); }},
    {{}, [](host_t& h) { return get_hsm_policies(nullptr, &h.list, &h.second_list); }},
    {{}, [](host_t& h) { return get_container_capabilities(nullptr, CONTAINER, &h.list, &h.second_list); }},
    {{}, [](host_t& h) { return get_container_policies(nullptr, CONTAINER, &h.list, &h.second_list); }},
    {{}, [](host_t& h) { return get_config_element_desc(nullptr, CONTAINER, h.param, 0, 0, &h.w1, &h.w2, &h.w3, &h.out); }},
    {{}, [](host_t& h) { return mtk_get_state(nullptr, &h.w1); }},
    {{}, [](host_t& h) { return get_container_storage(nullptr, CONTAINER, &h.w1); }},
    {{}, [](host_t& h) { return get_default_partition_policy_value(nullptr, h.param, &h.w1); }},
};
// clang-format on

fake::hsm* s_hsm = nullptr;

}  // namespace

// Runs once per process. The fake HSM holds one partition with a freshly made key, is installed as
// the transport and answers through answer. It is shared by every input and never deleted.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    s_hsm = new fake::hsm({{PARTITION, fake::hsm::make_key()}});
    s_hsm->install();
    s_hsm->set_script(&answer);
    return 0;
}

// Example input 05 12 00 AA BB: operation 5 is logout. Mode 0x12 gives RESULTS[2] = RC_RETRY, room
// bits (0x12 >> 2) & 3 = 0 for full room, and bit 0x10 fuzzes context replies; the body is AA BB.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER) {
        return 0;
    }
    // The modulo makes every first byte pick some entry, so the table's size can change without
    // breaking inputs.
    const operation_t& operation = OPERATIONS[data[0] % std::size(OPERATIONS)];
    const std::uint8_t mode = data[1];

    // Every input starts from the same bookkeeping: one session on the partition.
    s_session_partition_map.clear();
    // Saved contexts are cleared so one input's contexts cannot change how the next input runs.
    for (auto* contexts : saved_context_tables()) {
        contexts->clear();
    }
    // Added back after the clear so every input starts with exactly one session on PARTITION.
    s_session_partition_map.insert_or_assign(SESSION, PARTITION);
    // Commands received during the previous input are dropped.
    s_hsm->clear_received();

    // Built before the setup step, so the setup and the call use the same host outputs and
    // parameter.
    host_t host(mode, data[2]);
    if (operation.setup) {
        // The setup's commands get well-formed replies, such as an init's context or search id.
        s_script.setup = true;
        if (operation.setup(host) != RC_OK) {
            __builtin_trap();  // the harness's own setup must succeed
        }
    }
    // Whole-struct assignment also clears setup. From here every command gets the mode's result
    // word and the bytes after the header.
    s_script = {false, (mode & FUZZ_CONTEXT) != 0, RESULTS[mode & RESULT_MASK],
                bytes_t(data + HEADER, data + size)};
    (void)operation.call(host);
    // Always 0, since findings show up only as traps, crashes or sanitizer reports.
    return 0;
}
