#include "tavox/core/membership/broadcast.hpp"

#include <gtest/gtest.h>

using namespace tavox::core::membership::broadcast;
using tavox::core::membership::table::Status;
using tavox::core::node::NodeId;

namespace {

NodeId id(const std::string& address, std::uint8_t fill) {
    NodeId n;
    n.address = address;
    n.incarnation.fill(fill);
    return n;
}

const NodeId self = id("s:1", 1), a = id("a:1", 2), b = id("b:1", 3), c = id("c:1", 4), far = id("f:1", 5);

Record rec(const NodeId& node, std::uint64_t incarnation = 0) { return Record{node, incarnation, {}, Status::alive}; }

Send send(const NodeId& to, Broadcast m) { return Send{to, std::move(m)}; }

// Sends compare by destination and message.
bool same(const std::vector<Send>& got, const std::vector<Send>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!(got[i].to == want[i].to) || !(got[i].message == want[i].message)) return false;
    }
    return true;
}

#define EXPECT_SENDS(got, ...) EXPECT_TRUE(same(got, std::vector<Send>{__VA_ARGS__}))

Broadcaster with_peers(std::initializer_list<NodeId> peers) {
    Broadcaster br(self, 0.5);
    for (const auto& p : peers) br.neighbor_up(p);
    return br;
}

}  // namespace

TEST(Broadcaster, BroadcastNumbersFromOneAndPushes) {
    auto br = with_peers({a, b, c});
    br.receive(b, Prune{}, 0.0);
    auto first = br.broadcast(rec(self), 1.0);
    Gossip g1{{self, 1}, rec(self)};
    EXPECT_SENDS(first, send(a, g1), send(b, IHave{g1.id}), send(c, g1));
    auto second = br.broadcast(rec(self, 1), 2.0);
    EXPECT_EQ(std::get<Gossip>(second[0].message).id, (EventId{self, 2}));
    EXPECT_EQ(br.sequence(), 2u);
    EXPECT_TRUE(br.seen().contains(g1.id));
}

TEST(Broadcaster, NewGossipFromALazyPeerMakesItEagerAndIsPushedOn) {
    auto br = with_peers({a, b, c});
    br.receive(a, Prune{}, 0.0);
    br.receive(c, Prune{}, 0.0);
    Gossip g{{far, 7}, rec(far)};
    auto got = br.receive(a, g, 1.0);
    EXPECT_EQ(got.delivered, rec(far));
    EXPECT_SENDS(got.sends, send(b, g), send(c, IHave{g.id}));
    EXPECT_TRUE(br.peer(a)->eager);
}

TEST(Broadcaster, DuplicateGossipIsPrunedOnce) {
    auto br = with_peers({a, b});
    Gossip g{{far, 7}, rec(far)};
    br.receive(a, g, 1.0);
    auto dup = br.receive(b, g, 1.1);
    EXPECT_FALSE(dup.delivered);
    EXPECT_SENDS(dup.sends, send(b, Prune{}));
    EXPECT_FALSE(br.peer(b)->eager);
    EXPECT_TRUE(br.peer(a)->eager);
    // From a node that is not a peer: pruned all the same, and no peer added.
    auto other = br.receive(far, g, 1.2);
    EXPECT_SENDS(other.sends, send(far, Prune{}));
    EXPECT_EQ(br.peers().size(), 2u);
    // Our own broadcast coming back is a duplicate too.
    auto mine = br.broadcast(rec(self), 2.0);
    auto back = br.receive(a, mine[0].message, 2.1);
    EXPECT_SENDS(back.sends, send(a, Prune{}));
}

TEST(Broadcaster, IHaveListsAnnouncersOnce) {
    auto br = with_peers({a, b});
    EventId e{far, 3};
    br.receive(a, Gossip{{far, 1}, rec(far)}, 0.0);
    EXPECT_TRUE(br.receive(a, IHave{{far, 1}}, 0.1).sends.empty());  // seen: nothing changes
    EXPECT_TRUE(br.missing().empty());

    EXPECT_TRUE(br.receive(a, IHave{e}, 10.0).sends.empty());
    br.receive(a, IHave{e}, 10.1);
    br.receive(b, IHave{e}, 10.2);
    auto m = br.missing();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].second.announcers, (std::vector<NodeId>{a, b}));
    EXPECT_EQ(m[0].second.since, 10.0);
    EXPECT_EQ(m[0].second.due, 10.5);
}

