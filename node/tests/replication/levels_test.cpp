// The replication core in a simulated cluster of three replicas, under each
// write level: messages travel encoded, with delays and crashes. The services
// under random faults, with a history checker, are in replication/sim_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "levels_cluster.hpp"

using namespace tavox::test::replication;
using own::Level;

namespace {

// Checks creating, writing, taking over and deleting one key at each write level. Nodes 0 to 2
// hold the replicas while 3 and 4 act as owners, so a replica can crash or be wiped without losing
// an owner. Operations return as soon as they are decided, possibly before each replica has the
// write, so tests run the clock on before comparing replicas.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Levels : public ::testing::TestWithParam<Level> {
protected:
    Settings settings(std::size_t nodes = 5) {
        Settings s;
        s.level = GetParam();
        s.nodes = nodes;
        return s;
    }
};

// Becomes the last part of the test's name, as in CreateWriteAndTooFewReplicas/majority.
std::string level_name(const ::testing::TestParamInfo<Level>& info) {
    switch (info.param) {
        case Level::one: return "one";
        case Level::majority: return "majority";
        case Level::all: return "all";
    }
    return "?";
}

// What a replica stores after a write of a running activation: the pages plus an empty "@active"
// page, which the state given to an owner does not show.
PageMap active(PageMap pages) {
    pages.emplace("@active", Bytes{});
    return pages;
}

}  // namespace

TEST_P(Levels, CreateWriteAndTooFewReplicas) {
    Cluster c(settings());
    PageMap initial{{"x", text("1")}};
    auto a = c.activate(3, initial);
    ASSERT_TRUE(is<own::Activated>(a)) << show(a);
    EXPECT_TRUE(std::get<own::Activated>(*a).created);
    EXPECT_EQ(std::get<own::Activated>(*a).state, initial);

    auto s = c.save(3, {{"x", text("2")}});
    ASSERT_TRUE(is<own::Saved>(s)) << show(s);
    // A level below all may answer before the last replica has accepted, so the clock runs on
    // first.
    c.clock().run_until(c.clock().now() + 1.0);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(c.replica(r).entry("a", "k")->pages, active({{"x", text("2")}}));

    // Another node's activation finds the write.
    auto b = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(b)) << show(b);
    EXPECT_EQ(std::get<own::Activated>(*b).state, (PageMap{{"x", text("2")}}));
    EXPECT_FALSE(std::get<own::Activated>(*b).created);

    // Too few replicas: what each level cannot do without them.
    switch (GetParam()) {
        // One replica could be enough here, so all three go down; for a majority, 2 of 3, two
        // crashes leave one too few.
        case Level::one:
            for (std::size_t r = 0; r < 3; ++r) c.crash(r);
            EXPECT_TRUE(is<own::Insufficient>(c.activate(3)));
            break;
        case Level::majority:
            c.crash(1);
            c.crash(2);
            EXPECT_TRUE(is<own::Insufficient>(c.activate(3)));
            break;
        case Level::all: {
            // Every write needs every replica, the write-back of an activation too.
            c.crash(2);
            auto w = c.save(4, {{"x", text("3")}});
            // Asks only that the write is not reported as saved; an outcome of another kind or a
            // passed deadline will do.
            EXPECT_FALSE(is<own::Saved>(w)) << show(w);
            EXPECT_FALSE(is<own::Activated>(c.activate(3)));
            break;
        }
    }
}

TEST_P(Levels, LaterEpochFencesTheEarlierOwner) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("a")}})));
    ASSERT_TRUE(is<own::Saved>(c.save(3, {{"x", text("b")}})));
    auto b = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(b)) << show(b);
    EXPECT_EQ(std::get<own::Activated>(*b).state, (PageMap{{"x", text("b")}}));
    c.clock().run_until(c.clock().now() + 1.0);

    // Taken after the network has settled, so that a later difference can only come from the stale
    // write.
    std::vector<std::optional<msg::Stamp>> stamps;
    std::vector<PageMap> pages;
    for (std::size_t r = 0; r < 3; ++r) {
        stamps.push_back(c.replica(r).accepted("a", "k"));
        pages.push_back(c.replica(r).entry("a", "k")->pages);
    }
    // Node 3 did not crash, so it still has the owner from before node 4 took over.
    auto fenced = c.save(3, {{"x", text("stale")}});
    EXPECT_TRUE(is<own::Fenced>(fenced)) << show(fenced);
    // Gives stale messages still in flight time to arrive before the replicas are compared.
    c.clock().run_until(c.clock().now() + 1.0);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(c.replica(r).accepted("a", "k"), stamps[r]);
        EXPECT_EQ(c.replica(r).entry("a", "k")->pages, pages[r]);
    }
    // The later owner goes on writing.
    EXPECT_TRUE(is<own::Saved>(c.save(4, {{"x", text("c")}})));
}

