// Monotonic instants as the node's services keep them, and the one way to
// add a duration of the settings to one: a duration can be years long, so
// the sum stops at the latest instant instead of wrapping.
#pragma once

#include <chrono>
#include <functional>

namespace tavox::node::instant {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The monotonic clock, or the simulated one a test drives.
using Clock = std::function<Instant()>;

Instant monotonic();

// The monotonic clock as of its last tick: never ahead of `monotonic`,
// behind it by at most one tick of the system (a few milliseconds), and
// read for a fraction of its cost. For checks that measure seconds.
Instant coarse();

// `at` + `d`, saturating at the earliest and latest representable instants.
Instant later(Instant at, Duration d);

// `to` - `from`, zero when `to` is not after `from`.
Duration until(Instant from, Instant to);

}  // namespace tavox::node::instant
