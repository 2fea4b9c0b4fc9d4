// Majority writes of a 1 KiB state to 3 replicas in the simulated network
// (pure CPU: every message is encoded, carried by the simulation, decoded and
// handled by the owner or a replica), against encoding and decoding the same
// messages alone: the part of a write no protocol can avoid.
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

namespace msg = tavox::core::replication::messages;
namespace own = tavox::core::replication::owner;
namespace wire = tavox::node::replication::wire;
using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;
using tavox::core::replication::replica::Replica;

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::uint64_t budget = 4 * 1024 * 1024 - 65536;

template <class F>
double per_second(std::size_t count, F&& body) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Steady::now();
        body();
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        best = std::max(best, double(count) / seconds);
    }
    return best;
}

NodeId node(int i) {
    NodeId id;
    id.address = fmt::format("10.0.0.{}:7000", i + 1);
    id.incarnation.fill(std::uint8_t(i + 1));
    return id;
}

msg::PageMap state(std::uint64_t n) {
    Bytes page(1024, std::uint8_t(n));
    for (int i = 0; i < 8; ++i) page[i] = std::uint8_t(n >> (8 * i));
    return {{"value", std::move(page)}};
}

// One owner (peer 0) and three replicas (peers 1-3).
struct Cluster {
    tavox::sim::clock::Clock clock{1};
    tavox::sim::network::Network<Bytes> net{clock, {.delay_min = 0.001, .delay_max = 0.002, .loss = 0.0}};
    std::vector<NodeId> ids{node(0), node(1), node(2), node(3)};
    std::vector<Replica> replicas;
    own::Owner owner;
    std::optional<own::Outcome> outcome;

    Cluster() {
        for (int i = 1; i <= 3; ++i) replicas.emplace_back(ids[i], budget);
        owner = own::Owner::new_("bench", "k", ids[0], {ids[1], ids[2], ids[3]}, own::Level::majority, budget, 0, {});
        for (int i = 0; i < 4; ++i) net.add([this, i](tavox::sim::network::Peer from, Bytes b) { received(i, from, b); });
    }
    int index(const NodeId& id) const { return int(std::find(ids.begin(), ids.end(), id) - ids.begin()); }
    void send(int from, int to, const wire::Message& m) {
        Bytes b = wire::encode(m);
        std::size_t n = b.size();
        net.send(tavox::sim::network::Peer(from), tavox::sim::network::Peer(to), std::move(b), n);
    }
    void send_all(const own::Sends& sends) {
        for (const auto& s : sends) send(0, index(s.to), wire::Message{s.message});
    }
    void received(int at, tavox::sim::network::Peer from, const Bytes& bytes) {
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
    bool wait() {
        while (!outcome && clock.step()) {
        }
        bool ok = outcome.has_value();
        outcome.reset();
        return ok;
    }
};

}  // namespace

int main() {
    constexpr std::size_t writes = 20000;
    Cluster c;
    c.send_all(c.owner.activate(state(0), 3).value());
    if (!c.wait()) return 1;
    std::uint64_t n = 0;
    const double protocol = per_second(writes, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            c.send_all(c.owner.save(state(++n)).value());
            if (!c.wait()) std::abort();
        }
    });
    // Let the late answers of the last write drain.
    while (c.clock.step()) {
    }

    // The same messages of one write, only written and read back.
    msg::Stamp stamp = c.owner.last->stamp;
    std::vector<wire::Message> one_write;
    for (int r = 1; r <= 3; ++r) {
        one_write.push_back(msg::Request{msg::Accept{"bench", "k", stamp, stamp, 0, true, state(n), {}}});
        one_write.push_back(msg::Reply{msg::Accepted{"bench", "k", stamp, c.ids[r], false}});
    }
    std::uint64_t sink = 0;
    const double codec = per_second(writes, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            for (const auto& m : one_write) {
                auto bytes = wire::encode(m);
                sink += wire::decode(bytes).has_value();
            }
        }
    });
    fmt::print("bench_replication: majority writes of a 1 KiB state to 3 replicas: {:.0f} writes/s, "
               "{:.3f}x of encoding and decoding their 6 messages alone ({:.0f} writes/s); {} bytes a write\n",
               protocol, protocol / codec, codec,
               c.net.counters().bytes_sent / (n + 1));
    return sink == 0;
}
