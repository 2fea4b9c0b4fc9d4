// The hold in the simulated cluster of whole node tasks: an owner answers
// from memory only while no other node can take its key and confirm a write.
// Each scenario puts the one case where nothing else stops an overtaken
// owner (its side keeps a majority and never hears it was taken for dead; it
// stands still and comes back; it has not heard of a join), while a reader
// asks it and a writer asks the node that takes the key over, and the whole
// history must check. Seeds 1 to 3 unless TAVOX_SEED or
// TAVOX_SEED_FIRST/TAVOX_SEED_LAST name others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scenario.hpp"
#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;
using tavox::sim::network::Peer;
using tavox::core::placement::Ring;
using tavox::core::placement::token;

namespace {

// A key of "t" whose replicas, owner first, are `replicas` (by slot), all of
// them; none when the ring gives no such key among the first thousand.
std::optional<Entity> placed(World& w, const std::vector<std::size_t>& replicas) {
    auto& held = w.node(replicas[0])->held();
    for (int i = 0; i < 1000; ++i) {
        Entity key{"t", fmt::format("k{}", i)};
        auto r = held.placement.replicas(key.actor, key.key, held.counts, held.handoff);
        if (r.size() != replicas.size()) continue;
        bool same = true;
        for (std::size_t j = 0; j < r.size(); ++j) same = same && w.slot_of(r[j]) == replicas[j];
        if (same) return key;
    }
    return std::nullopt;
}

}  // namespace

// An owner on the larger side of a cut whose key's other replicas are both on
// the smaller side keeps its majority and never hears that the smaller side
// took it for dead: its hold alone stops it answering from memory, once the
// span it counts on has passed since its replicas last answered it. (The
// smaller side cannot take the key without a majority; were it one, it
// could no sooner than dead_after.)
TEST(HoldScenario, AnOwnerThatLostItsReplicasStopsAnsweringWhenItsHoldLapses) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 5; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        auto key = placed(w, {0, 1, 2});
        ASSERT_TRUE(key);
        Log log{w, {}};
        ASSERT_TRUE(w.run(Ask{Ask::write, *key, {{"v", Bytes{'0'}}}, false, {}}, 0));
        const double start = w.clock.now(), until = start + 3 * w.settings.dead_after;
        w.net().partition({{0, 3, 4}, {1, 2}});
        log.add("partition {{0, 3, 4}} | {{1, 2}}");
        auto reads = std::make_shared<Answered>();
        keep_asking(w, 0, *key, Ask::read, 0.02, until, "reader at 0", reads);
        keep_asking(w, 1, *key, Ask::write, 0.05, until, "writer at 1");
        w.clock.run_until(until);
        // Its replicas stopped barring others from the key once the span
        // they grant had passed since they last heard it, before the cut: no
        // read made later is answered before the cut heals.
        const double lapsed = start + std::chrono::duration<double>(w.cluster().hold()).count();
        for (auto [asked, answered] : reads->times)
            EXPECT_LT(asked, lapsed + 0.01) << "seed " << seed << ": a read made at " << asked - start
                                           << " s into the cut was answered at " << answered - start << " s";
        w.net().heal();
        log.add("healed");
        w.clock.run_until(until + 1);
        checked(w, seed, {*key}, log);
    });
}

// A process that stands still past dead_after while the others take its keys
// and write them answers nothing from memory once it runs again: its hold
// lapsed meanwhile, whatever had reached it before it stopped.
TEST(HoldScenario, AnOwnerThatStoodStillAnswersNothingFromMemory) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        auto key = placed(w, {0, 1, 2});
        ASSERT_TRUE(key);
        Log log{w, {}};
        ASSERT_TRUE(w.run(Ask{Ask::write, *key, {{"v", Bytes{'0'}}}, false, {}}, 0));
        const double start = w.clock.now(), until = start + 4 * w.settings.dead_after;
        keep_asking(w, 0, *key, Ask::read, 0.01, until, "reader at 0");
        keep_asking(w, 1, *key, Ask::write, 0.05, until, "writer at 1");
        w.clock.run_until(start + 0.1);
        w.stall(0, 2 * w.settings.dead_after);
        log.add("node 0 stalls for {} s", 2 * w.settings.dead_after);
        w.clock.run_until(until + 1);
        checked(w, seed, {*key}, log);
    });
}

