// Overlay views of a cluster in the deterministic simulation: every node's
// Views exchange their messages over a simulated network (random delays,
// every link in order, loss when asked), driven as the membership service
// drives them: each node joins through a random node that joined before it,
// then promotes every second and shuffles every `shuffle_every` seconds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavox/core/membership/views.hpp"
#include "tavox/core/rolls.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::test {

class Overlay {
public:
    using NodeId = core::node::NodeId;
    using Views = core::membership::views::Views;
    using View = core::membership::views::View;

    static NodeId id(int n) {
        NodeId x;
        x.address = "10.1.0." + std::to_string(n) + ":7000";
        x.incarnation.fill(std::uint8_t(n + 1));
        return x;
    }

    Overlay(std::uint64_t seed, int n, sim::network::Faults faults = {}) : clock(seed), net(clock, faults) {
        for (int i = 0; i < n; ++i) {
            sim::network::Peer p = net.add([this, i](sim::network::Peer from, View m) { carry(i, nodes[i].receive(id(int(from)), m)); });
            peers.emplace(id(i), p);
            nodes.emplace_back(id(i), 5, 30, 6, 3, core::rolls::seed(clock.random()()));
        }
    }

    // Node i joins at i × spacing through a random node that joined before.
    void join(double spacing) {
        for (int i = 1; i < int(nodes.size()); ++i) {
            clock.at(i * spacing, [this, i] {
                send(i, id(int(clock.below(std::uint64_t(i)))), core::membership::views::Join{});
            });
        }
    }

    // Starts every node's promote and shuffle rounds, at random phases.
    void rounds(double shuffle_every = 30.0) {
        for (int i = 0; i < int(nodes.size()); ++i) {
            timers.push_back(clock.every(1.0, [this, i] { carry(i, nodes[i].promote()); }, clock.uniform(0, 1.0)));
            timers.push_back(clock.every(shuffle_every, [this, i] { carry(i, nodes[i].shuffle()); },
                                         clock.uniform(0, shuffle_every)));
        }
    }

    // Stops the rounds and delivers whatever is still in flight.
    void settle() {
        for (auto t : timers) clock.cancel(t);
        timers.clear();
        for (std::size_t guard = 0; clock.step(); ++guard) {
            ASSERT_LT(guard, 10'000'000u) << "the overlay never settles";
        }
    }

    // What is wrong with the active views: one-sided links, empty views, and
    // nodes out of reach of node 0 over the active links.
    std::vector<std::string> faults() const {
        std::vector<std::string> out;
        for (int i = 0; i < int(nodes.size()); ++i) {
            if (nodes[i].active().empty()) out.push_back("node " + std::to_string(i) + " has no neighbour");
            for (const auto& peer : nodes[i].active()) {
                if (!nodes[peers.at(peer)].is_active(id(i))) {
                    out.push_back("node " + std::to_string(i) + " holds node " + std::to_string(peers.at(peer)) +
                                  ", which does not hold it");
                }
            }
        }
        std::set<int> reached{0};
        std::vector<int> todo{0};
        while (!todo.empty()) {
            int at = todo.back();
            todo.pop_back();
            for (const auto& peer : nodes[at].active()) {
                if (reached.insert(int(peers.at(peer))).second) todo.push_back(int(peers.at(peer)));
            }
        }
        if (reached.size() != nodes.size()) {
            out.push_back(std::to_string(reached.size()) + " of " + std::to_string(nodes.size()) +
                          " nodes reachable over the active views");
        }
        return out;
    }

    // Every node's active view.
    std::map<NodeId, std::vector<NodeId>> active() const {
        std::map<NodeId, std::vector<NodeId>> out;
        for (int i = 0; i < int(nodes.size()); ++i) out[id(i)] = nodes[i].active();
        return out;
    }

    sim::clock::Clock clock;
    sim::network::Network<View> net;
    std::vector<Views> nodes;
    std::unordered_map<NodeId, sim::network::Peer> peers;
    std::vector<sim::clock::EventId> timers;

private:
    void send(int from, const NodeId& to, View m) { net.send(sim::network::Peer(from), peers.at(to), std::move(m)); }

    void carry(int at, const std::vector<core::membership::views::Effect>& effects) {
        for (const auto& e : effects) {
            if (auto* s = std::get_if<core::membership::views::Send>(&e)) send(at, s->to, s->message);
        }
    }
};

}  // namespace tavox::test
