#include "tavox/core/replication/owner.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "tavox/core/replication/parts.hpp"
#include "tavox/core/replication/replica.hpp"

namespace msg = tavox::core::replication::messages;
namespace own = tavox::core::replication::owner;
using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;
using tavox::core::replication::replica::Replica;
using tavox::core::store::Storage;
using tavox::core::store::Stored;
using namespace msg;
using own::Effects;
using own::Level;
using own::Owner;

namespace {

NodeId id(std::string address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

Bytes b(std::size_t n, std::uint8_t fill = 1) { return Bytes(n, fill); }

// An owner and three real replicas; requests and replies are carried by hand.
struct Bench {
    NodeId me = id("o:1", 0x50);
    std::vector<NodeId> nodes = {id("r:1", 1), id("r:2", 2), id("r:3", 3)};
    std::map<NodeId, Replica> replicas;
    Owner owner;
    std::set<NodeId> silent;     // their replies are lost
    std::set<NodeId> receiving;  // still receiving the key by a handoff
    std::vector<std::pair<NodeId, Request>> log;
    std::optional<Storage> storage;

    explicit Bench(Level level = Level::majority, std::uint64_t budget = 1000, own::Durable durable = {}) {
        for (auto& n : nodes) replicas.emplace(n, Replica(n, budget));
        owner = Owner::new_("a", "k", me, nodes, level, budget, 0, durable);
    }

    // Delivers requests until nothing more moves; gives the outcome, if any.
    std::optional<own::Outcome> run(own::Sends sends) {
        std::deque<own::Send> queue(sends.begin(), sends.end());
        std::optional<own::Outcome> outcome;
        while (!queue.empty()) {
            auto s = std::move(queue.front());
            queue.pop_front();
            log.emplace_back(s.to, s.message);
            auto reply = replicas.at(s.to).receive(s.message, receiving.contains(s.to), me);
            if (!reply || silent.contains(s.to)) continue;
            Effects e = owner.receive(*reply, s.to);
            queue.insert(queue.end(), e.messages.begin(), e.messages.end());
            if (e.storage) storage = e.storage;
            if (e.outcome) outcome = e.outcome;
        }
        return outcome;
    }
    std::optional<own::Outcome> effects(Effects e) {
        if (e.storage) storage = e.storage;
        auto outcome = run(e.messages);
        return outcome ? outcome : e.outcome;
    }
    std::optional<own::Outcome> activate(std::optional<PageMap> initial, std::uint64_t count = 3) {
        return run(owner.activate(std::move(initial), count).value());
    }
    std::optional<own::Outcome> save(PageMap pages) { return run(owner.save(std::move(pages)).value()); }
    std::size_t sent(std::string_view kind) const {
        std::size_t n = 0;
        for (const auto& [_, m] : log) n += kind_of(m) == kind;
        return n;
    }
};

own::Activated activated(const std::optional<own::Outcome>& o) {
    EXPECT_TRUE(o && std::holds_alternative<own::Activated>(*o)) << (o ? own::debug(*o) : "none");
    return o && std::holds_alternative<own::Activated>(*o) ? std::get<own::Activated>(*o) : own::Activated{};
}

template <class T>
bool is(const std::optional<own::Outcome>& o) {
    return o && std::holds_alternative<T>(*o);
}

}  // namespace

TEST(Owner, Quorums) {
    struct Case {
        Level level;
        std::uint64_t n, write, read;
    };
    for (auto c : {Case{Level::majority, 3, 2, 2}, Case{Level::all, 3, 3, 3}, Case{Level::one, 3, 1, 1},
                   Case{Level::majority, 4, 3, 3}}) {
        EXPECT_EQ(own::write_quorum(c.level, c.n), c.write);
        EXPECT_EQ(own::read_quorum(c.level, c.n), c.read);
    }
}

// A write under "all" that reached one replica and failed: a take hears every
// replica, so it never decides on the ones the write missed alone, and it
// writes what it read to every replica before it answers.
TEST(Owner, ATakeUnderAllHearsEveryReplica) {
    Bench t(Level::all);
    activated(t.activate(PageMap{{"x", b(1, 1)}}));
    // The next write reached nodes[0] alone.
    const Stamp next{t.owner.epoch, t.owner.last->stamp.version + 1};
    PageMap newer{{"x", b(1, 2)}, {std::string(active_page), {}}};
    ASSERT_TRUE(t.replicas.at(t.nodes[0]).receive(Request{Accept{"a", "k", next, std::nullopt, 0, true, newer, {}}},
                                                  false, t.me));

    t.me = id("n:1", 0x60);
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::all, 1000, t.owner.epoch.round, {});
    // Promises of the two replicas the write missed: no decision.
    t.silent = {t.nodes[0]};
    EXPECT_FALSE(t.activate(std::nullopt));
    EXPECT_TRUE(t.owner.preparing());
    // Nor once its decide window has passed: it fails rather than read the older state.
    EXPECT_TRUE(is<own::Insufficient>(t.effects(t.owner.decide(true))));
    // All three: the newest state, written back to every replica.
    t.silent.clear();
    auto a = activated(t.activate(std::nullopt));
    EXPECT_EQ(a.state.at("x"), b(1, 2));
    for (auto& [n, r] : t.replicas) EXPECT_EQ(r.entry("a", "k")->pages.at("x"), b(1, 2)) << n.text();
}

