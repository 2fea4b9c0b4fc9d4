// A retry delay that grows geometrically up to a cap.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace tavox::core::backoff {

// Whole seconds and nanoseconds (below 10^9): up to 2^64 seconds.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    auto operator<=>(const Duration&) const = default;

    static Duration of(std::chrono::nanoseconds d);
    // Saturates at the largest std::chrono::nanoseconds; a negative one is zero.
    std::chrono::nanoseconds chrono() const;
    double in_seconds() const { return double(seconds) + double(nanos) / 1e9; }
};

struct Backoff {
    double factor = 2.0;
    Duration first;
    Duration limit;

    // The delay after `previous`: previous × factor rounded to the nearest
    // nanosecond, capped at limit. A negative, not-a-number or too large
    // product gives limit. The caller keeps the current delay, from `first`.
    Duration next(Duration previous) const;
};

// The routing's retries between wrong-owner answers.
inline constexpr Backoff routing{2.0, Duration{0, 10'000'000}, Duration{1, 0}};

}  // namespace tavox::core::backoff
