// The node configuration's defaults, which a client keeps for every field it
// does not take from its keywords.
#include <gtest/gtest.h>

#include "tavox/node/node/cluster.hpp"

using namespace std::chrono_literals;
using tavox::node::node::Cluster;

TEST(NodeConfig, DefaultsOfAnEmptyBind) {
    auto c = Cluster::at("");
    EXPECT_EQ(c.bind, "");
    EXPECT_EQ(c.name, "tavox");
    EXPECT_TRUE(c.seeds.empty());
    EXPECT_FALSE(c.advertise);
    EXPECT_FALSE(c.tls);
    EXPECT_FALSE(c.codecs);  // none: zstd, lz4 and zlib are offered
    EXPECT_FALSE(c.address_map);
    EXPECT_EQ(c.write_timeout, 5s);
    EXPECT_EQ(c.leave_timeout, 30s);
    EXPECT_EQ(c.backoff.factor, 2.0);
    EXPECT_EQ(c.backoff.first.chrono(), 100ms);
    EXPECT_EQ(c.backoff.limit.chrono(), 10s);
    // Dead members are marked left after a minute, not kept.
    EXPECT_EQ(c.remove_after, std::optional<std::chrono::nanoseconds>(60s));
    EXPECT_EQ(c.heartbeat, 1s);
    EXPECT_EQ(c.suspect_after, 5s);
    EXPECT_EQ(c.dead_after, 10s);
    EXPECT_EQ(c.anti_entropy, 10s);
    EXPECT_EQ(c.graft_after, 500ms);
    EXPECT_EQ(c.shuffle_every, 30s);
    EXPECT_EQ(c.limits.frame, 262'144u);
    EXPECT_EQ(c.limits.message, 4'194'304u);
    EXPECT_EQ(c.limits.window, 262'144u);
    EXPECT_EQ(c.limits.ping_after, 15s);
    EXPECT_EQ(c.limits.ping_timeout, 5s);
    EXPECT_EQ(c.limits.handshake_timeout, 5s);
    EXPECT_EQ(c.limits.connect_timeout, 5s);
    EXPECT_EQ(c.limits.redial_first, 100ms);
    EXPECT_EQ(c.limits.redial_limit, 15s);
    EXPECT_EQ(c.active, 5u);
    EXPECT_EQ(c.passive, 30u);
    EXPECT_EQ(c.join_walk, 6u);
    EXPECT_EQ(c.passive_walk, 3u);
    EXPECT_EQ(c.min_bytes, 4096u);
    EXPECT_EQ(Cluster::at("127.0.0.1:7000").bind, "127.0.0.1:7000");
}

// Half of dead_after, exactly: an odd number of seconds gives a half second.
TEST(NodeConfig, MinorityGraceIsHalfOfDeadAfter) {
    auto c = Cluster::at("");
    for (auto [dead, grace] : {std::pair{10s, 5000ms}, {11s, 5500ms}, {5s, 2500ms}}) {
        c.dead_after = dead;
        EXPECT_EQ(c.grace(), grace);
    }
}
