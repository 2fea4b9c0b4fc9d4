#include "tavox/node/membership/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace tavox::node::membership::service {
namespace {

using core::membership::table::Record;
using core::membership::table::Status;
namespace views = core::membership::views;
namespace broadcast = core::membership::broadcast;
using std::chrono::seconds;

NodeId id(std::string address, std::uint8_t tag) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(tag);
    return n;
}

Membership make(NodeId own, std::vector<std::string> seeds = {}, std::size_t records = 4096) {
    return Membership::new_(std::move(own), {"T"}, std::move(seeds), seconds(60), seconds(1), seconds(5),
                            seconds(10), seconds(10), std::chrono::milliseconds(500), seconds(30), 5, 30, 6, 3, 42,
                            records);
}

core::bytes::Bytes msg(const Record& sender, wire::Body body) {
    return wire::encode(wire::Message{wire::Sender{sender}, std::move(body)});
}

core::bytes::Bytes msg(const NodeId& sender, wire::Body body) {
    return wire::encode(wire::Message{wire::Sender{sender}, std::move(body)});
}

Record alive(const NodeId& n, std::uint64_t incarnation = 0) { return Record{n, incarnation, {}, Status::alive}; }

template <class B>
std::vector<Outgoing> of(const std::vector<Outgoing>& out) {
    std::vector<Outgoing> found;
    for (const auto& o : out) {
        if (std::holds_alternative<B>(o.message.body)) found.push_back(o);
    }
    return found;
}

bool is_view(const Outgoing& o, std::size_t index) {
    auto* v = std::get_if<views::View>(&o.message.body);
    return v && v->index() == index;
}

const NodeId a = id("a:1", 1), b = id("b:1", 2), c = id("c:1", 3), d = id("d:1", 4);

TEST(Membership, SeedsLeaveOutTheOwnAddressAndDecideJoined) {
    auto lone = make(a, {"a:1"});
    EXPECT_TRUE(lone.seeds().empty());
    EXPECT_TRUE(lone.joined());
    lone.join();
    EXPECT_TRUE(lone.take().empty()) << "a lone node contacts nobody";

    auto m = make(a, {"b:1", "a:1", "c:1"});
    EXPECT_EQ(m.seeds(), (std::vector<std::string>{"b:1", "c:1"}));
    EXPECT_FALSE(m.joined());
    m.join();
    auto out = m.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].target, Target{net::pool::Address{"b:1"}});
    EXPECT_EQ(out[1].target, Target{net::pool::Address{"c:1"}});
    EXPECT_TRUE(is_view(out[0], 0));
    // Every message names the sender by its current own record.
    EXPECT_EQ(std::get<Record>(out[0].message.sender), m.table().own());

    // A left record of another node does not make a second member.
    Record gone{b, 0, {}, Status::left};
    m.receive(msg(alive(c), wire::SyncReply{{gone}}), c, 1.0);
    EXPECT_TRUE(m.joined()) << "c itself is the second member";
    auto n = make(a, {"b:1"});
    n.receive(msg(NodeId(d), wire::SyncReply{{gone}}), d, 1.0);
    EXPECT_FALSE(n.joined());
}

// A node with seeds waits for a majority of the cluster its seeds describe
// (itself counted), so that fresh nodes cut off together do not found one.
TEST(Membership, AJoinWaitsForAMajorityOfTheSeededCluster) {
    struct Case {
        std::vector<std::string> seeds;
        std::size_t others;  // alive members learned besides this node
        bool joined;
    };
    for (const auto& [seeds, others, joined] : std::vector<Case>{
             {{"b:1"}, 1, true},
             {{"b:1", "c:1"}, 1, true},
             {{"b:1", "c:1", "d:1"}, 1, false},
             {{"b:1", "c:1", "d:1"}, 2, true},
             {{"b:1", "c:1", "d:1", "e:1"}, 1, false},
             {{"b:1", "c:1", "d:1", "e:1"}, 2, true},
             {{"a:1", "b:1", "c:1", "d:1", "e:1"}, 2, true},
             {{"b:1", "b:1", "b:1"}, 1, true},
         }) {
        auto m = make(a, seeds);
        std::vector<Record> records;
        for (std::size_t i = 1; i < others; ++i) {
            records.push_back(alive(id("x:" + std::to_string(i), std::uint8_t(10 + i))));
        }
        m.receive(msg(alive(b), wire::SyncReply{records}), b, 1.0);
        EXPECT_EQ(m.joined(), joined) << seeds.size() << " seeds, " << others << " others";
    }
}

