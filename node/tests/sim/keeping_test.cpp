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

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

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
