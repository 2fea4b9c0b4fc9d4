// Handoff and replication scenarios in the simulated cluster of whole node
// tasks: a join onto a thousand keys, graceful leaves, a lost part of a pull,
// a node started again whose ring names a node that never kept its keys,
// deadlines and the store, burial, the events the handoff reports, and nodes
// started on a side without a majority. Each scenario runs its own seeds (1,
// or 1 to 3) unless TAVOX_SEED or TAVOX_SEED_FIRST/TAVOX_SEED_LAST name others;
// those that read as a user would check every key's history as well.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "scenario.hpp"
#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;
namespace wire = tavox::node::replication::wire;
using Pull = tavox::core::handoff::messages::Pull;
namespace hm = tavox::core::handoff::messages;

namespace {

// Writes a key through whichever node owns it, until it is confirmed.
void put(World& w, const Entity& key, const std::string& value) {
    for (int i = 0; i < 10; ++i) {
        auto a = w.run(Ask{Ask::write, key, {{"v", text(value)}}, false, {}});
        if (a && a->kind == Answer::ok) return;
    }
    ADD_FAILURE() << "could not write " << key.actor << "/" << key.key;
}

Value get(World& w, const Entity& key) {
    for (int i = 0; i < 10; ++i) {
        auto a = w.run(Ask{Ask::read, key, {}, false, {}});
        if (a && a->kind == Answer::ok) return a->value;
    }
    ADD_FAILURE() << "could not read " << key.actor << "/" << key.key;
    return std::nullopt;
}

// Ends the keys' activations, so that only a handoff moves them. (An active
// key that moves is written once more by its old owner's last write and its
// new owner's activation, which may contend for it and leave one replica a
// step behind the majority, as a majority write may.)
void rest(World& w, const std::vector<Entity>& keys) {
    for (const auto& k : keys) {
        auto a = w.run(Ask{Ask::end, k, {}, false, {}});
        if (!a || a->kind != Answer::ok) ADD_FAILURE() << "could not release " << k.actor << "/" << k.key;
    }
}

// The newest stamp any node other than `except` keeps for the key.
std::optional<Stamp> newest(World& w, const Entity& key, std::size_t except) {
    std::optional<Stamp> best;
    for (std::size_t i = 0; i < w.machines(); ++i) {
        Node* n = w.node(i);
        if (!n || i == except) continue;
        auto s = n->held().replication.replica().accepted(key.actor, key.key);
        if (s && (!best || Stamp::before(*best, *s))) best = s;
    }
    return best;
}

// What every caller was told checks as one register a key: no confirmed
// write lost, no read of a state a confirmed write had overtaken.
void linearizable(World& w) {
    auto verdict = w.history.check();
    EXPECT_TRUE(verdict.violations.empty()) << verdict.violations.size() << " violations, the first: "
                                            << (verdict.violations.empty() ? "" : verdict.violations[0]);
}

// Asks of every key through each node named, with the kind of ask named,
// one ask after another until `until`: reads, or writes each of a state of
// its own; each in the history.
void ask_until(World& w, const std::vector<Entity>& keys, const std::vector<std::pair<Ask::Kind, std::size_t>>& askers,
               double until) {
    auto open = std::make_shared<std::size_t>(0);
    auto written = std::make_shared<std::size_t>(0);
    auto next = std::make_shared<std::function<void(Entity, Ask::Kind, std::size_t)>>();
    *next = [&w, open, written, weak = std::weak_ptr(next), until](Entity key, Ask::Kind kind, std::size_t n) {
        if (w.clock.now() >= until) {
            --*open;
            return;
        }
        Ask a{kind, key, {}, false, {}};
        if (kind == Ask::write) a.pages = {{"v", text(fmt::format("{}-{}", n, ++*written))}};
        w.ask(std::move(a), n, [&w, weak, key, kind, n](std::optional<Answer>) {
            w.clock.after(0.01, [weak, key, kind, n] {
                if (auto again = weak.lock()) (*again)(key, kind, n);
            });
        });
    };
    for (const auto& key : keys)
        for (auto [kind, n] : askers) {
            ++*open;
            (*next)(key, kind, n);
        }
    w.clock.run_while([&] { return *open > 0; }, until + 2 * w.settings.ask_timeout);
    EXPECT_EQ(*open, 0u);
}

template <class E>
std::vector<E> of(const std::vector<tavox::node::events::Event>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

}  // namespace

TEST(ReplicationScenario, AJoinTakesExactlyItsKeysAndALeaveHandsThemOn) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}}));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        std::vector<Entity> keys;
        for (int i = 0; i < 1000; ++i) keys.push_back(Entity{"t", fmt::format("k{}", i)});
        for (const auto& k : keys) put(w, k, "v" + k.key);
        rest(w, keys);

        const std::size_t joiner = w.start();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        Node& node = *w.node(joiner);
        auto& n = node.held();
        std::size_t held = 0, mine = 0;
        for (const auto& k : keys) {
            auto replicas = n.placement.replicas(k.actor, k.key, n.counts, n.handoff);
            const bool replica = std::find(replicas.begin(), replicas.end(), node.id()) != replicas.end();
            auto stamp = n.replication.replica().accepted(k.actor, k.key);
            mine += replica;
            held += stamp.has_value();
            ASSERT_EQ(stamp.has_value(), replica) << k.key;
            if (replica) {
                EXPECT_EQ(stamp, newest(w, k, joiner)) << k.key << w.describe(k);
            }
        }
        EXPECT_EQ(held, mine);
        EXPECT_GT(mine, 500u);
        for (std::size_t i = 0; i < w.machines(); ++i) {
            EXPECT_TRUE(w.node(i)->held().handoff.holds().empty());
            EXPECT_TRUE(w.node(i)->held().placement.pending("t").empty());
        }
        EXPECT_EQ(of<tavox::node::events::HandoffStarted>(node.events()).size(), 1u);
        EXPECT_EQ(of<tavox::node::events::HandoffEnded>(node.events()).size(), 1u);

        // A graceful leave hands every key on; what was taken leaves its replica.
        std::optional<std::vector<Entity>> owed;
        std::size_t left_with = 0;
        w.leave(0, [&](std::vector<Entity> o) {
            owed = std::move(o);
            left_with = w.node(0)->held().replication.replica().keys("t").size();
        });
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        ASSERT_TRUE(owed);
        EXPECT_TRUE(owed->empty());
        EXPECT_EQ(left_with, 0u);
        for (const auto& k : keys) {
            std::optional<Stamp> stamp;
            for (auto slot : w.running()) {
                auto& m = w.node(slot)->held();
                auto replicas = m.placement.replicas(k.actor, k.key, m.counts, m.handoff);
                auto s = m.replication.replica().accepted(k.actor, k.key);
                if (std::find(replicas.begin(), replicas.end(), w.node(slot)->id()) == replicas.end()) continue;
                ASSERT_TRUE(s) << k.key << " missing at a replica";
                if (stamp) {
                    EXPECT_EQ(s, stamp) << k.key << w.describe(k);
                }
                stamp = s;
            }
        }
        EXPECT_EQ(get(w, keys[17]), (Value{PageMap{{"v", text("vk17")}}}));
    });
}

