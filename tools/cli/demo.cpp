/*
 * Runs the plug-in through its whole sequence against an HSM service. The sequence is version,
 * initialise, container status, the info tables, a PIN change and back, and then a logged-in
 * session. Inside the session it creates, finds, reads and destroys an object, generates an AES
 * key and an EC key pair, and uses them for a multi-part cipher round trip, ECDSA signing with a
 * tampered-message check, a SHA-256 digest compared with OpenSSL and random bytes. Each stage
 * returns false on its first failed slot, and callers chain stages with && so later stages are
 * skipped. Cleanup (destroying the object and keys, ending the session, finalising) still runs and
 * folds its own result into the exit status.
 */
#include "tools/cli/demo.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/code_names.h"
#include "tools/cli/admin.h"
#include "tools/cli/info.h"
#include "tools/cli/objects.h"
#include "tools/host/data_io.h"
#include "tools/host/keys.h"
#include "tools/host/mechanisms.h"
#include "tools/host/multipart.h"
#include "tools/host/templates.h"

namespace cli {
namespace {

using host::operation_t;
using bytes = std::vector<std::uint8_t>;

// The user PIN the stand-in service accepts, used when $XIMORA_PIN is not set.
constexpr const char* DEMO_PIN = "userpin";
// Longer than three updates, so that the ciphers, the signature and the digest run in parts.
constexpr std::size_t MESSAGE_SIZE = 200'000;
// The number of bytes random_bytes asks generate_random for; they are printed as 64 hex digits.
constexpr std::size_t RANDOM_SIZE = 32;
// The HSM's verdict on a signature that does not match.
constexpr std::uint32_t SIGNATURE_INVALID = 0x00C00000;

// Labelled with this process's id, so that a search finds the demo's objects alone even on a
// partition other runs have used.
std::string demo_label(const char* what) {
    // With what "aes" and process id 4242, the label ends in "aes 4242", so two runs alive at the
    // same time get different labels.
    return std::string("ximora demo ") + what + " " + std::to_string(::getpid());
}

bytes to_bytes(const std::string& text) {
    // The label is converted without a terminator, and the same conversion feeds both the template
    // and the read-back check, so the two compare byte for byte.
    return {text.begin(), text.end()};
}

// A search by the demo's template must find exactly `expected`.
bool find_exactly(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                  const bytes& tmpl, const std::vector<std::uint32_t>& expected) {
    // find clears this before the query, so only the search's own handles are compared.
    std::vector<std::uint32_t> handles;
    if (!find(plugin, steps, session, tmpl, handles)) {
        return false;
    }
    // Vector equality is order-sensitive; the demo only ever expects zero or one handle, so order
    // does not matter here.
    if (handles != expected) {
        complain("the search found other objects than expected");
        return false;
    }
    return true;
}

bool read_label(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                std::uint32_t handle, const bytes& expected) {
    bytes label;
    // The label is read back from the HSM rather than taken from the template, so a mismatch shows
    // the object did not store what create_object was given.
    if (!read_attribute(plugin, steps, session, handle, host::CKA_LABEL, label)) {
        return false;
    }
    if (label != expected) {
        complain("the label read back differs from the one written");
        return false;
    }
    return true;
}

bool demo_objects(const Plugin& plugin, const Steps& steps, std::uint32_t session) {
    const auto label = to_bytes(demo_label("object"));
    // The template holds only the label, so both create and find work with this single attribute.
    const auto tmpl = host::serialise_template({{host::CKA_LABEL, label}});
    std::uint32_t handle = 0;
    if (!create(plugin, steps, session, tmpl, handle)) {
        return false;
    }
    std::uint32_t size = 0;
    // The && chain stops at the first failed check, and the object's size is noted only when all
    // three succeed.
    const bool ok = find_exactly(plugin, steps, session, tmpl, {handle}) &&
                    read_label(plugin, steps, session, handle, label) &&
                    steps.report("get_object_size", plugin.object_size(session, handle, size));
    if (ok) {
        steps.note("  object %u: %u bytes\n", handle, size);
    }
    // Destroyed whatever happened above, so that a failed step leaves nothing behind.
    const bool destroyed = steps.report("destroy_object", plugin.destroy_object(session, handle));
    // The final search must find nothing, which confirms the destroy took effect; it is skipped
    // when an earlier step already failed.
    return ok && destroyed && find_exactly(plugin, steps, session, tmpl, {});
}

// The keys the cryptography steps use; `created` collects every handle, for the end.
struct demo_keys_t {
    // The three handles stay 0 until generate_keys fills them.
    std::uint32_t aes = 0;
    std::uint32_t ec_private = 0;
    std::uint32_t ec_public = 0;
    // Handles are collected in creation order as each generation succeeds. If the key pair fails,
    // the AES key is already here and is still destroyed.
    std::vector<std::uint32_t> created;
};

bool generate_keys(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                   demo_keys_t& keys) {
    // key_generation yields the mechanism and the attribute templates; a single key uses only
    // `first`.
    const auto aes = host::key_generation(host::parse_key_spec("aes", demo_label("aes"), ""));
    const auto tmpl = host::serialise_template(aes.first);
    if (!steps.report(
            "generate_key",
            plugin.generate_key(session, aes.mechanism, tmpl,
                                static_cast<std::uint32_t>(aes.first.size()), keys.aes))) {
        return false;
    }
    keys.created.push_back(keys.aes);
    steps.note("  AES-256 key %u\n", keys.aes);
    const auto ec = host::key_generation(host::parse_key_spec("ec", demo_label("ec"), ""));
    // One count covers both templates: the public attributes plus the private ones.
    const auto count = static_cast<std::uint32_t>(ec.first.size() + ec.second.size());
    if (!steps.report(
            "generate_key_pair",
            plugin.generate_key_pair(session, ec.mechanism, host::serialise_template(ec.first),
                                     host::serialise_template(ec.second), count, keys.ec_public,
                                     keys.ec_private))) {
        return false;
    }
    // Private before public, which is the order destroy_all later destroys them in.
    keys.created.insert(keys.created.end(), {keys.ec_private, keys.ec_public});
    steps.note("  EC P-256 private key %u, public key %u\n", keys.ec_private, keys.ec_public);
    return true;
}

// A whole multi-part operation reads as one step: named after the slot that failed, if any.
bool report_run(const Steps& steps, const char* what, const host::outcome_t& outcome) {
    // If a slot partway through a multi-part run fails, the line is named after that slot
    // (outcome.step) instead of the overall name such as "encrypt (aes-cbc-pad)".
    return steps.report(outcome.ok() ? what : outcome.step.c_str(), outcome.rc);
}

bool cipher_round_trip(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                       const demo_keys_t& keys, const bytes& message) {
    const auto cbc = host::resolve_mechanism("aes-cbc-pad", host::mechanism_use_t::cipher);
    // The parameters are an IV of IV_SIZE zero bytes, which generate_random then overwrites in
    // place.
    host::mechanism_t mechanism{cbc.type, bytes(host::IV_SIZE)};
    // The same mechanism object, and so the same IV, serves the decrypt below; changing it between
    // the two runs would make the round trip fail.
    if (!steps.report("generate_random", plugin.generate_random(session, mechanism.params))) {
        return false;
    }
    steps.note("  IV %s\n", host::to_hex(mechanism.params).c_str());
    bytes ciphertext;
    bytes plaintext;
    // Each returned lambda holds a reference to its output vector and appends every piece the
    // cipher emits, in order.
    auto append_to = [](bytes& out) {
        return [&out](std::span<const std::uint8_t> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
        };
    };
    if (!report_run(steps, "encrypt (aes-cbc-pad)",
                    host::run_cipher(plugin, session, operation_t::encrypt, mechanism, cbc.mode,
                                     keys.aes, host::read_span(message), append_to(ciphertext)))) {
        return false;
    }
    // The update count is a ceiling division; with an update size of 65536 it would be (200000 +
    // 65535) / 65536 = 4.
    steps.note("  %zu bytes in %zu updates: %zu bytes of ciphertext\n", message.size(),
               (message.size() + host::UPDATE_SIZE - 1) / host::UPDATE_SIZE, ciphertext.size());
    if (!report_run(
            steps, "decrypt (aes-cbc-pad)",
            host::run_cipher(plugin, session, operation_t::decrypt, mechanism, cbc.mode, keys.aes,
                             host::read_span(ciphertext), append_to(plaintext)))) {
        return false;
    }
    // Equality here checks both that the padding was removed and that the pieces were put back in
    // order.
    if (plaintext != message) {
        complain("the decrypted message differs from the original");
        return false;
    }
    steps.note("  %zu bytes back, equal to the message\n", plaintext.size());
    return true;
}

bool sign_and_verify(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                     const demo_keys_t& keys, const bytes& message) {
    const auto ecdsa = host::resolve_mechanism("ecdsa-sha256", host::mechanism_use_t::signature);
    // ECDSA-SHA256 takes no mechanism parameters, so the parameter bytes are empty.
    const host::mechanism_t mechanism{ecdsa.type, {}};
    bytes signature;
    if (!report_run(steps, "sign (ecdsa-sha256)",
                    host::run_sign(plugin, session, mechanism, keys.ec_private,
                                   host::read_span(message), signature))) {
        return false;
    }
    steps.note("  signature %s\n", host::to_hex(signature).c_str());
    if (!report_run(steps, "verify (ecdsa-sha256)",
                    host::run_verify(plugin, session, mechanism, keys.ec_public,
                                     host::read_span(message), signature))) {
        return false;
    }
    // Flips the lowest bit of byte 100000 in a copy; the original message stays intact for later
    // stages.
    bytes changed = message;
    changed[changed.size() / 2] ^= 0x01;
    const auto verdict = host::run_verify(plugin, session, mechanism, keys.ec_public,
                                          host::read_span(changed), signature);
    // The only passing result is the HSM's invalid-signature code. Success means a tampered
    // message was accepted, and any other code is a different failure, reported under its slot's
    // name.
    if (verdict.rc != SIGNATURE_INVALID) {
        if (verdict.ok()) {
            complain("a changed message verified");
        } else {
            report_run(steps, "verify (changed message)", verdict);
        }
        return false;
    }
    // verdict.step names the slot that returned the invalid-signature code.
    steps.note("  one bit changed: %s %s (0x%08X), as it must\n", verdict.step.c_str(),
               ResultCode(verdict.rc).AsString(), verdict.rc);
    return true;
}

bool digest_against_openssl(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                            const bytes& message) {
    const auto sha256 = host::resolve_mechanism("sha256", host::mechanism_use_t::digest);
    bytes digest;
    if (!report_run(steps, "digest (sha256)",
                    host::run_digest(plugin, session, {sha256.type, {}}, host::read_span(message),
                                     digest))) {
        return false;
    }
    // Sized for the largest digest OpenSSL can produce, then trimmed to the length it reports,
    // which is 32 bytes for SHA-256.
    bytes expected(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    // EVP_Digest returns 1 on success; the null engine selects OpenSSL's default implementation.
    if (EVP_Digest(message.data(), message.size(), expected.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        complain("OpenSSL could not compute the SHA-256 digest");
        return false;
    }
    expected.resize(length);
    if (digest != expected) {
        complain("the HSM's digest " + host::to_hex(digest) + " differs from OpenSSL's " +
                 host::to_hex(expected));
        return false;
    }
    steps.note("  %s, equal to OpenSSL's\n", host::to_hex(digest).c_str());
    return true;
}

bool random_bytes(const Plugin& plugin, const Steps& steps, std::uint32_t session) {
    bytes random(RANDOM_SIZE);
    if (!steps.report("generate_random", plugin.generate_random(session, random))) {
        return false;
    }
    steps.note("  %s\n", host::to_hex(random).c_str());
    return true;
}

bool destroy_all(const Plugin& plugin, const Steps& steps, std::uint32_t session,
                 const std::vector<std::uint32_t>& handles) {
    bool ok = true;
    // Every handle is attempted even after an earlier destroy failed; the result is false if any
    // destroy failed.
    for (std::uint32_t handle : handles) {
        const bool destroyed =
            steps.report("destroy_object", plugin.destroy_object(session, handle));
        if (destroyed) {
            steps.note("  key %u\n", handle);
        }
        ok = destroyed && ok;
    }
    return ok;
}

// A message of distinct-looking bytes, so that a misplaced piece would show.
bytes demo_message() {
    bytes message(MESSAGE_SIZE);
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Byte i is the low 8 bits of i*7 + i/256. For example, i=1 gives 7 and i=256 gives (1792
        // + 1) mod 256 = 1. Without the i>>8 term the pattern would repeat every 256 bytes, so a
        // piece moved by a multiple of 256 would go unnoticed.
        message[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    return message;
}

bool demo_cryptography(const Plugin& plugin, const Steps& steps, std::uint32_t session) {
    std::puts("== keys: generate an AES key and an EC P-256 key pair");
    demo_keys_t keys;
    // One message serves the cipher, the signature and the digest stages.
    const auto message = demo_message();
    // Each later stage runs only while every earlier one has succeeded.
    bool ok = generate_keys(plugin, steps, session, keys);
    if (ok) {
        std::printf("== encrypt and decrypt %zu bytes with AES-CBC-PAD, %zu KiB per update\n",
                    message.size(), host::UPDATE_SIZE / 1024);
        ok = cipher_round_trip(plugin, steps, session, keys, message);
    }
    if (ok) {
        std::puts("== sign and verify with ECDSA P-256; a changed message must not verify");
        ok = sign_and_verify(plugin, steps, session, keys, message);
    }
    if (ok) {
        std::puts("== digest: SHA-256 by the HSM, compared with OpenSSL's");
        ok = digest_against_openssl(plugin, steps, session, message);
    }
    if (ok) {
        std::puts("== random bytes");
        ok = random_bytes(plugin, steps, session);
    }
    // Destroyed whatever happened above.
    std::puts("== destroy the keys");
    // destroy_all comes first in the && so it runs even when ok is already false.
    return destroy_all(plugin, steps, session, keys.created) && ok;
}

bool demo_info(const Plugin& plugin, const args_t& args) {
    std::puts("== partitions and mechanisms, through the query slots");
    // The tables show what each query answered; a failed one goes to standard error.
    const Steps quiet(false, false);
    // Quiet steps print no per-slot lines, so only the tables and any failures appear.
    return show_info(plugin, quiet, args);
}

bool demo_pin_change(const Plugin& plugin, const Steps& steps, const args_t& args) {
    std::puts("== PIN: change the user's PIN, log in with the new one, change it back");
    const auto container = choose_container(plugin, steps, args);
    if (!container) {
        return false;
    }
    // The temporary PIN includes the process id, so it differs from run to run.
    const host::secret_string fresh("demo pin " + std::to_string(::getpid()));
    // Changes the PIN from the current one ($XIMORA_PIN, else DEMO_PIN) to the temporary one, logs
    // in with it, and changes it back.
    return change_pin_and_back(plugin, steps, *container, host::pin_or(DEMO_PIN), fresh);
}

bool demo_session(const Plugin& plugin, const Steps& steps, const args_t& args) {
    std::puts("== session: open, log in ($XIMORA_PIN, else the stand-in service's demo PIN)");
    HostSession session(plugin, steps);
    // When opening or logging in fails, this returns before the object and cryptography stages;
    // end() is not reached.
    if (!open_and_login(plugin, steps, args, session, host::pin_or(DEMO_PIN)) ||
        !show_session_info(plugin, steps, session.handle())) {
        return false;
    }
    std::puts("== objects: create, find by template, read an attribute, size, destroy, find");
    bool ok = demo_objects(plugin, steps, session.handle());
    // The cryptography stage is skipped when the object stage failed.
    ok = ok && demo_cryptography(plugin, steps, session.handle());
    std::puts("== log out, close the session");
    // end() comes first in the && so the logout and close happen whatever ok holds.
    return session.end() && ok;
}

}  // namespace

int run_demo(const Library& library, const args_t& args) {
    const Steps steps = Steps::walk();
    std::puts("== load");
    // The version step checks that the library exports the plug-in interface at all before
    // anything else is attempted.
    if (run_version(library, args) != 0) {
        return 1;
    }
    std::puts("== initialise (tunnel, transport, application id)");
    Plugin plugin(library);
    // A failed initialise returns at once, so finalise runs only after a successful initialise.
    if (!initialise(plugin, steps)) {
        return 1;
    }
    std::puts("== containers and their operational status");
    // list_containers returns an exit status, so 0 means success. The chain stops at the first
    // failing stage.
    bool ok = list_containers(plugin, steps, true) == 0 && demo_info(plugin, args) &&
              demo_pin_change(plugin, steps, args) && demo_session(plugin, steps, args);
    std::puts("== finalise");
    // finalise comes first in the && so it always runs once initialise has succeeded.
    ok = finalise(plugin, steps) && ok;
    return ok ? 0 : 1;
}

}  // namespace cli
