// What the replication benchmarks share: their timing, node names and states,
// and the core alone in the simulated network (pure CPU: every message is
// encoded, carried by the simulation, decoded and handled by the owner or a
// replica), one owner (peer 0) and three replicas (peers 1-3).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavox/core/replication/owner.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/sim/clock.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::bench::replication {

namespace msg = core::replication::messages;
namespace own = core::replication::owner;
namespace wire = node::replication::wire;
using core::bytes::Bytes;
using core::node::NodeId;
using core::replication::replica::Replica;

using Steady = std::chrono::steady_clock;
inline constexpr std::uint64_t budget = 4 * 1024 * 1024 - 65536;

// The best of `rounds` runs of `body`, in operations per second.
template <class F>
double per_second(std::size_t count, int rounds, F&& body) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Steady::now();
        body();
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        best = std::max(best, double(count) / seconds);
    }
    return best;
}

inline NodeId node(int i) {
    NodeId id;
    id.address = fmt::format("10.0.0.{}:7000", i + 1);
    id.incarnation.fill(std::uint8_t(i + 1));
    return id;
}

inline int index_of(const std::vector<NodeId>& ids, const NodeId& id) {
    return int(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

// A 1 KiB state that differs with `n`.
inline msg::PageMap state(std::uint64_t n) {
    Bytes page(1024, std::uint8_t(n));
    for (int i = 0; i < 8; ++i) page[i] = std::uint8_t(n >> (8 * i));
    return {{"value", std::move(page)}};
}

struct Cluster {
    sim::clock::Clock clock{1};
    sim::network::Network<Bytes> net{clock, {.delay_min = 0.001, .delay_max = 0.002, .loss = 0.0}};
    std::vector<NodeId> ids{node(0), node(1), node(2), node(3)};
    std::vector<Replica> replicas;
    own::Owner owner;
    std::optional<own::Outcome> outcome;

    Cluster() {
        for (int i = 1; i <= 3; ++i) replicas.emplace_back(ids[i], budget);
        owner = own::Owner::new_("bench", "k", ids[0], {ids[1], ids[2], ids[3]}, own::Level::majority, budget, 0, {});
        for (int i = 0; i < 4; ++i) net.add([this, i](sim::network::Peer from, Bytes b) { received(i, from, b); });
    }
    void send(int from, int to, const wire::Message& m) {
        Bytes b = wire::encode(m);
        std::size_t n = b.size();
        net.send(sim::network::Peer(from), sim::network::Peer(to), std::move(b), n);
    }
    void send_all(const own::Sends& sends) {
        for (const auto& s : sends) send(0, index_of(ids, s.to), wire::Message{s.message});
    }
    void received(int at, sim::network::Peer from, const Bytes& bytes) {
        auto m = wire::decode(bytes);
        if (!m) return;
        if (auto* q = std::get_if<msg::Request>(&*m)) {
            if (auto r = replicas[at - 1].receive(*q, false, ids[from])) send(at, 0, wire::Message{*r});
        } else if (auto* r = std::get_if<msg::Reply>(&*m)) {
            auto e = owner.receive(*r, ids[from]);
            send_all(e.messages);
            if (e.outcome) outcome = e.outcome;
        }
    }
    // Runs the simulation until the owner's operation ends; whether it did.
    bool wait() {
        while (!outcome && clock.step()) {
        }
        bool ok = outcome.has_value();
        outcome.reset();
        return ok;
    }
};

}  // namespace tavox::bench::replication