TEST(ReplicationScenario, ALostMiddlePartOfAPullIsAskedAgainWithBackoff) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        // Two replicas a key: a joiner needs the keys of both sources, so the
        // one whose stream lost a part must deliver it all again.
        auto s = calm(seed, {Type{"t", 2, own::Level::majority, {}}});
        s.budget = 4000;
        World w(s);
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        std::vector<Entity> keys;
        for (int i = 0; i < 60; ++i) keys.push_back(Entity{"t", fmt::format("k{}", i)});
        for (int i = 0; i < 60; ++i) put(w, keys[i], std::string(700, char('a' + i % 26)));
        rest(w, keys);

        std::optional<NodeId> joiner, victim;
        std::map<NodeId, std::vector<double>> asked;
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            auto* p = std::get_if<Pull>(&m);
            if (!p || !joiner) return false;
            if (auto* r = std::get_if<hm::RangeKeys>(p); r && to == *joiner && !victim && r->part == 2 && !r->final) {
                victim = from;
                return true;
            }
            if (std::holds_alternative<hm::PullRange>(*p) && from == *joiner) asked[to].push_back(w.clock.now());
            return false;
        };
        const std::size_t slot = w.start();
        joiner = w.node(slot)->id();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        ASSERT_TRUE(victim);
        // The source whose stream lost a part was asked again, once the first
        // delay of the backoff had passed.
        const auto& again = asked[*victim];
        ASSERT_GE(again.size(), 2u);
        EXPECT_GE(again[1] - again[0], 0.05 - 1e-9);
        EXPECT_TRUE(w.node(slot)->held().handoff.holds().empty());
        for (const auto& k : keys) {
            auto& n = w.node(slot)->held();
            auto replicas = n.placement.replicas(k.actor, k.key, n.counts, n.handoff);
            if (std::find(replicas.begin(), replicas.end(), w.node(slot)->id()) != replicas.end()) {
                EXPECT_EQ(n.replication.replica().accepted(k.actor, k.key), newest(w, k, slot))
                    << k.key << w.describe(k);
            }
        }
    });
}

