// The tunnel registry and the primitives under it: the KDF against the independent vectors,
// the GCM failure codes, container numbering, tunnel copies and their shared counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "config/codes.h"
#include "config/wire.h"
#include "tests/support/xtc_test_support.h"
#include "xtc/crypto.h"
#include "xtc/envelope.h"

namespace {

using xtc_test::bytes;
using xtc_test::hex_at;

// Each instance reads one entry of the shared vectors' "kdf" array, chosen by the test parameter.
class KdfVector : public ::testing::TestWithParam<std::size_t> {
  protected:
    // at() throws for a missing key or index, so an instance with no matching vector fails with an
    // exception rather than reading past the array.
    const nlohmann::json& vector() const { return xtc_test::vectors().at("kdf").at(GetParam()); }
};

// The hashed input and the derived key are compared separately: a wrong input points at the field
// layout, while a right input with a wrong key points at the hash.
TEST_P(KdfVector, HashesExactlyTheConcatenatedFields) {
    const bytes z = hex_at(vector(), "z");
    const bytes nonce = hex_at(vector(), "nonce");
    const auto serial = vector().at("serial").get<std::uint64_t>();
    bytes input;
    // Appends every piece in the order xtc_kdf_input hands them over, returning true each time, so
    // `input` ends as the full concatenation.
    const auto collect = [&input](std::span<const std::uint8_t> piece) {
        input.insert(input.end(), piece.begin(), piece.end());
        return true;
    };
    bytes key(xtc::XTC_KEY_SIZE);

    ASSERT_TRUE(
        xtc::xtc_kdf_input(z.data(), z.size(), nonce.data(), nonce.size(), serial, collect));
    // A successful xtc_kdf returns the number of key bytes it wrote, 32.
    ASSERT_EQ(xtc::xtc_kdf(z.data(), z.size(), nonce.data(), nonce.size(), serial, key.data()), 32);

    EXPECT_EQ(input.size(), vector().at("input_length").get<std::size_t>());
    EXPECT_EQ(input, hex_at(vector(), "input"));
    EXPECT_EQ(key, hex_at(vector(), "key"));
}

// Indices 0 to 2; a vector added to the file runs only once its index is listed here.
INSTANTIATE_TEST_SUITE_P(AllCases, KdfVector, ::testing::Values(0, 1, 2));

// Failure is any negative return: once with a null output key, once with a null secret, the sizes
// being those of a real call.
TEST(Kdf, ReportsFailureAsANegativeNumber) {
    const bytes z(48);
    EXPECT_LT(xtc::xtc_kdf(z.data(), z.size(), z.data(), 16, 1, nullptr), 0);
    bytes key(32);
    EXPECT_LT(xtc::xtc_kdf(nullptr, 48, z.data(), 16, 1, key.data()), 0);
}

// Inputs of one GCM call; each case breaks one of them.
struct gcm_call_t {
    // The defaults form a call that succeeds. The tag starts zeroed and is filled in by the
    // encryption.
    bytes key = bytes(32, 1);
    bytes iv = bytes(16, 2);
    bytes aad = bytes(7, 3);
    bytes text = bytes(40, 4);
    bytes tag = bytes(16, 0);
    // The lengths are kept apart from the buffers, so a case can pass a negative or zero length
    // without resizing anything.
    int length = 40;
    int aad_length = 7;
    bool null_key = false;
    bool null_tag = false;
};

// Decrypts in place, `text` being both input and output; the null flags swap the key or tag
// pointer for nullptr.
int decrypt(gcm_call_t& call) {
    return xtc::decrypt_gcm(call.text.data(), call.length, call.aad.data(), call.aad_length,
                            call.null_key ? nullptr : call.key.data(), call.iv.data(),
                            call.text.data(), call.null_tag ? nullptr : call.tag.data());
}

struct gcm_case_t {
    std::string name;
    // Changes one input after encryption and before decryption.
    void (*breaks)(gcm_call_t&);
    int expected;
};

class DecryptGcm : public ::testing::TestWithParam<gcm_case_t> {};

TEST_P(DecryptGcm, ReturnsTheCodeOfTheStepThatFailed) {
    gcm_call_t call;
    // Encrypts in place first, so `text` holds ciphertext and `tag` the real tag; encrypt_gcm is
    // expected to return the plaintext length, 40.
    ASSERT_EQ(xtc::encrypt_gcm(call.text.data(), call.length, call.aad.data(), call.aad_length,
                               call.key.data(), call.iv.data(), call.text.data(), call.tag.data()),
              call.length);
    GetParam().breaks(call);
    EXPECT_EQ(decrypt(call), GetParam().expected);
}

// The intact call returns 40, the length decrypted. Each broken one returns the code of the step
// it stops at: a null key fails at key/IV setup, a negative AAD length at the AAD, a negative text
// length at the update, and a null tag when the tag is set. Every change to tag, AAD, ciphertext,
// IV or key only surfaces at the final tag check. Leaving out the AAD (length 0) fails there too,
// because the 7 bytes authenticated at encryption are no longer fed in.
const gcm_case_t GCM_CASES[] = {
    {"Intact", [](gcm_call_t&) {}, 40},
    {"NullKey", [](gcm_call_t& c) { c.null_key = true; }, xtc::GCM_KEY_IV_REJECTED},
    {"NegativeAadLength", [](gcm_call_t& c) { c.aad_length = -1; }, xtc::GCM_AAD_REJECTED},
    {"NegativeLength", [](gcm_call_t& c) { c.length = -1; }, xtc::GCM_UPDATE_FAILED},
    {"NullTag", [](gcm_call_t& c) { c.null_tag = true; }, xtc::GCM_TAG_REJECTED},
    {"TagChanged", [](gcm_call_t& c) { c.tag[0] ^= 1; }, xtc::GCM_FINAL_FAILED},
    {"AadChanged", [](gcm_call_t& c) { c.aad[6] ^= 1; }, xtc::GCM_FINAL_FAILED},
    {"AadLeftOut", [](gcm_call_t& c) { c.aad_length = 0; }, xtc::GCM_FINAL_FAILED},
    {"CiphertextChanged", [](gcm_call_t& c) { c.text[39] ^= 1; }, xtc::GCM_FINAL_FAILED},
    // Only the first 12 bytes of the IV would count if its length were not set to 16.
    {"LastIvByteChanged", [](gcm_call_t& c) { c.iv[15] ^= 1; }, xtc::GCM_FINAL_FAILED},
    {"OtherKey", [](gcm_call_t& c) { c.key[31] ^= 1; }, xtc::GCM_FINAL_FAILED},
};

// gtest requires each name from this lambda to be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DecryptGcm, ::testing::ValuesIn(GCM_CASES),
                         [](const auto& info) { return info.param.name; });

