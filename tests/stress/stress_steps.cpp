// The stateful families of a stress thread: object searches and multi-part operations, each
// step checked against what the session's search or operation of that kind is in the model,
// and the clean-up at the end of the run.
#include <openssl/evp.h>

#include <algorithm>

#include "tests/stress/stress_constants.h"
#include "tests/stress/stress_worker.h"
#include "tools/host/templates.h"

namespace stress {
namespace {

namespace slots = host::abi::slots;

// Digests into a buffer of the largest size and shrinks it to the length returned, 32 bytes for
// SHA-256. An empty result on failure never equals a real digest, so finish would count wrong
// data.
bytes sha256(std::span<const std::uint8_t> data) {
    bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    digest.resize(length);
    return digest;
}

}  // namespace

// Searches by the thread's tag. Only when the call gives OK does the model start a search,
// snapshotting the partition's object handles in the order of its objects map; find_update expects
// the service to return them in that order.
void worker::find_init(session_t& session) {
    const auto tmpl = host::serialise_template({{CKA_ID, tag_}});
    const auto block = host::abi::input_block(tmpl);
    auto init = plugin_.slot<slots::find_objects_init_fn>(slots::FIND_OBJECTS_INIT);
    if (!check(op_t::find_init, init(nullptr, session.handle, &block), OK, &session)) {
        return;
    }
    session.search = phase_t::active;
    session.search_handles.clear();
    for (const auto& [handle, value] : partition_of(session).objects) {
        session.search_handles.push_back(handle);
    }
    session.search_next = 0;
}

// Before any search the plug-in has no saved context and sends nothing; after a final one the
// service no longer knows it.
void worker::find_update(session_t& session) {
    // Asks for at least one handle per batch.
    const auto max_count = static_cast<std::uint32_t>(1 + pick(MAX_BATCH));
    host::abi::api_integer_block batch{nullptr, 0};
    auto update = plugin_.slot<slots::find_objects_update_fn>(slots::FIND_OBJECTS_UPDATE);
    const auto rc = update(nullptr, session.handle, &batch, max_count);
    std::vector<std::uint32_t> found;
    if (rc == OK && batch.data != nullptr) {
        found.assign(batch.data, batch.data + batch.count);
    }
    // The batch is released whatever the result, including when the plug-in left it null and
    // empty.
    plugin_.slot<slots::delete_integers_fn>(slots::DELETE_INTEGERS)(batch.data, batch.count);
    const auto expected = session.search == phase_t::never   ? RC_GENERAL_ERROR
                          : session.search == phase_t::ended ? CONTEXT_INVALID
                                                             : OK;
    // Data is compared only for a call that gave OK as expected.
    if (!check(op_t::find_update, rc, expected, &session) || rc != OK) {
        return;
    }
    // The service walks the objects that matched at the start and skips those destroyed since.
    const auto& objects = partition_of(session).objects;
    std::vector<std::uint32_t> wanted;
    // search_next moves past destroyed handles too, so they are never offered again. With handles
    // 3, 5, 7, handle 5 destroyed and max_count 2, wanted is 3, 7 and search_next ends at 3.
    while (session.search_next < session.search_handles.size() && wanted.size() < max_count) {
        const auto handle = session.search_handles[session.search_next++];
        if (objects.contains(handle)) {
            wanted.push_back(handle);
        }
    }
    if (found != wanted) {
        wrong(op_t::find_update, "other objects than the search's next ones");
    }
}

void worker::find_final(session_t& session) {
    auto final_step = plugin_.slot<slots::session_fn>(slots::FIND_OBJECTS_FINAL);
    // Only an active search ends; finishing one that never started or already ended must give
    // CONTEXT_INVALID and leaves the model as it was.
    const bool active = session.search == phase_t::active;
    if (check(op_t::find_final, final_step(nullptr, session.handle), active ? OK : CONTEXT_INVALID,
              &session) &&
        active) {
        session.search = phase_t::ended;
    }
}

// Decryption takes the partition's last finished encryption, verification its last signature;
// until there is one, the thread starts that instead.
void worker::init(session_t& session, std::size_t kind) {
    // The model holds at most one finished ciphertext and one signature per partition, the last
    // ones kept by finish.
    auto& partition = partition_of(session);
    if (kind == DECRYPT && !partition.cipher) {
        kind = ENCRYPT;
    } else if (kind == VERIFY && !partition.signed_data) {
        kind = SIGN;
    }
    // Operations that need a login first need the partition's key; if ensure_key fails the step is
    // skipped without a call.
    if (needs_login(kind) && !ensure_key(session)) {
        return;
    }
    multipart_t fresh;
    fresh.phase = phase_t::active;
    // Digests use SHA256, signatures and verifications AES_CMAC; encryption and decryption replace
    // this with AES_CBC_PAD below.
    host::mechanism_t mechanism{kind == DIGEST ? SHA256 : AES_CMAC, {}};
    if (kind == ENCRYPT) {
        // The fresh IV is stored with the operation so a kept ciphertext can later be decrypted
        // with it.
        fresh.iv = random_bytes(IV_SIZE);
        mechanism = {AES_CBC_PAD, fresh.iv};
    } else if (kind == DECRYPT) {
        mechanism = {AES_CBC_PAD, partition.cipher->iv};
        fresh.input = partition.cipher->output;
        fresh.expected = partition.cipher->input;
    } else if (kind == VERIFY) {
        fresh.input = partition.signed_data->input;
        fresh.expected = partition.signed_data->output;
        // A quarter of verifications flip the lowest bit of one signature byte, so finish expects
        // SIGNATURE_INVALID for them.
        fresh.tampered = !fresh.expected.empty() && chance(0.25);
        if (fresh.tampered) {
            fresh.expected[pick(fresh.expected.size())] ^= 0x01;
        }
    }
    const auto rc =
        plugin_.init(static_cast<operation_t>(kind), session.handle, mechanism, partition.key);
    // The model replaces the session's operation only when the call gives OK as expected.
    const auto expected = needs_login(kind) && !session.logged_in ? USER_NOT_LOGGED_IN : OK;
    if (check(multipart_op(kind, step_t::init), rc, expected, &session) && rc == OK) {
        session.ops[kind] = std::move(fresh);
    }
}

// Decryption and verification replay the next slice of the recorded input, with fed as the offset;
// once all is fed the slice is empty. Other kinds send random bytes and record them as input.
// Cipher output from each step is appended.
void worker::update(session_t& session, std::size_t kind) {
    auto& op = session.ops[kind];
    bytes piece;
    const bool replays = kind == DECRYPT || kind == VERIFY;
    if (replays) {
        const auto n = std::min(update_size(), op.input.size() - op.fed);
        piece.assign(op.input.begin() + static_cast<std::ptrdiff_t>(op.fed),
                     op.input.begin() + static_cast<std::ptrdiff_t>(op.fed + n));
    } else {
        piece = random_bytes(update_size());
    }
    bytes out;
    const auto operation = static_cast<operation_t>(kind);
    const auto rc = is_cipher(kind)
                        ? plugin_.cipher_update(operation, session.handle, CBC_MODE, piece, out)
                        : plugin_.update(operation, session.handle, piece);
    if (!check(multipart_op(kind, step_t::update), rc, OK, &session)) {
        // After an unexpected code the model no longer trusts the operation and counts it as
        // ended.
        op = ended_operation();
        return;
    }
    if (replays) {
        op.fed += piece.size();
    } else {
        append(op.input, piece);
    }
    append(op.output, out);
}

void worker::finish(session_t& session, std::size_t kind) {
    auto& op = session.ops[kind];
    const auto step = multipart_op(kind, step_t::final_step);
    // The operation is moved out and marked ended before the call, so it ends whatever the result.
    const auto done = std::move(op);
    op = ended_operation();
    if (kind == VERIFY) {
        check(step, plugin_.verify_finish(session.handle, done.expected),
              done.tampered ? SIGNATURE_INVALID : OK, &session);
        return;
    }
    bytes out;
    if (!check(step, plugin_.finish(static_cast<operation_t>(kind), session.handle, out), OK,
               &session)) {
        return;
    }
    auto output = done.output;
    append(output, out);
    auto& partition = partition_of(session);
    // Results with more than MAX_KEPT bytes of input are not stored; the partition keeps its
    // previous ciphertext or signature.
    const bool keep = done.input.size() <= MAX_KEPT;
    if (kind == ENCRYPT && keep) {
        partition.cipher = sealed_t{done.iv, done.input, output};
    } else if (kind == SIGN && keep) {
        partition.signed_data = sealed_t{{}, done.input, output};
    } else if (kind == DECRYPT && output != done.expected) {
        wrong(step, "not the plaintext that was encrypted");
    } else if (kind == DIGEST && output != sha256(done.input)) {
        wrong(step, "not the SHA-256 of the data");
    }
}

// Before any init the plug-in has no saved context and sends nothing; after a final step or a
// cancel the service no longer knows the operation.
void worker::cancel(session_t& session, std::size_t kind) {
    // Expected codes follow the comment above: never started gives RC_GENERAL_ERROR, ended gives
    // OPERATION_NOT_INITIALIZED.
    auto& op = session.ops[kind];
    const auto expected = op.phase == phase_t::never   ? RC_GENERAL_ERROR
                          : op.phase == phase_t::ended ? OPERATION_NOT_INITIALIZED
                                                       : OK;
    auto cancel = plugin_.slot<slots::session_fn>(CANCEL_SLOTS[kind]);
    if (check(multipart_op(kind, step_t::cancel), cancel(nullptr, session.handle), expected,
              &session) &&
        op.phase == phase_t::active) {
        // Only an active operation becomes ended; the other phases stay as they were.
        op = ended_operation();
    }
}

// A step of an operation that is not running: the codes of cancel's comment.
void worker::misuse(session_t& session, std::size_t kind) {
    const auto& op = session.ops[kind];
    // Picks at random an update, a final step or a cancel; a verification's final step offers
    // random bytes as the signature.
    const auto expected = op.phase == phase_t::never ? RC_GENERAL_ERROR : OPERATION_NOT_INITIALIZED;
    const auto operation = static_cast<operation_t>(kind);
    const auto piece = random_bytes(update_size());
    bytes out;
    switch (pick(3)) {
        case 0: {
            const auto rc = is_cipher(kind) ? plugin_.cipher_update(operation, session.handle,
                                                                    CBC_MODE, piece, out)
                                            : plugin_.update(operation, session.handle, piece);
            check(multipart_op(kind, step_t::update), rc, expected, &session);
            break;
        }
        case 1: {
            const auto rc = kind == VERIFY ? plugin_.verify_finish(session.handle, piece)
                                           : plugin_.finish(operation, session.handle, out);
            check(multipart_op(kind, step_t::final_step), rc, expected, &session);
            break;
        }
        default:
            cancel(session, kind);
            break;
    }
}

// Prefers a logged-in session of the partition, then any session of it, then opens one, and logs
// in if needed. It gives nullptr when none can be opened or the login fails.
worker::session_t* worker::logged_in_session(std::size_t partition) {
    auto it = std::ranges::find_if(
        sessions_, [&](const session_t& s) { return s.partition == partition && s.logged_in; });
    if (it == sessions_.end()) {
        it = std::ranges::find(sessions_, partition, &session_t::partition);
    }
    if (it == sessions_.end()) {
        open_session(partition);
        it = std::ranges::find(sessions_, partition, &session_t::partition);
    }
    if (it == sessions_.end()) {
        return nullptr;
    }
    if (!it->logged_in) {
        login(*it);
    }
    return it->logged_in ? &*it : nullptr;
}

// Partitions with no objects and no key are skipped without opening a session. Every object in the
// model and then the key is destroyed through one logged-in session, and the key is set to 0
// whatever the results.
void worker::clean_up() {
    for (std::size_t p = 0; p < PARTITIONS; ++p) {
        auto& partition = partitions_[p];
        if (partition.objects.empty() && partition.key == 0) {
            continue;
        }
        auto* session = logged_in_session(p);
        if (session == nullptr) {
            continue;
        }
        std::vector<std::uint32_t> handles;
        for (const auto& [handle, value] : partition.objects) {
            handles.push_back(handle);
        }
        if (partition.key != 0) {
            handles.push_back(partition.key);
        }
        for (auto handle : handles) {
            destroy_object(*session, handle, op_t::destroy_object);
        }
        partition.key = 0;
    }
    // Closes from the last index down so each close_session(i) still finds its index valid.
    for (auto i = sessions_.size(); i-- > 0;) {
        close_session(i);
    }
}

}  // namespace stress