// A key of one replica moves to a joiner by its pull alone while what the
// old replica hands over is lost: a stream that lost a part in the middle
// is asked for again, so the joiner reads every key it took as last written
// as soon as its pull ends.
TEST(ReplicationScenario, AJoinerWhosePullLostAPartLosesNoWrite) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        auto s = calm(seed, {Type{"solo", 1, own::Level::majority, {}}});
        s.budget = 4000;
        World w(s);
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        std::vector<Entity> keys;
        auto value = [](int i) { return Value{PageMap{{"v", text(std::string(700, char('a' + i % 26)))}}}; };
        for (int i = 0; i < 120; ++i) keys.push_back(Entity{"solo", fmt::format("k{}", i)});
        for (int i = 0; i < 120; ++i) put(w, keys[i], std::string(700, char('a' + i % 26)));
        rest(w, keys);
        // The first stream to the joiner loses its second part, with later
        // parts of it still to come.
        std::optional<NodeId> joiner;
        bool lost = false, handing = false;
        w.lose = [&](const NodeId&, const NodeId& to, const wire::Message& m) {
            auto* p = std::get_if<Pull>(&m);
            if (!p || !joiner || to != *joiner) return false;
            if (std::holds_alternative<hm::HandKeys>(*p)) return !handing;
            auto* r = std::get_if<hm::RangeKeys>(p);
            if (!r || lost || r->part != 1 || r->final) return false;
            lost = true;
            return true;
        };
        const std::size_t slot = w.start();
        joiner = w.node(slot)->id();
        // Until the joiner placed its keys (it has every member's list) and
        // its pulls ended.
        w.clock.run_while([&] { return !w.node(slot)->held().placed || !w.node(slot)->held().handoff.holds().empty(); },
                          w.clock.now() + 10);
        ASSERT_TRUE(lost);
        for (int i = 0; i < 120; ++i) EXPECT_EQ(get(w, keys[i]), value(i)) << keys[i].key << w.describe(keys[i]);
        handing = true;
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        for (int i = 0; i < 120; ++i) EXPECT_EQ(get(w, keys[i]), value(i)) << keys[i].key << w.describe(keys[i]);
        linearizable(w);
    });
}