TEST(Owner, ActivationCreatesOrMisses) {
    Bench missing;
    EXPECT_TRUE(is<own::Missing>(missing.activate(std::nullopt)));

    Bench t;
    PageMap initial{{"x", b(3)}};
    auto a = activated(t.activate(initial));
    EXPECT_EQ(a.state, initial);
    EXPECT_TRUE(a.created);
    EXPECT_EQ(t.owner.last->stamp.version, 1u);
    EXPECT_FALSE(t.owner.last->base);
    for (auto& [n, r] : t.replicas) EXPECT_TRUE(r.marked("a", "k"));

    // A second activation finds the state and writes back only "@active" (already there: nothing).
    Owner again = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 1000, t.owner.epoch.round, {});
    t.owner = again;
    t.log.clear();
    auto b2 = activated(t.activate(std::nullopt));
    EXPECT_EQ(b2.state, initial);
    EXPECT_FALSE(b2.created);
    auto& accept = std::get<Accept>(t.log.back().second);
    EXPECT_TRUE(accept.base);
    EXPECT_TRUE(accept.pages.empty() && accept.dropped.empty() && accept.final);
    EXPECT_EQ(accept.stamp.version, 2u);
}

TEST(Owner, ReceivingPromisesDoNotCount) {
    Bench t;
    t.silent = {t.nodes[2]};
    t.receiving = {t.nodes[1]};
    EXPECT_FALSE(t.activate(PageMap{}, 2));
    EXPECT_TRUE(is<own::Insufficient>(t.effects(t.owner.decide(true))));
}

TEST(Owner, ATakesWriteBackThatMetReceivingReplicasWaitsToRunAgain) {
    Bench t;
    // The replicas promise while they hold the key; by the write-back a
    // handoff has them receive it again, so no acceptance confirms.
    auto first = t.owner.activate(PageMap{}, 3).value();
    std::deque<own::Send> queue(first.begin(), first.end());
    std::optional<own::Outcome> outcome;
    std::size_t accepts = 0;
    while (!queue.empty()) {
        auto s = std::move(queue.front());
        queue.pop_front();
        bool accept = std::holds_alternative<Accept>(s.message);
        accepts += accept;
        auto reply = t.replicas.at(s.to).receive(s.message, accept, t.me);
        if (!reply) continue;
        Effects e = t.owner.receive(*reply, s.to);
        queue.insert(queue.end(), e.messages.begin(), e.messages.end());
        if (e.outcome) outcome = e.outcome;
    }
    EXPECT_EQ(accepts, 3u);
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(t.owner.held_back());
    // Run again once the handoff is over, it takes the key.
    activated(t.activate(PageMap{}));
    EXPECT_FALSE(t.owner.held_back());
    // A plain write that meets only receiving replicas still fails at once.
    t.receiving = {t.nodes.begin(), t.nodes.end()};
    EXPECT_TRUE(is<own::Insufficient>(t.save({{"a", b(1)}})));
    EXPECT_FALSE(t.owner.held_back());
}

