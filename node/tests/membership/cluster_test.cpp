// Membership services in the deterministic simulation: joining, failure
// detection, partitions and expulsion, with every message on the wire format.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "membership/cluster.hpp"
#include "seeded.hpp"

namespace tavox::test {
namespace {

std::vector<Peer> range(Peer from, Peer to) {
    std::vector<Peer> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Starts `n` members, one every 0.1 s, all joining through nodes 0, 1 and 2,
// and runs until every member lists every other as alive (or `bound` seconds).
// The time it took is in `took`.
void grow(Cluster& c, Peer n, double bound, double& took) {
    for (Peer i = 0; i < n; ++i) {
        c.clock.run_until(i * 0.1);
        c.add({0, 1, 2});
    }
    auto all = range(0, n);
    double began = c.clock.now();
    c.run_until([&] { return c.all_alive(all); }, began + bound);
    took = c.clock.now() - began;
}

// Convergence bound after the last node started, in simulated seconds.
constexpr double join_bound = 15.0;

// One cluster for both, as joining 64 nodes is the costly part.
TEST(MembershipCluster, SixtyFourNodesJoinThroughSeedsThenCrashedOnesTurnSuspectDeadAndLeftInTime) {
    each_seed(3, 3, [](std::uint64_t seed) {
        Timing t;
        t.remove_after = 20.0;
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02}, t);
        double took = 0;
        grow(c, 64, join_bound, took);
        auto everyone = range(0, 64);
        ASSERT_TRUE(c.all_alive(everyone)) << "not converged " << took << " s after the last start";
        for (Peer p : everyone) {
            EXPECT_TRUE(c.member(p).joined());
            EXPECT_EQ(c.member(p).members().size(), 64u);
            EXPECT_TRUE(c.member(p).majority());
            EXPECT_FALSE(c.member(p).views().active().empty());
        }
        // Stays converged: probing causes no false suspicion.
        c.clock.run_until(c.clock.now() + 5.0);
        ASSERT_TRUE(c.all_alive(everyone));

        auto crashed = range(20, 28);
        auto alive = range(0, 20);
        for (Peer p : range(28, 64)) alive.push_back(p);
        double at = c.clock.now();
        for (Peer q : crashed) c.crash(q);
        const double h = t.heartbeat, slack = 2.0;
        c.clock.run_until(at + t.suspect_after + t.dead_after + *t.remove_after + 4 * h + slack);

        for (Peer p : alive) {
            for (Peer q : crashed) {
                // The first sign of trouble, whichever status it came as.
                std::optional<double> bad;
                for (Status s : {Status::suspect, Status::dead, Status::left}) {
                    if (auto when = c.first(p, q, s); when && (!bad || *when < *bad)) bad = when;
                }
                auto dead = c.first(p, q, Status::dead);
                auto left = c.first(p, q, Status::left);
                ASSERT_TRUE(bad && dead && left) << p << " about " << q;
                // Not before the silence lasted suspect_after (the last word came
                // at most a heartbeat before the crash), and not much after.
                EXPECT_GE(*bad, at + t.suspect_after - h - 0.1);
                EXPECT_LE(*bad, at + t.suspect_after + 2 * h + slack);
                EXPECT_GE(*dead, at + t.suspect_after + t.dead_after - h - 0.1);
                EXPECT_LE(*dead, at + t.suspect_after + t.dead_after + 3 * h + slack);
                EXPECT_GE(*left, at + t.suspect_after + t.dead_after + *t.remove_after - h - 0.1);
                EXPECT_LE(*left, at + t.suspect_after + t.dead_after + *t.remove_after + 4 * h + slack);
            }
        }
        // The survivors still see each other alive, and the crashed ones are gone
        // from the member list.
        EXPECT_TRUE(c.all_alive(alive));
        for (Peer p : alive) {
            EXPECT_EQ(c.member(p).members().size(), alive.size());
            EXPECT_TRUE(c.member(p).majority());
        }
    });
}

// With 5% of all messages lost throughout.
TEST(MembershipCluster, SixtyFourNodesConvergeDespiteLossAndA40To24PartitionLeavesOnlyTheBigSideAMajority) {
    each_seed(4, 4, [](std::uint64_t seed) {
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02, .loss = 0.05});
        double took = 0;
        grow(c, 64, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 64))) << "not converged " << took << " s after the last start";

        // Interleaved, so that both sides hold seeds and overlay links are cut everywhere.
        std::vector<Peer> big, small;
        for (Peer p = 0; p < 64; ++p) (p % 8 < 5 ? big : small).push_back(p);
        ASSERT_EQ(big.size(), 40u);
        ASSERT_EQ(small.size(), 24u);
        double at = c.clock.now();
        c.net.partition({big, small});
        const Timing& t = c.timing;
        auto split = [&] {
            for (Peer p : big) for (Peer q : small) if (c.status(p, q) != Status::dead) return false;
            for (Peer p : small) for (Peer q : big) if (c.status(p, q) != Status::dead) return false;
            return true;
        };
        // The detection bound: each node asks a member outside its active
        // view every round, and more while its questions go unanswered, so a
        // side suspects each member it no longer hears from within
        // suspect_after and a round per doubling of its questions (log2 of
        // the members), and holds it dead dead_after later (a round each for
        // the probe and the expiry).
        const double bound = t.suspect_after + t.dead_after + t.heartbeat * (2 + 2 * std::ceil(std::log2(64.0)));
        EXPECT_TRUE(c.run_until(split, at + bound)) << "not split " << bound << " s after the partition";
        for (Peer p : big) {
            EXPECT_TRUE(c.member(p).majority()) << p;
            for (Peer q : small) EXPECT_EQ(c.status(p, q), Status::dead) << p << " about " << q;
        }
        for (Peer p : small) {
            EXPECT_FALSE(c.member(p).majority()) << p;
            for (Peer q : big) EXPECT_EQ(c.status(p, q), Status::dead) << p << " about " << q;
        }
        // Each side goes on as a cluster of its own (a member suspected after
        // lost pings refutes it within moments).
        EXPECT_TRUE(c.run_until([&] { return c.all_alive(big) && c.all_alive(small); }, c.clock.now() + 5.0));

        c.net.heal();
        double healed = c.clock.now();
        auto all = range(0, 64);
        c.run_until([&] { return c.all_alive(all); }, healed + 60.0);
        EXPECT_TRUE(c.all_alive(all)) << "not healed 60 s after the partition ended";
        for (Peer p : all) EXPECT_TRUE(c.member(p).majority());
    });
}

