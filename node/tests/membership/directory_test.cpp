#include "tavox/node/membership/directory.hpp"

#include <gtest/gtest.h>

namespace tavox::node::membership::directory {
namespace {

using core::membership::table::Record;
using core::membership::table::Status;
using core::membership::table::Transition;

NodeId id(const char* address, std::uint8_t tag) {
    NodeId n;
    if (address) n.address = address;
    n.incarnation.fill(tag);
    return n;
}

const NodeId self = id(nullptr, 9), a = id("a:1", 1), b = id("b:1", 2), c = id("c:1", 3);

core::bytes::Bytes reply(const NodeId& from, std::vector<Record> records) {
    return wire::encode(wire::Message{wire::Sender{Record{from, 0, {}, Status::alive}},
                                      wire::Body{wire::SyncReply{std::move(records)}}});
}

Record rec(const NodeId& n, Status s) { return Record{n, 0, {"T"}, s}; }

bool is_seed(const Outgoing& o) { return std::holds_alternative<net::pool::Address>(o.target); }

TEST(Directory, AsksASeedFirstThenFollowsTheAnswers) {
    auto d = Directory::new_(self, {"s1:1", "s2:1"}, 7);
    EXPECT_FALSE(d.joined());
    EXPECT_TRUE(d.members().empty());
    d.join();
    auto out = d.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(is_seed(out[0]));
    // An empty Sync naming the client by its id.
    EXPECT_EQ(out[0].message, (wire::Message{wire::Sender{self}, wire::Body{wire::Sync{}}}));

    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive), rec(c, Status::left)}), a, 1.0);
    EXPECT_TRUE(d.joined());
    EXPECT_TRUE(d.changed());
    EXPECT_EQ(d.members().size(), 2u);
    EXPECT_EQ(d.transitions(), (std::vector<Transition>{{a, std::nullopt, Status::alive},
                                                         {b, std::nullopt, Status::alive}}));
    // Answered: the next question goes to a listed member, the one after an
    // unanswered question to a seed again.
    d.anti_entropy();
    out = d.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(is_seed(out[0]));
    d.refresh();
    out = d.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(is_seed(out[0]));
}

TEST(Directory, RepliesReplaceTheListWithTransitions) {
    auto d = Directory::new_(self, {"s:1"}, 7);
    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive)}), a, 1.0);
    d.transitions();
    d.changed();
    // The same list again: no transition, but changed.
    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive)}), a, 2.0);
    EXPECT_TRUE(d.transitions().empty());
    EXPECT_TRUE(d.changed());
    // b left, c appeared suspect.
    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::left), rec(c, Status::suspect)}), a, 3.0);
    EXPECT_EQ(d.transitions(), (std::vector<Transition>{{c, std::nullopt, Status::suspect},
                                                         {b, Status::alive, Status::left}}));
    // Other messages, undecodable bytes and replies posing as another node are ignored.
    d.receive(wire::encode(wire::Message{wire::Sender{rec(a, Status::alive)}, wire::Body{wire::Sync{}}}), a, 4.0);
    d.receive(core::bytes::Bytes{0xc1}, a, 4.0);
    d.receive(reply(b, {}), a, 4.0);
    EXPECT_EQ(d.members().size(), 2u);
    EXPECT_TRUE(d.transitions().empty());
}

TEST(Directory, AnUnreachedMemberIsDeadWithOneTransitionUntilAReplySettlesIt) {
    auto d = Directory::new_(self, {"s:1"}, 7);
    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive)}), a, 1.0);
    d.transitions();
    EXPECT_TRUE(d.unreached(b, 2.0));
    EXPECT_TRUE(d.unreached(b, 2.0));
    EXPECT_EQ(d.transitions(), (std::vector<Transition>{{b, Status::alive, Status::dead}}));
    EXPECT_EQ(d.members()[1].status, Status::dead);
    EXPECT_TRUE(d.unreached(c, 2.0)) << "not listed: nothing changes, still true";
    EXPECT_TRUE(d.transitions().empty());
    EXPECT_FALSE(d.majority());
    EXPECT_FALSE(d.removed());

    // b is no candidate: every ask goes to a (or a seed), and b is asked directly.
    for (int i = 0; i < 5; ++i) {
        d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive)}), a, 3.0);
        d.ask();
        auto out = d.take();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].target, Target{net::pool::Node{a}});
        EXPECT_EQ(out[1].target, Target{net::pool::Node{b}});
    }
    // A reply from b itself settles it.
    d.receive(reply(b, {rec(a, Status::alive), rec(b, Status::alive)}), b, 4.0);
    EXPECT_EQ(d.members()[1].status, Status::alive);
    EXPECT_EQ(d.transitions(), (std::vector<Transition>{{b, Status::dead, Status::alive}}));
    // lost: asks a listed node again, ignores others.
    d.lost(b);
    d.lost(c);
    auto out = d.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].target, Target{net::pool::Node{b}});
}

