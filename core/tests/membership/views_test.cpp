#include "tavox/core/membership/views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "membership/overlay.hpp"
#include "seeded.hpp"
#include "tavox/core/rolls.hpp"

using namespace tavox::core::membership::views;
using tavox::core::node::NodeId;
namespace rolls = tavox::core::rolls;

namespace {

NodeId id(int n) {
    NodeId x;
    x.address = "10.0.0." + std::to_string(n) + ":7000";
    x.incarnation.fill(std::uint8_t(n));
    return x;
}

const NodeId self = id(0);

Views views(std::uint64_t seed = 42, std::uint64_t active = 5, std::uint64_t passive = 30) {
    return Views(self, active, passive, 6, 3, rolls::seed(seed));
}

std::vector<NodeId> ids(int from, int to) {
    std::vector<NodeId> out;
    for (int i = from; i < to; ++i) out.push_back(id(i));
    return out;
}

Effect send(const NodeId& to, View m) { return Send{to, std::move(m)}; }

bool effect_eq(const Effect& a, const Effect& b) {
    if (a.index() != b.index()) return false;
    if (auto* s = std::get_if<Send>(&a)) {
        auto& t = std::get<Send>(b);
        return s->to == t.to && s->message == t.message;
    }
    return a == b;
}

::testing::AssertionResult effects_are(const std::vector<Effect>& got, const std::vector<Effect>& want) {
    if (got.size() == want.size() &&
        std::equal(got.begin(), got.end(), want.begin(), want.end(), effect_eq))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.size() << " effects, wanted " << want.size();
}

void fill_active(Views& v, const std::vector<NodeId>& nodes) {
    for (const auto& n : nodes) v.add_active(n);
}

void fill_passive(Views& v, const std::vector<NodeId>& nodes) {
    for (const auto& n : nodes) v.add_passive(n);
}

}  // namespace

// The owner's table decides which passive nodes stay: the others go, and a
// promotion asks only those that stayed. The active view is untouched.
TEST(Views, RetainKeepsOnlyThePassiveNodesTheOwnerLists) {
    auto v = views();
    fill_active(v, ids(1, 3));
    for (const auto& n : ids(3, 8)) v.add_passive(n);
    v.retain([](const NodeId& n) { return n == id(4) || n == id(6); });
    EXPECT_EQ(v.passive(), (std::vector<NodeId>{id(4), id(6)}));
    EXPECT_EQ(v.active(), ids(1, 3));
    for (const auto& e : v.promote()) {
        auto* s = std::get_if<Send>(&e);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->to == id(4) || s->to == id(6));
    }
}

TEST(Views, AddActiveToAFullViewEvicts) {
    auto v = views();
    fill_active(v, ids(1, 6));
    auto before = v.active();
    auto out = v.add_active(id(6));
    ASSERT_EQ(out.size(), 3u);
    auto& s = std::get<Send>(out[0]);
    EXPECT_EQ(s.message, View(Disconnect{}));
    EXPECT_TRUE(std::find(before.begin(), before.end(), s.to) != before.end());
    EXPECT_TRUE(effect_eq(out[1], Down{s.to}));
    EXPECT_TRUE(effect_eq(out[2], Up{id(6)}));
    EXPECT_EQ(v.active().size(), 5u);
    EXPECT_EQ(v.active().back(), id(6));
    EXPECT_EQ(v.passive(), std::vector<NodeId>{s.to});
}

TEST(Views, AddActiveMovesAPassiveNodeAndIgnoresSelfAndDuplicates) {
    auto v = views();
    v.add_passive(id(1));
    EXPECT_TRUE(effects_are(v.add_active(id(1)), {Up{id(1)}}));
    EXPECT_TRUE(v.passive().empty());
    EXPECT_TRUE(v.add_active(id(1)).empty());
    EXPECT_TRUE(v.add_active(self).empty());
    EXPECT_EQ(v.active(), std::vector<NodeId>{id(1)});
}

