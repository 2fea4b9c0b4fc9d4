// The replication and handoff services driven the way the node task drives
// them, in the simulated network with the real codec (pure CPU), each beside
// the core state machines alone doing the same work in the same run:
//   - majority writes of a 1 KiB state to 3 replicas, one after another;
//   - the handoff of 100,000 keys from the node that kept them to one that
//     joins (keys per second, bytes on the wire per key).
#include <memory>

#include "replication_cluster.hpp"
#include "tavox/core/handoff/messages.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/core/replication/parts.hpp"
#include "tavox/node/handoff/service/handoff.hpp"
#include "tavox/node/replication/service/replication.hpp"
#include "tavox/core/broken.hpp"

using namespace tavox::bench::replication;
namespace svc = tavox::node::replication::service;
namespace hsvc = tavox::node::handoff::service;
namespace pull = tavox::core::handoff::messages;
using tavox::core::node::Entity;
using tavox::core::replication::replica::Arriving;
using tavox::node::instant::Instant;

namespace {

// --- writes: the services, the owner's node (0) and three replica nodes ---

struct Services {
    // Declared before the network that refers to it. The handlers and the time source capture
    // `this`, so a `Services` must stay where it was built.
    tavox::sim::clock::Clock clock{1};
    tavox::sim::network::Network<Bytes> net{clock, {.delay_min = 0.001, .delay_max = 0.002, .loss = 0.0}};
    // The position in this list is also the peer number in the network: `flush` turns an id into
    // an index, and `received` turns an index back into an id.
    std::vector<NodeId> ids{node(0), node(1), node(2), node(3)};
    std::vector<std::unique_ptr<svc::Replication>> nodes;
    // The three replicas exclude node 0, and a majority of three is two, so a write need not wait
    // for the slowest.
    svc::Around around{{ids[1], ids[2], ids[3]}, std::nullopt, {}, 3, own::Level::majority};