// A node started again at its address pulls its keys over a ring without
// its old run, on which a node that never kept them stands in for that run.
// The keys here have the old run and node 1 among their replicas, and their
// last write missed their third; node 1 is stalled. The stand-in's empty
// answer must not settle them with the third replica's older state: their
// next owner would take them without their last write.
TEST(ReplicationScenario, ANodeStartedAgainTakesNoKeyFromANodeThatNeverKeptIt) {
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}}));
        for (int i = 0; i < 5; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        const NodeId a = w.node(0)->id(), b = w.node(1)->id();
        std::vector<Entity> keys;
        std::map<Entity, NodeId> third;
        for (int i = 0; third.size() < 12 && i < 400; ++i) {
            Entity k{"t", fmt::format("k{}", i)};
            auto& view = w.node(2)->held();
            auto replicas = view.placement.replicas(k.actor, k.key, view.counts, view.handoff);
            auto owner = view.owner(k.actor, k.key);
            if (!among(replicas, a) || !among(replicas, b) || !owner || (*owner != a && *owner != b)) continue;
            for (const auto& r : replicas)
                if (r != a && r != b) third.emplace(k, r);
            keys.push_back(k);
        }
        ASSERT_EQ(keys.size(), 12u);
        for (const auto& k : keys) put(w, k, "first");
        w.lose = [&](const NodeId&, const NodeId& to, const wire::Message& m) {
            auto* r = std::get_if<tavox::core::replication::messages::Request>(&m);
            auto* accept = r ? std::get_if<tavox::core::replication::messages::Accept>(r) : nullptr;
            if (!accept) return false;
            auto it = third.find(Entity{accept->actor, accept->key});
            return it != third.end() && it->second == to;
        };
        for (const auto& k : keys) put(w, k, "second");
        w.lose = nullptr;
        rest(w, keys);

        w.stall(1, 3.0);
        w.restart(0);
        ask_until(w, keys, {{Ask::read, 2}, {Ask::read, 3}, {Ask::read, 4}}, w.clock.now() + 3.0);
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        for (const auto& k : keys)
            EXPECT_EQ(get(w, k), (Value{PageMap{{"v", text("second")}}})) << k.key << w.describe(k);
        linearizable(w);
    });
}

TEST(ReplicationScenario, ALeaveOfTheOnlyReplicaLosesNothing) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"solo", 1, own::Level::majority, {}}}));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        std::vector<Entity> keys;
        for (int i = 0; i < 60; ++i) keys.push_back(Entity{"solo", fmt::format("k{}", i)});
        for (const auto& k : keys) put(w, k, "v" + k.key);
        // The other nodes learn the leave before the keys it hands them (its
        // first handovers are lost): their pulls must not end without it,
        // though it no longer counts as live.
        const NodeId leaver = w.node(1)->id();
        const double until = w.clock.now() + 0.5;
        w.lose = [&](const NodeId& from, const NodeId&, const wire::Message& m) {
            auto* p = std::get_if<Pull>(&m);
            return p && std::holds_alternative<hm::HandKeys>(*p) && from == leaver && w.clock.now() < until;
        };
        std::optional<std::vector<Entity>> owed;
        w.leave(1, [&](std::vector<Entity> o) { owed = std::move(o); });
        w.clock.run_until(w.clock.now() + 0.2);
        std::size_t read = 0;
        for (const auto& k : keys) {
            auto v = get(w, k);
            EXPECT_EQ(v, (Value{PageMap{{"v", text("v" + k.key)}}})) << k.key;
            read += v.has_value();
        }
        EXPECT_EQ(read, keys.size());
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        ASSERT_TRUE(owed);
        EXPECT_TRUE(owed->empty());
    });
}

TEST(ReplicationScenario, ALeaveThatCannotHandEverythingReportsTheKeysItOwes) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}}));
        for (int i = 0; i < 4; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        for (int i = 0; i < 40; ++i) put(w, Entity{"t", fmt::format("k{}", i)}, "v");
        const NodeId leaver = w.node(0)->id(), stubborn = w.node(3)->id();
        // Node 3 never gets what node 0 hands it.
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            auto* p = std::get_if<Pull>(&m);
            return p && std::holds_alternative<hm::HandKeys>(*p) && from == leaver && to == stubborn;
        };
        std::optional<std::vector<Entity>> owed;
        std::vector<tavox::node::events::Event> events;
        const double start = w.clock.now();
        w.leave(0, [&](std::vector<Entity> o) {
            owed = std::move(o);
            events = w.node(0)->events();
        });
        w.clock.run_while([&] { return !owed; }, start + 30);
        ASSERT_TRUE(owed);
        EXPECT_FALSE(owed->empty());
        EXPECT_GE(w.clock.now() - start, w.settings.leave_timeout);
        auto abandoned = of<tavox::node::events::Abandoned>(events);
        ASSERT_EQ(abandoned.size(), 1u);
        EXPECT_EQ(abandoned[0].actor, "t");
        EXPECT_EQ(abandoned[0].keys.size(), owed->size());
        // The handoff out started before the keys were given up.
        auto started = of<tavox::node::events::HandoffStarted>(events);
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.back().direction, tavox::node::events::Direction::out);
    });
}

