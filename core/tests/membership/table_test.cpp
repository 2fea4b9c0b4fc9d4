#include "tavox/core/membership/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace tavox::core::membership::table;
using tavox::core::node::NodeId;

namespace {

NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

const NodeId self = id("10.0.0.1:7000", 1);
const NodeId peer = id("10.0.0.2:7000", 2);

Record rec(const NodeId& node, std::uint64_t incarnation, Status status, Types types = {}) {
    return Record{node, incarnation, std::move(types), status};
}

MemberTable table(std::optional<double> remove_after = 30.0) { return MemberTable(self, {"a:A"}, 10.0, remove_after); }

}  // namespace

TEST(MemberTable, NamesOfStatuses) {
    for (Status s : {Status::alive, Status::leaving, Status::suspect, Status::dead, Status::left}) {
        EXPECT_EQ(status_named(name(s)), s);
    }
    EXPECT_EQ(status_named("Alive"), std::nullopt);
    EXPECT_EQ(status_named(""), std::nullopt);
}

TEST(MemberTable, StartsWithTheOwnRecordAlone) {
    auto t = table();
    EXPECT_EQ(t.records().size(), 1u);
    EXPECT_EQ(t.own(), rec(self, 0, Status::alive, {"a:A"}));
    EXPECT_EQ(t.changed_at(self), 0.0);
    EXPECT_TRUE(t.take_transitions().empty());
    EXPECT_TRUE(t.majority());
}

// Merge of a received record R against a held record H about another node.
TEST(MemberTable, MergeOrder) {
    struct Case {
        std::uint64_t h_inc;
        Status h;
        std::uint64_t r_inc;
        Status r;
        bool wins;
    };
    const Case cases[] = {
        {1, Status::alive, 1, Status::alive, false},    // identical
        {1, Status::suspect, 0, Status::dead, false},   // lower incarnation, higher status
        {1, Status::suspect, 2, Status::alive, true},   // higher incarnation, lower status
        {1, Status::alive, 1, Status::leaving, true},   // same incarnation, higher status
        {1, Status::dead, 1, Status::suspect, false},   // same incarnation, lower status
        {9, Status::alive, 3, Status::left, true},      // left on one side beats every incarnation
        {3, Status::left, 9, Status::alive, false},
        {3, Status::left, 4, Status::left, true},       // between two left, the higher incarnation
        {4, Status::left, 3, Status::left, false},
        {4, Status::left, 4, Status::left, false},
        {0, Status::alive, std::numeric_limits<std::uint64_t>::max(), Status::alive, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h_inc << "/" << name(c.h) << " <- " << c.r_inc << "/" << name(c.r));
        auto t = table();
        t.set(rec(peer, c.h_inc, c.h), 1.0);
        t.take_transitions();
        auto got = t.merge(rec(peer, c.r_inc, c.r, {"x"}), 5.0);
        EXPECT_EQ(newer(rec(peer, c.r_inc, c.r), rec(peer, c.h_inc, c.h)), c.wins);
        if (c.wins) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, rec(peer, c.r_inc, c.r, {"x"}));
            EXPECT_EQ(*t.find(peer), *got);
            EXPECT_EQ(t.changed_at(peer), 5.0);
            auto tr = t.take_transitions();
            if (c.h == c.r) {
                EXPECT_TRUE(tr.empty());
            } else {
                EXPECT_EQ(tr, (std::vector<Transition>{{peer, c.h, c.r}}));
            }
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(*t.find(peer), rec(peer, c.h_inc, c.h));
            EXPECT_EQ(t.changed_at(peer), 1.0);
            EXPECT_TRUE(t.take_transitions().empty());
        }
    }
}

TEST(MemberTable, MergeOfUnknownNodes) {
    auto t = table();
    EXPECT_EQ(t.merge(rec(peer, 4, Status::suspect), 2.0), rec(peer, 4, Status::suspect));
    EXPECT_EQ(t.take_transitions(), (std::vector<Transition>{{peer, std::nullopt, Status::suspect}}));
    EXPECT_TRUE(t.take_transitions().empty());

    // A first record that says left is kept without a transition, and forgotten
    // by the first expiry 60 s later.
    NodeId gone = id("10.0.0.3:7000", 3);
    EXPECT_TRUE(t.merge(rec(gone, 0, Status::left), 10.0));
    EXPECT_TRUE(t.take_transitions().empty());
    t.expire(69.9);
    EXPECT_TRUE(t.find(gone));
    EXPECT_TRUE(t.expire(70.0).empty());
    EXPECT_FALSE(t.find(gone));
    for (const auto& tr : t.take_transitions()) EXPECT_NE(tr.node, gone);
}