// Members that reach a starting node one at a time (a ping, a join walk)
// can make a majority before it knows the rest of the cluster: it joins only
// once a member's whole list reached it, by a Sync or a SyncReply.
TEST(Membership, AJoinWaitsForAMembersList) {
    const NodeId e = id("e:1", 5);
    for (bool reply : {false, true}) {
        auto m = make(a, {"b:1", "c:1", "d:1", "e:1"});
        m.receive(msg(alive(b), wire::Ping{}), b, 1.0);
        m.receive(msg(alive(c), views::View{views::Join{}}), c, 1.0);
        EXPECT_EQ(m.members().size(), 3u);
        EXPECT_FALSE(m.joined()) << "three of five, no list yet";
        std::vector<Record> list{alive(b), alive(d), alive(e)};
        if (reply)
            m.receive(msg(alive(b), wire::SyncReply{list}), b, 2.0);
        else
            m.receive(msg(alive(b), wire::Sync{list}), b, 2.0);
        EXPECT_TRUE(m.joined()) << (reply ? "SyncReply" : "Sync");
        EXPECT_EQ(m.members().size(), 5u);
    }
    // A client's list is not taken, so it joins nothing.
    auto m = make(a, {"b:1", "c:1"});
    m.receive(msg(NodeId(d), wire::Sync{{alive(b), alive(c)}}), d, 1.0);
    EXPECT_FALSE(m.joined());
}

TEST(Membership, MajorityCountsAliveAgainstAllButLeft) {
    struct Case {
        std::vector<Status> others;
        bool majority;
    };
    for (const auto& [others, majority] : std::vector<Case>{
             {{}, true},
             {{Status::alive, Status::dead, Status::left}, true},
             {{Status::suspect}, false},
             {{Status::alive, Status::leaving, Status::dead}, false},
         }) {
        auto m = make(a);
        std::vector<Record> records, seen;
        for (std::size_t i = 0; i < others.size(); ++i) {
            records.push_back(Record{id("x:" + std::to_string(i), std::uint8_t(10 + i)), 0, {}, others[i]});
            seen.push_back(Record{records.back().node, 0, {}, Status::alive});
        }
        // From a member that has left, so that it counts in neither side; the
        // others were first heard of alive, as members of a cluster are.
        m.receive(msg(Record{d, 0, {}, Status::left}, wire::SyncReply{seen}), d, 1.0);
        m.receive(msg(Record{d, 0, {}, Status::left}, wire::SyncReply{records}), d, 1.0);
        EXPECT_EQ(m.majority(), majority) << others.size();
        // Heard of only as suspect or dead, nodes count for no majority.
        auto fresh = make(a);
        fresh.receive(msg(Record{d, 0, {}, Status::left}, wire::SyncReply{records}), d, 1.0);
        EXPECT_TRUE(fresh.majority()) << others.size();
    }
}

// A node that starts while a member is dead never saw it alive, yet the
// others list it and place keys on it: it lists it too once most of the
// other members told of it, and its Syncs carry it then; one member's word
// lists nothing.
TEST(Membership, ADeadMemberMostOfTheOthersToldOfIsListed) {
    auto m = make(a);
    const Record dead{d, 0, {}, Status::dead};
    auto listed = [&] {
        auto list = m.members();
        return std::any_of(list.begin(), list.end(), [](const Member& x) { return x.node == d; });
    };
    auto synced = [&] {
        m.take();
        m.receive(msg(alive(b), wire::Sync{}), b, 3.0);
        for (const auto& o : of<wire::SyncReply>(m.take()))
            for (const auto& r : std::get<wire::SyncReply>(o.message.body).records)
                if (r.node == d) return true;
        return false;
    };
    m.receive(msg(alive(b), wire::SyncReply{{alive(b), alive(c), dead}}), b, 1.0);
    m.receive(msg(alive(c), wire::SyncReply{{alive(c)}}), c, 1.0);
    EXPECT_FALSE(listed());
    EXPECT_TRUE(m.unvouched());
    EXPECT_FALSE(synced());
    m.receive(msg(alive(b), wire::SyncReply{{dead}}), b, 2.0);
    EXPECT_FALSE(listed()) << "one member's word, twice";
    m.receive(msg(alive(c), wire::SyncReply{{dead}}), c, 2.0);
    EXPECT_TRUE(listed());
    EXPECT_FALSE(m.unvouched());
    EXPECT_TRUE(m.majority());
    EXPECT_TRUE(synced());
}