TEST(Owner, FetchesLargeStateByParts) {
    Bench t(Level::majority, 100);
    activated(t.activate(PageMap{}));
    EXPECT_TRUE(is<own::Saved>(t.save({{"a", b(300, 7)}})));
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 100, t.owner.epoch.round, {});
    t.log.clear();
    auto a = activated(t.activate(std::nullopt));
    EXPECT_EQ(a.state, (PageMap{{"a", b(300, 7)}}));
    EXPECT_GE(t.sent("FetchPages"), 4u);
}

TEST(Owner, FetchFencedWhenSourceMoves) {
    Bench t(Level::majority, 100);
    activated(t.activate(PageMap{}));
    t.save({{"a", b(300, 7)}});
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 100, t.owner.epoch.round, {});
    auto sends = t.owner.activate(std::nullopt, 3).value();
    Effects e;
    for (auto& s : sends) {
        auto reply = t.replicas.at(s.to).receive(s.message, false, t.me);
        auto r = t.owner.receive(*reply, s.to);
        if (!r.messages.empty()) e = r;
    }
    ASSERT_EQ(e.messages.size(), 1u);
    auto& fetch = std::get<FetchPages>(e.messages[0].message);
    auto reply = t.replicas.at(e.messages[0].to).receive(fetch, false, t.me);
    std::get<msg::Pages>(*reply).accepted->version += 1;
    auto out = t.owner.receive(*reply, e.messages[0].to);
    EXPECT_TRUE(out.outcome && std::holds_alternative<own::Fenced>(*out.outcome));
}

TEST(Owner, FetchedPagesStayWithinWhatTheSourceAnnounced) {
    // A source that brings more than the sizes it promised is not sending the
    // state fetched: the fetch ends instead of holding whatever arrives.
    struct Case {
        const char* what;
        std::function<void(msg::Pages&)> change;
    };
    const Case cases[] = {
        {"a page longer than announced", [](msg::Pages& p) { p.pages.at("a").push_back(0); }},
        {"a page it did not announce", [](msg::Pages& p) { p.pages.emplace("b", b(1)); }},
        {"a part over the budget", [](msg::Pages& p) { p.pages.at("a") = b(200); }},
    };
    for (const auto& c : cases) {
        Bench t(Level::majority, 100);
        activated(t.activate(PageMap{}));
        t.save({{"a", b(150, 7)}});
        t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 100, t.owner.epoch.round, {});
        auto sends = t.owner.activate(std::nullopt, 3).value();
        Effects e;
        for (auto& s : sends) {
            auto reply = t.replicas.at(s.to).receive(s.message, false, t.me);
            auto r = t.owner.receive(*reply, s.to);
            if (!r.messages.empty()) e = r;
        }
        ASSERT_EQ(e.messages.size(), 1u) << c.what;
        auto reply = t.replicas.at(e.messages[0].to).receive(e.messages[0].message, false, t.me);
        c.change(std::get<msg::Pages>(*reply));
        auto out = t.owner.receive(*reply, e.messages[0].to);
        EXPECT_TRUE(out.outcome && std::holds_alternative<own::Fenced>(*out.outcome)) << c.what;
    }
}