TEST(Views, AddPassive) {
    auto v = views();
    v.add_active(id(1));
    v.add_passive(self);
    v.add_passive(id(1));
    v.add_passive(id(2));
    v.add_passive(id(2));
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(2)});
    fill_passive(v, ids(3, 40));
    EXPECT_EQ(v.passive().size(), 30u);
    EXPECT_EQ(v.passive().back(), id(39));  // a new node replaces a random one
}

TEST(Views, JoinTakesTheJoinerAndForwardsToTheOthers) {
    auto v = views();
    fill_active(v, {id(1), id(2)});
    EXPECT_TRUE(effects_are(v.receive(id(9), Join{}),
                            {Up{id(9)}, send(id(9), NeighborReply{true}), send(id(1), ForwardJoin{id(9), 6}),
                             send(id(2), ForwardJoin{id(9), 6})}));
    // A join from a node already active forwards to the others only.
    EXPECT_TRUE(effects_are(v.receive(id(1), Join{}),
                            {send(id(1), NeighborReply{true}), send(id(2), ForwardJoin{id(1), 6}),
                             send(id(9), ForwardJoin{id(1), 6})}));
}

TEST(Views, JoinToAFullViewEvictsBeforeReplying) {
    auto v = views();
    fill_active(v, ids(1, 6));
    auto out = v.receive(id(9), Join{});
    ASSERT_EQ(out.size(), 2u + 1u + 1u + 5u);
    EXPECT_EQ(std::get<Send>(out[0]).message, View(Disconnect{}));
    EXPECT_TRUE(std::holds_alternative<Down>(out[1]));
    EXPECT_TRUE(effect_eq(out[2], Up{id(9)}));
    EXPECT_TRUE(effect_eq(out[3], send(id(9), NeighborReply{true})));
    // The forwards go to the view as it stood before the join, victim included.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(effect_eq(out[4 + i], send(id(1 + i), ForwardJoin{id(9), 6})));
}

TEST(Views, ForwardJoin) {
    auto v = views();
    fill_active(v, {id(1), id(2)});
    // At the passive walk step the joiner enters the passive view.
    EXPECT_TRUE(effects_are(v.receive(id(1), ForwardJoin{id(9), 3}), {send(id(2), ForwardJoin{id(9), 2})}));
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(9)});
    EXPECT_TRUE(effects_are(v.receive(id(1), ForwardJoin{id(8), 2}), {send(id(2), ForwardJoin{id(8), 1})}));
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(9)});
    // The end of the walk asks the joiner to be a neighbour.
    EXPECT_TRUE(effects_are(v.receive(id(1), ForwardJoin{id(8), 0}), {send(id(8), Neighbor{false})}));
    // No candidate but the sender (and the joiner).
    auto w = views();
    w.add_active(id(1));
    EXPECT_TRUE(effects_are(w.receive(id(1), ForwardJoin{id(8), 5}), {send(id(8), Neighbor{false})}));
    w.add_active(id(8));
    EXPECT_TRUE(w.receive(id(1), ForwardJoin{id(8), 5}).empty());  // the joiner is already active
    EXPECT_TRUE(w.receive(id(1), ForwardJoin{self, 5}).empty());
}

TEST(Views, NeighborRequests) {
    auto v = views();
    fill_active(v, ids(1, 6));
    EXPECT_TRUE(effects_are(v.receive(id(9), Neighbor{false}), {send(id(9), NeighborReply{false})}));
    EXPECT_EQ(v.active(), ids(1, 6));
    EXPECT_TRUE(effects_are(v.receive(id(3), Neighbor{false}), {send(id(3), NeighborReply{true})}));
    EXPECT_EQ(v.active(), ids(1, 6));
    auto out = v.receive(id(9), Neighbor{true});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(effect_eq(out[2], Up{id(9)}));
    EXPECT_TRUE(effect_eq(out[3], send(id(9), NeighborReply{true})));
    EXPECT_TRUE(v.is_active(id(9)));

    auto w = views();
    EXPECT_TRUE(effects_are(w.receive(id(4), Neighbor{false}), {Up{id(4)}, send(id(4), NeighborReply{true})}));
    EXPECT_TRUE(w.receive(id(5), NeighborReply{false}).empty());
    EXPECT_FALSE(w.is_active(id(5)));
    EXPECT_TRUE(effects_are(w.receive(id(5), NeighborReply{true}), {Up{id(5)}}));
}