TEST(Broadcaster, GraftTimingAndAnnouncerRotation) {
    auto br = with_peers({a, b});
    br.receive(a, Prune{}, 0.0);
    br.receive(b, Prune{}, 0.0);
    EventId e{far, 3};
    br.receive(a, IHave{e}, 10.0);
    br.receive(b, IHave{e}, 10.2);
    EXPECT_TRUE(br.tick(10.4).empty());
    EXPECT_SENDS(br.tick(10.5), send(a, Graft{e}));
    EXPECT_TRUE(br.peer(a)->eager);
    EXPECT_FALSE(br.peer(b)->eager);
    EXPECT_TRUE(br.tick(10.9).empty());
    EXPECT_SENDS(br.tick(11.0), send(b, Graft{e}));
    EXPECT_SENDS(br.tick(11.5), send(a, Graft{e}));
    // The gossip arrives: no further graft.
    br.receive(b, Gossip{e, rec(far)}, 11.6);
    EXPECT_TRUE(br.tick(12.0).empty());
    EXPECT_TRUE(br.missing().empty());
}

TEST(Broadcaster, GraftToTheSameAnnouncerWhenAlone) {
    Broadcaster br(self, 0.5);
    EventId e{far, 3};
    br.receive(far, IHave{e}, 10.0);  // not a peer: grafted, but no peer added
    EXPECT_SENDS(br.tick(10.5), send(far, Graft{e}));
    EXPECT_SENDS(br.tick(11.0), send(far, Graft{e}));
    EXPECT_TRUE(br.peers().empty());
}

TEST(Broadcaster, MissingIsGivenUpSixtySecondsAfterTheFirstAnnouncement) {
    Broadcaster br(self, 0.5);
    EventId e{far, 3};
    br.receive(a, IHave{e}, 10.0);
    for (double t = 10.5; t < 69.99; t += 0.5) EXPECT_EQ(br.tick(t).size(), 1u) << t;
    EXPECT_TRUE(br.tick(70.0).empty());
    EXPECT_TRUE(br.missing().empty());
}

TEST(Broadcaster, GraftAnswers) {
    auto br = with_peers({a});
    br.receive(a, Prune{}, 0.0);
    Gossip g{{far, 1}, rec(far)};
    br.receive(far, g, 1.0);
    EXPECT_SENDS(br.receive(a, Graft{g.id}, 2.0).sends, send(a, g));
    EXPECT_TRUE(br.peer(a)->eager);
    br.receive(a, Prune{}, 2.0);
    EXPECT_TRUE(br.receive(a, Graft{{far, 2}}, 2.0).sends.empty());
    EXPECT_TRUE(br.peer(a)->eager);  // made eager even when nothing is sent
    // A graft from a node that is not a peer is answered but adds no peer.
    EXPECT_SENDS(br.receive(b, Graft{g.id}, 2.0).sends, send(b, g));
    EXPECT_EQ(br.peers().size(), 1u);
}

TEST(Broadcaster, NeighbourUpAndDown) {
    auto br = with_peers({a, b});
    br.receive(a, Prune{}, 0.0);
    br.neighbor_up(a);
    EXPECT_EQ(br.peers(), (std::vector<Peer>{{a, false}, {b, true}}));
    EventId e1{far, 1}, e2{far, 2};
    br.receive(a, IHave{e1}, 1.0);
    br.receive(a, IHave{e2}, 1.0);
    br.receive(b, IHave{e2}, 1.0);
    br.neighbor_down(a);
    EXPECT_EQ(br.peers(), (std::vector<Peer>{{b, true}}));
    EXPECT_EQ(br.missing().size(), 2u);
    // The entry whose only announcer went down is dropped by the next tick.
    EXPECT_SENDS(br.tick(1.5), send(b, Graft{e2}));
    EXPECT_EQ(br.missing().size(), 1u);
    br.neighbor_up(a);
    EXPECT_EQ(br.peers(), (std::vector<Peer>{{b, true}, {a, true}}));
}