TEST(MembershipCluster, ANodeTheClusterDeclaredLeftSeesItselfRemoved) {
    each_seed(5, 5, [](std::uint64_t seed) {
        Timing t;
        t.remove_after = 20.0;
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02}, t);
        double took = 0;
        grow(c, 16, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 16)));

        const Peer x = 5;
        std::vector<Peer> others;
        for (Peer p = 0; p < 16; ++p) if (p != x) others.push_back(p);
        double at = c.clock.now();
        c.net.partition({others, {x}});
        c.run_until([&] {
            for (Peer p : others) if (c.status(p, x) != Status::left) return false;
            return true;
        }, at + 60.0);
        for (Peer p : others) ASSERT_EQ(c.status(p, x), Status::left);
        EXPECT_FALSE(c.member(x).removed()) << "isolated, the node cannot know yet";

        c.net.heal();
        c.run_until([&] { return c.member(x).removed(); }, c.clock.now() + 30.0);
        EXPECT_TRUE(c.member(x).removed());
        EXPECT_EQ(c.member(x).table().own().status, Status::left);
        // Cut off, the node lost its majority long before its records of the
        // others could turn left: nobody but it was ever held left.
        for (Peer p : range(0, 16)) {
            for (Peer q : others) EXPECT_FALSE(c.first(p, q, Status::left)) << p << " held " << q << " left";
        }
        for (Peer p : others) EXPECT_FALSE(c.member(p).removed());

        // Started again, it comes back as a new node, and its old incarnation stays gone.
        NodeId old = c.nodes[x].id;
        c.restart(x);
        c.run_until([&] { return c.all_alive(range(0, 16)); }, c.clock.now() + 30.0);
        EXPECT_TRUE(c.all_alive(range(0, 16)));
        for (Peer p : others) {
            const Record* r = c.member(p).table().find(old);
            EXPECT_TRUE(!r || r->status == Status::left);
        }
    });
}

// Two members restarted as fresh nodes while cut off together from the
// rest, each with the others as its seeds, reach only each other: taking
// each other for the whole cluster, they would own keys with their empty
// replicas. They join only once they reach the majority.
TEST(MembershipCluster, FreshNodesCutOffTogetherJoinOnlyTheMajority) {
    each_seed(8, 8, [](std::uint64_t seed) {
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02});
        double took = 0;
        grow(c, 5, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 5)));
        c.net.partition({{0, 1, 2}, {3, 4}});
        for (Peer p : {3, 4}) {
            c.nodes[p].seeds.clear();
            for (Peer q : range(0, 5)) {
                if (q != p) c.nodes[p].seeds.push_back(Cluster::address(q));
            }
            c.restart(p);
        }
        c.clock.run_until(c.clock.now() + 30.0);
        EXPECT_TRUE(c.member(3).table().find(c.nodes[4].id)) << "the fresh nodes met";
        EXPECT_FALSE(c.member(3).joined());
        EXPECT_FALSE(c.member(4).joined());

        c.net.heal();
        c.run_until([&] { return c.all_alive(range(0, 5)); }, c.clock.now() + 60.0);
        EXPECT_TRUE(c.all_alive(range(0, 5)));
        EXPECT_TRUE(c.member(3).joined());
        EXPECT_TRUE(c.member(4).joined());
    });
}