// A member's record alone (a ping's sender) says nothing of the members it
// holds suspect or dead: until it has taken the list of every member it
// holds alive a node is unvouched, and each probe asks those it lacks.
TEST(Membership, ANodeAsksEveryLiveMemberForItsListAndIsUnvouchedUntilItHasIt) {
    auto m = make(a);
    ASSERT_TRUE(m.joined());
    EXPECT_FALSE(m.unvouched());
    auto asked = [&](double now) {
        m.take();
        m.probe(now);
        std::vector<NodeId> to;
        for (const auto& o : of<wire::Sync>(m.take())) to.push_back(std::get<net::pool::Node>(o.target).id);
        std::sort(to.begin(), to.end());
        return to;
    };
    m.receive(msg(alive(b), wire::Ping{}), b, 1.0);
    m.receive(msg(alive(c), wire::Ping{}), c, 1.0);
    EXPECT_TRUE(m.unvouched());
    EXPECT_EQ(asked(1.5), (std::vector<NodeId>{b, c}));
    m.receive(msg(alive(b), wire::SyncReply{{alive(b), alive(a), alive(c)}}), b, 2.0);
    EXPECT_TRUE(m.unvouched());
    EXPECT_EQ(asked(2.5), std::vector<NodeId>{c});
    m.receive(msg(alive(c), wire::Sync{{alive(c)}}), c, 3.0);
    EXPECT_FALSE(m.unvouched());
}

// A dead record of a node this one never saw alive is forgotten a minute
// after it died, but not while the last list of a member that told of it
// still carries it: that member may hold a cluster's other side dead.
TEST(Membership, ADeadRecordAMemberStillTellsOfIsKept) {
    auto m = make(a);
    const Record dead{d, 0, {}, Status::dead};
    m.receive(msg(alive(c), wire::SyncReply{{alive(c)}}), c, 1.0);
    m.receive(msg(alive(b), wire::SyncReply{{alive(b), dead}}), b, 1.0);
    ASSERT_NE(m.table().find(d), nullptr);
    ASSERT_FALSE(m.table().seen(d));  // one member of two told of it
    m.expire(70.0);
    EXPECT_NE(m.table().find(d), nullptr);
    m.expire(100.0);
    EXPECT_NE(m.table().find(d), nullptr);
    // Its list lacks the record now: it no longer tells of it.
    m.receive(msg(alive(b), wire::SyncReply{{alive(b)}}), b, 101.0);
    m.expire(159.0);
    EXPECT_NE(m.table().find(d), nullptr);
    m.expire(160.0);
    EXPECT_EQ(m.table().find(d), nullptr);
}

TEST(Membership, PingIsAckedOnlyFromTheActiveView) {
    auto m = make(a);
    m.receive(msg(alive(b), wire::Ping{}), b, 1.0);
    auto out = m.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(is_view(out[0], 4)) << "Disconnect to a node outside the active view";

    // b joins through a: it is active now, and its ping gets an Ack.
    m.receive(msg(alive(b), views::View{views::Join{}}), b, 2.0);
    ASSERT_TRUE(m.views().is_active(b));
    m.take();
    m.receive(msg(alive(b), wire::Ping{}), b, 3.0);
    out = m.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<wire::Ack>(out[0].message.body));
    EXPECT_EQ(out[0].target, Target{net::pool::Node{b}});
}