TEST(Views, Disconnect) {
    auto v = views();
    EXPECT_TRUE(v.receive(id(1), Disconnect{}).empty());
    fill_active(v, {id(1), id(2)});
    auto out = v.receive(id(1), Disconnect{});
    // Down, then the promote requests, which may go to the sender, now passive
    // (with priority: one neighbour is fewer than half the view).
    EXPECT_TRUE(effects_are(out, {Down{id(1)}, send(id(1), Neighbor{true})}));
    EXPECT_EQ(v.active(), std::vector<NodeId>{id(2)});
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(1)});
}

TEST(Views, RemoveWithoutKeepForgetsBothViews) {
    auto v = views();
    fill_active(v, {id(1)});
    fill_passive(v, {id(2), id(3)});
    EXPECT_TRUE(v.remove(id(2), false).empty());
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(3)});
    EXPECT_TRUE(effects_are(v.remove(id(1), false), {Down{id(1)}, send(id(3), Neighbor{true})}));
    EXPECT_TRUE(v.active().empty());
    EXPECT_EQ(v.passive(), std::vector<NodeId>{id(3)});
}

TEST(Views, Promote) {
    auto v = views();
    fill_active(v, ids(1, 4));
    fill_passive(v, ids(10, 14));
    auto out = v.promote();
    ASSERT_EQ(out.size(), 2u);
    std::set<NodeId> asked;
    for (auto& e : out) {
        auto& s = std::get<Send>(e);
        EXPECT_EQ(s.message, View(Neighbor{false}));
        EXPECT_TRUE(v.is_passive(s.to));  // they stay passive until they accept
        asked.insert(s.to);
    }
    EXPECT_EQ(asked.size(), 2u);

    auto empty = views();
    fill_passive(empty, ids(10, 17));
    out = empty.promote();
    ASSERT_EQ(out.size(), 5u);
    for (auto& e : out) EXPECT_EQ(std::get<Send>(e).message, View(Neighbor{true}));

    auto few = views();
    fill_passive(few, ids(10, 12));
    EXPECT_EQ(few.promote().size(), 2u);
    fill_active(few, ids(1, 6));
    EXPECT_TRUE(few.promote().empty());
}

// A node with fewer neighbours than half its view, or whose requests were
// refused as often as its passive view has places, asks one node with
// priority; a view that is empty asks every node so.
TEST(Views, PromoteAsksWithPriorityWhenHangingByAThread) {
    auto v = views();
    fill_active(v, {id(1), id(2)});
    fill_passive(v, ids(10, 20));
    auto out = v.promote();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::get<Send>(out[0]).message, View(Neighbor{true}));
    EXPECT_EQ(std::get<Send>(out[1]).message, View(Neighbor{false}));
    EXPECT_EQ(std::get<Send>(out[2]).message, View(Neighbor{false}));

    auto w = views();
    fill_active(w, ids(1, 5));
    fill_passive(w, ids(10, 40));
    for (std::uint64_t i = 0; i < w.escalate_after(); ++i) {
        out = w.promote();
        ASSERT_EQ(out.size(), 1u);
        auto& s = std::get<Send>(out[0]);
        ASSERT_EQ(s.message, View(Neighbor{false})) << "request " << i;
        EXPECT_TRUE(w.receive(s.to, NeighborReply{false}).empty());
    }
    EXPECT_EQ(w.refused(), w.escalate_after());
    out = w.promote();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<Send>(out[0]).message, View(Neighbor{true}));
    EXPECT_EQ(w.refused(), 0u);
    EXPECT_EQ(std::get<Send>(w.promote()[0]).message, View(Neighbor{false}));
    // A new neighbour also starts the count afresh.
    w.receive(std::get<Send>(out[0]).to, NeighborReply{false});
    EXPECT_EQ(w.refused(), 1u);
    w.receive(id(50), Neighbor{false});
    EXPECT_EQ(w.refused(), 0u);
}

