/*
 * Reads the steady clock, either precisely or coarsely, and measures the gap between two instants
 * so that it neither goes negative nor wraps.
 */
#include "tavox/node/instant.hpp"

#include <limits>

#include <time.h>

#include "tavox/net/deadline.hpp"

namespace tavox::node::instant {

Instant monotonic() { return std::chrono::steady_clock::now(); }

Instant coarse() {
    // The steady clock is CLOCK_MONOTONIC: the coarse one counts from the
    // same origin.
    static_assert(std::chrono::steady_clock::is_steady);
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return monotonic();
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                        std::chrono::nanoseconds(ts.tv_nsec)));
}

Instant later(Instant at, Duration d) { return net::deadline::later(at, d); }

Duration until(Instant from, Instant to) {
    if (to <= from) return Duration::zero();
    using Rep = Duration::rep;
    Rep diff;
    // Instants on opposite sides of the epoch can lie further apart than Rep holds: with to at the
    // maximum and from at -10 ticks, the gap becomes the maximum, not a negative number.
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff))
        diff = std::numeric_limits<Rep>::max();
    return Duration(diff);
}

}  // namespace tavox::node::instant