TEST(Owner, AFetchEndsPastTheMostPartsAStateTakes) {
    // Sources that announce more than any state an owner writes cannot make
    // it fetch and hold without end.
    using tavox::core::replication::parts::part_limit;
    Bench t(Level::majority, 100);
    activated(t.activate(PageMap{}));
    t.save({{"a", b(150, 7)}});
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 100, t.owner.epoch.round, {});
    Effects e;
    std::optional<Stamp> stamp;
    auto sends = t.owner.activate(std::nullopt, 3).value();
    for (auto& s : sends) {
        auto reply = t.replicas.at(s.to).receive(s.message, false, t.me);
        auto& promise = std::get<Promise>(*reply);
        promise.sizes = {{"a", 1'000'000}};
        stamp = promise.accepted;
        auto r = t.owner.receive(*reply, s.to);
        if (!r.messages.empty()) e = r;
    }
    ASSERT_EQ(e.messages.size(), 1u);
    const NodeId source = e.messages[0].to;
    std::uint32_t taken = 0;
    while (!e.outcome && taken <= part_limit) {
        ASSERT_EQ(e.messages.size(), 1u) << "after part " << taken;
        const auto& fetch = std::get<FetchPages>(e.messages[0].message);
        e = t.owner.receive(msg::Pages{"a", "k", fetch.epoch, stamp, fetch.part, false, {{"a", b(83)}}}, source);
        ++taken;
    }
    EXPECT_TRUE(is<own::Fenced>(e.outcome));
    EXPECT_EQ(taken, part_limit);
}

TEST(Owner, RejectedRaisesRound) {
    Bench t;
    t.owner.activate(std::nullopt, 3).value();
    auto round = t.owner.epoch.round;
    NodeId r = t.nodes[0];
    EXPECT_TRUE(t.owner.receive(Rejected{"a", "k", r, {round - 1, r}}, r).empty());
    // Same round: the incarnations decide (0x01 is below the owner's 0x50).
    EXPECT_TRUE(t.owner.receive(Rejected{"a", "k", r, {round, id("x:1", 1)}}, r).empty());
    auto fenced = t.owner.receive(Rejected{"a", "k", r, {round + 5, r}}, r);
    EXPECT_TRUE(fenced.outcome && std::holds_alternative<own::Fenced>(*fenced.outcome));
    EXPECT_EQ(t.owner.round, round + 5);
    auto next = t.owner.activate(std::nullopt, 3).value();
    EXPECT_EQ(std::get<Prepare>(next[0].message).epoch.round, round + 6);
}

TEST(Owner, ForgedRepliesAreIgnored) {
    Bench t;
    t.owner.activate(std::nullopt, 3).value();
    auto round = t.owner.epoch.round;
    NodeId stranger = id("s:1", 9);
    // Not a replica; a replica named by another sender.
    EXPECT_TRUE(t.owner.receive(Rejected{"a", "k", stranger, {round + 5, stranger}}, stranger).empty());
    EXPECT_TRUE(t.owner.receive(Rejected{"a", "k", t.nodes[0], {round + 5, stranger}}, stranger).empty());
    EXPECT_EQ(t.owner.round, round);
    Promise p{"a", "k", t.owner.epoch, t.nodes[0], std::nullopt, {}, {}, false};
    EXPECT_TRUE(t.owner.receive(p, stranger).empty());
    EXPECT_TRUE(std::get<own::Preparing>(*t.owner.phase).promises.empty());
    // A write is confirmed only by replicas answering for themselves.
    Bench w;
    activated(w.activate(PageMap{}));
    auto sends = w.owner.save({{"x", b(1)}}).value();
    Stamp stamp = std::get<Accept>(sends[0].message).stamp;
    for (auto& n : w.nodes)
        EXPECT_TRUE(w.owner.receive(Accepted{"a", "k", stamp, n, false}, stranger).empty());
    EXPECT_TRUE(w.owner.receive(Accepted{"a", "k", stamp, stranger, false}, stranger).empty());
    EXPECT_TRUE(w.owner.receive(NeedFull{"a", "k", stamp, stranger}, stranger).empty());
    EXPECT_TRUE(std::get<own::Writing>(*w.owner.phase).accepted.empty());
    // A round at the top of its range is not taken: no replica promises one.
    EXPECT_TRUE(t.owner.receive(Rejected{"a", "k", t.nodes[0], {round_limit, t.nodes[0]}}, t.nodes[0]).empty());
    EXPECT_EQ(t.owner.round, round);
    // Just below it the owner is fenced, and its prepare just above it is one
    // no replica takes: only a member can promise such a round, as honest
    // rounds count up by one a prepare.
    auto fenced = t.owner.receive(Rejected{"a", "k", t.nodes[0], {round_limit - 1, t.nodes[0]}}, t.nodes[0]);
    EXPECT_TRUE(fenced.outcome && std::holds_alternative<own::Fenced>(*fenced.outcome));
    auto prepares = t.owner.activate(std::nullopt, 3).value();
    EXPECT_EQ(std::get<Prepare>(prepares[0].message).epoch.round, round_limit);
    EXPECT_FALSE(t.replicas.at(t.nodes[1]).receive(prepares[1].message, false, t.me).has_value());
}