// Three partitions registered out of order; their keys do not matter here.
xtc::state_handle three_partitions(std::uint64_t timeout = 60) {
    // One key serves all three partitions, since only the serials are under test.
    const auto key = xtc::create_ec_key(xtc::XTC_CURVE);
    // Registered as 30, 10, 20, so the tests below can tell sorting by serial from registration
    // order.
    return xtc::make_state(timeout, {{30, key}, {10, key}, {20, key}});
}

TEST(Registry, ContainersAreNumberedFromOneMillionInSerialOrder) {
    const auto state = three_partitions();
    ASSERT_TRUE(state);
    // Numbering follows ascending serial: 10 is container 1000000, 20 is 1000001 and 30 is
    // 1000002.
    EXPECT_EQ(xtc::containerList(*state), (std::vector<std::uint32_t>{1000000, 1000001, 1000002}));
    EXPECT_EQ(xtc::serialNumberList(*state), (std::vector<std::uint64_t>{10, 20, 30}));
    EXPECT_TRUE(xtc::is_enabled(*state));
}

struct container_case_t {
    std::uint32_t container;
    std::uint64_t serial;
};

class ContainerToSerial : public ::testing::TestWithParam<container_case_t> {};

TEST_P(ContainerToSerial, MapsIdentifiersToPartitions) {
    const auto state = three_partitions();
    EXPECT_EQ(xtc::containerToSerialNumber(*state, GetParam().container), GetParam().serial);
}

// Besides the two special containers, everything outside 1000000 to 1000002 (999999, 1000003, 1)
// maps to serial 0.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerToSerial,
                         ::testing::Values(container_case_t{1000000, 10},
                                           container_case_t{1000002, 30},
                                           container_case_t{0, 10},           // the first entry
                                           container_case_t{0xFFFFFFFF, 10},  // the first entry
                                           container_case_t{999999, 0},
                                           container_case_t{1000003, 0}, container_case_t{1, 0}));

TEST(Registry, SerialNumberToContainerIsTheInverse) {
    const auto state = three_partitions();
    // Round-trips every listed container through its serial.
    for (const auto container : xtc::containerList(*state)) {
        EXPECT_EQ(
            xtc::serialNumberToContainer(*state, xtc::containerToSerialNumber(*state, container)),
            container);
    }
    // Serial 40 was never registered, so there is no container for it.
    EXPECT_EQ(xtc::serialNumberToContainer(*state, 40), 0u);
}

