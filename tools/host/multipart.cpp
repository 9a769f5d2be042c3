/*
 * Runs whole multi-part operations over the plug-in: init, then one update per piece the reader
 * yields, then the final step, stopping at the first step whose code is not zero. Cipher runs hand
 * each update's output and then the final output to the writer as they come. Digest, sign and
 * verify share init_and_update and differ only in their final step. A failure comes back as an
 * outcome_t naming the slot that failed.
 */
#include "tools/host/multipart.h"

#include <algorithm>

namespace host {
namespace {

constexpr std::uint32_t OK = 0;

// Zero is success; any other code names the slot, so sign with "_update" gives "sign_update".
outcome_t step(operation_t operation, const char* suffix, std::uint32_t rc) {
    if (rc == OK) {
        return {};
    }
    return {std::string(operation_name(operation)) + suffix, rc};
}

// Init, then one data update per piece of input: for the digest, sign and verify kinds.
outcome_t init_and_update(const Plugin& plugin, std::uint32_t session, operation_t operation,
                          const mechanism_t& mechanism, std::uint32_t key, const read_fn& read) {
    if (auto rc = plugin.init(operation, session, mechanism, key); rc != OK) {
        return step(operation, "_init", rc);
    }
    std::vector<std::uint8_t> piece;
    // The first failing update ends the run, and no final step is called then.
    while (read(piece)) {
        if (auto rc = plugin.update(operation, session, piece); rc != OK) {
            return step(operation, "_update", rc);
        }
    }
    return {};
}

}  // namespace

read_fn read_span(std::span<const std::uint8_t> bytes) {
    // The span is held as a view, so its bytes must outlive the reader. For 150000 bytes it yields
    // 65536, 65536 and 18928 bytes, then an empty piece and false; an empty span ends at once, so
    // a run goes straight from init to its final step.
    return [bytes, offset = std::size_t{0}](std::vector<std::uint8_t>& piece) mutable {
        const std::size_t size = std::min(UPDATE_SIZE, bytes.size() - offset);
        piece.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
        return size != 0;
    };
}

outcome_t run_cipher(const Plugin& plugin, std::uint32_t session, operation_t operation,
                     const mechanism_t& mechanism, const cipher_mode_t& mode, std::uint32_t key,
                     const read_fn& read, const write_fn& write) {
    if (auto rc = plugin.init(operation, session, mechanism, key); rc != OK) {
        return step(operation, "_init", rc);
    }
    std::vector<std::uint8_t> piece;
    std::vector<std::uint8_t> output;
    while (read(piece)) {
        if (auto rc = plugin.cipher_update(operation, session, mode, piece, output); rc != OK) {
            return step(operation, "_update", rc);
        }
        // Written even when empty, as a block cipher may hold back a piece's last bytes until a
        // later step.
        write(output);
    }
    if (auto rc = plugin.finish(operation, session, output); rc != OK) {
        return step(operation, "_final", rc);
    }
    // The final output, such as padding or held-back blocks, goes out last; after a failure,
    // earlier output has already reached the writer.
    write(output);
    return {};
}

outcome_t run_digest(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                     const read_fn& read, std::vector<std::uint8_t>& digest) {
    constexpr auto DIGEST = operation_t::digest;
    // Plugin::init drops the key for a digest, so this zero is never passed on.
    constexpr std::uint32_t NO_KEY = 0;
    if (auto outcome = init_and_update(plugin, session, DIGEST, mechanism, NO_KEY, read);
        !outcome.ok()) {
        return outcome;
    }
    return step(DIGEST, "_final", plugin.finish(DIGEST, session, digest));
}

outcome_t run_sign(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                   std::uint32_t key, const read_fn& read, std::vector<std::uint8_t>& signature) {
    constexpr auto SIGN = operation_t::sign;
    if (auto outcome = init_and_update(plugin, session, SIGN, mechanism, key, read);
        !outcome.ok()) {
        return outcome;
    }
    return step(SIGN, "_final", plugin.finish(SIGN, session, signature));
}

outcome_t run_verify(const Plugin& plugin, std::uint32_t session, const mechanism_t& mechanism,
                     std::uint32_t key, const read_fn& read,
                     std::span<const std::uint8_t> signature) {
    constexpr auto VERIFY = operation_t::verify;
    if (auto outcome = init_and_update(plugin, session, VERIFY, mechanism, key, read);
        !outcome.ok()) {
        return outcome;
    }
    // The verify final's code is the verdict: zero when the signature verifies.
    return step(VERIFY, "_final", plugin.verify_finish(session, signature));
}

}  // namespace host
