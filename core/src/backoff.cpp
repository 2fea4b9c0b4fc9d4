/*
 * Computes the wait that follows a previous one, multiplying by a factor and capping at a limit,
 * and converts durations from and to std::chrono.
 */
#include "tavox/core/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavox::core::backoff {

Duration Duration::of(std::chrono::nanoseconds d) {
    // A negative count would wrap to a huge unsigned value in the cast below.
    if (d.count() <= 0) return {};
    auto n = std::uint64_t(d.count());
    return {n / 1'000'000'000u, std::uint32_t(n % 1'000'000'000u)};
}

std::chrono::nanoseconds Duration::chrono() const {
    constexpr auto most = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    constexpr std::uint64_t most_seconds = std::uint64_t(most) / 1'000'000'000u;
    // Comparing the seconds first keeps the multiplication below from overflowing; too long a
    // duration saturates at the largest count.
    if (seconds > most_seconds) return std::chrono::nanoseconds(most);
    auto n = std::uint64_t(seconds) * 1'000'000'000u;
    if (n > std::uint64_t(most) - nanos) return std::chrono::nanoseconds(most);
    return std::chrono::nanoseconds(std::int64_t(n + nanos));
}

Duration Backoff::next(Duration previous) const {
    double x = previous.in_seconds() * factor;
    // Also true for NaN: every comparison with it is false.
    if (!(x >= 0.0)) return limit;
    // 2^64 seconds and more do not fit a duration.
    if (!(x < 18446744073709551616.0)) return limit;
    double whole = std::floor(x);
    auto nanos = std::uint64_t(std::llround((x - whole) * 1e9));
    auto seconds = std::uint64_t(whole);
    // Rounding can fill a whole second: a fraction of 0.9999999999 becomes 1000000000 nanoseconds,
    // which are carried over as one second and 0 nanoseconds.
    if (nanos >= 1'000'000'000u) {
        if (seconds == std::numeric_limits<std::uint64_t>::max()) return limit;
        ++seconds;
        nanos -= 1'000'000'000u;
    }
    return std::min(Duration{seconds, std::uint32_t(nanos)}, limit);
}

}  // namespace tavox::core::backoff