// A node that joins takes the keys its place on the ring gives it only once
// their old owner let them go: the old owner answers from memory until it
// hears of the join, and its replicas keep the joiner's prepares back until
// it lets the keys go (or its hold lapses) rather than promise them at once.
TEST(HoldScenario, AJoinerTakesAKeyOnlyOnceItsOldOwnerLetItGo) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        auto keys = keys_of(w.settings, 24);
        Log log{w, {}};
        const double start = w.clock.now(), until = start + 3.0;
        for (const auto& key : keys) {
            auto owner = w.node(0)->held().owner(key.actor, key.key);
            ASSERT_TRUE(owner);
            // The old owner reads; a writer goes through the node that will join.
            keep_asking(w, w.slot_of(*owner), key, Ask::read, 0.01, until, "reader at the old owner");
        }
        w.clock.run_until(start + 0.2);
        const std::size_t joiner = w.start();
        log.add("node {} joins", joiner);
        for (const auto& key : keys) keep_asking(w, joiner, key, Ask::write, 0.01, until, "writer at the joiner");
        w.clock.run_until(until);
        checked(w, seed, keys, log);
    });
}

// A node joins while the old owner of the keys it takes has not heard of it
// (its membership lags, and whatever the joiner sends it is lost). The
// joiner needs the old owner for nothing: the key's two other replicas hand
// it the key, and with them it makes a majority for its take. Those replicas
// know the join, so they stop renewing the old owner's hold; until it lapses
// they keep the joiner's prepares back, for the old owner still answers reads
// from memory. Had they promised the key at once, the joiner would confirm
// writes those reads miss.
TEST(HoldScenario, ReplicasKeepAJoinersTakeBackWhileTheOldOwnerStillHolds) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        std::vector<NodeId> old;
        for (std::size_t s = 0; s < 3; ++s) old.push_back(w.node(s)->id());
        // Every key of "t" is on all three; those written each have an
        // activation at their owner.
        auto keys = keys_of(w.settings, 48);
        for (const auto& key : keys) ASSERT_TRUE(w.run(Ask{Ask::write, key, {{"v", text("0")}}, false, {}}, 0));
        Log log{w, {}};
        const std::size_t joiner = w.machines();
        auto ring = Ring::build(old);
        ASSERT_EQ(w.start(), joiner);
        const NodeId j = w.node(joiner)->id();
        auto all = old;
        all.push_back(j);
        auto next = Ring::build(all);
        // The old owner hears nothing of the joiner for a second.
        std::size_t lagging = 0;
        std::vector<Entity> moved;
        for (std::size_t s = 0; s < 3 && moved.empty(); ++s) {
            for (const auto& key : keys) {
                auto t = token(key.actor, key.key);
                if (ring.replicas(t, 3).front() == old[s] && next.replicas(t, 3).front() == j && moved.size() < 4)
                    moved.push_back(key);
            }
            if (!moved.empty()) lagging = s;
        }
        ASSERT_FALSE(moved.empty());
        w.unseen.emplace(lagging, j);
        log.add("node {} joins unseen by node {}, the old owner of {} keys", joiner, lagging, moved.size());
        const double start = w.clock.now(), until = start + 2.0;
        const std::size_t other = (lagging + 1) % 3;
        for (const auto& key : moved) {
            keep_asking(w, lagging, key, Ask::read, 0.01, until, "reader at the old owner");
            keep_asking(w, other, key, Ask::write, 0.01, until, "writer at another");
        }
        w.clock.run_until(start + 1.0);
        w.unseen.clear();
        log.add("node {} hears of node {}", lagging, joiner);
        w.clock.run_until(until);
        checked(w, seed, moved, log);
    });
}
