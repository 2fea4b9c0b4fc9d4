#include "tavox/node/instant.hpp"

#include <limits>

namespace tavox::node::instant {

Instant monotonic() { return std::chrono::steady_clock::now(); }

Instant later(Instant at, Duration d) {
    using Rep = Duration::rep;
    const Rep base = at.time_since_epoch().count();
    const Rep add = d.count();
    Rep sum;
    if (__builtin_add_overflow(base, add, &sum))
        sum = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return Instant(Duration(sum));
}

Duration until(Instant from, Instant to) {
    if (to <= from) return Duration::zero();
    using Rep = Duration::rep;
    Rep diff;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff))
        diff = std::numeric_limits<Rep>::max();
    return Duration(diff);
}

}  // namespace tavox::node::instant