TEST(Broadcaster, SeenIsForgottenAfterSixtySeconds) {
    Broadcaster br(self, 0.5);
    Gossip g{{far, 1}, rec(far)};
    br.receive(a, g, 10.0);
    br.tick(69.9);
    EXPECT_TRUE(br.seen().contains(g.id));
    EXPECT_TRUE(br.receive(a, Graft{g.id}, 69.9).sends.size() == 1);
    br.tick(70.0);
    EXPECT_FALSE(br.seen().contains(g.id));
    // Forgotten: the same id counts as new again, and is forgotten again later.
    EXPECT_TRUE(br.receive(a, g, 71.0).delivered);
    br.tick(130.9);
    EXPECT_TRUE(br.seen().contains(g.id));
    br.tick(131.0);
    EXPECT_TRUE(br.seen().empty());
}

// Many events in flight: every announced id that arrives is delivered once and
// leaves nothing behind.
TEST(Broadcaster, ManyEventsLeaveNothingBehind) {
    auto br = with_peers({a, b});
    br.receive(b, Prune{}, 0.0);
    std::size_t delivered = 0;
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        EventId e{far, i};
        br.receive(b, IHave{e}, 1.0);
        delivered += br.receive(a, Gossip{e, rec(far, i)}, 1.0).delivered.has_value();
        delivered += br.receive(b, Gossip{e, rec(far, i)}, 1.0).delivered.has_value();
    }
    EXPECT_EQ(delivered, 2000u);
    EXPECT_TRUE(br.missing().empty());
    EXPECT_TRUE(br.tick(2.0).empty());
    EXPECT_EQ(br.seen().size(), 2000u);
    br.tick(61.0);
    EXPECT_TRUE(br.seen().empty());
}

// A peer that sends more new broadcasts or announcements than the capacity
// grows nothing past it: new gossips are dropped unseen, new announcements
// ignored, an announcement keeps a few announcers; this node's own broadcasts
// still go out, and the minute's forgetting makes room again.
TEST(Broadcaster, PeersCannotGrowItPastItsCapacity) {
    Broadcaster br(self, 0.5, 100);
    br.neighbor_up(a);
    br.neighbor_up(b);
    std::size_t delivered = 0;
    for (std::uint64_t i = 1; i <= 150; ++i) {
        auto got = br.receive(a, Gossip{{far, i}, rec(far, i)}, 1.0);
        delivered += got.delivered.has_value();
        if (i > 100) {
            EXPECT_TRUE(got.sends.empty()) << i;
        }
    }
    EXPECT_EQ(delivered, 100u);
    EXPECT_EQ(br.seen().size(), 100u);
    auto own = br.broadcast(rec(self, 1), 2.0);
    EXPECT_EQ(own.size(), 2u);
    EXPECT_EQ(br.seen().size(), 100u);
    EXPECT_TRUE(br.seen().contains(EventId{self, 1}));
    EXPECT_FALSE(br.seen().contains(EventId{far, 1}));  // the oldest made room

    for (std::uint64_t i = 1000; i < 1300; ++i) br.receive(b, IHave{{far, i}}, 3.0);
    EXPECT_EQ(br.missing().size(), 100u);
    for (std::uint8_t n = 10; n < 40; ++n) br.receive(id("x:1", n), IHave{{far, 1000}}, 3.0);
    EXPECT_EQ(br.missing().front().second.announcers.size(), announcers);

    br.tick(63.0);
    EXPECT_TRUE(br.seen().empty());
    EXPECT_TRUE(br.missing().empty());
    EXPECT_TRUE(br.receive(a, Gossip{{far, 151}, rec(far, 151)}, 63.0).delivered);
}
