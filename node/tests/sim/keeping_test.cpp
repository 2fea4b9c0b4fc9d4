// Replicas that answer for keys they do not keep, in the simulated cluster of
// whole node tasks: an owner whose ring is behind the others' asks a node
// that kept its key on that ring and keeps it no longer. The node's answer
// must not count: a write it confirmed would be missing from the key's
// replicas on the current ring, and their next owner would read without it.
// Seeds 1 to 3 unless TAVOX_SEED or TAVOX_SEED_FIRST/TAVOX_SEED_LAST name
// others; each checks every key's history as a user would see it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "scenario.hpp"
#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;
namespace wire = tavox::node::replication::wire;
namespace msg = tavox::core::replication::messages;
namespace hm = tavox::core::handoff::messages;
using tavox::core::placement::Ring;
using tavox::core::placement::token;

// A node joins; the owner of keys it takes over has not heard of it yet (its
// membership lags) and writes them to their replicas on the ring it knows.
// One of those, the replica the join displaces, has heard of the join: it
// keeps the keys no longer, though it still holds them until it has handed
// them on. The key's other replica misses the write. Then the owner and the
// displaced node crash: of the key's replicas on the current ring only the
// owner had the write, so had the displaced node's answer counted, a write
// confirmed to its caller is lost though two of its key's three replicas
// still run.
TEST(KeepingScenario, AWriteCountsOnlyTheAnswersOfTheKeysReplicas) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 4; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        const std::size_t owner = 0;
        const NodeId o = w.node(owner)->id();
        std::vector<Entity> pool;
        {
            auto& held = w.node(owner)->held();
            for (int i = 0; pool.size() < 60 && i < 1000; ++i) {
                Entity k{"t", fmt::format("k{}", i)};
                if (held.owner(k.actor, k.key) == std::optional(o)) pool.push_back(k);
            }
        }
        ASSERT_EQ(pool.size(), 60u);
        // Each key active at its owner, as a key in use is.
        for (const auto& k : pool)
            ASSERT_TRUE(w.run(Ask{Ask::write, k, {{"v", text("first")}}, false, {}}, owner)) << k.key;
        Log log{w, {}};

        bool lagging = true;
        w.drop = [&](std::size_t, std::size_t to, const std::string& kind) {
            return lagging && to == owner && kind == "membership";
        };
        log.add("node {} hears no membership", owner);
        const std::size_t joiner = w.start();
        const NodeId j = w.node(joiner)->id();
        log.add("node {} joins", joiner);
        // The keys the joiner takes from the owner: their replicas were
        // (owner, kept, displaced) and are (joiner, owner, kept). Those of
        // them whose displaced node is the one most of them share.
        std::vector<NodeId> ids;
        for (std::size_t s = 0; s < 4; ++s) ids.push_back(w.node(s)->id());
        ids.push_back(j);
        const auto ring = Ring::build(ids);
        std::map<Entity, std::pair<NodeId, NodeId>> moved;
        std::map<NodeId, std::size_t> displacing;
        for (const auto& k : pool) {
            auto& held = w.node(owner)->held();
            auto before = held.placement.replicas(k.actor, k.key, held.counts, held.handoff);
            auto after = ring.replicas(token(k.actor, k.key), 3);
            if (before.size() != 3 || after[0] != j || after[1] != o) continue;
            for (const auto& r : before)
                if (std::find(after.begin(), after.end(), r) == after.end()) {
                    moved.emplace(k, std::pair{after[2], r});
                    ++displacing[r];
                }
        }
        ASSERT_FALSE(displacing.empty());
        const NodeId y = std::max_element(displacing.begin(), displacing.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                         })->first;
        const std::size_t displaced = w.slot_of(y);
        std::erase_if(moved, [&](const auto& e) { return e.second.second != y; });
        std::vector<Entity> keys;
        for (const auto& [k, _] : moved) keys.push_back(k);

        // The kept replica misses the owner's writes, and the displaced node
        // hands nothing on to the joiner (nor answers its pulls).
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            if (auto* r = std::get_if<msg::Request>(&m); r && from == o) {
                auto* accept = std::get_if<msg::Accept>(r);
                auto it = accept ? moved.find(Entity{accept->actor, accept->key}) : moved.end();
                return it != moved.end() && it->second.first == to;
            }
            return std::holds_alternative<hm::Pull>(m) && from == y && to == j;
        };
        // Until the displaced node has heard of the join.
        w.clock.run_while(
            [&] {
                auto& held = w.node(displaced)->held();
                return std::any_of(keys.begin(), keys.end(), [&](const Entity& k) {
                    return held.placement.keeps(k.actor, k.key, held.counts, held.handoff);
                });
            },
            w.clock.now() + 0.4);
        log.add("node {} no longer keeps the keys", displaced);
        for (const auto& k : keys) {
            auto& held = w.node(owner)->held();
            auto r = held.placement.replicas(k.actor, k.key, held.counts, held.handoff);
            ASSERT_TRUE(std::find(r.begin(), r.end(), y) != r.end()) << "the owner heard of the join too soon";
        }
        for (const auto& k : keys)
            w.ask(Ask{Ask::write, k, {{"v", text("second")}}, false, {}}, owner, [](std::optional<Answer>) {},
                  "writer at the owner");
        w.clock.run_until(w.clock.now() + 0.1);
        lagging = false;
        w.crash(owner);
        w.crash(displaced);
        log.add("nodes {} and {} crash", owner, displaced);
        Figures figures;
        conclude(w, seed, keys, w.clock.now() + 1.0, log, figures);
    });
}

