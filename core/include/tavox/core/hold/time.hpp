// The time a hold is counted in: each node's monotonic clock.
#pragma once

#include <chrono>

namespace tavox::core::hold {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// `at` + `d`, at most the latest instant: a hold granted for a very long
// time stands for good rather than wrapping into the past.
inline Instant plus(Instant at, Duration d) {
    if (at > Instant::max() - d) return Instant::max();
    return at + d;
}

}  // namespace tavox::core::hold