TEST(ReplicationScenario, DeadlinesAndTheStore) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        auto s = calm(seed, {Type{"t", 3, own::Level::majority, {}},
                             Type{"dur", 3, own::Level::majority, own::EveryWrite{}},
                             Type{"lazy", 3, own::Level::majority,
                                  std::chrono::nanoseconds(500'000'000)}});
        s.store_min = s.store_max = 0.3;
        // The host's loop answers at once: deadlines are measured from the ask.
        s.loop_min = s.loop_max = 0;
        World w(s);
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));

        // A durable "write" is answered once the store kept it.
        Entity dur{"dur", "k"};
        put(w, dur, "first");
        double asked = w.clock.now();
        auto a = w.run(Ask{Ask::write, dur, {{"v", text("second")}}, false, {}});
        ASSERT_TRUE(a && a->kind == Answer::ok);
        EXPECT_GE(w.clock.now() - asked, 0.3);
        EXPECT_EQ(w.store.records.at(dur).pages, (PageMap{{"v", text("second")}}));

        // A type with a period saves the latest record once a period.
        Entity lazy{"lazy", "k"};
        put(w, lazy, "0");
        const std::size_t before = w.store.saves;
        const double from = w.clock.now();
        for (int i = 1; i <= 30; ++i) put(w, lazy, std::to_string(i));
        const double took = w.clock.now() - from;
        w.clock.run_until(w.clock.now() + 1.0);
        const std::size_t saves = w.store.saves - before;
        EXPECT_LE(saves, std::size_t(took / 0.5) + 2) << took;
        EXPECT_GE(saves, 1u);
        EXPECT_EQ(w.store.records.at(lazy).pages, (PageMap{{"v", text("30")}}));

        // Operations fail at their deadline with their texts: replicas that do
        // not confirm, and a store that does not answer.
        Entity t{"t", "k"};
        put(w, t, "x");
        auto owner_slot = w.slot_of(*w.node(0)->held().owner("t", "k"));
        const NodeId owner = w.node(owner_slot)->id();
        // The owner's requests are lost, not its hold: it stays the owner.
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            return from == owner && to != from && std::holds_alternative<tavox::core::replication::messages::Request>(m);
        };
        std::optional<std::optional<Answer>> failed;
        const double at = w.clock.now();
        w.ask(Ask{Ask::write, t, {{"v", text("y")}}, false, {}}, owner_slot, [&](std::optional<Answer> r) { failed = r; });
        w.clock.run_while([&] { return !failed; }, at + 10);
        ASSERT_TRUE(failed && *failed);
        EXPECT_EQ((*failed)->text, "t/k: the replicas did not confirm in time");
        EXPECT_NEAR(w.clock.now() - at, w.settings.write_timeout, 1e-6);
        w.lose = nullptr;

        w.settings.store_min = w.settings.store_max = 1e6;
        auto dur_owner = w.slot_of(*w.node(0)->held().owner("dur", "k"));
        std::optional<std::optional<Answer>> late;
        const double t0 = w.clock.now();
        w.ask(Ask{Ask::write, dur, {{"v", text("third")}}, false, {}}, dur_owner, [&](std::optional<Answer> r) { late = r; });
        w.clock.run_while([&] { return !late; }, t0 + 10);
        ASSERT_TRUE(late && *late);
        EXPECT_EQ((*late)->text, "dur/k: the store did not answer in time");
        EXPECT_NEAR(w.clock.now() - t0, w.settings.write_timeout, 1e-6);
    });
}