TEST(Membership, ClientsAreAnsweredButNeverListed) {
    auto m = make(a);
    NodeId client = id("", 9);
    client.address.reset();
    m.receive(msg(alive(b), wire::Sync{{Record{c, 0, {}, Status::left}}}), b, 1.0);
    m.take();
    // A client's Sync: its records are ignored, the reply holds every record, left ones too.
    m.receive(msg(client, wire::Sync{{alive(d)}}), client, 2.0);
    auto replies = of<wire::SyncReply>(m.take());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::get<wire::SyncReply>(replies[0].message.body).records.size(), 3u);
    EXPECT_EQ(m.table().find(d), nullptr);
    // Nor are the records of its SyncReply or its gossip taken.
    m.receive(msg(client, wire::SyncReply{{alive(d)}}), client, 2.0);
    m.receive(msg(client, broadcast::Broadcast{broadcast::Gossip{{client, 1}, alive(d)}}), client, 2.0);
    EXPECT_EQ(m.table().find(d), nullptr);
    EXPECT_TRUE(m.take().empty());
    // A client's Join reaches neither the table nor the views.
    m.receive(msg(client, views::View{views::Join{}}), client, 3.0);
    EXPECT_EQ(m.table().find(client), nullptr);
    EXPECT_FALSE(m.views().is_active(client));
    EXPECT_TRUE(of<views::View>(m.take()).empty());
    // Nor does a record without an address, which only a client's
    // connection can carry: it is no member's.
    NodeId posing = client;
    m.receive(msg(alive(posing), views::View{views::Join{}}), client, 4.0);
    m.receive(msg(alive(posing), wire::Sync{{alive(d)}}), client, 4.0);
    EXPECT_EQ(m.table().find(client), nullptr);
    EXPECT_EQ(m.table().find(d), nullptr);
    EXPECT_FALSE(m.views().is_active(client));
    EXPECT_TRUE(m.take().empty());
}

// The overlay is the members': overlay messages from a client, or from a
// node held left, move no neighbour and name no node to ask or answer. A
// member's are taken as ever.
TEST(Membership, OverlayMessagesAreTakenFromMembersOnly) {
    NodeId client = id("", 9);
    client.address.reset();
    const NodeId planted = id("planted:1", 7), gone = id("gone:1", 8);
    const std::vector<std::pair<std::string, views::View>> messages = {
        {"Join", views::Join{}},
        {"Neighbor with priority", views::Neighbor{true}},
        {"NeighborReply", views::NeighborReply{true}},
        {"ForwardJoin", views::ForwardJoin{planted, 0}},
        {"Shuffle", views::Shuffle{planted, {planted}, 0}},
        {"ShuffleReply", views::ShuffleReply{{planted}}},
    };
    auto fill = [&] {
        // a holds b, c, d as neighbours (they joined through it) and
        // `gone` as left.
        auto m = make(a);
        for (const auto& n : {b, c, d}) m.receive(msg(alive(n), views::View{views::Join{}}), n, 1.0);
        m.receive(msg(alive(b), wire::SyncReply{{Record{gone, 0, {}, Status::left}}}), b, 1.0);
        m.take();
        return m;
    };
    auto asked = [](const std::vector<Outgoing>& out, const NodeId& node) {
        for (const auto& o : out)
            if (o.target == Target{net::pool::Node{node}}) return true;
        return false;
    };
    for (const auto& [name, view] : messages) {
        SCOPED_TRACE(name);
        for (const auto& [who, from] : std::vector<std::pair<std::string, NodeId>>{{"client", client},
                                                                                  {"left", gone}}) {
            SCOPED_TRACE(who);
            auto m = fill();
            auto active = m.views().active();
            auto passive = m.views().passive();
            if (who == "client") {
                m.receive(msg(client, view), client, 2.0);
            } else {
                m.receive(msg(Record{gone, 0, {}, Status::alive}, view), gone, 2.0);
            }
            EXPECT_EQ(m.views().active(), active);
            EXPECT_EQ(m.views().passive(), passive);
            EXPECT_FALSE(m.views().is_active(from));
            auto out = m.take();
            EXPECT_FALSE(asked(out, planted));
            EXPECT_FALSE(asked(out, from));
        }
        // From a member, the same message is taken.
        auto m = fill();
        auto active = m.views().active();
        auto passive = m.views().passive();
        m.receive(msg(alive(b), view), b, 2.0);
        auto out = m.take();
        if (std::holds_alternative<views::Shuffle>(view)) {
            // Its origin is no member: no reply goes to it.
            EXPECT_FALSE(asked(out, planted));
            EXPECT_EQ(m.views().passive(), passive);
        } else if (std::holds_alternative<views::ForwardJoin>(view)) {
            EXPECT_TRUE(asked(out, planted)) << "the joiner a member named is asked";
        } else if (std::holds_alternative<views::ShuffleReply>(view)) {
            EXPECT_TRUE(m.views().is_passive(planted));
        } else {
            EXPECT_TRUE(m.views().is_active(b));
        }
    }
}

