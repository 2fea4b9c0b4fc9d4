// Joins in the simulated cluster of whole node tasks: a node acts on keys
// only once it has learned the ring the members place them on. Each scenario
// starts nodes whose own ring would be part of the cluster's, the members'
// records reaching them late, while clients read and write every key through
// them and through the members; a node that took keys over its partial ring
// would answer from replicas that never held them, and the whole history
// must check. Seeds 1 to 3 unless TAVOX_SEED or
// TAVOX_SEED_FIRST/TAVOX_SEED_LAST name others.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "scenario.hpp"
#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;
using tavox::sim::network::Peer;

namespace {

// Every key written once and confirmed, so that a read of nothing is one a
// confirmed write had overtaken.
void written(World& w, const std::vector<Entity>& keys, std::optional<std::size_t> via = std::nullopt) {
    for (const auto& key : keys) {
        std::optional<Answer> a;
        for (int i = 0; i < 5 && !(a && a->kind == Answer::ok); ++i)
            a = w.run(Ask{Ask::write, key, {{"v", Bytes{'0'}}}, false, {}}, via);
        ASSERT_TRUE(a && a->kind == Answer::ok) << "could not write " << key.key;
    }
}

// Reads and writes of every key through each node named until `until`.
void asked(World& w, const std::vector<Entity>& keys, const std::vector<std::size_t>& via, double until) {
    for (auto slot : via)
        for (const auto& key : keys) {
            keep_asking(w, slot, key, Ask::read, 0.03, until, fmt::format("reader at {}", slot));
            keep_asking(w, slot, key, Ask::write, 0.07, until, fmt::format("writer at {}", slot));
        }
}

}  // namespace

// A new node whose Join reaches the members while nothing they send reaches
// it for a while (held by the cut, delivered once it carries): the members
// place it on their ring at once, but it knows no member until their records
// arrive. Its own ring would be itself alone, every key's only replica, none
// of them holding what the members confirmed; it answers no key until it
// has joined.
TEST(JoinScenario, ANodeThatHasNotHeardTheMembersAnswersNoKey) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        auto settings = calm(seed);
        settings.faults.hold = 1.0;
        World w(settings);
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        auto keys = keys_of(w.settings, 8);
        written(w, keys);
        Log log{w, {}};
        const std::size_t joiner = w.start();
        for (std::size_t member = 0; member < joiner; ++member) w.net().cut(Peer(member), Peer(joiner));
        log.add("node {} starts; what the members send it is held", joiner);
        const double until = w.clock.now() + 2.5;
        asked(w, keys, {joiner, 0, 1}, until);
        log.add("what the members sent node {} arrives", joiner);
        w.clock.run_until(until + 1);
        checked(w, seed, keys, log);
    });
}

// Two nodes start again at their addresses after a crash, each seeded with
// the other and with members, on the far side of a cut from the members:
// the first contact each has is the other, whose list names the two of them
// alone, while the members' records reach them only once the cut heals. Two
// of the five nodes their seeds describe are no majority: neither takes the
// pair for the cluster, nor keys over a ring of two whose replicas never
// held what the members confirmed. The keys are those the members kept
// among themselves before the crash: they confirm writes to them all
// through the cut, and go on after it heals.
TEST(JoinScenario, NodesStartedAgainTogetherBehindACutDoNotTakeEachOtherForTheCluster) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 5; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        std::vector<NodeId> members;
        for (std::size_t i = 0; i < 5; ++i) members.push_back(w.node(i)->id());
        const auto ring = tavox::core::placement::Ring::build(members);
        std::vector<Entity> keys;
        for (int i = 0; keys.size() < 8 && i < 20000; ++i) {
            Entity key{"t", fmt::format("k{}", i)};
            auto replicas = ring.replicas(tavox::core::placement::token(key.actor, key.key), 3);
            if (!among(replicas, members[3]) && !among(replicas, members[4])) keys.push_back(key);
        }
        ASSERT_EQ(keys.size(), 8u);
        Log log{w, {}};
        w.crash(3);
        w.crash(4);
        w.net().partition({{Peer(0), Peer(1), Peer(2)}, {Peer(3), Peer(4)}});
        w.restart(3, {0, 1, 4});
        w.restart(4, {0, 1, 3});
        log.add("nodes 3 and 4 start again behind a cut, seeded with each other and nodes 0 and 1");
        written(w, keys, 0);
        const double healed = w.clock.now() + 3.0;
        asked(w, keys, {3, 4}, healed);
        asked(w, keys, {0, 1}, healed + 1.5);
        w.clock.run_until(healed);
        w.net().heal();
        log.add("healed");
        w.clock.run_until(healed + 1.6);
        checked(w, seed, keys, log);
    });
}

// A cut leaves one member, node 3, apart from the three that hold a
// majority, which go on confirming writes to every key. Node 3 holds them
// suspect, then dead, and knows it lacks a majority. Behind the cut node 4
// starts again and a new node 5 joins, seeded with each other, with node 3
// and with members they cannot reach. Node 3 tells them of the members it
// holds suspect or dead, which they never saw alive; but its list may reach
// them after its record and the other fresh node's list. Three alive of
// three is no majority of a cluster of six: neither fresh node may own a
// key over the ring of the three before it has taken node 3's list, nor
// once a minute has passed and the records it could not vouch for are old.
TEST(JoinScenario, FreshNodesBehindACutWithOneMemberDoNotTakeItsSideForTheCluster) {
    // The list comes late on some seeds only: the short cut runs more.
    struct Case {
        double cut;
        std::uint64_t first, last;
    };
    for (auto [cut, first, last] : {Case{3.0, 1, 12}, Case{70.0, 2, 3}}) {
        SCOPED_TRACE(fmt::format("a cut of {} s", cut));
        tavox::test::each_seed(first, last, [cut](std::uint64_t seed) {
            auto settings = calm(seed);
            // Node 3's list may come after the views it sends.
            settings.faults.ordered = false;
            World w(settings);
            for (int i = 0; i < 5; ++i) w.start();
            ASSERT_TRUE(w.settle(30)) << w.unsettled();
            auto keys = keys_of(w.settings, 8);
            written(w, keys, 0);
            Log log{w, {}};
            w.crash(4);
            w.net().partition({{Peer(0), Peer(1), Peer(2)}, {Peer(3), Peer(4)}});
            log.add("node 4 stops; a cut leaves node 3 apart");
            const double fresh_at = w.clock.now() + 2.0;
            const double healed = fresh_at + cut;
            asked(w, keys, {0, 1}, healed + 1.5);
            w.clock.run_until(fresh_at);
            const std::size_t fresh = w.start({0, 3, 4});
            w.net().partition({{Peer(0), Peer(1), Peer(2)}, {Peer(3), Peer(4), Peer(fresh)}});
            w.restart(4, {0, 3, fresh});
            log.add("node 4 starts again and node {} joins behind the cut", fresh);
            asked(w, keys, {3, 4, fresh}, healed);
            w.clock.run_until(healed);
            w.net().heal();
            log.add("healed");
            w.clock.run_until(healed + 1.6);
            checked(w, seed, keys, log);
        });
    }
}