// A body writes once a second without waiting for its writes while the
// replicas are silent: each write replaces the one in flight, and each
// caller is still answered at its own time-out, not at the newest write's.
TEST(ReplicationScenario, AReplacedWriteKeepsItsCallersDeadline) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        auto s = calm(seed, {Type{"t", 3, own::Level::majority, {}}});
        s.loop_min = s.loop_max = 0;
        s.write_timeout = 5;
        s.ask_timeout = 30;
        World w(s);
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        const Entity key{"t", "k"};
        put(w, key, "x");
        auto owner_slot = w.slot_of(*w.node(0)->held().owner("t", "k"));
        const NodeId owner = w.node(owner_slot)->id();
        w.lose = [&](const NodeId& from, const NodeId& to, const wire::Message& m) {
            return from == owner && to != from && std::holds_alternative<tavox::core::replication::messages::Request>(m);
        };
        std::vector<double> asked, answered;
        const double start = w.clock.now();
        for (int i = 0; i < 8; ++i) {
            w.clock.at(start + i, [&, i] {
                Ask a{Ask::write, key, {{"v", text("w" + std::to_string(i))}}, false, {}};
                a.pipelined = true;
                asked.push_back(w.clock.now());
                w.ask(a, owner_slot, [&](std::optional<Answer> r) {
                    EXPECT_TRUE(r && r->kind == Answer::failed);
                    if (r) {
                        EXPECT_EQ(r->text, "t/k: the replicas did not confirm in time");
                    }
                    answered.push_back(w.clock.now());
                });
            });
        }
        w.clock.run_while([&] { return answered.size() < asked.size() || asked.size() < 8; }, start + 30);
        ASSERT_EQ(answered.size(), 8u);
        for (std::size_t i = 0; i < answered.size(); ++i)
            EXPECT_NEAR(answered[i] - asked[i], s.write_timeout, 0.01) << "write " << i;
    });
}

TEST(ReplicationScenario, BurialTakesTwoDelaysWithReplicasAndOneAlone) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}, Type{"solo", 1, own::Level::majority, {}}}));
        for (int i = 0; i < 3; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        const double delay = w.settings.leave_timeout;
        for (const char* actor : {"t", "solo"}) {
            Entity key{actor, "k"};
            put(w, key, "v");
            auto a = w.run(Ask{Ask::remove, key, {}, false, {}});
            ASSERT_TRUE(a && a->kind == Answer::ok);
            auto kept = [&] {
                std::size_t n = 0;
                for (auto slot : w.running())
                    n += w.node(slot)->held().replication.replica().entry(key.actor, key.key) != nullptr;
                return n;
            };
            const std::size_t replicas = std::string(actor) == "t" ? 3 : 1;
            EXPECT_EQ(kept(), replicas);
            const double deleted = w.clock.now();
            w.clock.run_until(deleted + delay - 0.05);
            EXPECT_EQ(kept(), replicas) << actor;
            w.clock.run_until(deleted + delay + 0.05);
            EXPECT_EQ(kept(), replicas == 1 ? 0u : 3u) << actor;
            w.clock.run_until(deleted + 2 * delay + 0.05);
            EXPECT_EQ(kept(), 0u) << actor;
            EXPECT_EQ(get(w, key), Value{});
        }
    });
}

