// A step of a saved context is a look-up and an advance that no other step, start or forget
// may split.

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "plugin/session_maps.h"

namespace {

constexpr std::uint32_t SESSION = 0x61;
const context_id_t ID = {1, 2, 3};
const context_id_t OTHER_ID = {9, 9, 9};

// take_step on a session that was never started returns nothing. Each step returns the current
// number and then advances it. start replaces the id and resets the number to 0. find reads
// without advancing, so both finds see 0.
TEST(SavedContextTable, StepsCountFromZeroAndAStartBeginsAgain) {
    saved_context_table table;
    EXPECT_FALSE(table.take_step(SESSION));
    table.start(SESSION, ID);
    EXPECT_EQ(table.take_step(SESSION)->sequence, 0u);
    auto second = table.take_step(SESSION);
    EXPECT_EQ(second->sequence, 1u);
    EXPECT_EQ(second->id, ID);
    table.start(SESSION, OTHER_ID);
    EXPECT_EQ(table.find(SESSION)->sequence, 0u);
    EXPECT_EQ(table.find(SESSION)->id, OTHER_ID);
    table.forget(SESSION);
    EXPECT_FALSE(table.take_step(SESSION));
}

// Eight threads are released together by the latch and take 100000 steps each. With no duplicates
// among the sorted numbers and a maximum of 799999, the 800000 numbers are exactly 0 to 799999.
TEST(SavedContextTable, ConcurrentStepsNeverShareASequenceNumber) {
    constexpr int THREADS = 8;
    constexpr int STEPS = 100000;
    saved_context_table table;
    table.start(SESSION, ID);
    std::vector<std::vector<std::uint64_t>> taken(THREADS);
    std::vector<std::thread> threads;
    std::latch start(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < STEPS; ++i) {
                // Each thread appends only to its own vector, so recording needs no lock.
                taken[t].push_back(table.take_step(SESSION)->sequence);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::uint64_t> all;
    for (const auto& steps : taken) {
        all.insert(all.end(), steps.begin(), steps.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was taken twice";
    EXPECT_EQ(all.back(), std::uint64_t{THREADS * STEPS - 1});
}

}  // namespace