// Records about this node itself: only suspicions are refuted, and only a
// left record is taken as it is. A refuted dead record is remembered until
// asked once: the others may have placed this node's keys elsewhere.
TEST(MemberTable, MergeAboutItself) {
    struct Case {
        std::uint64_t own_inc;
        Status own;
        std::uint64_t r_inc;
        Status r;
        std::optional<Record> result;
    };
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {5, Status::alive, 7, Status::suspect, rec(self, 8, Status::alive, {"a:A"})},
        {5, Status::alive, 5, Status::suspect, rec(self, 6, Status::alive, {"a:A"})},
        {5, Status::leaving, 7, Status::dead, rec(self, 8, Status::leaving, {"a:A"})},
        {5, Status::alive, 4, Status::suspect, std::nullopt},
        {5, Status::alive, 99, Status::alive, std::nullopt},
        {5, Status::alive, 99, Status::leaving, std::nullopt},
        {5, Status::left, 99, Status::dead, std::nullopt},
        {5, Status::alive, 0, Status::left, rec(self, 0, Status::left)},
        // At the largest incarnation a suspicion cannot be refuted without wrapping.
        {5, Status::alive, max, Status::suspect, std::nullopt},
        {5, Status::alive, max, Status::dead, std::nullopt},
        {5, Status::alive, max - 1, Status::suspect, rec(self, max, Status::alive, {"a:A"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own_inc << "/" << name(c.own) << " <- " << c.r_inc << "/" << name(c.r));
        auto t = table();
        t.set(rec(self, c.own_inc, c.own, {"a:A"}), 1.0);
        t.take_transitions();
        auto before = t.own();
        auto got = t.merge(rec(self, c.r_inc, c.r), 3.0);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(t.own(), c.result ? *c.result : before);
        EXPECT_EQ(t.take_held_dead(), c.r == Status::dead && c.result.has_value());
        EXPECT_FALSE(t.take_held_dead());
        if (c.result && c.result->status != before.status) {
            EXPECT_EQ(t.take_transitions(), (std::vector<Transition>{{self, before.status, c.result->status}}));
        } else {
            EXPECT_TRUE(t.take_transitions().empty());
        }
    }
}

TEST(MemberTable, RefutationBeatsTheSuspicionEverywhere) {
    auto t = table();
    auto refutation = t.merge(rec(self, 7, Status::suspect), 1.0);
    ASSERT_TRUE(refutation);
    EXPECT_TRUE(newer(*refutation, rec(self, 7, Status::suspect)));
    EXPECT_TRUE(newer(*refutation, rec(self, 7, Status::dead)));
}

TEST(MemberTable, Know) {
    auto t = table();
    EXPECT_FALSE(t.know({}, 1.0));
    EXPECT_FALSE(t.know({"a:A"}, 1.0));
    EXPECT_EQ(t.own().incarnation, 0u);
    auto r = t.know({"a:A", "b:B"}, 2.0);
    EXPECT_EQ(r, rec(self, 1, Status::alive, {"a:A", "b:B"}));
    EXPECT_EQ(t.own(), *r);
    EXPECT_EQ(t.changed_at(self), 2.0);
    EXPECT_TRUE(t.take_transitions().empty());

    // The incarnation saturates instead of wrapping.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    t.set(rec(self, max, Status::alive, {"a:A"}), 3.0);
    EXPECT_EQ(t.know({"c:C"}, 4.0), rec(self, max, Status::alive, {"a:A", "c:C"}));
}

TEST(MemberTable, Mark) {
    auto t = table();
    t.know({"b:B"}, 1.0);
    EXPECT_EQ(t.mark(Status::leaving, 2.0), rec(self, 1, Status::leaving, {"a:A", "b:B"}));
    EXPECT_EQ(t.mark(Status::left, 3.0), rec(self, 1, Status::left, {"a:A", "b:B"}));
    EXPECT_EQ(t.mark(Status::left, 4.0), rec(self, 1, Status::left, {"a:A", "b:B"}));
    EXPECT_EQ(t.take_transitions(), (std::vector<Transition>{{self, Status::alive, Status::leaving},
                                                             {self, Status::leaving, Status::left}}));
    // The own left record is never forgotten, and nothing that is not left comes back.
    t.expire(1000.0);
    EXPECT_EQ(t.own().status, Status::left);
    EXPECT_FALSE(t.merge(rec(self, 50, Status::dead), 1001.0));
}

TEST(MemberTable, ExpireSuspectIsInclusiveOfDeadAfter) {
    auto t = table();
    t.merge(rec(peer, 1, Status::suspect), 100.0);
    t.take_transitions();
    EXPECT_TRUE(t.expire(109.999).empty());
    EXPECT_EQ(t.expire(110.0), (std::vector<Record>{rec(peer, 1, Status::dead)}));
    EXPECT_EQ(t.take_transitions(), (std::vector<Transition>{{peer, Status::suspect, Status::dead}}));
    EXPECT_EQ(t.changed_at(peer), 110.0);
    EXPECT_TRUE(t.expire(115.0).empty());
}

// Dead members become left only while alive members are a strict majority of
// those that have not left.
TEST(MemberTable, ExpireDeadNeedsMajority) {
    struct Case {
        int alive;  // besides the own record
        int dead;
        int left;
        bool removed;
    };
    const Case cases[] = {
        {1, 1, 0, true},   // 2 × 2 > 3
        {0, 2, 0, false},  // 2 × 1 ≤ 3
        {0, 1, 0, false},  // 2 × 1 ≤ 2
        {0, 1, 1, false},  // 2 × 1 ≤ 3 − 1
        {0, 1, 2, false},  // left members are only subtracted: 2 ≤ 4 − 2
        {1, 2, 0, false},  // 4 ≤ 5 − 0 ... 4 > 4 fails
        {2, 2, 0, true},   // 6 > 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alive << " alive, " << c.dead << " dead, " << c.left << " left");
        auto t = table();
        std::uint8_t fill = 10;
        for (int i = 0; i < c.alive; ++i) t.merge(rec(id("a:" + std::to_string(i), fill++), 0, Status::alive), 0.0);
        for (int i = 0; i < c.left; ++i) t.merge(rec(id("l:" + std::to_string(i), fill++), 0, Status::left), 1000.0);
        std::vector<NodeId> dead;
        for (int i = 0; i < c.dead; ++i) {
            dead.push_back(id("d:" + std::to_string(i), fill++));
            t.merge(rec(dead.back(), 0, Status::alive), 0.0);  // members this node saw alive
            t.merge(rec(dead.back(), 0, Status::dead), 0.0);
        }
        EXPECT_EQ(t.majority(), c.removed);
        EXPECT_TRUE(t.expire(29.9).empty());
        auto out = t.expire(30.0);
        EXPECT_EQ(out.size(), c.removed ? dead.size() : 0u);
        for (const auto& d : dead) EXPECT_EQ(t.find(d)->status, c.removed ? Status::left : Status::dead);
    }
}

// A node cut off from the cluster holds its records of the others dead, and
// then regains a majority as the first answers come in: the members it still
// holds dead (their refutations on the way) are not removed at once.
TEST(MemberTable, RemoveAfterCountsOnlyTimeWithAMajority) {
    auto t = table();
    const NodeId x = id("x:1", 9), y = id("y:1", 8);
    for (const auto& n : {x, y}) {
        t.merge(rec(n, 0, Status::alive), 0.0);
        t.merge(rec(n, 0, Status::dead), 0.0);
    }
    EXPECT_FALSE(t.majority());
    EXPECT_TRUE(t.expire(50.0).empty());
    EXPECT_TRUE(t.expire(100.0).empty());
    for (int i = 0; i < 3; ++i) t.merge(rec(id("z:" + std::to_string(i), std::uint8_t(20 + i)), 0, Status::alive), 100.5);
    ASSERT_TRUE(t.majority());
    EXPECT_TRUE(t.expire(101.0).empty());
    EXPECT_TRUE(t.expire(129.9).empty());
    EXPECT_EQ(t.expire(130.0).size(), 2u);
    EXPECT_EQ(t.find(x)->status, Status::left);
}

TEST(MemberTable, ExpireWithoutRemoveAfterKeepsDeadMembers) {
    auto t = table(std::nullopt);
    t.merge(rec(peer, 0, Status::alive), 0.0);
    t.merge(rec(id("x:1", 9), 0, Status::alive), 0.0);
    t.merge(rec(id("x:2", 8), 0, Status::alive), 0.0);
    t.merge(rec(id("x:2", 8), 0, Status::dead), 0.0);
    EXPECT_TRUE(t.expire(1e9).empty());
    EXPECT_EQ(t.find(id("x:2", 8))->status, Status::dead);
}

TEST(MemberTable, ExpireRunsTheWholeCourse) {
    auto t = table();
    t.merge(rec(peer, 0, Status::alive), 0.0);
    t.merge(rec(id("x:1", 9), 0, Status::alive), 0.0);
    t.merge(rec(peer, 0, Status::suspect), 1.0);
    t.take_transitions();
    t.expire(11.0);   // dead
    t.expire(40.9);   // not yet left: remove_after counts from the death
    EXPECT_EQ(t.find(peer)->status, Status::dead);
    t.expire(41.0);   // left
    EXPECT_EQ(t.find(peer)->status, Status::left);
    t.expire(100.9);
    EXPECT_TRUE(t.find(peer));
    t.expire(101.0);  // forgotten, without a transition
    EXPECT_FALSE(t.find(peer));
    EXPECT_EQ(t.take_transitions(), (std::vector<Transition>{{peer, Status::suspect, Status::dead},
                                                             {peer, Status::dead, Status::left}}));
    EXPECT_EQ(t.left(), 0u);
    EXPECT_EQ(t.alive(), 2u);
    // Forgotten: the same record counts as new again.
    EXPECT_TRUE(t.merge(rec(peer, 0, Status::alive), 102.0));
}

TEST(MemberTable, AdmitRetiresOnlyEarlierRunsAtTheAddressThatAreGoneHere) {
    auto t = table();
    NodeId old1 = id("10.0.0.2:7000", 7), old2 = id("10.0.0.2:7000", 8), other = id("10.0.0.9:7000", 7);
    NodeId live = id("10.0.0.2:7000", 9), leaving = id("10.0.0.2:7000", 10), dead = id("10.0.0.2:7000", 11);
    NodeId anon_old = id(std::nullopt, 5);
    t.merge(rec(old1, 3, Status::suspect, {"t"}), 0.0);
    t.merge(rec(old2, 1, Status::left), 0.0);  // already left: its copy is ignored
    t.merge(rec(other, 0, Status::alive), 0.0);
    t.merge(rec(live, 0, Status::alive), 0.0);
    t.merge(rec(leaving, 0, Status::leaving), 0.0);
    t.merge(rec(dead, 2, Status::dead), 0.0);
    t.merge(rec(anon_old, 0, Status::suspect), 0.0);
    t.take_transitions();

    // The suspect and the dead run are retired; the live and the leaving
    // one stay: the joiner's word alone shows them nothing.
    auto out = t.admit(rec(peer, 0, Status::alive), 5.0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], rec(peer, 0, Status::alive));
    std::vector<Record> retired(out.begin() + 1, out.end());
    std::sort(retired.begin(), retired.end(), [](auto& a, auto& b) { return a.node < b.node; });
    EXPECT_EQ(retired, (std::vector<Record>{rec(old1, 3, Status::left, {"t"}), rec(dead, 2, Status::left)}));
    EXPECT_EQ(t.find(other)->status, Status::alive);
    EXPECT_EQ(t.find(live)->status, Status::alive);
    EXPECT_EQ(t.find(leaving)->status, Status::leaving);
    EXPECT_EQ(t.find(anon_old)->status, Status::suspect);
    EXPECT_TRUE(t.merge(rec(old1, 3, Status::alive), 6.0) == std::nullopt);
    EXPECT_TRUE(t.merge(rec(old1, 90, Status::suspect), 6.0) == std::nullopt);

    // Once shown gone, the live run is retired by its owner.
    EXPECT_EQ(t.retire(live, 6.5), rec(live, 0, Status::left));
    EXPECT_EQ(t.retire(live, 6.6), std::nullopt);
    EXPECT_EQ(t.retire(t.node(), 6.6), std::nullopt) << "never this node itself";
    EXPECT_EQ(t.retire(id("10.0.0.3:7000", 1), 6.6), std::nullopt) << "nor a node it does not hold";

    // Two absent addresses are the same address.
    auto out2 = t.admit(rec(id(std::nullopt, 6), 0, Status::alive), 7.0);
    EXPECT_EQ(out2, (std::vector<Record>{rec(id(std::nullopt, 6), 0, Status::alive), rec(anon_old, 0, Status::left)}));

    // A second admit of the same joiner changes nothing.
    EXPECT_TRUE(t.admit(rec(peer, 0, Status::alive), 8.0).empty());

    // A joiner claiming this node's own address does not retire this node.
    NodeId impostor = id(self.address, 99);
    EXPECT_EQ(t.admit(rec(impostor, 0, Status::alive), 9.0), (std::vector<Record>{rec(impostor, 0, Status::alive)}));
    EXPECT_EQ(t.own().status, Status::alive);
}