// A node started again on a side without a majority, once that side took the
// other for dead, never had a majority: the grace a node that loses its
// majority keeps is not for it, and it owns no key on that side, while the
// larger side owns them all.
TEST(ReplicationScenario, ANodeStartedOnASideWithoutAMajorityOwnsNothing) {
    tavox::test::each_seed(1, 1, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}}));
        for (int i = 0; i < 5; ++i) w.start();
        ASSERT_TRUE(w.settle(10));
        std::vector<Entity> keys;
        for (int i = 0; i < 40; ++i) keys.push_back(Entity{"t", fmt::format("k{}", i)});
        for (const auto& k : keys) put(w, k, "v" + k.key);
        using tavox::sim::network::Peer;
        w.net().partition({{Peer(0), Peer(1)}, {Peer(2), Peer(3), Peer(4)}});
        w.clock.run_until(w.clock.now() + 2 * w.settings.dead_after);
        w.restart(0);
        const NodeId restarted = w.node(0)->id();
        std::size_t owned = 0, joined_at = 0;
        for (int step = 0; step < 400; ++step) {
            w.clock.run_until(w.clock.now() + 0.005);
            auto& held = w.node(0)->held();
            if (!held.members->joined()) continue;
            if (!joined_at) joined_at = std::size_t(step);
            for (const auto& k : keys)
                if (auto o = held.owner(k.actor, k.key); o && *o == restarted) ++owned;
        }
        EXPECT_GT(joined_at, 0u) << "the restarted node never joined its side";
        EXPECT_EQ(owned, 0u) << "a node that never had a majority owned keys";
        w.net().heal();
        ASSERT_TRUE(w.settle(30)) << w.unsettled();
        for (const auto& k : keys) EXPECT_EQ(get(w, k), (Value{PageMap{{"v", text("v" + k.key)}}})) << k.key;
    });
}

// A partition outlasts remove_after: the larger side removes the smaller
// one's members and places every key among its own, and a node started
// again on the smaller side, which never had a majority there, joins it. It
// owns no key there, not even for a grace, though the three nodes there are
// all the replicas some keys have on their ring: the larger side confirms
// writes to those keys meanwhile.
TEST(ReplicationScenario, ANodeStartedOnASideTheOthersRemovedConfirmsNoWrite) {
    using tavox::sim::network::Peer;
    tavox::test::each_seed(1, 3, [](std::uint64_t seed) {
        World w(calm(seed, {Type{"t", 3, own::Level::majority, {}}}));
        for (int i = 0; i < 7; ++i) w.start();
        ASSERT_TRUE(w.settle(20)) << w.unsettled();
        std::vector<NodeId> members;
        for (std::size_t i = 0; i < 7; ++i) members.push_back(w.node(i)->id());
        const auto before = tavox::core::placement::Ring::build(members);
        w.net().partition({{Peer(0), Peer(1), Peer(2)}, {Peer(3), Peer(4), Peer(5), Peer(6)}});
        w.crash(0);
        const NodeId one = w.node(1)->id(), two = w.node(2)->id();
        auto listed = [&] {
            for (const auto& m : w.node(3)->held().members->members())
                if (m.node == one || m.node == two) return true;
            return false;
        };
        w.clock.run_while(listed, w.clock.now() + 30);
        ASSERT_FALSE(listed()) << "the larger side never removed the smaller one" << w.unsettled();
        w.restart(0, {1, 2});
        // The keys whose replicas on the smaller side's ring are the three
        // nodes there, the one started again first, and were nodes 1 and 2
        // and another before: it takes them from those two, which keep them.
        members[0] = w.node(0)->id();
        const auto after = tavox::core::placement::Ring::build(members);
        std::vector<Entity> keys;
        for (int i = 0; keys.size() < 12 && i < 20000; ++i) {
            Entity k{"t", fmt::format("k{}", i)};
            const auto token = tavox::core::placement::token(k.actor, k.key);
            auto was = before.replicas(token, 3), is = after.replicas(token, 3);
            if (is[0] == members[0] && among(is, one) && among(is, two) && among(was, one) && among(was, two))
                keys.push_back(k);
        }
        ASSERT_EQ(keys.size(), 12u);
        // Each side writes and reads them.
        ask_until(w, keys, {{Ask::write, 0}, {Ask::read, 0}, {Ask::read, 1}, {Ask::write, 3}, {Ask::read, 4}},
                  w.clock.now() + 1.5);
        w.net().heal();
        ASSERT_TRUE(w.settle(60)) << w.unsettled();
        for (const auto& k : keys) get(w, k);
        linearizable(w);
    });
}
