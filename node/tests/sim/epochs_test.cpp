// Epochs in the simulated cluster of whole node tasks: a write of an owner
// that the key has since passed from reaches a replica late, after that
// replica promised the key to the newer owner and took its writes. The
// replica must keep the newer state, or a later take that reads it and a
// replica the newer write missed loses a write its caller was told was
// confirmed. Judged by what callers were told alone (the history). Seeds 1
// to 3 unless TAVOX_SEED or TAVOX_SEED_FIRST/TAVOX_SEED_LAST name others.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "scenario.hpp"
#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;
namespace wire = tavox::node::replication::wire;
namespace messages = tavox::core::replication::messages;
namespace hm = tavox::core::handoff::messages;
using tavox::sim::network::Peer;

namespace {

bool owns(World& w, std::size_t slot, const Entity& key) {
    auto* n = w.node(slot);
    if (!n) return false;
    auto owner = n->held().owner(key.actor, key.key);
    return owner && *owner == n->id();
}

}  // namespace

// Five nodes; the key's replicas are A (its owner), B and C, and the ring
// places it next on the two others. A creates the key (a whole state, with
// no base) and writes it; the link from A to C breaks as the creating write
// leaves for C, and the connection holds it for the reconnect. A leaves: B
// owns the key with C and a third node D, takes it, and writes w2, which C
// confirms and D misses. The link from A to C carries again and C receives
// A's creating write, under an epoch lower than the one it promised B; A is
// still leaving (its handoffs stall), so C still counts it a member. B then
// crashes: C owns the key, and its take hears C and D. Had C taken A's late
// write, neither would hold w2, and the read through C would miss a write
// confirmed before it was made.
TEST(EpochScenario, AReplicaTakesNoWriteFromAnOwnerItHasPromisedPast) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed));
        for (int i = 0; i < 5; ++i) w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        const Entity key{"t", "k0"};
        std::vector<std::size_t> order;
        {
            auto& held = w.node(0)->held();
            for (const auto& r : held.placement.replicas(key.actor, key.key, held.counts, held.handoff))
                order.push_back(w.slot_of(r));
        }
        ASSERT_EQ(order.size(), 3u);
        const std::size_t a = order[0], b = order[1], c = order[2];
        const NodeId a_id = w.node(a)->id(), b_id = w.node(b)->id(), c_id = w.node(c)->id();
        Log log{w, {}};
        log.add("A is node {}, B node {}, C node {}", a, b, c);

        bool held_back = false, delivered = false;
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            // A's leave keeps waiting for its handoffs until its held write
            // is delivered: a node that stopped would take it with it.
            if (const auto* pull = std::get_if<hm::Pull>(&m); pull && std::holds_alternative<hm::HandKeys>(*pull))
                return from == a_id && !delivered;
            const auto* request = std::get_if<messages::Request>(&m);
            const auto* accept = request ? std::get_if<messages::Accept>(request) : nullptr;
            if (!accept || accept->actor != key.actor || accept->key != key.key) return false;
            if (!held_back && from == a_id && to == c_id && accept->part == 0 && !accept->base) {
                held_back = true;
                log.add("the link from A to C breaks as A's creating write leaves for C; the connection holds it");
                w.net().faults().hold = 1.0;
                w.net().cut(Peer(a), Peer(c));
                w.clock.after(0, [&w] { w.net().faults().hold = 0.0; });
                return false;
            }
            // B's write w2 reaches C alone.
            auto v = accept->pages.find("v");
            return from == b_id && to != c_id && v != accept->pages.end() && v->second == text("w2");
        };

        auto w1 = w.run(Ask{Ask::write, key, {{"v", text("w1")}}, false, {}}, a);
        ASSERT_TRUE(w1 && w1->kind == Answer::ok) << (w1 ? w1->text : "no answer");
        ASSERT_TRUE(held_back);
        log.add("A confirmed w1");
        w.leave(a);
        log.add("A leaves");
        // B owns the key, and the handoffs of every node but A and C (whose
        // pulls from A wait for the link) are done: none brings w2 to D later.
        auto ready = [&] {
            if (!owns(w, b, key)) return false;
            for (std::size_t i = 0; i < w.machines(); ++i)
                if (i != a && i != c && !w.node(i)->held().handoff.holds().empty()) return false;
            return true;
        };
        ASSERT_TRUE(w.clock.run_while([&] { return !ready(); }, w.clock.now() + 2)) << w.describe(key);
        log.add("B owns the key");
        auto w2 = w.run(Ask{Ask::write, key, {{"v", text("w2")}}, false, {}}, b);
        ASSERT_TRUE(w2 && w2->kind == Answer::ok) << (w2 ? w2->text : "no answer");
        log.add("B confirmed w2");
        ASSERT_TRUE(w.node(a) && !w.node(a)->stopped()) << "A stopped before its held write was delivered";
        w.net().restore(Peer(a), Peer(c));
        log.add("the link from A to C carries again");
        w.clock.run_until(w.clock.now() + 0.05);
        delivered = true;
        w.crash(b);
        log.add("B crashes");
        ASSERT_TRUE(w.clock.run_while([&] { return !owns(w, c, key); }, w.clock.now() + 10)) << w.describe(key);
        log.add("C owns the key");
        // C's take waits for a settled majority of its replicas (B is one
        // until it is removed): a read through C is asked again until answered.
        std::optional<Answer> r;
        for (int i = 0; i < 20 && !(r && r->kind == Answer::ok); ++i) r = w.run(Ask{Ask::read, key, {}, false, {}}, c);
        ASSERT_TRUE(r && r->kind == Answer::ok) << (r ? r->text : "no answer") << w.describe(key);
        EXPECT_TRUE(r->value == Value(PageMap{{"v", text("w2")}}))
            << "seed " << seed << ": a read through C returned " << show(r->value) << ", not the confirmed w2"
            << w.describe(key) << "\nfaults:" << log.trace();
        w.lose = nullptr;
        checked(w, seed, {key}, log);
    });
}