// A member that says another one left is one voice: the node it names stays
// a member, asks the others, and warns of it; nobody else takes it as left.
TEST(MembershipCluster, ALeftRecordFromOneMemberRemovesNobody) {
    each_seed(6, 6, [](std::uint64_t seed) {
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02});
        double took = 0;
        grow(c, 8, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 8)));
        Record gone = c.member(2).table().own();
        gone.status = Status::left;
        // Node 1 passes on a record about node 2: records in a body travel as gossip.
        c.inject(1, 2, ms::wire::Message{ms::wire::Sender{c.member(1).table().own()},
                                          ms::wire::Body{ms::wire::SyncReply{{gone}}}});
        c.clock.run_until(c.clock.now() + 0.1);
        EXPECT_FALSE(c.member(2).removed());
        EXPECT_EQ(c.member(2).table().own().status, Status::alive);
        auto warned = c.member(2).warnings();
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(c.nodes[1].id.text()), std::string::npos) << warned[0];
        c.clock.run_until(c.clock.now() + 30.0);
        EXPECT_FALSE(c.member(2).removed());
        EXPECT_TRUE(c.all_alive(range(0, 8)));
        for (Peer p : range(0, 8)) EXPECT_TRUE(c.member(p).majority()) << p;
    });
}

// Records of nodes nobody ever saw alive, dead or suspect, from one member:
// no node loses its majority over them, none spreads them by gossip, and
// every node forgets them in time; one message brings at most `records`.
TEST(MembershipCluster, InventedDeadNodesCostNoMajorityAndAreForgotten) {
    each_seed(9, 9, [](std::uint64_t seed) {
        Timing t;
        t.records = 40;
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02}, t);
        double took = 0;
        grow(c, 5, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 5)));
        std::vector<Record> invented;
        for (int i = 0; i < 100; ++i) {
            NodeId n{fmt::format("invented{}:7000", i), {}};
            n.incarnation.fill(std::uint8_t(i + 1));
            invented.push_back(Record{n, 0, {"Counter"}, i % 3 ? Status::dead : Status::suspect});
        }
        auto held = [&](Peer p) {
            std::size_t count = 0;
            for (const auto& r : invented) count += c.member(p).table().find(r.node) != nullptr;
            return count;
        };
        c.inject(1, 0, ms::wire::Message{ms::wire::Sender{c.member(1).table().own()},
                                          ms::wire::Body{ms::wire::SyncReply{invented}}});
        c.clock.run_until(c.clock.now() + 0.5);
        EXPECT_LE(held(0), t.records);
        EXPECT_GT(held(0), 0u);
        EXPECT_EQ(c.member(0).members().size(), 5u);  // in no list, so on no ring
        for (Peer p : range(0, 5)) EXPECT_TRUE(c.member(p).majority()) << p;
        bool held_majority = true;
        c.run_until([&] {
            for (Peer p : range(0, 5)) held_majority = held_majority && c.member(p).majority();
            for (Peer p : range(0, 5))
                if (held(p)) return false;
            return true;
        }, c.clock.now() + 400.0);
        EXPECT_TRUE(held_majority);
        for (Peer p : range(0, 5)) EXPECT_EQ(held(p), 0u) << p;
        EXPECT_TRUE(c.all_alive(range(0, 5)));
    });
}

TEST(MembershipCluster, ClientDirectoryFollowsTheClusterAndMarksUnreachedDead) {
    each_seed(7, 7, [](std::uint64_t seed) {
        Cluster c(seed, sim::network::Faults{.delay_min = 0.001, .delay_max = 0.02});
        double took = 0;
        grow(c, 8, join_bound, took);
        ASSERT_TRUE(c.all_alive(range(0, 8)));
        Peer client = c.add_client({0, 1});
        auto& dir = *c.nodes[client].directory;
        EXPECT_FALSE(dir.joined());
        c.clock.run_until(c.clock.now() + 1.0);
        ASSERT_TRUE(dir.joined());
        EXPECT_EQ(dir.members().size(), 8u);
        for (Peer p : range(0, 8)) {
            // No member lists the client.
            EXPECT_EQ(c.member(p).members().size(), 8u);
        }

        // A crashed member: the client learns it from the cluster after a while...
        c.crash(3);
        c.clock.run_until(c.clock.now() + 40.0);
        auto listed = dir.members();
        auto it = std::find_if(listed.begin(), listed.end(), [&](auto& m) { return m.node == c.nodes[3].id; });
        ASSERT_NE(it, listed.end());
        EXPECT_EQ(it->status, Status::dead);

        // ...and marks one the transport cannot reach dead at once, with one transition.
        std::size_t before = c.nodes[client].seen.size();
        EXPECT_TRUE(dir.unreached(c.nodes[4].id, c.now(client)));
        EXPECT_TRUE(dir.unreached(c.nodes[4].id, c.now(client)));
        auto after = dir.transitions();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0], (Transition{c.nodes[4].id, Status::alive, Status::dead}));
        (void)before;
    });
}

}  // namespace
}  // namespace tavox::test