// The counters behind majority agree with a walk over the records after any
// sequence of changes.
TEST(MemberTable, CountersFollowTheRecords) {
    auto t = table(5.0);
    std::uint64_t x = 12345;
    auto draw = [&](std::uint64_t n) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (x >> 33) % n;
    };
    std::vector<NodeId> nodes{self};
    for (std::uint8_t i = 0; i < 12; ++i) nodes.push_back(id("n:" + std::to_string(i), std::uint8_t(i + 20)));
    double now = 0;
    for (int step = 0; step < 5000; ++step) {
        now += 0.5;
        switch (draw(4)) {
            case 0:
            case 1: t.merge(rec(nodes[draw(nodes.size())], draw(5), Status(draw(5))), now); break;
            case 2: t.expire(now); break;
            case 3: t.admit(rec(nodes[1 + draw(nodes.size() - 1)], draw(3), Status(draw(2))), now); break;
        }
        std::size_t alive = 0, left = 0, unseen = 0;
        for (const auto& [n, r] : t.records()) {
            EXPECT_EQ(n, r.node);
            alive += r.status == Status::alive;
            left += r.status == Status::left;
            unseen += (r.status == Status::suspect || r.status == Status::dead) && !t.seen(n);
            (void)t.changed_at(n);
        }
        ASSERT_EQ(t.alive(), alive);
        ASSERT_EQ(t.left(), left);
        ASSERT_EQ(t.unseen(), unseen);
        ASSERT_EQ(t.majority(), 2 * alive > t.records().size() - left - unseen);
        ASSERT_TRUE(t.find(self));
    }
}

