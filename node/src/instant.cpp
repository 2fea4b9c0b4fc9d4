#include "tavox/node/instant.hpp"

#include <limits>

#include "tavox/net/deadline.hpp"

namespace tavox::node::instant {

Instant monotonic() { return std::chrono::steady_clock::now(); }

Instant later(Instant at, Duration d) { return net::deadline::later(at, d); }

Duration until(Instant from, Instant to) {
    if (to <= from) return Duration::zero();
    using Rep = Duration::rep;
    Rep diff;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff))
        diff = std::numeric_limits<Rep>::max();
    return Duration(diff);
}

}  // namespace tavox::node::instant
