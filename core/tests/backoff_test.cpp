/*
 * Checks that next() multiplies the previous delay by a factor, rounds to whole nanoseconds and
 * cuts the result at a limit, and that Duration converts to and from chrono. The caller carries
 * the last delay and passes it back in. Many cases sit where a double, the pair of seconds and
 * nanoseconds, or chrono's own range runs out.
 */
#include "tavox/core/backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tavox::core::backoff::Backoff;
using tavox::core::backoff::Duration;
using namespace std::chrono_literals;

namespace {

Duration ms(std::uint64_t n) { return Duration::of(std::chrono::milliseconds(n)); }

}  // namespace

TEST(Backoff, RoutingSteps) {
    const auto& b = tavox::core::backoff::routing;
    // The first delay itself is not recorded, so the list starts at the second. 640 doubled would
    // be 1280, which is cut to 1000 and stays there.
    Duration d = b.first;
    std::vector<Duration> steps;
    for (int i = 0; i < 8; ++i) steps.push_back(d = b.next(d));
    EXPECT_EQ(steps, (std::vector<Duration>{ms(20), ms(40), ms(80), ms(160), ms(320), ms(640), ms(1000), ms(1000)}));
}

TEST(Backoff, Table) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Duration limit{10, 0};
    const Duration huge{std::uint64_t(1) << 63, 0};
    struct Case {
        const char* what;
        double factor;
        Duration previous;
        Duration want;
    };
    // A product that is negative or not a number gives the limit, not zero. Infinity times zero is
    // not a number, hence the limit there too. 1.0000000003 times 1.999999999 s is about
    // 1.9999999996 s, which rounds up to 2 s.
    const Case cases[] = {
        {"doubles", 2.0, ms(100), ms(200)},
        {"capped", 2.0, Duration{6, 0}, limit},
        {"equal to the limit", 1.0, limit, limit},
        {"a factor below one shrinks", 0.5, Duration{1, 0}, ms(500)},
        {"negative factor", -1.0, ms(1), limit},
        {"negative factor, zero delay: -0 is not negative", -1.0, Duration{}, Duration{}},
        {"zero factor", 0.0, Duration{5, 0}, Duration{}},
        {"not a number", nan, ms(100), limit},
        {"not a number, zero delay", nan, Duration{}, limit},
        {"infinite factor", inf, ms(1), limit},
        {"infinite factor, zero delay is not a number", inf, Duration{}, limit},
        {"2^63 s times 4 does not fit", 4.0, huge, limit},
        {"rounded to the nearest nanosecond", 1.5, Duration{0, 3}, Duration{0, 5}},
        {"nanoseconds carry into seconds", 1.0000000003, Duration{1, 999'999'999}, Duration{2, 0}},
        {"fractions of a second", 3.0, Duration{1, 250'000'000}, Duration{3, 750'000'000}},
    };
    for (const auto& c : cases) {
        Backoff b{c.factor, ms(100), limit};
        EXPECT_EQ(b.next(c.previous), c.want) << c.what;
    }
    // A cap beyond what the product reaches: the product itself, even near 2^64 s.
    Backoff wide{4.0, ms(1), Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}};
    EXPECT_EQ(wide.next(Duration{std::uint64_t(1) << 61, 0}), (Duration{std::uint64_t(1) << 63, 0}));
    // 2^62 times 4 is 2^64, one more than 64-bit seconds can hold, so the limit comes back instead
    // of a wrapped value.
    EXPECT_EQ(wide.next(Duration{std::uint64_t(1) << 62, 0}), wide.limit);
}

TEST(Backoff, DurationChrono) {
    EXPECT_EQ(Duration::of(1500ms), (Duration{1, 500'000'000}));
    EXPECT_EQ(Duration::of(-5ns), Duration{});
    EXPECT_EQ((Duration{1, 500'000'000}).chrono(), 1500ms);
    // chrono counts these nanoseconds in a signed 64-bit number, about 292 years, so a longer
    // duration saturates.
    EXPECT_EQ((Duration{std::uint64_t(1) << 63, 0}).chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(Duration::of(std::chrono::nanoseconds::max()).chrono(), std::chrono::nanoseconds::max());
}