// A Neighbor request crosses the other node's own request: both accept, then
// this node evicts it. The other node's answer, sent before it heard of the
// eviction, must not bring it back, or only one side would hold the link.
TEST(Views, AnAnswerOvertakenByAnEvictionIsNotTaken) {
    auto v = views(42, 1, 30);
    v.add_passive(id(9));
    EXPECT_TRUE(effects_are(v.promote(), {send(id(9), Neighbor{true})}));
    EXPECT_TRUE(effects_are(v.receive(id(9), Neighbor{false}), {Up{id(9)}, send(id(9), NeighborReply{true})}));
    EXPECT_TRUE(effects_are(v.receive(id(20), Join{}),
                            {send(id(9), Disconnect{}), Down{id(9)}, Up{id(20)}, send(id(20), NeighborReply{true}),
                             send(id(9), ForwardJoin{id(20), 6})}));
    EXPECT_TRUE(v.receive(id(9), NeighborReply{true}).empty());
    EXPECT_EQ(v.active(), std::vector<NodeId>{id(20)});
    // A request made after the eviction is answered afresh.
    v.receive(id(20), Disconnect{});
    ASSERT_TRUE(v.active().empty());
    v.promote();
    EXPECT_TRUE(effects_are(v.receive(id(9), NeighborReply{true}), {Up{id(9)}}));
}