TEST_P(Levels, LargeStateTravelsByPartsAndChangesAlone) {
    Cluster c(settings());
    // A page is 1,126,400 bytes. Three fit the default budget of 4,128,768 and four do not, so the
    // ten pages, 11,264,000 bytes, cannot travel in one message.
    constexpr std::size_t page = 1100 * 1024;
    PageMap big;
    for (int i = 0; i < 10; ++i) big.emplace("p" + std::to_string(i), Bytes(page, std::uint8_t(i)));
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{})));
    auto before = c.net().counters().bytes_sent;
    ASSERT_TRUE(is<own::Saved>(c.save(3, big)));
    auto whole = c.net().counters().bytes_sent - before;
    // Each of the three replicas is sent the full state, at least 33,792,000 bytes together,
    // whatever the level waits for.
    EXPECT_GT(whole, 3 * 10 * page);

    // A new owner: promises are over budget, so one source is fetched part by part.
    before = c.net().counters().bytes_sent;
    auto a = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(a)) << show(a);
    EXPECT_EQ(std::get<own::Activated>(*a).state, big);
    auto fetched = c.net().counters().bytes_sent - before;
    EXPECT_GT(fetched, 10 * page);
    // Leaves one page of room for all other messages; a second copy of the state would bring the
    // total to 20 pages.
    EXPECT_LT(fetched, 11 * page);

    // One changed page sends about that page to each replica.
    big["p4"] = Bytes(page, 0xee);
    before = c.net().counters().bytes_sent;
    ASSERT_TRUE(is<own::Saved>(c.save(4, big)));
    c.clock().run_until(c.clock().now() + 1.0);
    auto delta = c.net().counters().bytes_sent - before;
    EXPECT_GT(delta, 3 * page);
    // Allows 4096 bytes per replica beyond the changed page, far too little for any of the nine
    // unchanged ones.
    EXPECT_LT(delta, 3 * page + 3 * 4096);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(c.replica(r).entry("a", "k")->pages, active(big));
}

TEST_P(Levels, EmptyReplicaCatchesUp) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("1")}, {"y", text("2")}})));
    // The owner on node 3 is not told that this replica lost its state.
    c.wipe(1);
    ASSERT_TRUE(is<own::Saved>(c.save(3, {{"x", text("1")}, {"y", text("3")}})));
    c.clock().run_until(c.clock().now() + 1.0);
    // Page x did not change in the last write, so finding it here shows that the replica got more
    // than the change.
    EXPECT_EQ(c.replica(1).entry("a", "k")->pages, c.replica(0).entry("a", "k")->pages);
    EXPECT_EQ(c.replica(1).accepted("a", "k"), c.replica(0).accepted("a", "k"));
    EXPECT_EQ(c.replica(2).entry("a", "k")->pages, c.replica(0).entry("a", "k")->pages);
}

TEST_P(Levels, DeletedKeyIsMissingOrCreatedAgain) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("1")}})));
    auto d = c.remove(3);
    ASSERT_TRUE(is<own::Saved>(d)) << show(d);
    // Without initial pages a deleted key is Missing rather than an empty state.
    EXPECT_TRUE(is<own::Missing>(c.activate(4)));
    // Node 3 uses the same owner that deleted the key; the new state must hold nothing of the old
    // one.
    auto again = c.activate(3, PageMap{{"x", text("fresh")}});
    ASSERT_TRUE(is<own::Activated>(again)) << show(again);
    EXPECT_TRUE(std::get<own::Activated>(*again).created);
    EXPECT_EQ(std::get<own::Activated>(*again).state, (PageMap{{"x", text("fresh")}}));
}

// Each test runs once per level on a cluster of its own.
INSTANTIATE_TEST_SUITE_P(Replication, Levels, ::testing::Values(Level::one, Level::majority, Level::all), level_name);