    Services() {
        auto now = [this] { return instant(); };
        for (int i = 0; i < 4; ++i) {
            nodes.push_back(std::make_unique<svc::Replication>(ids[i], budget, std::chrono::seconds(5),
                                                               std::chrono::seconds(30), now));
            // Handlers are added in the order of `ids`, which is what makes peer `i` the node
            // `ids[i]`.
            net.add([this, i](tavox::sim::network::Peer from, Bytes b) { received(i, from, b); });
        }
    }
    // The services see simulated time only: 1.5 s on the clock becomes 1,500,000,000 ns.
    Instant instant() const {
        return Instant{} + std::chrono::nanoseconds(std::int64_t(clock.now() * 1e9));
    }
    // The node task's flush: its messages go out.
    void flush(int at) {
        for (auto& out : nodes[at]->outgoing()) {
            Bytes b = wire::encode(out.message);
            // Taken before the call, because arguments are evaluated in no fixed order and `b`
            // could already have been moved from.
            const std::size_t n = b.size();
            net.send(tavox::sim::network::Peer(at), tavox::sim::network::Peer(index_of(ids, out.to)), std::move(b), n);
        }
    }
    void received(int at, tavox::sim::network::Peer from, const Bytes& bytes) {
        auto m = wire::decode(bytes);
        // Bytes that do not decode are dropped. Of the decoded messages only requests and replies
        // are passed on.
        if (!m) return;
        if (auto* q = std::get_if<msg::Request>(&*m))
            nodes[at]->request(*q, false, ids[from]);
        else if (auto* r = std::get_if<msg::Reply>(&*m))
            nodes[at]->answer(*r, ids[from]);
        // A service queues its messages and does not send them, so each arrival is followed by a
        // flush; otherwise an answer would stay queued and the writer's wait would run out of
        // events.
        flush(at);
    }
    template <class T>
    std::optional<T> wait(std::shared_ptr<std::optional<T>> slot) {
        // Runs the simulation one event at a time until the callback fills the slot or no event is
        // left. In the second case the result is empty, which callers check.
        while (!*slot && clock.step()) {
        }
        return *slot;
    }
};

// --- handoff: the core alone moves every key's copies from one replica to another ---

double core_handoff(const Replica& from, std::size_t keys, std::uint64_t& bytes) {
    Replica to(node(1), budget);
    // The caller passes the same variable in every round, so the count starts over.
    bytes = 0;
    const auto start = Steady::now();
    std::vector<msg::Copy> copies;
    for (const auto& key : from.keys("t")) {
        auto c = from.copies("t", key);
        std::move(c.begin(), c.end(), std::back_inserter(copies));
    }
    // Splits the copies into groups under the budget; each group becomes one message.
    auto groups = tavox::core::replication::parts::packed(std::move(copies), budget);
    Arriving arriving;
    std::uint32_t part = 0;
    for (auto& group : groups) {
        // Parts count from 0: of three groups, part 2 is final.
        const bool final = part + 1 == groups.size();
        auto b = wire::encode(wire::Message{pull::Pull{pull::RangeKeys{"t", node(0), 1, 1, part, final, false, std::move(group)}}});
        bytes += b.size();
        auto m = wire::decode(b);
        // A reference into `m`, valid for this turn only, so the copies can be moved out of the
        // decoded message without another copy.
        auto& r = std::get<pull::RangeKeys>(std::get<pull::Pull>(*m));
        arriving.take("t", r.stream, r.part, std::move(r.keys), to);
        ++part;
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    // Checked after the time is taken, so listing the keys is not measured.
    if (to.keys("t").size() != keys) tavox::core::broken::invariant("every key is handed over");
    return double(keys) / seconds;
}

// --- handoff: the services, a node that joins pulls every key from the one that kept them ---

double service_handoff(const Replica& seed, std::size_t keys, std::uint64_t& bytes) {
    // A clock and network of its own for each call, so the byte count covers this handoff alone.
    tavox::sim::clock::Clock clock{1};
    tavox::sim::network::Network<Bytes> net{clock, {.delay_min = 0.001, .delay_max = 0.002, .loss = 0.0}};
    auto now = [&clock] { return Instant{} + std::chrono::nanoseconds(std::int64_t(clock.now() * 1e9)); };
    const std::vector<NodeId> ids{node(0), node(1)};
    const tavox::core::backoff::Backoff backoff{2.0, {0, 100'000'000}, {10, 0}};
    std::vector<std::unique_ptr<hsvc::Handoff>> handoffs;
    // The giving side works on a copy of `seed`, made before the timer starts, so every round
    // begins with the same keys.
    std::vector<Replica> replicas{seed, Replica(ids[1], budget)};
    for (int i = 0; i < 2; ++i) {
        handoffs.push_back(std::make_unique<hsvc::Handoff>(ids[i], budget, backoff, std::chrono::seconds(30), now));
        handoffs[i]->knows({ids[0], ids[1]});
    }
    auto flush = [&](int at) {
        for (auto& out : handoffs[at]->outgoing()) {
            Bytes b = wire::encode(out.message);
            const std::size_t n = b.size();
            net.send(tavox::sim::network::Peer(at), tavox::sim::network::Peer(index_of(ids, out.to)), std::move(b), n);
        }
    };
    for (int i = 0; i < 2; ++i) {
        net.add([&, i](tavox::sim::network::Peer from, Bytes b) {
            auto m = wire::decode(b);
            // Only `Pull` messages travel on this network; `std::get` would throw on another kind.
            // The flush then sends whatever the message gave rise to, which keeps the exchange
            // going.
            handoffs[i]->receive(std::get<pull::Pull>(*m), replicas[i], ids[from]);
            flush(i);
        });
    }
    using tavox::core::placement::Ring;
    // The ring before the step has node 0 alone, the ring after it both nodes.
    const tavox::node::placement::Step step{"t", Ring::build({ids[0]}), Ring::build(ids), {{7, 7}}};
    const auto start = Steady::now();
    // The order matters: the step is begun, `fired` is called by hand at the current time, and the
    // flush puts the first messages on the network. Without them the loop below would find no
    // event to run.
    handoffs[1]->begin(step, std::nullopt);
    handoffs[1]->fired(now(), replicas[1]);
    flush(1);
    // Ends when the joining node holds nothing more, or when events run out; a handoff cut short
    // in that way is caught by the key count below.
    while (!handoffs[1]->holds().empty() && clock.step()) {
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    if (replicas[1].keys("t").size() != keys) tavox::core::broken::invariant("every key is handed over");
    // Includes what the joining node sends as well as the copies, while `core_handoff` adds up
    // only the messages with copies.
    bytes = net.counters().bytes_sent;
    return double(keys) / seconds;
}

}  // namespace

int main() {
    constexpr std::size_t writes = 20000;

    Cluster core;
    core.send_all(core.owner.activate(state(0), 3).value());
    if (!core.wait()) return 1;
    // Runs on between rounds, so every write saves the state of a new number; `m` does the same
    // for the services.
    std::uint64_t n = 0;
    const double alone = per_second(writes, 3, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            core.send_all(core.owner.save(state(++n)).value());
            if (!core.wait()) tavox::core::broken::invariant("a write is acknowledged");
        }
    });

