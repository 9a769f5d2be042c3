// The plug-in's cryptographic and key slots as the host calls them: multi-part operations by
// kind, key generation and random bytes.
#include <algorithm>

#include "tools/host/host_abi.h"
#include "tools/host/plugin_host.h"

namespace host {
namespace {

constexpr std::uint32_t OK = 0;
namespace slots = abi::slots;
using abi::api_memory_block;
using abi::input_block;
using abi::output_block;

// Room first offered to a final step: enough for a cipher's last blocks, a digest and any
// signature up to RSA-4096; a longer output is asked for again at its full length.
constexpr std::size_t FINAL_ROOM = 512;
// The sign final step's word that travels to the HSM unread.
constexpr std::uint32_t SIGN_PARAMETER = 0;
// The cipher update's 64-bit word that the plug-in does not read.
constexpr std::uint64_t UNUSED_WORD = 0;

// The plug-in's slot indices for one operation kind, with the name that starts its failing steps'
// names.
struct operation_slots_t {
    const char* name;
    std::size_t init;
    std::size_t update;
    std::size_t final_step;
};

// In the order of operation_t.
constexpr operation_slots_t OPERATION_SLOTS[] = {
    {"encrypt", slots::ENCRYPT_INIT, slots::ENCRYPT_UPDATE, slots::ENCRYPT_FINAL},
    {"decrypt", slots::DECRYPT_INIT, slots::DECRYPT_UPDATE, slots::DECRYPT_FINAL},
    {"digest", slots::DIGEST_INIT, slots::DIGEST_UPDATE, slots::DIGEST_FINAL},
    {"sign", slots::SIGN_INIT, slots::SIGN_UPDATE, slots::SIGN_FINAL},
    {"verify", slots::VERIFY_INIT, slots::VERIFY_UPDATE, slots::VERIFY_FINAL},
};

// Indexes by operation_t's value, so the table must keep the enum's order.
const operation_slots_t& slots_of(operation_t operation) {
    return OPERATION_SLOTS[static_cast<std::size_t>(operation)];
}

// The host's mechanism structure over `mechanism`; the plug-in reads its parameters only.
abi::api_mechanism api_mechanism_of(const mechanism_t& mechanism) {
    // Value-initialised so the fields not set here are zero; params points into the mechanism,
    // which must outlive the returned structure.
    abi::api_mechanism api{};
    api.type = mechanism.type;
    api.param_length = static_cast<std::uint32_t>(mechanism.params.size());
    api.params = const_cast<std::uint8_t*>(mechanism.params.data());
    return api;
}

bool is_cipher(operation_t operation) {
    return operation == operation_t::encrypt || operation == operation_t::decrypt;
}

}  // namespace

const char* operation_name(operation_t operation) {
    return slots_of(operation).name;
}

std::uint32_t Plugin::init(operation_t operation, std::uint32_t session,
                           const mechanism_t& mechanism, std::uint32_t key) const {
    const auto api = api_mechanism_of(mechanism);
    const std::size_t index = slots_of(operation).init;
    // The digest's init takes no key, so it is called through its own signature and the key is
    // dropped.
    if (operation == operation_t::digest) {
        auto init = slot<slots::digest_init_fn>(index);
        return init == nullptr ? NO_SLOT : init(nullptr, session, &api);
    }
    // Encrypt, decrypt, sign and verify share one keyed init signature.
    auto init = slot<slots::keyed_init_fn>(index);
    return init == nullptr ? NO_SLOT : init(nullptr, session, &api, key);
}

std::uint32_t Plugin::cipher_update(operation_t operation, std::uint32_t session,
                                    const cipher_mode_t& mode, std::span<const std::uint8_t> in,
                                    std::vector<std::uint8_t>& out) const {
    // Only encrypt and decrypt have a cipher update; any other kind gets NO_SLOT without a call to
    // the plug-in.
    auto update =
        is_cipher(operation) ? slot<slots::cipher_update_fn>(slots_of(operation).update) : nullptr;
    if (update == nullptr) {
        return NO_SLOT;
    }
    // A block cipher holds back at most a block and may release one more; a keystream cipher
    // answers exactly the input's length.
    const std::uint32_t block = std::max<std::uint32_t>(mode.block_size, 1);
    // A zero block size counts as one. Room is the input plus two blocks, so a 65536-byte piece
    // under 16-byte blocks is offered 65568 bytes.
    out.assign(in.size() + 2 * block, 0);
    const abi::api_cipher_mode api_mode{block, static_cast<std::uint8_t>(mode.keystream), 0};
    const api_memory_block input = input_block(in);
    api_memory_block output = output_block(out);
    const std::uint32_t rc = update(nullptr, session, &api_mode, UNUSED_WORD, &input, &output);
    // The reported length is clamped to the room given, and a failure leaves the output empty.
    out.resize(rc == OK ? std::min<std::size_t>(output.length, out.size()) : 0);
    return rc;
}

std::uint32_t Plugin::update(operation_t operation, std::uint32_t session,
                             std::span<const std::uint8_t> in) const {
    // Encrypt and decrypt are refused here, as their updates return output and go through
    // cipher_update.
    auto update =
        is_cipher(operation) ? nullptr : slot<slots::data_update_fn>(slots_of(operation).update);
    if (update == nullptr) {
        return NO_SLOT;
    }
    const api_memory_block input = input_block(in);
    return update(nullptr, session, &input);
}

std::uint32_t Plugin::finish(operation_t operation, std::uint32_t session,
                             std::vector<std::uint8_t>& out) const {
    // Verify has no output to collect; its final step goes through verify_finish with the
    // signature.
    if (operation == operation_t::verify) {
        return NO_SLOT;
    }
    const std::size_t index = slots_of(operation).final_step;
    auto ask = [&](api_memory_block& output) {
        // Sign's final step takes an extra word; the other kinds share one final signature.
        if (operation == operation_t::sign) {
            auto sign_final = slot<slots::sign_final_fn>(index);
            return sign_final == nullptr ? NO_SLOT
                                         : sign_final(nullptr, session, SIGN_PARAMETER, &output);
        }
        auto final_step = slot<slots::final_fn>(index);
        return final_step == nullptr ? NO_SLOT : final_step(nullptr, session, &output);
    };
    out.assign(FINAL_ROOM, 0);
    api_memory_block output = output_block(out);
    std::uint32_t rc = ask(output);
    // When the plug-in reports more than the room, the step is asked once more with room for that
    // length: a 600-byte answer gets a 600-byte buffer on the second call.
    if (rc == OK && output.length > out.size()) {
        out.assign(output.length, 0);
        output = output_block(out);
        rc = ask(output);
    }
    // The second answer is clamped as well, so a length that grew again is cut to the room; a
    // failure leaves the output empty.
    out.resize(rc == OK ? std::min<std::size_t>(output.length, out.size()) : 0);
    return rc;
}

std::uint32_t Plugin::verify_finish(std::uint32_t session,
                                    std::span<const std::uint8_t> signature) const {
    auto verify_final = slot<slots::verify_final_fn>(slots::VERIFY_FINAL);
    if (verify_final == nullptr) {
        return NO_SLOT;
    }
    // The signature goes in as input; the code returned is the plug-in's verdict on it.
    const api_memory_block block = input_block(signature);
    return verify_final(nullptr, session, &block);
}

std::uint32_t Plugin::generate_key(std::uint32_t session, std::uint32_t mechanism,
                                   std::span<const std::uint8_t> tmpl, std::uint32_t count,
                                   std::uint32_t& handle) const {
    auto generate = slot<slots::generate_key_fn>(slots::GENERATE_KEY);
    if (generate == nullptr) {
        return NO_SLOT;
    }
    // Key generation passes the mechanism without parameters.
    const auto api = api_mechanism_of({mechanism, {}});
    const api_memory_block block = input_block(tmpl);
    // count travels beside the template as given; handle is the plug-in's out parameter for the
    // new key.
    return generate(nullptr, session, &api, &block, count, &handle);
}

std::uint32_t Plugin::generate_key_pair(std::uint32_t session, std::uint32_t mechanism,
                                        std::span<const std::uint8_t> public_tmpl,
                                        std::span<const std::uint8_t> private_tmpl,
                                        std::uint32_t count, std::uint32_t& public_key,
                                        std::uint32_t& private_key) const {
    auto generate = slot<slots::generate_key_pair_fn>(slots::GENERATE_KEY_PAIR);
    if (generate == nullptr) {
        return NO_SLOT;
    }
    const auto api = api_mechanism_of({mechanism, {}});
    const api_memory_block first = input_block(public_tmpl);
    const api_memory_block second = input_block(private_tmpl);
    // The public template goes first and the private second, the order key_generation_t keeps;
    // both handles come back through the references.
    return generate(nullptr, session, &api, &first, &second, count, &public_key, &private_key);
}

std::uint32_t Plugin::generate_random(std::uint32_t session, std::span<std::uint8_t> out) const {
    auto generate = slot<slots::generate_random_fn>(slots::GENERATE_RANDOM);
    if (generate == nullptr) {
        return NO_SLOT;
    }
    // The whole span is offered as output, so the caller's span size sets how many random bytes
    // are asked for.
    api_memory_block block = output_block(out);
    return generate(nullptr, session, &block);
}

}  // namespace host