// A member wrote the highest version a replica takes: the owner still
// writes the key, its versions starting again under its own epoch, and so
// can the owner after it.
TEST(Owner, NoMembersVersionLocksAKey) {
    Bench t;
    const NodeId member = id("m:1", 0x70);
    const Epoch theirs{1000, member};
    const Stamp last{theirs, round_limit - 1};
    for (auto& n : t.nodes) {
        auto& r = t.replicas.at(n);
        ASSERT_TRUE(r.receive(Prepare{"a", "k", theirs}, false, member));
        auto accepted = r.receive(Accept{"a", "k", last, std::nullopt, 0, true, {{"x", b(1)}}, {}}, false, member);
        ASSERT_TRUE(accepted && std::holds_alternative<Accepted>(*accepted));
    }
    EXPECT_TRUE(is<own::Fenced>(t.activate(std::nullopt)));
    auto a = activated(t.activate(std::nullopt));
    EXPECT_EQ(a.state, (PageMap{{"x", b(1)}}));
    ASSERT_TRUE(t.owner.last);
    EXPECT_EQ(t.owner.epoch.round, 1001u);
    EXPECT_EQ(t.owner.last->stamp.version, 1u);
    EXPECT_EQ(t.owner.last->base, last);
    EXPECT_TRUE(is<own::Saved>(t.save({{"x", b(2)}})));
    EXPECT_EQ(t.owner.last->stamp.version, 2u);
    for (auto& [n, r] : t.replicas) EXPECT_EQ(r.accepted("a", "k"), t.owner.last->stamp);

    t.owner = Owner::new_("a", "k", id("o:2", 0x60), t.nodes, Level::majority, 1000, t.owner.epoch.round, {});
    t.me = t.owner.epoch.node;
    auto again = activated(t.activate(std::nullopt));
    EXPECT_EQ(again.state, (PageMap{{"x", b(2)}}));
    ASSERT_TRUE(t.owner.last);
    EXPECT_EQ(t.owner.last->stamp.version, 3u);
}

TEST(Owner, TombstoneCountsAsNoState) {
    Bench t;
    activated(t.activate(PageMap{{"x", b(1)}}));
    EXPECT_TRUE(is<own::Saved>(t.run(t.owner.delete_())));
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 1000, t.owner.epoch.round, {});
    EXPECT_TRUE(is<own::Missing>(t.activate(std::nullopt)));
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 1000, t.owner.epoch.round, {});
    auto a = activated(t.activate(PageMap{{"y", b(2)}}));
    EXPECT_TRUE(a.created);
    EXPECT_EQ(a.state, (PageMap{{"y", b(2)}}));
}

