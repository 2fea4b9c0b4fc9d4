// The overlay that membership services build in the deterministic
// simulation: symmetric active views that hold every member together, with
// the broadcast tree on them, over reliable links and again once loss stops.
#include <gtest/gtest.h>

#include "membership/cluster.hpp"
#include "seeded.hpp"

namespace tavox::test {
namespace {

// 32 members join through three seeds, one every 0.1 s, and shuffle every
// 5 s; after 60 s with `loss`, the links stop losing messages for 20 s. Then
// the timers stop and whatever is in flight arrives.
void settles(std::uint64_t seed, double loss) {
    Timing t;
    t.shuffle_every = 5.0;
    Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02, .loss = loss}, t);
    std::vector<Peer> all;
    for (Peer i = 0; i < 32; ++i) {
        c.clock.run_until(i * 0.1);
        all.push_back(c.add({0, 1, 2}));
    }
    c.clock.run_until(c.clock.now() + 60.0);
    c.net.faults().loss = 0.0;
    c.clock.run_until(c.clock.now() + 20.0);
    EXPECT_TRUE(c.all_alive(all));
    ASSERT_TRUE(c.quiesce()) << "messages never stop";
    auto faults = c.overlay_faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

TEST(MembershipOverlay, SymmetricAndConnectedOverReliableLinks) {
    each_seed(1, 2, [](std::uint64_t seed) { settles(seed, 0.0); });
}

TEST(MembershipOverlay, SymmetricAndConnectedOnceLossStops) {
    each_seed(1, 2, [](std::uint64_t seed) { settles(seed, 0.1); });
}

}  // namespace
}  // namespace tavox::test