// Nodes a member named that the table does not list stay in the passive
// view only until the next probe round, and are never asked to be
// neighbours.
TEST(Membership, UnlistedPassiveNodesExpireUnasked) {
    auto m = make(a);
    const NodeId planted = id("planted:1", 7);
    m.receive(msg(alive(b), views::View{views::Join{}}), b, 1.0);
    m.receive(msg(alive(b), views::View{views::ShuffleReply{{planted, c}}}), b, 1.0);
    m.receive(msg(alive(b), wire::SyncReply{{alive(c)}}), b, 1.0);
    ASSERT_TRUE(m.views().is_passive(planted));
    m.take();
    m.probe(2.0);
    EXPECT_FALSE(m.views().is_passive(planted));
    EXPECT_TRUE(m.views().is_passive(c) || m.views().is_active(c));
    for (const auto& o : m.take()) EXPECT_NE(o.target, Target{net::pool::Node{planted}});
}

// A joiner at the address of a run held alive is listed, but that run is
// retired only once this node finds it gone (its own probe suspects it);
// one held suspect or dead already is retired at once. A claim whose
// claimant is itself gone retires nothing.
TEST(Membership, AClaimedAddressRetiresItsRunOnlyOnceShownGone) {
    const NodeId again = id("b:1", 12), other = id("b:1", 13);
    auto status = [](const Membership& m, const NodeId& n) { return m.table().find(n)->status; };
    {
        auto m = make(a);
        m.receive(msg(alive(b), views::View{views::Join{}}), b, 1.0);
        m.receive(msg(alive(again), views::View{views::Join{}}), again, 2.0);
        EXPECT_EQ(status(m, b), Status::alive);
        EXPECT_EQ(status(m, again), Status::alive);
        // The address answered for another node: b is suspected, and retired.
        m.unreached(b, 3.0);
        EXPECT_EQ(status(m, b), Status::left);
        EXPECT_EQ(status(m, again), Status::alive);
    }
    {
        auto m = make(a);
        m.receive(msg(alive(b), views::View{views::Join{}}), b, 1.0);
        m.unreached(b, 1.5);
        ASSERT_EQ(status(m, b), Status::suspect);
        m.receive(msg(alive(again), views::View{views::Join{}}), again, 2.0);
        EXPECT_EQ(status(m, b), Status::left);
    }
    {
        // The claimant is found gone first: b, suspected later, is only
        // suspect, and refutes it.
        auto m = make(a);
        m.receive(msg(alive(b), views::View{views::Join{}}), b, 1.0);
        m.receive(msg(alive(other), views::View{views::Join{}}), other, 2.0);
        m.unreached(other, 2.5);
        m.unreached(b, 3.0);
        EXPECT_EQ(status(m, b), Status::suspect);
        m.receive(msg(alive(b, 1), wire::Ping{}), b, 3.5);
        EXPECT_EQ(status(m, b), Status::alive);
    }
}

TEST(Membership, ASenderPosingAsAnotherNodeIsDropped) {
    auto m = make(a);
    // b's connection carries a message that claims to come from c.
    m.receive(msg(alive(c), wire::SyncReply{{alive(d)}}), b, 1.0);
    EXPECT_EQ(m.table().find(c), nullptr);
    EXPECT_EQ(m.table().find(d), nullptr);
    EXPECT_FALSE(m.heard_at(c));
    EXPECT_TRUE(m.take().empty());
    // A looped-back message must come from the node itself.
    m.receive(msg(alive(c), wire::Ping{}), std::nullopt, 1.0);
    EXPECT_EQ(m.table().find(c), nullptr);
    // From the right connection, records about others still travel.
    m.receive(msg(alive(b), wire::SyncReply{{alive(d)}}), b, 1.0);
    EXPECT_NE(m.table().find(d), nullptr);
    // Undecodable bytes change nothing.
    core::bytes::Bytes junk{0x92, 0xa1};
    m.receive(junk, b, 2.0);
    EXPECT_EQ(*m.heard_at(b), 1.0);
}