// A node joins while its membership lacks another that joined just before
// it: it pulls its keys over a ring without that node, on which the node the
// earlier join displaced still stands as a key's replica. That node handed
// the key on and no longer keeps it; its empty answer must not settle the
// key. Here the key's last write reached the earlier joiner and the replica
// the new one displaces, and missed the third, whose answer counts; the
// displaced replica's answers to the new node are late. Had the empty answer
// settled the key with the third's, the new node, its owner on the ring it
// knows, would take it from itself and the third and read it without the
// write.
TEST(KeepingScenario, ANodeThatJoinsUnawareOfAnotherSettlesNoKeyOnTheWordOfANodeThatGaveItAway) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 4; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        std::vector<NodeId> old;
        for (std::size_t s = 0; s < 4; ++s) old.push_back(w.node(s)->id());
        const std::size_t earlier = w.start();
        const NodeId e = w.node(earlier)->id();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        Log log{w, {}};
        log.add("node {} joined", earlier);

        // Keys the earlier join took from one of their replicas: they were
        // (stale, kept, gave) and are (e, stale, kept) in some order; their
        // write misses `stale`.
        auto with = [&](std::vector<NodeId> ids, const std::optional<NodeId>& n) {
            if (n) ids.push_back(*n);
            return Ring::build(ids);
        };
        const auto before = with(old, std::nullopt), first = with(old, e);
        auto replicas = [](const Ring& r, const Entity& k) { return r.replicas(token(k.actor, k.key), 3); };
        std::map<Entity, NodeId> stale;
        for (int i = 0; stale.size() < 400 && i < 4000; ++i) {
            Entity k{"t", fmt::format("k{}", i)};
            auto was = replicas(before, k);
            if (among(replicas(first, k), e)) stale.emplace(k, was[0]);
        }
        // The writer's accepts to `stale`, sent again as they go unanswered,
        // are lost until the joiner has read.
        bool missing = true;
        auto unwritten = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            auto* r = std::get_if<msg::Request>(&m);
            auto* accept = r ? std::get_if<msg::Accept>(r) : nullptr;
            auto it = accept ? stale.find(Entity{accept->actor, accept->key}) : stale.end();
            return missing && from == e && it != stale.end() && it->second == to;
        };
        w.lose = unwritten;
        std::map<Entity, bool> confirmed;
        for (const auto& [k, _] : stale)
            w.ask(Ask{Ask::write, k, {{"v", text("second")}}, false, {}}, 0, [&, k](std::optional<Answer> a) {
                confirmed[k] = a && a->kind == Answer::ok;
            });
        w.clock.run_while([&] { return confirmed.size() < stale.size(); }, w.clock.now() + 10);
        log.add("the keys written, each missing one replica");

        // The next node joins knowing nothing of the earlier one.
        const std::size_t joiner = w.machines();
        w.unseen.emplace(joiner, e);
        ASSERT_EQ(w.start(), joiner);
        const NodeId j = w.node(joiner)->id();
        log.add("node {} joins unaware of node {}", joiner, earlier);
        const auto known = with(old, j);
        auto all = old;
        all.push_back(e);
        const auto current = with(all, j);
        // The keys whose replicas are (j, stale, kept) on the joiner's ring,
        // j first, and (j, e, stale) on the others': `kept` has the write and
        // keeps the key no longer, `gave` gave it to e. The joiner pulls them
        // from all three.
        std::map<NodeId, std::vector<Entity>> by_kept;
        for (const auto& [k, z] : stale) {
            if (!confirmed[k]) continue;
            auto was = replicas(before, k), mine = replicas(known, k), now = replicas(current, k);
            if (mine.front() != j || !among(now, j) || !among(now, e) || !among(now, z)) continue;
            by_kept[was[1]].push_back(k);
        }
        ASSERT_FALSE(by_kept.empty());
        const auto most = std::max_element(by_kept.begin(), by_kept.end(), [](const auto& a, const auto& b) {
            return a.second.size() < b.second.size();
        });
        const NodeId y = most->first;
        const std::vector<Entity> keys = most->second;
        log.add("{} keys whose writes node {} has", keys.size(), w.slot_of(y));

        // The replica the joiner displaces, which has the write, is late:
        // what it hands anyone, and whatever it answers the joiner.
        bool late = true;
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            return (late && from == y && (to == j || std::holds_alternative<hm::Pull>(m))) || unwritten(from, to, m);
        };
        w.clock.run_until(w.clock.now() + 0.2);
        {
            auto& held = w.node(joiner)->held();
            ASSERT_TRUE(w.node(joiner)->joined());
            for (const auto& k : keys)
                ASSERT_FALSE(among(held.placement.replicas(k.actor, k.key, held.counts, held.handoff), e))
                    << "the joiner heard of the earlier node too soon";
        }
        for (const auto& k : keys)
            w.ask(Ask{Ask::read, k, {}, false, {}}, joiner, [](std::optional<Answer>) {}, "reader at the joiner");
        w.clock.run_until(w.clock.now() + 0.2);
        late = missing = false;
        w.unseen.clear();
        log.add("node {} hears of node {}", joiner, earlier);
        Figures figures;
        conclude(w, seed, keys, w.clock.now() + 1.0, log, figures);
    });
}
