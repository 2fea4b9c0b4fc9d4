// Runs a seeded test body once per seed: the seeds TAVOX_SEED or
// TAVOX_SEED_FIRST/TAVOX_SEED_LAST name, else the test's own range. Every
// failure is traced with its seed, a fatal one ends only its own seed, and
// each failing seed is reported on a line of its own,
//
//   tavox: failing seed 34 of Suite.Name (TAVOX_SEED=34 repeats it)
//
// which scripts/soak.sh collects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "tavox/sim/seeds.hpp"

namespace tavox::test {

namespace seeded {
// The first test part result of the seed that runs now.
inline int first_part = 0;

inline bool failed_since(int first, bool fatal_only) {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = first; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (fatal_only ? part.fatally_failed() : part.failed()) return true;
    }
    return false;
}
}  // namespace seeded

// Whether the seed that runs now met a fatal failure (HasFatalFailure() counts
// every seed of the test): a helper that ASSERTs returns, and its caller
// checks this before going on.
inline bool seed_fatal() { return seeded::failed_since(seeded::first_part, true); }

// `body(seed)` for every chosen seed; the number of seeds that failed.
template <class Body>
std::size_t each_seed(std::uint64_t first, std::uint64_t last, Body&& body) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::size_t failed = 0;
    for (std::uint64_t seed : sim::seeds::chosen(first, last)) {
        seeded::first_part = info->result()->total_part_count();
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " (TAVOX_SEED=" << seed << " repeats it)");
            body(seed);
        }
        if (seeded::failed_since(seeded::first_part, false)) {
            ++failed;
            std::printf("tavox: failing seed %llu of %s.%s (TAVOX_SEED=%llu repeats it)\n",
                        static_cast<unsigned long long>(seed), info->test_suite_name(), info->name(),
                        static_cast<unsigned long long>(seed));
            std::fflush(stdout);
        }
    }
    return failed;
}

}  // namespace tavox::test