TEST(Membership, ProbeSuspectsASilentNeighbourAfterSuspectAfter) {
    auto m = make(a);
    m.probe(0.0);
    // No neighbour and no other member: nothing but a join (to no seed).
    EXPECT_TRUE(m.take().empty());

    m.receive(msg(alive(b), views::View{views::Join{}}), b, 1.0);
    m.take();
    for (double t : {2.0, 3.0, 4.0, 5.0}) {
        m.probe(t);
        auto pings = of<wire::Ping>(m.take());
        ASSERT_EQ(pings.size(), 1u) << t;
    }
    m.probe(6.0);  // 5 s since b was last heard
    EXPECT_TRUE(of<wire::Ping>(m.take()).empty());
    EXPECT_EQ(m.table().find(b)->status, Status::suspect);
    EXPECT_FALSE(m.views().is_active(b));
    EXPECT_FALSE(m.heard_at(b));
}

TEST(Membership, AMemberOutsideTheViewIsSuspectedOnlyAfterAnUnansweredPing) {
    auto m = make(a);
    // c is known (from a sync long ago) but not a neighbour.
    m.receive(msg(alive(b), wire::SyncReply{{alive(c)}}), b, 0.0);
    m.take();
    m.heard(c, 0.0);
    std::vector<NodeId> pinged;
    // At t = 20 c was last heard 20 s ago; it is pinged, not suspected.
    m.probe(20.0);
    for (const auto& o : of<wire::Ping>(m.take())) pinged.push_back(std::get<net::pool::Node>(o.target).id);
    EXPECT_EQ(m.table().find(c)->status, Status::alive);
    EXPECT_FALSE(pinged.empty());
    // Its answer clears the question; asked again later and silent, it is
    // suspected suspect_after after that ping.
    m.receive(msg(alive(c), views::View{views::Disconnect{}}), c, 20.1);
    m.receive(msg(alive(b), wire::Ack{}), b, 20.1);
    for (double t = 21.0; t < 45.0; t += 1.0) {
        m.heard(b, t);
        m.probe(t);
        if (m.table().find(c)->status != Status::alive) {
            EXPECT_GE(t, 25.1) << "suspected before a ping went unanswered for 5 s";
            break;
        }
    }
    EXPECT_EQ(m.table().find(c)->status, Status::suspect);
    EXPECT_EQ(m.table().find(b)->status, Status::alive);
}

// Members outside the active view: one more is asked each round than are
// waiting for an answer, so while answers come it is one a round, and a node
// cut off from everyone doubles its questions every round and suspects every
// member within suspect_after and a round per doubling.
TEST(Membership, MembersOutsideTheViewAreAskedMoreWhileNoneAnswers) {
    auto m = make(a);
    std::vector<Record> others;
    for (int i = 0; i < 40; ++i) others.push_back(alive(id("x:" + std::to_string(i), std::uint8_t(10 + i))));
    m.receive(msg(alive(b), wire::SyncReply{others}), b, 0.0);
    m.take();
    // Answered: each round's question is answered before the next round.
    for (double t = 1.0; t <= 5.0; t += 1.0) {
        m.probe(t);
        auto pings = of<wire::Ping>(m.take());
        ASSERT_EQ(pings.size(), 1u) << t;
        const NodeId& to = std::get<net::pool::Node>(pings[0].target).id;
        m.receive(msg(alive(to), wire::Ack{}), to, t + 0.01);
    }
    // Cut off: 1, 2, 4, 8, ... new questions, and every unanswered one again.
    std::vector<std::size_t> counts;
    double all_suspected = 0;
    for (double t = 11.0; t <= 30.0 && all_suspected == 0; t += 1.0) {
        m.probe(t);
        counts.push_back(of<wire::Ping>(m.take()).size());
        bool all = true;
        for (const auto& [node, record] : m.table().records()) all &= node == a || record.status == Status::suspect;
        if (all) all_suspected = t;
    }
    ASSERT_GE(counts.size(), 5u);
    EXPECT_EQ(std::vector<std::size_t>(counts.begin(), counts.begin() + 5), (std::vector<std::size_t>{1, 3, 7, 15, 31}));
    // 41 members: the last are first asked in the sixth round, suspected five rounds later.
    EXPECT_EQ(all_suspected, 11.0 + 5.0 + 5.0);
    EXPECT_FALSE(m.majority());
}