// The walks are as long as this node's settings say, whatever ttl a peer sends.
TEST(Views, WalkLengthsAreCappedByTheSettings) {
    auto v = views();
    fill_active(v, {id(1), id(2)});
    EXPECT_TRUE(effects_are(v.receive(id(1), ForwardJoin{id(9), 4'000'000'000u}), {send(id(2), ForwardJoin{id(9), 5})}));
    EXPECT_TRUE(effects_are(v.receive(id(1), Shuffle{id(7), {id(20)}, 4'000'000'000u}),
                            {send(id(2), Shuffle{id(7), {id(20)}, 2})}));
    // At the cap, a joiner enters the passive view as at the passive walk step.
    EXPECT_TRUE(effects_are(v.receive(id(1), ForwardJoin{id(8), 7}), {send(id(2), ForwardJoin{id(8), 5})}));
    EXPECT_FALSE(v.is_passive(id(8)));
}

TEST(Views, ShuffleOffersBothViews) {
    auto v = views();
    EXPECT_TRUE(v.shuffle().empty());
    std::uint64_t before = v.rolls();
    v.shuffle();
    EXPECT_EQ(v.rolls(), before);  // nothing drawn
    fill_active(v, {id(1), id(2)});
    fill_passive(v, ids(10, 20));
    auto out = v.shuffle();
    ASSERT_EQ(out.size(), 1u);
    auto& s = std::get<Send>(out[0]);
    EXPECT_TRUE(s.to == id(1) || s.to == id(2));
    auto& sh = std::get<Shuffle>(s.message);
    EXPECT_EQ(sh.origin, self);
    EXPECT_EQ(sh.ttl, 3u);
    ASSERT_EQ(sh.sample.size(), 6u);
    EXPECT_EQ(std::set<NodeId>(sh.sample.begin(), sh.sample.begin() + 2), (std::set<NodeId>{id(1), id(2)}));
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(v.is_passive(sh.sample[i]));
}

TEST(Views, ShuffleWalksAndIsAnswered) {
    auto v = views();
    fill_active(v, {id(1), id(2)});
    fill_passive(v, ids(10, 13));
    std::vector<NodeId> offer{id(20), id(21), id(22), id(23), id(24), id(25)};
    EXPECT_TRUE(effects_are(v.receive(id(1), Shuffle{id(7), offer, 2}), {send(id(2), Shuffle{id(7), offer, 1})}));
    // Answered at the end of the walk, with passive nodes chosen before the offer is added.
    auto out = v.receive(id(1), Shuffle{id(7), offer, 0});
    ASSERT_EQ(out.size(), 1u);
    auto& s = std::get<Send>(out[0]);
    EXPECT_EQ(s.to, id(7));
    auto reply = std::get<ShuffleReply>(s.message).sample;
    EXPECT_EQ(std::set<NodeId>(reply.begin(), reply.end()), (std::set<NodeId>{id(10), id(11), id(12)}));
    EXPECT_EQ(v.passive().size(), 3u + 1u + 6u);
    EXPECT_TRUE(v.is_passive(id(7)));
    // No candidate besides the sender and the origin: answered at once.
    auto w = views();
    w.add_active(id(1));
    w.add_active(id(7));
    auto end = w.receive(id(1), Shuffle{id(7), {id(30)}, 3});
    EXPECT_TRUE(effects_are(end, {send(id(7), ShuffleReply{{}})}));
    EXPECT_TRUE(w.is_passive(id(30)));
    EXPECT_FALSE(w.is_passive(id(7)));  // active already

    EXPECT_TRUE(w.receive(id(1), ShuffleReply{{id(40), self, id(1), id(40)}}).empty());
    EXPECT_EQ(w.passive(), (std::vector<NodeId>{id(30), id(40)}));
}

TEST(Views, ZeroCapacitiesStayEmpty) {
    Views v(self, 0, 0, 6, 3, rolls::seed(1));
    EXPECT_TRUE(v.add_active(id(1)).empty());
    v.add_passive(id(2));
    v.receive(id(3), Join{});
    v.receive(id(4), Neighbor{true});
    EXPECT_TRUE(v.active().empty());
    EXPECT_TRUE(v.passive().empty());
    EXPECT_TRUE(v.promote().empty());
}

namespace {

// Checks the invariants of the views and that the effects, replayed in order
// on the active view as it stood before, give the active view after.
void check(const Views& v, const std::vector<NodeId>& before, const std::vector<Effect>& effects,
           bool may_send_self) {
    const auto& active = v.active();
    const auto& passive = v.passive();
    ASSERT_LE(active.size(), v.active_capacity());
    ASSERT_LE(passive.size(), v.passive_capacity());
    std::set<NodeId> a(active.begin(), active.end()), p(passive.begin(), passive.end());
    ASSERT_EQ(a.size(), active.size()) << "a node twice in the active view";
    ASSERT_EQ(p.size(), passive.size()) << "a node twice in the passive view";
    ASSERT_FALSE(a.contains(self));
    ASSERT_FALSE(p.contains(self));
    for (const auto& n : a) ASSERT_FALSE(p.contains(n)) << "a node in both views";

    std::vector<NodeId> shadow = before;
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (auto* up = std::get_if<Up>(&effects[i])) {
            ASSERT_TRUE(std::find(shadow.begin(), shadow.end(), up->node) == shadow.end());
            ASSERT_NE(up->node, self);
            shadow.push_back(up->node);
        } else if (auto* down = std::get_if<Down>(&effects[i])) {
            auto at = std::find(shadow.begin(), shadow.end(), down->node);
            ASSERT_TRUE(at != shadow.end());
            shadow.erase(at);
        } else {
            auto& s = std::get<Send>(effects[i]);
            if (!may_send_self) {
                ASSERT_NE(s.to, self);
            }
            if (std::holds_alternative<Disconnect>(s.message)) {
                // An eviction: the victim is told, then goes down, then the newcomer comes up.
                ASSERT_LT(i + 2, effects.size());
                ASSERT_TRUE(effect_eq(effects[i + 1], Down{s.to}));
                ASSERT_TRUE(std::holds_alternative<Up>(effects[i + 2]));
            }
        }
    }
    ASSERT_EQ(shadow, active) << "the effects do not account for the active view";
}

std::vector<NodeId> random_nodes(std::uint64_t& r, const std::vector<NodeId>& universe, std::size_t max) {
    std::vector<NodeId> out;
    std::size_t n = rolls::pick(r, max + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(universe[rolls::pick(r, universe.size())]);
    return out;
}

}  // namespace

// Long random sequences of every operation keep every invariant.
TEST(Views, RandomOperationsKeepTheInvariants) {
    std::vector<NodeId> universe = ids(0, 45);  // includes this node
    struct Shape {
        std::uint64_t active, passive;
    };
    tavox::test::each_seed(1, 2, [&](std::uint64_t seed) {
        for (Shape shape : {Shape{5, 30}, Shape{2, 3}, Shape{1, 1}, Shape{8, 10}}) {
            SCOPED_TRACE(testing::Message() << "capacities " << shape.active << "/" << shape.passive);
            Views v(self, shape.active, shape.passive, 6, 3, rolls::seed(seed));
            std::uint64_t r = rolls::seed(seed * 7919);
            for (int step = 0; step < 2500; ++step) {
                auto before = v.active();
                std::vector<Effect> out;
                const NodeId& other = universe[1 + rolls::pick(r, universe.size() - 1)];
                const NodeId& any = universe[rolls::pick(r, universe.size())];
                std::uint32_t ttl = std::uint32_t(rolls::pick(r, 8));
                bool flag = rolls::pick(r, 2) == 1;
                bool self_origin = false;
                switch (rolls::pick(r, 14)) {
                    case 0: out = v.add_active(any); break;
                    case 1: v.add_passive(any); break;
                    case 2: out = v.remove(any, flag); break;
                    case 3: out = v.promote(); break;
                    case 4: out = v.shuffle(); break;
                    case 5: out = v.receive(other, Join{}); break;
                    case 6: out = v.receive(other, ForwardJoin{any, ttl}); break;
                    case 7: out = v.receive(other, Neighbor{flag}); break;
                    case 8: out = v.receive(other, NeighborReply{flag}); break;
                    case 9: out = v.receive(other, Disconnect{}); break;
                    case 10:
                        self_origin = any == self;
                        out = v.receive(other, Shuffle{any, random_nodes(r, universe, 8), ttl});
                        break;
                    case 11: out = v.receive(other, ShuffleReply{random_nodes(r, universe, 8)}); break;
                    case 12:
                        if (!v.active().empty()) out = v.receive(v.active()[0], Disconnect{});
                        break;
                    case 13:
                        if (!v.passive().empty()) out = v.add_active(v.passive()[0]);
                        break;
                }
                check(v, before, out, self_origin);
                if (tavox::test::seed_fatal()) return;
            }
        }
    });
}

// The views of a cluster, exchanging their messages over reliable links that
// keep their order, settle into symmetric active views that hold every node
// together: after joins alone (at a pace drawn from the seed, so that joins
// overlap more or less), and again after rounds of promotion and shuffles.
TEST(Views, ClusterSettlesIntoASymmetricConnectedOverlay) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        tavox::test::Overlay o(seed, 40);
        o.join(o.clock.uniform(0.002, 0.2));
        o.settle();
        if (tavox::test::seed_fatal()) return;
        auto faults = o.faults();
        EXPECT_TRUE(faults.empty()) << "after the joins, " << faults.size() << " faults, the first: " << faults.front();
        o.rounds(5.0);
        o.clock.run_until(o.clock.now() + 30.0);
        o.settle();
        if (tavox::test::seed_fatal()) return;
        faults = o.faults();
        EXPECT_TRUE(faults.empty()) << "after the rounds, " << faults.size() << " faults, the first: " << faults.front();
    });
}
