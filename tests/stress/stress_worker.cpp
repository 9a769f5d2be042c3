/*
 * Drives one stress thread: run repeats step() until the shared deadline, and step picks a
 * weighted branch (queries, sessions, objects, searches, multi-part operations). Each branch calls
 * the plug-in and hands its code to check, together with the one code the thread's model says the
 * call must give. The session and object actions change the model (sessions_, closed_,
 * partitions_) only when check accepts the code. For object calls the session must also be logged
 * in. Handles, objects and keys belong to this thread; from shared_t it takes the plug-in,
 * containers, serials, pin, deadline and the two atomic counters.
 */
#include "tests/stress/stress_worker.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "tests/stress/stress_constants.h"
#include "tools/host/keys.h"
#include "tools/host/templates.h"

namespace stress {

// Each thread's generator is seeded from the run seed plus a fixed multiple of index + 1, so
// threads of one run draw different sequences and a run repeats when given the same seed.
worker::worker(shared_t& shared, unsigned index, std::uint64_t seed)
    : shared_(shared),
      plugin_(*shared.plugin),
      index_(index),
      random_(seed + 0x9E3779B97F4A7C15ull * (index + 1)) {
    // Joins the run seed and thread index, so seed 7 and thread 2 give "stress-7-2"; objects of
    // other threads and of runs with other seeds carry a different CKA_ID.
    const auto text = "stress-" + std::to_string(seed) + "-" + std::to_string(index);
    tag_.assign(text.begin(), text.end());
}

void worker::run() {
    // An exception leaves the loop before clean_up, so that thread's sessions and objects stay on
    // the service; failed() reports it afterwards.
    try {
        while (std::chrono::steady_clock::now() < shared_.deadline) {
            step();
        }
        clean_up();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stress thread %u stopped: %s\n", index_, e.what());
        error_ = true;
    }
}

bool worker::check(op_t op, std::uint32_t rc, std::uint32_t expected, const session_t* session) {
    // Every checked call adds to the shared total, whether or not its code was the expected one.
    shared_.calls.fetch_add(1, std::memory_order_relaxed);
    if (tally_.record(op, rc, expected)) {
        return true;
    }
    // details_left starts at 20 and every surprise from any thread decrements it, wrong data
    // included, so only the first 20 across the run are printed; later ones are still tallied.
    if (shared_.details_left.fetch_sub(1) > 0) {
        // Calls made without a live session (queries, opens, stale handles) print session 0 and
        // not logged in.
        std::fprintf(stderr, "thread %u: %s gave %s, expected %s (session %u, %s)\n", index_,
                     op_name(op), code_text(rc).c_str(), code_text(expected).c_str(),
                     session != nullptr ? session->handle : 0,
                     session != nullptr && session->logged_in ? "logged in" : "not logged in");
    }
    return false;
}

void worker::wrong(op_t op, const char* what) {
    tally_.wrong(op);
    if (shared_.details_left.fetch_sub(1) > 0) {
        std::fprintf(stderr, "thread %u: %s answered wrong data: %s\n", index_, op_name(op), what);
    }
}

bytes worker::random_bytes(std::size_t n) {
    bytes out(n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(byte(random_));
    }
    return out;
}

std::size_t worker::update_size() {
    // About 3 in 100 updates are CHUNK + 1 to CHUNK + SMALL_UPDATE bytes, always past one chunk;
    // the rest are 1 to SMALL_UPDATE bytes, never empty.
    return chance(0.03) ? CHUNK + 1 + pick(SMALL_UPDATE) : 1 + pick(SMALL_UPDATE);
}

std::vector<std::uint8_t> worker::object_template(std::span<const std::uint8_t> value) const {
    const std::string label = "stress object";
    // read_object later compares the CKA_APPLICATION attribute with the value the model keeps for
    // the handle.
    return host::serialise_template({{CKA_LABEL, bytes(label.begin(), label.end())},
                                     {CKA_ID, tag_},
                                     {CKA_APPLICATION, bytes(value.begin(), value.end())}});
}

void worker::step() {
    // With no session there is nothing to act on, so the step only opens one on a random
    // partition.
    if (sessions_.empty()) {
        open_session(pick(PARTITIONS));
        return;
    }
    auto& session = sessions_[pick(sessions_.size())];
    // Rolls 0–5 query (6%), 6–17 sessions (12%), 18–42 objects (25%), 43–54 searches (12%), 55–99
    // multi-part operations (45%).
    const auto roll = pick(100);
    if (roll < 6) {
        query_step();
    } else if (roll < 18) {
        session_step(session);
    } else if (roll < 43) {
        object_step(session);
    } else if (roll < 55) {
        search_step(session);
    } else {
        multipart_step(session);
    }
}

void worker::session_step(session_t& session) {
    const auto roll = pick(100);
    // At MAX_SESSIONS a roll under 20 falls through to the close branch, so rolls 0–34 close a
    // session and the count drifts back down.
    if (roll < 20 && sessions_.size() < MAX_SESSIONS) {
        open_session(pick(PARTITIONS));
    } else if (roll < 35) {
        // The index comes from the reference's position in sessions_, which close_session needs to
        // erase the entry.
        close_session(static_cast<std::size_t>(&session - sessions_.data()));
    } else if (roll < 60) {
        login(session);
    } else if (roll < 72) {
        logout(session);
    } else if (roll < 90 || closed_.empty()) {
        session_info(session);
    } else {
        stale_session();
    }
}

void worker::object_step(session_t& session) {
    auto& partition = partition_of(session);
    const auto roll = pick(100);
    // An empty partition always creates first, because read, set and destroy each pick among
    // existing objects and need at least one; at MAX_OBJECTS rolls under 25 fall through to
    // reading.
    if (partition.objects.empty() || (roll < 25 && partition.objects.size() < MAX_OBJECTS)) {
        create_object(session);
    } else if (roll < 60) {
        read_object(session);
    } else if (roll < 80) {
        set_attribute(session);
    } else if (roll < 92 || partition.destroyed.empty()) {
        auto it = partition.objects.begin();
        std::advance(it, pick(partition.objects.size()));
        destroy_object(session, it->first, op_t::destroy_object);
    } else {
        stale_object(session);
    }
}

void worker::search_step(session_t& session) {
    if (session.search != phase_t::active) {
        // With no active search, 15 in 100 steps call update or final out of turn so the codes for
        // that state get checked; the rest start a search.
        if (chance(0.15)) {
            chance(0.5) ? find_update(session) : find_final(session);
        } else {
            find_init(session);
        }
        return;
    }
    const auto roll = pick(100);
    // Rolls 0–7 restart, 8–74 continue, 75–99 finish the search.
    if (roll < 8) {
        find_init(session);  // abandons the running search
    } else if (roll < 75) {
        find_update(session);
    } else {
        find_final(session);
    }
}

void worker::multipart_step(session_t& session) {
    const auto kind = pick(KINDS);
    const auto& op = session.ops[kind];
    if (op.phase != phase_t::active) {
        // One step in ten on an idle or ended operation goes to misuse; the rest start the
        // operation.
        chance(0.1) ? misuse(session, kind) : init(session, kind);
        return;
    }
    const auto roll = pick(100);
    if (roll < 6) {
        init(session, kind);  // abandons the running operation
    } else if (roll < 12) {
        cancel(session, kind);
    } else if (kind == DECRYPT || kind == VERIFY) {
        op.fed < op.input.size() ? update(session, kind) : finish(session, kind);
    } else {
        // The other kinds grow their input: rolls 12–79 update while the input is under
        // MAX_OPERATION_INPUT; rolls 80–99, or a full input, finish.
        roll < 80 && op.input.size() < MAX_OPERATION_INPUT ? update(session, kind)
                                                           : finish(session, kind);
    }
}

void worker::query_step() {
    // The partition matters only for the container-specific queries; the container list and
    // mechanism queries ignore it.
    const auto p = pick(PARTITIONS);
    const auto container = shared_.containers[p];
    switch (pick(5)) {
        case 0: {
            std::uint32_t rc = 0;
            const auto list = plugin_.containers(rc);
            // std::equal over both ranges demands the same containers in the same order and count
            // as the run recorded.
            if (check(op_t::containers, rc, OK, nullptr) &&
                !std::equal(list.begin(), list.end(), shared_.containers.begin(),
                            shared_.containers.end())) {
                wrong(op_t::containers, "another container list");
            }
            break;
        }
        case 1:
            check(op_t::operation_status, plugin_.operation_status(container), OPERATIONAL,
                  nullptr);
            break;
        case 2: {
            host::partition_status_t status;
            check(op_t::partition_status, plugin_.partition_status(container, status), OK, nullptr);
            break;
        }
        case 3: {
            host::mechanism_info_t info;
            check(op_t::mechanism_info, plugin_.mechanism_info(AES_CBC_PAD, info), OK, nullptr);
            break;
        }
        default: {
            std::uint64_t serial = 0;
            if (check(op_t::serial_number, plugin_.serial_number(container, serial), OK, nullptr) &&
                serial != shared_.serials[p]) {
                wrong(op_t::serial_number, "another partition's serial");
            }
            break;
        }
    }
}

void worker::open_session(std::size_t partition) {
    session_t session;
    session.partition = partition;
    // A refused open adds nothing, so the model never holds a handle the plug-in did not give.
    if (!check(op_t::open_session, plugin_.open_session(container(session), session.handle), OK,
               nullptr)) {
        return;
    }
    sessions_.push_back(session);
    // Seven in ten new sessions log in at once; the rest meet object calls while logged out and
    // exercise the not-logged-in codes.
    if (chance(0.7)) {
        login(sessions_.back());
    }
}

void worker::close_session(std::size_t at) {
    // Only after the close succeeds is the handle remembered for stale-session probes and dropped
    // from the live list.
    const auto session = sessions_.at(at);
    if (check(op_t::close_session, plugin_.close_session(session.handle), OK, &session)) {
        remember(closed_, session.handle);
        sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

void worker::login(session_t& session) {
    const auto rc = plugin_.login(session.handle, container(session), shared_.pin);
    // Logging in again must give USER_ALREADY_LOGGED_IN; logged_in stays true either way.
    if (check(op_t::login, rc, session.logged_in ? USER_ALREADY_LOGGED_IN : OK, &session)) {
        session.logged_in = true;
    }
}

void worker::logout(session_t& session) {
    const auto rc = plugin_.logout(session.handle);
    // Logging out of a session that is not logged in must give USER_NOT_LOGGED_IN.
    if (check(op_t::logout, rc, session.logged_in ? OK : USER_NOT_LOGGED_IN, &session)) {
        session.logged_in = false;
    }
}

void worker::session_info(session_t& session) {
    host::session_info_t info;
    if (check(op_t::session_info, plugin_.session_info(session.handle, info), OK, &session) &&
        (info.state != (session.logged_in ? 1u : 0u) || info.container != container(session))) {
        wrong(op_t::session_info, "another login state or container");
    }
}

// A closed session is gone from the plug-in's map: nothing is sent, whatever the call.
void worker::stale_session() {
    // closed_ is non-empty here: session_step sends no step to this call until a close has
    // succeeded.
    const auto handle = closed_[pick(closed_.size())];
    if (chance(0.5)) {
        host::session_info_t info;
        check(op_t::stale_session, plugin_.session_info(handle, info), SESSION_HANDLE_INVALID,
              nullptr);
    } else {
        // The digest update carries 1 to SMALL_UPDATE random bytes, so the refusal is checked on a
        // call that carries data.
        const auto data = random_bytes(1 + pick(SMALL_UPDATE));
        check(op_t::stale_session, plugin_.update(operation_t::digest, handle, data),
              SESSION_HANDLE_INVALID, nullptr);
    }
}

void worker::create_object(session_t& session) {
    // The value is 1 to MAX_VALUE bytes, never empty.
    const auto value = random_bytes(1 + pick(MAX_VALUE));
    std::uint32_t handle = 0;
    const auto rc = plugin_.create_object(session.handle, object_template(value), handle);
    // When not logged in, a match on USER_NOT_LOGGED_IN still returns true, so the second test
    // keeps the model from recording an object that was never made.
    if (check(op_t::create_object, rc, session.logged_in ? OK : USER_NOT_LOGGED_IN, &session) &&
        session.logged_in) {
        partition_of(session).objects.emplace(handle, value);
    }
}

void worker::read_object(session_t& session) {
    auto& objects = partition_of(session).objects;
    auto it = objects.begin();
    std::advance(it, pick(objects.size()));
    // Three reads in ten ask only the object's size.
    if (chance(0.3)) {
        std::uint32_t size = 0;
        if (check(op_t::object_size, plugin_.object_size(session.handle, it->first, size), OK,
                  &session) &&
            size <= it->second.size()) {
            wrong(op_t::object_size, "smaller than the value it holds");
        }
        return;
    }
    bytes value;
    const auto rc = plugin_.attribute_value(session.handle, it->first, CKA_APPLICATION, value);
    if (check(op_t::attribute_value, rc, OK, &session) && value != it->second) {
        wrong(op_t::attribute_value, "another value");
    }
}

void worker::set_attribute(session_t& session) {
    auto& objects = partition_of(session).objects;
    auto it = objects.begin();
    std::advance(it, pick(objects.size()));
    const auto value = random_bytes(1 + pick(MAX_VALUE));
    const auto changes = host::serialise_template({{CKA_APPLICATION, value}});
    const auto block = host::abi::input_block(changes);
    // This call goes through the raw slot; when the slot is absent the code is host::NO_SLOT,
    // which check compares with the expected code like any other.
    auto set = plugin_.slot<set_attribute_value_fn>(SET_ATTRIBUTE_VALUE);
    const auto rc =
        set == nullptr ? host::NO_SLOT : set(nullptr, session.handle, it->first, &block);
    // The model's value is replaced only when the change was expected to take effect.
    if (check(op_t::set_attribute, rc, session.logged_in ? OK : USER_NOT_LOGGED_IN, &session) &&
        session.logged_in) {
        it->second = value;
    }
}

// op lets a caller count this destroy under another op than destroy_object.
void worker::destroy_object(session_t& session, std::uint32_t handle, op_t op) {
    auto& partition = partition_of(session);
    const auto rc = plugin_.destroy_object(session.handle, handle);
    if (check(op, rc, session.logged_in ? OK : USER_NOT_LOGGED_IN, &session) && session.logged_in) {
        partition.objects.erase(handle);
        // Remembered so stale_object can later expect OBJECT_HANDLE_INVALID for it.
        remember(partition.destroyed, handle);
    }
}

void worker::stale_object(session_t& session) {
    const auto& destroyed = partition_of(session).destroyed;
    std::uint32_t size = 0;
    // The probe uses a live session on the same partition, so only the destroyed object handle is
    // left as the cause of the expected refusal.
    check(op_t::stale_object,
          plugin_.object_size(session.handle, destroyed[pick(destroyed.size())], size),
          OBJECT_HANDLE_INVALID, &session);
}

bool worker::ensure_key(session_t& session) {
    auto& partition = partition_of(session);
    // Returns true without a call when the partition already has a key or the session is not
    // logged in; false only when generation was tried and gave an unexpected code.
    if (partition.key != 0 || !session.logged_in) {
        return true;
    }
    const auto generation = host::key_generation({host::key_kind_t::aes, "stress key", 32});
    const auto tmpl = host::serialise_template(generation.first);
    std::uint32_t key = 0;
    const auto rc = plugin_.generate_key(session.handle, generation.mechanism, tmpl,
                                         static_cast<std::uint32_t>(generation.first.size()), key);
    if (!check(op_t::generate_key, rc, OK, &session)) {
        return false;
    }
    // The key is kept per partition, so this thread's later sessions on the same partition reuse
    // it.
    partition.key = key;
    return true;
}

}  // namespace stress