TEST(Registry, WithoutPartitionsTheFirstEntryIsNothing) {
    const auto state = xtc::make_state(60, {});
    // With no partitions there is no first entry, so even containers 0 and 0xFFFFFFFF give serial
    // 0.
    EXPECT_EQ(xtc::containerToSerialNumber(*state, 0), 0u);
    EXPECT_EQ(xtc::containerToSerialNumber(*state, 0xFFFFFFFF), 0u);
    EXPECT_TRUE(xtc::containerList(*state).empty());
}

TEST(Registry, ADisabledStateNamesNoPartition) {
    const auto state = three_partitions();
    // Clearing the flag on an existing state makes every lookup give 0, the default container
    // included, and any tunnel created is TUNNEL_DISABLED.
    state->enabled = false;
    EXPECT_EQ(xtc::containerToSerialNumber(*state, 1000000), 0u);
    EXPECT_EQ(xtc::containerToSerialNumber(*state, 0), 0u);
    EXPECT_EQ(xtc::serialNumberToContainer(*state, 10), 0u);
    EXPECT_EQ(xtc::create_tunnel(*state)->state, xtc::TUNNEL_DISABLED);
}

TEST(Registry, FreshTunnelsAreNotOpenAndCarryTheTimeout) {
    const auto state = three_partitions(45);
    for (const auto serial : xtc::serialNumberList(*state)) {
        const auto tunnel = xtc::get_tunnel_copy(*state, serial);
        ASSERT_TRUE(tunnel);
        EXPECT_EQ(tunnel->serial, serial);
        EXPECT_EQ(tunnel->state, xtc::TUNNEL_NOT_OPEN);
        // The timeout given to make_state, 45, is carried by every tunnel.
        EXPECT_EQ(tunnel->timeout, 45u);
        EXPECT_EQ(tunnel->counter->load(), 0u);
    }
    // Serial 0 yields the default, the partition with the lowest serial (10); an unregistered
    // serial yields an empty handle.
    EXPECT_EQ(xtc::get_tunnel_copy(*state, 0)->serial, 10u) << "default is the first partition";
    EXPECT_FALSE(xtc::get_tunnel_copy(*state, 40));
}

TEST(Registry, CopiesShareTheCounterButNotTheLastSequence) {
    const auto state = three_partitions();
    const auto a = xtc::get_tunnel_copy(*state, 20);
    const auto b = xtc::get_tunnel_copy(*state, 20);
    ASSERT_TRUE(a && b);
    // The copies are separate objects but hold the same counter object, while last_sequence
    // belongs to each copy, so setting 5 on one leaves the other at 0.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->counter, b->counter);
    a->last_sequence = 5;
    EXPECT_EQ(b->last_sequence, 0u);
}

// Opens a copy of `serial` with a recognisable key and installs it.
xtc::tunnel_handle open_and_install(xtc::state_t& state, std::uint64_t serial, std::uint8_t fill) {
    auto tunnel = xtc::get_tunnel_copy(state, serial);
    std::array<std::uint8_t, xtc::TOKEN_SIZE> token;
    std::array<std::uint8_t, xtc::KEY_SIZE> key;
    token.fill(fill);
    key.fill(fill);
    // A successful connect returns 0 here.
    EXPECT_EQ(xtc::tunnel_connect(*tunnel, token, key), 0u);
    // Until update_tunnel writes the opened copy back, the change is visible only through this
    // copy.
    EXPECT_TRUE(xtc::update_tunnel(state, *tunnel));
    return tunnel;
}

TEST(Registry, TunnelConnectStartsAFreshCounter) {
    const auto state = three_partitions();
    // The copy taken here is not the one opened below; it keeps the counter from before the
    // connect.
    auto tunnel = xtc::get_tunnel_copy(*state, 20);
    const auto old_counter = tunnel->counter;
    tunnel->last_sequence = 9;
    const auto opened = open_and_install(*state, 20, 0xAB);
    EXPECT_EQ(opened->state, xtc::TUNNEL_OPEN);
    // Connecting replaces the counter with a new one at 0, so sequences start over, and a copy
    // taken before the connect keeps the old one.
    EXPECT_NE(opened->counter, old_counter);
    EXPECT_EQ(opened->counter->load(), 0u);
    EXPECT_EQ(opened->last_sequence, 0u);
    // Checks that the fill reached into both the key and the token.
    EXPECT_EQ(opened->key[31], 0xAB);
    EXPECT_EQ(opened->token[63], 0xAB);
}