    Services s;
    const Entity key{"bench", "k"};
    // Shared with the callback, so the slot stays valid however late the callback runs.
    auto taken = std::make_shared<std::optional<svc::Taken>>();
    s.nodes[0]->activate("bench", "k", state(0), s.around, [taken](svc::Taken t) { *taken = std::move(t); },
                         s.instant());
    s.flush(0);
    auto held = s.wait(taken);
    // Each layer is tested before the next is read: whether the callback ran at all, and then
    // whether what it brought holds a ticket.
    if (!held || !*held || !**held) return 1;
    const std::uint64_t ticket = (**held)->ticket;
    std::uint64_t m = 0;
    const double services = per_second(writes, 3, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            // A new slot for every write: a reused one would still hold the previous result, and
            // the wait would return at once.
            auto done = std::make_shared<std::optional<svc::Done>>();
            s.nodes[0]->commit(key, ticket, state(++m), true, std::nullopt,
                               [done](svc::Done d) { *done = std::move(d); }, s.instant());
            s.flush(0);
            // The next commit starts only after this one has settled, so there is one write in
            // flight, as in the baseline.
            auto d = s.wait(done);
            if (!d || !*d) tavox::core::broken::invariant("a write is acknowledged");
        }
    });
    fmt::print("bench_replication_service: majority writes of a 1 KiB state to 3 replicas through the services: "
               "{:.0f} writes/s, {:.3f}x of the owner and replicas alone ({:.0f} writes/s)\n",
               services, services / alone, alone);

    constexpr std::size_t keys = 100'000;
    Replica seed(node(0), budget);
    for (std::size_t i = 0; i < keys; ++i) {
        // Stamps number the keys from 1. The value is 100 bytes of the index's low byte: key 300
        // holds bytes of 44.
        msg::Copy c{fmt::format("key-{}", i), msg::Stamp{{1, node(7)}, i + 1}, std::nullopt,
                    {{"value", Bytes(100, std::uint8_t(i))}}, 0, true};
        seed.install("t", c);
    }
    std::uint64_t core_bytes = 0, service_bytes = 0;
    double moved_alone = 0, moved = 0;
    for (int round = 0; round < 3; ++round) {
        // The two take turns and each keeps its best of three, so a slow spell of the machine is
        // less likely to fall on one side only. The byte counts are those of the last round.
        moved_alone = std::max(moved_alone, core_handoff(seed, keys, core_bytes));
        moved = std::max(moved, service_handoff(seed, keys, service_bytes));
    }
    fmt::print("bench_replication_service: handoff of {} keys of 100-byte states to a joining node: {:.0f} keys/s, "
               "{:.3f}x of the copies packed, encoded, decoded and installed alone ({:.0f} keys/s); {:.1f} bytes a "
               "key on the wire ({:.1f} alone)\n",
               keys, moved, moved / moved_alone, moved_alone, double(service_bytes) / keys,
               double(core_bytes) / keys);
    return 0;
}
