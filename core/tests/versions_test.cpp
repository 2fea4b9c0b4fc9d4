/*
 * Pins the three orders on epochs and stamps. `Epoch::lower` compares the round, then the
 * incarnation, and ignores the address. `Stamp::before` goes on to the version, but gives no order
 * when round and incarnation match and the addresses differ; `Stamp::older` does order such
 * stamps.
 */
#include "tavox/core/versions.hpp"

#include <gtest/gtest.h>

#include "stamps.hpp"

using tavox::core::versions::Epoch;
using tavox::core::versions::Stamp;
using tavox::test::node_of;
using tavox::test::stamp;

TEST(Versions, EpochOrderIgnoresAddress) {
    // `a` and `b` differ only in address and tie. `d` has the lowest incarnation but the highest
    // round, and the round decides.
    Epoch a{3, node_of("a:1", 1)}, b{3, node_of("b:1", 1)}, c{3, node_of("a:1", 2)}, d{4, node_of("a:1", 0)};
    EXPECT_FALSE(Epoch::lower(a, b));
    EXPECT_FALSE(Epoch::lower(b, a));
    EXPECT_TRUE(Epoch::lower(a, c));
    EXPECT_TRUE(Epoch::lower(c, d));
    EXPECT_FALSE(Epoch::lower(d, c));
}

TEST(Versions, StampBefore) {
    struct Case {
        const char* what;
        Stamp a, b;
        bool a_before_b, b_before_a;
    };
    const Case cases[] = {
        {"lower round, whatever the versions", stamp(1, 9, 100), stamp(2, 1, 1), true, false},
        {"same round, lower incarnation", stamp(3, 1, 50), stamp(3, 2, 1), true, false},
        {"same epoch node, lower version", stamp(3, 1, 3, "a:1"), stamp(3, 1, 4, "a:1"), true, false},
        {"same epoch node, equal version", stamp(3, 1, 4), stamp(3, 1, 4), false, false},
        {"same round and incarnation, other addresses", stamp(3, 1, 3, "a:1"), stamp(3, 1, 4, "b:1"), false,
         false},
        {"one address absent", stamp(3, 1, 3), stamp(3, 1, 4, "a:1"), false, false},
        {"round 2^64-1", stamp(~0ull - 1, 0, ~0ull), stamp(~0ull, 0, 0), true, false},
    };
    // Both directions are checked because two false results mean "no order", which one comparison
    // could not tell from "after".
    for (const auto& c : cases) {
        EXPECT_EQ(Stamp::before(c.a, c.b), c.a_before_b) << c.what;
        EXPECT_EQ(Stamp::before(c.b, c.a), c.b_before_a) << c.what;
    }
}

TEST(Versions, StoredOrderComparesWithoutAddress) {
    // A stamp read back from the store has no address: `before` cannot order
    // it against the live one, the stored order can.
    Stamp live = stamp(5, 7, 3, "h:1");
    // Same epoch as `live` apart from the address, and one version later.
    Stamp stored = stamp(5, 7, 4);
    EXPECT_FALSE(Stamp::before(live, stored));
    EXPECT_FALSE(Stamp::before(stored, live));
    EXPECT_TRUE(Stamp::older(live, stored));
    EXPECT_FALSE(Stamp::older(stored, live));
}