TEST(Registry, UpdateInstallsTheOpenedTunnelAndItsCounter) {
    const auto state = three_partitions();
    const auto opened = open_and_install(*state, 20, 0x20);
    const auto copy = xtc::get_tunnel_copy(*state, 20);
    EXPECT_EQ(copy->state, xtc::TUNNEL_OPEN);
    EXPECT_EQ(copy->key, opened->key);
    // After the install, a new copy shares the opened tunnel's counter object, so both draw from
    // one sequence.
    EXPECT_EQ(copy->counter, opened->counter);
    // Serial 0 resolves to partition 10, which this test left alone.
    EXPECT_EQ(xtc::get_tunnel_copy(*state, 0)->state, xtc::TUNNEL_NOT_OPEN)
        << "partition 20 is not the default";
    EXPECT_EQ(xtc::get_tunnel_copy(*state, 30)->state, xtc::TUNNEL_NOT_OPEN);
}

TEST(Registry, UpdateReplacesTheDefaultTunnelOfTheSamePartition) {
    const auto state = three_partitions();
    // Partition 10 has the lowest serial, so opening it also changes what serial 0 returns.
    open_and_install(*state, 10, 0x10);
    const auto fallback = xtc::get_tunnel_copy(*state, 0);
    EXPECT_EQ(fallback->serial, 10u);
    EXPECT_EQ(fallback->state, xtc::TUNNEL_OPEN);
    EXPECT_EQ(fallback->key[0], 0x10);
}

TEST(Registry, ResetStatesClosesEveryTunnel) {
    const auto state = three_partitions();
    open_and_install(*state, 10, 0x10);
    open_and_install(*state, 30, 0x30);
    // Every tunnel, the default included, goes back to not open with an all-zero key.
    ASSERT_TRUE(xtc::reset_states(*state));
    for (const std::uint64_t serial : {0, 10, 20, 30}) {
        const auto tunnel = xtc::get_tunnel_copy(*state, serial);
        EXPECT_EQ(tunnel->state, xtc::TUNNEL_NOT_OPEN) << serial;
        EXPECT_EQ(tunnel->key, (std::array<std::uint8_t, xtc::KEY_SIZE>{})) << serial;
    }
}

TEST(Registry, ConcurrentCommandsNeverShareASequenceNumber) {
    const auto state = three_partitions();
    open_and_install(*state, 30, 0x30);
    constexpr int THREADS = 4;
    constexpr int REQUESTS = 200;
    // One vector per thread, each written only by its own thread, so the vectors need no lock.
    std::vector<std::vector<std::uint64_t>> used(THREADS);
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&state, &used, t] {
            for (int i = 0; i < REQUESTS; ++i) {
                auto tunnel = xtc::get_tunnel_copy(*state, 30);
                bytes request(xtc::req_v1::COMMAND);
                // Only successful wraps are recorded; any failure leaves fewer than 800 values and
                // fails the count below.
                if (tunnel && xtc::wrap(request, tunnel)) {
                    used[t].push_back(tunnel->last_sequence);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& sequences : used) {
        all.insert(sequences.begin(), sequences.end());
    }
    // 4 threads each wrapping 200 commands give 800 values, and all must be distinct because every
    // copy draws from the shared counter.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * REQUESTS));
    // With 800 distinct unsigned values the largest can only be 799 if they are exactly 0 to 799:
    // numbering starts at 0 and skips none.
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(THREADS * REQUESTS - 1));
}

TEST(RwLock, AWaitingWriterKeepsNewReadersOut) {
    // With a reader-preferring lock new readers always get in and this never sees a refusal.
    xtc::rw_lock lock;
    // The held read lock keeps the writer below blocked in lock().
    lock.lock_shared();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock();
        written = true;
        lock.unlock();
    });
    bool reader_refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until a new reader is refused or 10 seconds pass, so a lock that never refuses fails
    // the test instead of hanging it.
    while (!reader_refused && std::chrono::steady_clock::now() < deadline) {
        if (lock.try_lock_shared()) {
            lock.unlock_shared();
            // Gives the writer thread time to reach lock() and start waiting.
            std::this_thread::yield();
        } else {
            reader_refused = true;
        }
    }
    // The writer cannot have run while the first read lock is still held.
    EXPECT_FALSE(written);
    // Releasing the first read lock lets the waiting writer in; join waits for it to finish.
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(reader_refused);
    EXPECT_TRUE(written);
}

}  // namespace