TEST(Owner, AFoundDeletionIsWrittenBackBeforeItIsReported) {
    // The deletion reached one replica only. A round that sees it reports the
    // key missing only once a write quorum holds the deletion, so that a later
    // round missing that replica cannot bring the deleted state back.
    Bench t;
    activated(t.activate(PageMap{{"x", b(1)}}));
    EXPECT_TRUE(is<own::Saved>(t.save({{"x", b(2)}})));
    t.silent = {t.nodes[1], t.nodes[2]};
    std::set<NodeId> dropped{t.nodes[1], t.nodes[2]};
    for (auto& s : t.owner.delete_())
        if (!dropped.contains(s.to)) t.replicas.at(s.to).receive(s.message, false, t.me);
    t.silent.clear();

    Bench u;
    u.replicas = t.replicas;
    u.me = id("o:2", 0x70);
    u.owner = Owner::new_("a", "k", u.me, u.nodes, Level::majority, 1000, t.owner.round, {});
    u.silent = {u.nodes[2]};
    EXPECT_TRUE(is<own::Missing>(u.activate(std::nullopt, 2)));
    EXPECT_GE(u.sent("Accept"), 2u);

    Bench v;
    v.replicas = u.replicas;
    v.me = id("o:3", 0x71);
    v.owner = Owner::new_("a", "k", v.me, v.nodes, Level::majority, 1000, u.owner.round, {});
    v.silent = {v.nodes[0]};
    EXPECT_TRUE(is<own::Missing>(v.activate(std::nullopt, 2)));
}

TEST(Owner, DurableReadsTheStore) {
    Bench t(Level::majority, 1000, own::EveryWrite{});
    auto sends = t.owner.activate(std::nullopt, 3).value();
    EXPECT_FALSE(t.run(sends));
    ASSERT_TRUE(t.storage && std::holds_alternative<Storage::Load>(*t.storage));
    EXPECT_TRUE(t.owner.decide(false).empty());
    // The store is newer than the replicas (nothing there): its state is written back whole.
    Stored record{PageMap{{"s", b(4)}}, {{1, id("old:1", 9)}, 3}};
    auto a = activated(t.effects(t.owner.loaded(record)));
    EXPECT_EQ(a.state, *record.pages);
    EXPECT_FALSE(std::get<Accept>(t.log.back().second).base);
}

TEST(Owner, NewerStoredStateWinsWithinOneEpoch) {
    // The replicas hold version 1 of an epoch; the store kept version 2 of the
    // same epoch, read back without the epoch node's address.
    Bench t(Level::majority, 1000, own::EveryWrite{});
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 1000, 0, {});
    activated(t.activate(PageMap{{"v", b(1, 1)}}));
    Stamp written = t.owner.last->stamp;
    t.owner = Owner::new_("a", "k", t.me, t.nodes, Level::majority, 1000, t.owner.epoch.round, own::EveryWrite{});
    t.run(t.owner.activate(std::nullopt, 3).value());
    Stamp stored_stamp{{written.epoch.round, NodeId{std::nullopt, written.epoch.node.incarnation}}, written.version + 1};
    auto a = activated(t.effects(t.owner.loaded(Stored{PageMap{{"v", b(1, 2)}}, stored_stamp})));
    EXPECT_EQ(a.state, (PageMap{{"v", b(1, 2)}}));
}

TEST(Owner, LoadedUnderOwnEpochPreparesAgain) {
    Bench t(Level::majority, 1000, own::EveryWrite{});
    t.run(t.owner.activate(std::nullopt, 3).value());
    auto round = t.owner.epoch.round;
    t.storage.reset();
    auto again = t.owner.loaded(Stored{PageMap{}, {t.owner.epoch, 1}});
    ASSERT_EQ(again.messages.size(), 3u);
    EXPECT_EQ(std::get<Prepare>(again.messages[0].message).epoch.round, round + 1);
    auto a = activated(t.effects(std::move(again)));
    EXPECT_FALSE(t.storage && std::holds_alternative<Storage::Load>(*t.storage));
    (void)a;
}