// A client whose every member went away at once (the whole cluster
// restarted on new nodes) learns of the new ones only from its seeds: it
// counts as not joined, so that commands wait, asks every seed at once, again
// at each probe at a pause that doubles up to its longest, and at once (at
// most once a first pause) for a command that waits; a reply that brings back
// a live member ends it, and a later loss starts from the first pause again.
TEST(Directory, LosingEveryMemberAsksTheSeedsAtOnceThenAtAGrowingPause) {
    auto d = Directory::new_(self, {"s1:1", "s2:1"}, 7);
    d.receive(reply(a, {rec(a, Status::alive), rec(b, Status::alive)}), a, 1.0);
    ASSERT_TRUE(d.joined());
    d.take();
    d.unreached(a, 2.0);
    EXPECT_TRUE(d.joined());
    EXPECT_TRUE(d.take().empty()) << "b is still live";
    d.probe(2.0);
    EXPECT_TRUE(d.take().empty());
    d.unreached(b, 2.0);
    EXPECT_FALSE(d.joined());
    auto out = d.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(is_seed(out[0]) && is_seed(out[1]));
    EXPECT_NE(out[0].target, out[1].target);

    std::vector<double> asked{2.0};
    for (int ms = 2000; ms <= 30000; ms += 10) {
        d.probe(ms / 1000.0);
        auto seeds = d.take();
        if (seeds.empty()) continue;
        EXPECT_EQ(seeds.size(), 2u);
        asked.push_back(ms / 1000.0);
    }
    ASSERT_GE(asked.size(), 9u);
    double pause = Directory::first_pause;
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_NEAR(asked[i] - asked[i - 1], pause, 0.011) << "ask " << i;
        pause = std::min(pause * 2, Directory::longest_pause);
    }
    EXPECT_DOUBLE_EQ(pause, Directory::longest_pause);

    // A command that waits for the list has the seeds asked at once, once a first pause at most.
    double last = asked.back();
    d.missed(last + 0.05);
    EXPECT_TRUE(d.take().empty());
    d.missed(last + 0.2);
    EXPECT_EQ(d.take().size(), 2u);
    d.missed(last + 0.25);
    EXPECT_TRUE(d.take().empty());

    // The new cluster answers: joined again, and the probes ask nothing more.
    d.receive(reply(c, {rec(c, Status::alive)}), c, last + 1.0);
    EXPECT_TRUE(d.joined());
    d.take();
    for (int s = 2; s < 30; ++s) d.probe(last + s);
    EXPECT_TRUE(d.take().empty());
    // Lost again: at once, and the next probe after the first pause.
    d.unreached(c, last + 40.0);
    EXPECT_EQ(d.take().size(), 2u);
    d.probe(last + 40.0 + 1.5 * Directory::first_pause);
    EXPECT_EQ(d.take().size(), 2u);
}

// A client that never heard from its cluster asks every seed at each probe,
// at the same growing pause; a command that found no member hosting its type
// among live ones has the seeds asked no sooner than the pause allows.
TEST(Directory, UnansweredOrMissingTheTypeItAsksTheSeedsAtThePause) {
    auto d = Directory::new_(self, {"s1:1", "s2:1", "s3:1"}, 7);
    d.join();
    EXPECT_EQ(d.take().size(), 1u);
    d.probe(1.0);
    EXPECT_EQ(d.take().size(), 3u);
    d.probe(1.05);
    EXPECT_TRUE(d.take().empty());
    d.probe(1.1);
    EXPECT_EQ(d.take().size(), 3u);

    d.receive(reply(a, {rec(a, Status::alive)}), a, 2.0);
    d.take();
    d.missed(2.0);
    EXPECT_EQ(d.take().size(), 3u);
    for (int ms = 2010; ms < 2200; ms += 10) d.missed(ms / 1000.0);
    EXPECT_EQ(d.take().size(), 3u) << "once more, after the first pause, then the pause doubled";
    d.probe(10.0);
    EXPECT_TRUE(d.take().empty()) << "a live member: the probes ask nothing";
}

}  // namespace
}  // namespace tavox::node::membership::directory
