/*
 * Pins the random helpers to exact results from a 64-bit state that the caller owns. seed turns a
 * value into an odd state, next replaces the state and returns it, and shuffle advances it. The
 * shuffle tests therefore step a copy with next and compare the two states to count draws.
 */
#include "tavox/core/rolls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace rolls = tavox::core::rolls;

TEST(Rolls, SeedIsOddAndNextNeverZero) {
    for (std::uint64_t v : {0ULL, 1ULL, 2ULL, 0x8000000000000000ULL, ~0ULL, 0x61c8864680b583ebULL}) {
        std::uint64_t s = rolls::seed(v);
        EXPECT_EQ(s & 1, 1u);
        for (int i = 0; i < 1000; ++i) ASSERT_NE(rolls::next(s), 0u);
    }
    EXPECT_EQ(rolls::seed(1), 0x9e3779b97f4a7c15ULL);
    // Twice the constant for 1, cut to 64 bits, ends in 2a; the forced low bit makes it 2b.
    EXPECT_EQ(rolls::seed(2), 0x3c6ef372fe94f82bULL);
}

// Matches xorshift steps of 13 left, 7 right and 17 left: 1 becomes 0x2001, then 0x2041, then
// 0x40822041.
TEST(Rolls, NextFromOne) {
    std::uint64_t s = 1;
    EXPECT_EQ(rolls::next(s), 0x40822041u);
    EXPECT_EQ(s, 0x40822041u);
}

TEST(Rolls, PickStaysInRange) {
    std::uint64_t s = rolls::seed(7);
    std::vector<int> hits(5);
    for (int i = 0; i < 1000; ++i) ++hits[rolls::pick(s, 5)];
    for (int h : hits) EXPECT_GT(h, 100);
    EXPECT_EQ(rolls::pick(s, 1), 0u);
}

// From state 1 the draw is 0x40822041, which is odd, so {1, 2} keeps its order.
TEST(Rolls, ShuffleOfTwoSwapsOnEvenDraws) {
    for (std::uint64_t start : {1ULL, 2ULL, 3ULL, 0x1234ULL, 0x40822041ULL}) {
        std::uint64_t s = start, probe = start;
        bool even = rolls::next(probe) % 2 == 0;
        std::vector<int> v{1, 2};
        rolls::shuffle(s, std::span<int>(v));
        EXPECT_EQ(s, probe);  // exactly one draw
        EXPECT_EQ(v, even ? (std::vector<int>{2, 1}) : (std::vector<int>{1, 2}));
    }
}

TEST(Rolls, ShuffleDrawsOneLessThanTheLength) {
    for (std::size_t n : {0u, 1u, 2u, 7u}) {
        std::uint64_t s = 99, probe = 99;
        std::vector<std::size_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = i;
        rolls::shuffle(s, std::span<std::size_t>(v));
        // Starting at 1 leaves the probe untouched for lengths 0 and 1.
        for (std::size_t i = 1; i < n; ++i) rolls::next(probe);
        EXPECT_EQ(s, probe);
        std::sort(v.begin(), v.end());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], i);
    }
}

TEST(Rolls, SampleKeepsAtMostK) {
    std::uint64_t s = 5;
    auto both = rolls::sample(s, std::vector<int>{1, 2}, 3);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<int>{1, 2}));
    auto two = rolls::sample(s, std::vector<int>{1, 2, 3, 4, 5}, 2);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
    EXPECT_TRUE(rolls::sample(s, std::vector<int>{}, 4).empty());
}