// Records that say nodes this table never held alive are suspect or dead,
// as any member may gossip them: they cost no majority, and the dead ones
// are forgotten in time, without a transition and without being spread.
TEST(MemberTable, DeadRecordsOfNodesNeverHeldAliveCountForNoMajorityAndGo) {
    auto t = table();
    t.merge(rec(peer, 0, Status::alive), 0.0);
    std::vector<NodeId> invented;
    for (std::uint8_t i = 0; i < 50; ++i) {
        invented.push_back(id("i:" + std::to_string(i), std::uint8_t(100 + i)));
        t.merge(rec(invented.back(), 0, i % 2 ? Status::dead : Status::suspect), 1.0);
    }
    EXPECT_EQ(t.unseen(), 50u);
    EXPECT_TRUE(t.majority());
    t.take_transitions();
    // The suspect ones die as any suspect does, and still count for nothing.
    EXPECT_EQ(t.expire(11.0).size(), 25u);
    EXPECT_TRUE(t.majority());
    EXPECT_TRUE(t.expire(60.9).empty());
    EXPECT_EQ(t.records().size(), 52u);
    EXPECT_TRUE(t.expire(61.0).empty());  // the first 25, dead since 1.0
    EXPECT_EQ(t.records().size(), 27u);
    EXPECT_TRUE(t.expire(71.0).empty());  // the others, dead since 11.0
    EXPECT_EQ(t.records().size(), 2u);
    EXPECT_EQ(t.unseen(), 0u);
    EXPECT_EQ(t.take_transitions().size(), 25u);  // only suspect -> dead

    // A member once held alive counts when it dies, and stays until removed.
    t.merge(rec(peer, 0, Status::dead), 72.0);
    EXPECT_FALSE(t.majority());  // 2 × 1 ≤ 2
    EXPECT_TRUE(t.expire(1000.0).empty());
    EXPECT_EQ(t.find(peer)->status, Status::dead);
    // A node first heard of as dead that then refutes it counts from then on.
    const NodeId back = id("b:1", 77);
    t.merge(rec(back, 3, Status::dead), 1001.0);
    EXPECT_EQ(t.unseen(), 1u);
    t.merge(rec(back, 4, Status::alive), 1002.0);
    EXPECT_EQ(t.unseen(), 0u);
    t.merge(rec(back, 4, Status::dead), 1003.0);
    EXPECT_EQ(t.unseen(), 0u);
    EXPECT_FALSE(t.majority());  // 2 × 1 ≤ 3

    // One a member still tells of stays a minute past the last word of it.
    const NodeId told = id("t:1", 78);
    t.merge(rec(told, 0, Status::dead), 1100.0);
    t.hold(told, 1150.0);
    t.expire(1200.0);
    EXPECT_NE(t.find(told), nullptr);
    t.expire(1210.0);
    EXPECT_EQ(t.find(told), nullptr);
}