TEST(Owner, WritesSendChangesOnly) {
    Bench t;
    activated(t.activate(PageMap{{"keep", b(5)}, {"change", b(5)}, {"gone", b(5)}}));
    t.log.clear();
    EXPECT_TRUE(is<own::Saved>(t.save({{"keep", b(5)}, {"change", b(5, 9)}})));
    ASSERT_EQ(t.log.size(), 3u);
    auto& a = std::get<Accept>(t.log[0].second);
    EXPECT_EQ(a.pages, (PageMap{{"change", b(5, 9)}}));
    EXPECT_EQ(a.dropped, (Names{"gone"}));
    for (auto& [n, r] : t.replicas)
        EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"@active", {}}, {"change", b(5, 9)}, {"keep", b(5)}}));

    // The last write of an activation removes "@active".
    t.log.clear();
    EXPECT_TRUE(is<own::Saved>(t.run(t.owner.next({{"keep", b(5)}}).value())));
    EXPECT_EQ(std::get<Accept>(t.log[0].second).dropped, (Names{"@active", "change"}));
    for (auto& [n, r] : t.replicas) EXPECT_FALSE(r.marked("a", "k"));
}

TEST(Owner, NeedFullGetsTheWholeWriteAlone) {
    Bench t;
    activated(t.activate(PageMap{{"x", b(1)}}));
    NodeId lagging = t.nodes[2];
    t.replicas.erase(lagging);
    t.replicas.emplace(lagging, Replica(lagging, 1000));
    t.log.clear();
    EXPECT_TRUE(is<own::Saved>(t.save({{"x", b(1, 2)}})));
    EXPECT_EQ(t.replicas.at(lagging).entry("a", "k")->pages, t.replicas.at(t.nodes[0]).entry("a", "k")->pages);
    std::size_t full = 0;
    for (auto& [to, m] : t.log) {
        auto& a = std::get<Accept>(m);
        if (!a.base) {
            EXPECT_EQ(to, lagging);
            EXPECT_TRUE(a.dropped.empty());
            ++full;
        }
    }
    EXPECT_EQ(full, 1u);
    // Also after the write was confirmed.
    auto late = t.owner.receive(NeedFull{"a", "k", t.owner.last->stamp, lagging}, lagging);
    ASSERT_EQ(late.messages.size(), 1u);
    EXPECT_EQ(late.messages[0].to, lagging);
}

TEST(Owner, NewWriteReplacesTheOneInFlight) {
    Bench t;
    activated(t.activate(PageMap{}));
    auto base = t.owner.last->stamp;
    auto first = t.owner.save({{"x", b(1)}}).value();
    auto second = t.owner.save({{"x", b(2)}}).value();
    EXPECT_EQ(std::get<Accept>(second[0].message).base, base);
    // Answers to the replaced write do not count.
    t.run(first);
    EXPECT_TRUE(t.owner.phase && std::holds_alternative<own::Writing>(*t.owner.phase));
    EXPECT_TRUE(is<own::Saved>(t.run(second)));
}

