// The broadcast tree running over settled overlay views: every record reaches
// every node once, duplicates prune the eager links down to a spanning tree,
// and a lost gossip is repaired by a graft.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "tavox/core/membership/broadcast.hpp"
#include "tavox/core/membership/views.hpp"
#include "membership/overlay.hpp"
#include "seeded.hpp"
#include "tavox/core/rolls.hpp"

using namespace tavox::core::membership;
using tavox::core::node::NodeId;
namespace rolls = tavox::core::rolls;

namespace {

NodeId id(int n) { return tavox::test::Overlay::id(n); }

// Settled active views of n nodes that joined one after another.
std::map<NodeId, std::vector<NodeId>> overlay(int n, std::uint64_t seed) {
    tavox::test::Overlay o(seed, n);
    o.join(0.05);
    o.settle();
    auto faults = o.faults();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults of the overlay, the first: " << faults.front();
    return o.active();
}

struct Cluster {
    struct InFlight {
        double at;
        NodeId from, to;
        broadcast::Broadcast message;
    };
    std::map<NodeId, broadcast::Broadcaster> nodes;
    std::map<NodeId, std::multiset<std::uint64_t>> delivered;  // by record incarnation
    std::deque<InFlight> wire;
    double now = 0;
    std::size_t gossips = 0;
    // Drops the next gossip sent on this link.
    std::optional<std::pair<NodeId, NodeId>> lose;

    explicit Cluster(const std::map<NodeId, std::vector<NodeId>>& views) {
        for (const auto& [node, active] : views) {
            auto [it, _] = nodes.emplace(node, broadcast::Broadcaster(node, 0.5));
            for (const auto& peer : active) it->second.neighbor_up(peer);
        }
    }

    void send(const NodeId& from, std::vector<broadcast::Send> sends) {
        for (auto& s : sends) {
            if (std::holds_alternative<broadcast::Gossip>(s.message)) {
                if (lose && lose->first == from && lose->second == s.to) {
                    lose.reset();
                    continue;
                }
                ++gossips;
            }
            wire.push_back({now + 0.01, from, s.to, std::move(s.message)});
        }
    }

    // Delivers in time order and ticks every node each 0.1 s, until nothing is in flight or missing.
    void run() {
        double next_tick = now + 0.1;
        for (int guard = 0; guard < 100000; ++guard) {
            bool missing = false;
            for (auto& [node, b] : nodes) missing |= !b.missing().empty();
            if (wire.empty() && !missing) return;
            if (!wire.empty() && wire.front().at <= next_tick) {
                InFlight m = std::move(wire.front());
                wire.pop_front();
                now = m.at;
                auto got = nodes.at(m.to).receive(m.from, m.message, now);
                if (got.delivered) delivered[m.to].insert(got.delivered->incarnation);
                send(m.to, std::move(got.sends));
            } else {
                now = next_tick;
                next_tick += 0.1;
                for (auto& [node, b] : nodes) send(node, b.tick(now));
            }
        }
        FAIL() << "the broadcast did not settle";
    }

    void broadcast(const NodeId& origin, std::uint64_t n) {
        send(origin, nodes.at(origin).broadcast(table::Record{origin, n, {}, table::Status::alive}, now));
    }

    std::size_t eager_links() const {
        std::size_t count = 0;
        for (const auto& [node, b] : nodes) {
            for (const auto& p : b.peers()) {
                if (!p.eager) continue;
                EXPECT_TRUE(nodes.at(p.node).peer(node) && nodes.at(p.node).peer(node)->eager) << "one-sided eager link";
                ++count;
            }
        }
        return count / 2;
    }
};

}  // namespace

TEST(Spread, EveryRecordReachesEveryNodeOnceOverATree) {
    const int n = 40;
    tavox::test::each_seed(1, 3, [&](std::uint64_t seed) {
        Cluster c(overlay(n, seed));
        std::uint64_t r = rolls::seed(seed);
        for (std::uint64_t k = 1; k <= 10; ++k) {
            NodeId origin = id(int(rolls::pick(r, n)));
            c.gossips = 0;
            c.broadcast(origin, k);
            c.run();
            if (tavox::test::seed_fatal()) return;
            for (int i = 0; i < n; ++i) {
                if (id(i) == origin) continue;
                EXPECT_EQ(c.delivered[id(i)].count(k), 1u) << "node " << i << " record " << k;
            }
            // Once the first broadcast has pruned the duplicates, each node gets each gossip once.
            if (k > 1) {
                EXPECT_EQ(c.gossips, std::size_t(n - 1)) << "record " << k;
            }
        }
        EXPECT_EQ(c.eager_links(), std::size_t(n - 1));
    });
}

TEST(Spread, ALostGossipIsGrafted) {
    const int n = 30;
    tavox::test::each_seed(77, 77, [&](std::uint64_t seed) {
        Cluster c(overlay(n, seed));
        c.broadcast(id(0), 1);
        c.run();
        if (tavox::test::seed_fatal()) return;
        // Lose the gossip on an eager link out of the origin to a node that
        // has another neighbour: that node learns of the record by
        // announcement and grafts it.
        NodeId child;
        for (const auto& p : c.nodes.at(id(0)).peers()) {
            if (p.eager && c.nodes.at(p.node).peers().size() > 1) child = p.node;
        }
        ASSERT_TRUE(child.address);
        c.lose = std::pair{id(0), child};
        double start = c.now;
        c.broadcast(id(0), 2);
        c.run();
        for (int i = 1; i < n; ++i) EXPECT_EQ(c.delivered[id(i)].count(2), 1u) << "node " << i;
        EXPECT_GE(c.now - start, 0.5);  // the graft waited for graft_after
        EXPECT_EQ(c.eager_links(), std::size_t(n - 1));
    });
}
