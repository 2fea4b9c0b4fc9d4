// The seeds a seeded test runs: TAVOX_SEED names one, TAVOX_SEED_FIRST and
// TAVOX_SEED_LAST a range; unset, the test's own defaults. A test reports the
// seed of every failure, so any run can be repeated with TAVOX_SEED.
#pragma once

#include <cstdint>
#include <vector>

namespace tavox::sim::seeds {

// The seeds from the environment, or first..last (inclusive) when it names none.
// A malformed or inverted setting is a broken test set-up and stops the run.
std::vector<std::uint64_t> chosen(std::uint64_t first, std::uint64_t last);

}  // namespace tavox::sim::seeds