TEST(Owner, PageNameWithinBudget) {
    Bench t(Level::majority, 100);
    activated(t.activate(PageMap{}));
    EXPECT_TRUE(t.owner.save({{std::string(83, 'n'), b(1)}}).has_value());
    auto refused = t.owner.save({{std::string(84, 'n'), b(1)}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("a/k: the field \"nnn"), std::string::npos);
    EXPECT_NE(refused.error().message.find("has a name of 84 bytes"), std::string::npos);
    EXPECT_FALSE(t.owner.activate(PageMap{{std::string(84, 'n'), b(1)}}, 3).has_value());
}

TEST(Owner, StateWithinTheMostParts) {
    // A part of budget 100 holds 83 bytes of the page "a" (1 + 16 + 83); a
    // save adds the empty page "@active" (7 + 16), which comes first.
    using tavox::core::replication::parts::part_limit;
    const std::size_t most = 83 * part_limit - 23;
    Bench t(Level::majority, 100);
    activated(t.activate(PageMap{}));
    EXPECT_TRUE(t.owner.save({{"a", b(most)}}).has_value());
    auto refused = t.owner.save({{"a", b(most + 1)}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              fmt::format("a/k: the state needs {} parts of the 100 bytes a message has for the state, more than the "
                          "{} a key's state may take; raise `Limits.message` on every node and client",
                          part_limit + 1, part_limit));
    EXPECT_FALSE(t.owner.activate(PageMap{{"a", b(83 * part_limit + 1)}}, 3).has_value());
}

TEST(Owner, FencedPendingWrite) {
    Bench t;
    activated(t.activate(PageMap{}));
    // Another owner writes after this owner's last confirmed write.
    Owner other = Owner::new_("a", "k", id("p:1", 0x60), t.nodes, Level::majority, 1000, t.owner.round, {});
    Bench side;
    std::swap(side.replicas, t.replicas);
    side.me = other.epoch.node;
    side.owner = other;
    activated(side.activate(std::nullopt));
    std::swap(side.replicas, t.replicas);
    t.owner.renew = 3;
    EXPECT_TRUE(is<own::Fenced>(t.save({{"x", b(1)}})));
}

TEST(Owner, AWriteDuringARenewalRoundWaitsForItsDecision) {
    // The other owner's write lands while this owner's renewal round is out;
    // a newer write of this owner must not go out under the undecided epoch.
    Bench t;
    activated(t.activate(PageMap{}));
    t.owner.renew = 3;
    auto prepares = t.owner.save({{"x", b(1)}}).value();
    ASSERT_EQ(prepares.size(), 3u);
    EXPECT_TRUE(t.owner.save({{"x", b(2)}}).value().empty());
    EXPECT_TRUE(t.owner.delete_().empty());
    Owner other = Owner::new_("a", "k", id("p:1", 0x60), t.nodes, Level::majority, 1000, t.owner.round, {});
    Bench side;
    std::swap(side.replicas, t.replicas);
    side.me = other.epoch.node;
    side.owner = other;
    activated(side.activate(std::nullopt));
    auto stamp = side.replicas.begin()->second.accepted("a", "k");
    std::swap(side.replicas, t.replicas);
    t.log.clear();
    EXPECT_TRUE(is<own::Fenced>(t.run(prepares)));
    EXPECT_EQ(t.sent("Accept"), 0u);
    for (auto& [_, r] : t.replicas) EXPECT_EQ(r.accepted("a", "k"), stamp);

    // Fenced, the owner never writes under that epoch again: its epoch is
    // promised at the replicas, but they hold the other owner's write.
    t.log.clear();
    EXPECT_TRUE(is<own::Fenced>(t.run(t.owner.next({{"x", b(3)}}).value())));
    EXPECT_EQ(t.sent("Accept"), 0u);
    EXPECT_TRUE(is<own::Fenced>(t.run(t.owner.delete_())));
    EXPECT_EQ(t.sent("Accept"), 0u);
    for (auto& [_, r] : t.replicas) EXPECT_EQ(r.accepted("a", "k"), stamp);

    // Without another owner, the round decides and the newest write goes out.
    Bench u;
    activated(u.activate(PageMap{}));
    u.owner.renew = 3;
    auto round = u.owner.save({{"x", b(1)}}).value();
    EXPECT_TRUE(u.owner.save({{"x", b(2)}}).value().empty());
    EXPECT_TRUE(is<own::Saved>(u.run(round)));
    for (auto& [_, r] : u.replicas) EXPECT_EQ(r.entry("a", "k")->pages.at("x"), b(2));
}