// Nobody pings a member held suspect or dead, and after a cut heals the
// views no longer reach across it: each round tells one such member (the
// longest not told first) what is held of it, and a running one refutes it.
TEST(Membership, AMemberHeldSuspectIsToldSoAndItsRefutationListsItAlive) {
    auto m = make(a);
    auto other = make(c);
    m.receive(msg(alive(b), wire::SyncReply{{alive(b), alive(c), alive(d)}}), b, 0.0);
    m.take();
    m.heard(b, 0.0);
    m.heard(c, 0.0);
    m.heard(d, 0.0);
    for (double t = 1.0; m.table().find(c)->status == Status::alive || m.table().find(d)->status == Status::alive;
         t += 1.0) {
        ASSERT_LT(t, 30.0) << "c and d never suspected";
        m.heard(b, t);
        m.probe(t);
        m.take();
    }
    // Two rounds, one Sync each, to c and to d in turn; each carries what
    // this node holds of its target.
    std::vector<NodeId> told;
    std::optional<wire::Sync> to_c;
    for (double t : {40.0, 41.0, 42.0}) {
        m.heard(b, t);
        m.probe(t);
        for (const auto& o : of<wire::Sync>(m.take())) {
            told.push_back(std::get<net::pool::Node>(o.target).id);
            if (told.back() == c) to_c = std::get<wire::Sync>(o.message.body);
        }
    }
    ASSERT_EQ(told.size(), 3u);
    EXPECT_NE(told[0], told[1]);
    EXPECT_EQ(told[2], told[0]);
    ASSERT_TRUE(to_c);
    // c is running: it refutes, and its answer lists it alive here again.
    other.receive(msg(m.table().own(), *to_c), a, 42.1);
    auto replies = of<wire::SyncReply>(other.take());
    ASSERT_EQ(replies.size(), 1u);
    m.receive(msg(other.table().own(), replies[0].message.body), c, 42.2);
    EXPECT_EQ(m.table().find(c)->status, Status::alive);
    EXPECT_EQ(m.table().find(c)->incarnation, 1u);
    EXPECT_EQ(m.table().find(d)->status, Status::suspect);
    // Told no more once alive: every later round goes to d.
    for (double t : {43.0, 44.0}) {
        m.heard(b, t);
        m.probe(t);
        for (const auto& o : of<wire::Sync>(m.take())) EXPECT_EQ(std::get<net::pool::Node>(o.target).id, d);
    }
}

TEST(Membership, UnreachedSuspectsOnlyAliveOthersAndNeverFailsRequests) {
    auto m = make(a);
    m.receive(msg(alive(b), wire::SyncReply{{Record{c, 0, {}, Status::dead}}}), b, 0.0);
    EXPECT_FALSE(m.unreached(b, 1.0));
    EXPECT_EQ(m.table().find(b)->status, Status::suspect);
    EXPECT_FALSE(m.unreached(c, 1.0));
    EXPECT_EQ(m.table().find(c)->status, Status::dead);
    EXPECT_FALSE(m.unreached(a, 1.0));
    EXPECT_EQ(m.table().own().status, Status::alive);
    EXPECT_FALSE(m.unreached(d, 1.0));
    EXPECT_EQ(m.table().find(d), nullptr);
}

TEST(Membership, LeaveDepartAndExpulsion) {
    auto m = make(a);
    m.leave(1.0);
    m.leave(2.0);
    auto ts = m.transitions();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].to, Status::leaving);
    m.depart(3.0);
    EXPECT_EQ(m.table().own().status, Status::left);
    m.expire(4.0);
    EXPECT_FALSE(m.removed());

    // A left record about the node arriving before its own leave expels it
    // once most of the other members said so: here the only other one.
    auto x = make(a);
    Record gone = x.table().own();
    gone.status = Status::left;
    x.receive(msg(alive(b), wire::SyncReply{{gone}}), b, 1.0);
    EXPECT_TRUE(x.removed());

    // With two others, one voice is not enough: the node asks the other one,
    // warns, and stays; the second voice expels it.
    auto y = make(a);
    y.receive(msg(alive(b), wire::Ping{}), b, 1.0);
    y.receive(msg(alive(c), wire::Ping{}), c, 1.0);
    y.take();
    y.receive(msg(alive(b), wire::SyncReply{{gone}}), b, 2.0);
    EXPECT_FALSE(y.removed());
    EXPECT_EQ(y.table().own().status, Status::alive);
    auto asked = of<wire::Sync>(y.take());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, Target{net::pool::Node{c}});
    EXPECT_EQ(y.warnings().size(), 1u);
    y.receive(msg(alive(b), wire::SyncReply{{gone}}), b, 3.0);  // the same voice again
    EXPECT_FALSE(y.removed());
    EXPECT_TRUE(of<wire::Sync>(y.take()).empty());
    EXPECT_TRUE(y.warnings().empty());
    y.receive(msg(alive(c), wire::SyncReply{{gone}}), c, 4.0);
    EXPECT_TRUE(y.removed());
}

// A Sync or SyncReply is taken with at most as many records as the node
// sends in one, and one it sends holds at most that many, its own first.
TEST(Membership, SyncsCarryAtMostTheirRecords) {
    auto m = make(a, {}, 3);
    std::vector<Record> many;
    for (std::uint8_t i = 0; i < 6; ++i) many.push_back(alive(id("x:" + std::to_string(i), std::uint8_t(20 + i))));
    m.receive(msg(alive(b), wire::SyncReply{many}), b, 1.0);
    EXPECT_EQ(m.table().records().size(), 2u + 3u);  // itself, the sender, three of the six
    m.take();
    m.receive(msg(alive(b), wire::Sync{many}), b, 2.0);
    EXPECT_EQ(m.table().records().size(), 5u);  // the same three
    auto replies = of<wire::SyncReply>(m.take());
    ASSERT_EQ(replies.size(), 1u);
    const auto& sent = std::get<wire::SyncReply>(replies[0].message.body).records;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].node, a);
}

TEST(Membership, ASuspicionAtTheHighestIncarnationIsNotRefutedByWrapping) {
    auto m = make(a);
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    Record suspected{a, top, {"T"}, Status::suspect};
    m.receive(msg(alive(b), wire::SyncReply{{suspected}}), b, 1.0);
    // A refutation would need incarnation 2^64; none goes out, least of all one at 0.
    EXPECT_EQ(m.table().own().status, Status::alive);
    EXPECT_EQ(m.table().own().incarnation, 0u);
    for (const auto& o : of<broadcast::Broadcast>(m.take())) {
        auto* g = std::get_if<broadcast::Gossip>(&std::get<broadcast::Broadcast>(o.message.body));
        EXPECT_TRUE(!g || g->record.node != a);
    }
}

TEST(Membership, KnowSpreadsTheOwnRecordOnlyWhenTypesAreNew) {
    auto m = make(a);
    m.receive(msg(alive(b), views::View{views::Join{}}), b, 0.0);
    m.take();
    m.changed();
    m.know({"T"}, 1.0);
    EXPECT_TRUE(m.take().empty());
    EXPECT_FALSE(m.changed());
    m.know({"U"}, 2.0);
    auto gossip = of<broadcast::Broadcast>(m.take());
    ASSERT_EQ(gossip.size(), 1u);
    EXPECT_EQ(m.table().own().incarnation, 1u);
    EXPECT_TRUE(m.changed());
    EXPECT_FALSE(m.changed());
    m.mark();
    EXPECT_TRUE(m.changed());
}

}  // namespace
}  // namespace tavox::node::membership::service
