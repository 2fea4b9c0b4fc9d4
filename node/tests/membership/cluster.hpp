// A cluster of membership services in the deterministic simulation: each
// node runs a Membership (or a client's Directory) driven as the node task
// drives it (timers, flush after every event), and every message passes
// through the wire codec on a simulated network.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavox/node/membership/directory.hpp"
#include "tavox/node/membership/service.hpp"
#include "tavox/node/membership/wire.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::test {

namespace ms = node::membership;
using core::bytes::Bytes;
using core::membership::table::Record;
using core::membership::table::Status;
using core::membership::table::Transition;
using core::node::NodeId;
using sim::network::Peer;

struct Timing {
    double heartbeat = 1.0;
    double suspect_after = 5.0;
    double dead_after = 10.0;
    std::optional<double> remove_after = 60.0;
    double anti_entropy = 10.0;
    double graft_after = 0.5;
    double shuffle_every = 30.0;
    std::uint64_t active = 5;
    std::uint64_t passive = 30;
    std::uint32_t join_walk = 6;
    std::uint32_t passive_walk = 3;
    // The most records a Sync or SyncReply carries.
    std::size_t records = 4096;
};

// A status change as one node saw it, at simulated time `at`.
struct Seen {
    double at;
    Transition transition;
};

class Cluster {
public:
    struct Node {
        NodeId id;
        std::unique_ptr<ms::Members> members;
        ms::service::Membership* member = nullptr;       // when a full member
        ms::directory::Directory* directory = nullptr;   // when a client
        std::vector<std::string> seeds;
        double started = 0.0;
        std::vector<sim::clock::EventId> timers;
        std::vector<Seen> seen;
        bool removed = false;
    };

    Cluster(std::uint64_t seed, sim::network::Faults faults, Timing timing = {})
        : clock(seed), net(clock, faults), timing(timing) {}

    static std::string address(Peer p) { return fmt::format("n{}:7000", p); }

    // Adds a full member (started at once) that joins through `seeds`.
    Peer add(const std::vector<Peer>& seeds) {
        Peer p = net.add([this, p = Peer(nodes.size())](Peer from, Bytes payload) { arrive(p, from, payload); });
        nodes.emplace_back();
        by_address[address(p)] = p;
        for (Peer s : seeds) {
            nodes[p].seeds.push_back(address(s));
        }
        start(p, true);
        return p;
    }

    // Adds a client (its directory) that asks `seeds`.
    Peer add_client(const std::vector<Peer>& seeds) {
        Peer p = net.add([this, p = Peer(nodes.size())](Peer from, Bytes payload) { arrive(p, from, payload); });
        nodes.emplace_back();
        for (Peer s : seeds) {
            nodes[p].seeds.push_back(address(s));
        }
        start(p, false);
        return p;
    }

    void crash(Peer p) {
        net.crash(p);
        for (auto t : nodes[p].timers) {
            clock.cancel(t);
        }
        nodes[p].timers.clear();
    }

    // Starts the node again as a new incarnation with a fresh service.
    void restart(Peer p) {
        crash(p);
        net.restart(p);
        start(p, nodes[p].member != nullptr);
    }

    // Stops every node's timers and delivers whatever is still in flight, so
    // that the state machines can be read at rest. False when it never ends.
    bool quiesce() {
        for (auto& n : nodes) {
            for (auto t : n.timers) {
                clock.cancel(t);
            }
            n.timers.clear();
        }
        for (std::size_t guard = 0; clock.step(); ++guard) {
            if (guard > 10'000'000) {
                return false;
            }
        }
        return true;
    }

    // What is wrong with the overlay of the full members that are up: links
    // one side does not hold, a broadcast tree whose peers are not the active
    // view, and members out of reach of the first one over the active views.
    std::vector<std::string> overlay_faults() const {
        std::vector<std::string> out;
        std::vector<Peer> up;
        for (Peer p = 0; p < nodes.size(); ++p) {
            if (nodes[p].member && net.up(p)) {
                up.push_back(p);
            }
        }
        auto peer_of = [&](const NodeId& id) -> std::optional<Peer> {
            if (id.address) {
                if (auto it = by_address.find(*id.address); it != by_address.end() && nodes[it->second].id == id) {
                    return it->second;
                }
            }
            return std::nullopt;
        };
        for (Peer p : up) {
            const auto& m = *nodes[p].member;
            std::vector<NodeId> peers;
            for (const auto& b : m.broadcaster().peers()) {
                peers.push_back(b.node);
            }
            std::vector<NodeId> active = m.views().active();
            std::sort(peers.begin(), peers.end());
            std::sort(active.begin(), active.end());
            if (peers != active) {
                out.push_back(fmt::format("node {}: its broadcast peers are not its active view", p));
            }
            for (const auto& q : m.views().active()) {
                auto other = peer_of(q);
                if (!other || !net.up(*other) || !nodes[*other].member ||
                    !nodes[*other].member->views().is_active(nodes[p].id)) {
                    out.push_back(fmt::format("node {} holds {}, which does not hold it", p,
                                              other ? fmt::format("node {}", *other) : std::string("a node gone")));
                }
            }
        }
        if (!up.empty()) {
            std::vector<bool> reached(nodes.size(), false);
            std::vector<Peer> todo{up.front()};
            reached[up.front()] = true;
            std::size_t count = 1;
            while (!todo.empty()) {
                Peer at = todo.back();
                todo.pop_back();
                for (const auto& q : nodes[at].member->views().active()) {
                    auto other = peer_of(q);
                    if (other && net.up(*other) && nodes[*other].member && !reached[*other]) {
                        reached[*other] = true;
                        ++count;
                        todo.push_back(*other);
                    }
                }
            }
            if (count != up.size()) {
                out.push_back(fmt::format("{} of {} members reachable over the active views", count, up.size()));
            }
        }
        return out;
    }

    double now(Peer p) const { return clock.now() - nodes[p].started; }

    ms::service::Membership& member(Peer p) { return *nodes[p].member; }

    // The status node `p` holds for node `q`, if any.
    std::optional<Status> status(Peer p, Peer q) const {
        const Record* r = nodes[p].member->table().find(nodes[q].id);
        return r ? std::optional<Status>(r->status) : std::nullopt;
    }

    // Every node of `group` holds every node of `group` as alive.
    bool all_alive(const std::vector<Peer>& group) const {
        for (Peer p : group) {
            for (Peer q : group) {
                if (status(p, q) != Status::alive) {
                    return false;
                }
            }
        }
        return true;
    }

    // The first time node `p` saw node `q` move to `to`, if it did.
    std::optional<double> first(Peer p, Peer q, Status to) const {
        for (const auto& s : nodes[p].seen) {
            if (s.transition.node == nodes[q].id && s.transition.to == to) {
                return s.at;
            }
        }
        return std::nullopt;
    }

    // Runs until `done` holds (checked every `step` simulated seconds) or
    // until `bound`; whether it holds.
    bool run_until(const std::function<bool()>& done, double bound, double step = 0.1) {
        while (!done()) {
            if (clock.now() >= bound) {
                return false;
            }
            clock.run_until(std::min(bound, clock.now() + step));
        }
        return true;
    }

    // Hands a message to `to` as if `from` had sent it.
    void inject(Peer from, Peer to, const ms::wire::Message& message) {
        Bytes bytes = ms::wire::encode(message);
        net.send(from, to, bytes, bytes.size());
    }

    sim::clock::Clock clock;
    sim::network::Network<Bytes> net;
    Timing timing;
    std::vector<Node> nodes;
    std::unordered_map<std::string, Peer> by_address;
    std::uint64_t messages = 0;  // membership messages handed to the network
    bool keep_seen = true;       // log every node's transitions in `seen`
    std::function<void(Peer, const ms::wire::Message&)> on_send;
    // When set, gives each node its id (instead of a random incarnation).
    std::function<NodeId(Peer)> identity;
    // Called for every node just before it starts joining.
    std::function<void(Peer)> before_join;

private:
    static std::chrono::nanoseconds d(double s) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
    }

    void start(Peer p, bool member) {
        Node& n = nodes[p];
        n.id.address = member ? std::optional<std::string>(address(p)) : std::nullopt;
        for (auto& b : n.id.incarnation) {
            b = std::uint8_t(clock.below(256));
        }
        if (identity) {
            n.id = identity(p);
        }
        n.started = clock.now();
        n.removed = false;
        std::uint64_t entropy = clock.random()();
        if (member) {
            const Timing& t = timing;
            auto m = std::make_unique<ms::service::Membership>(ms::service::Membership::new_(
                n.id, {"Counter"}, n.seeds, t.remove_after ? std::optional(d(*t.remove_after)) : std::nullopt,
                d(t.heartbeat), d(t.suspect_after), d(t.dead_after), d(t.anti_entropy), d(t.graft_after),
                d(t.shuffle_every), t.active, t.passive, t.join_walk, t.passive_walk, entropy, t.records));
            n.member = m.get();
            n.directory = nullptr;
            n.members = std::move(m);
        } else {
            auto c = std::make_unique<ms::directory::Directory>(ms::directory::Directory::new_(n.id, n.seeds, entropy));
            n.directory = c.get();
            n.member = nullptr;
            n.members = std::move(c);
        }
        if (before_join) {
            before_join(p);
        }
        n.members->join();
        n.members->mark();
        flush(p);
        // Timers start at a random phase, as nodes do not start in step.
        auto every = [&](double period, std::function<void()> f) {
            n.timers.push_back(clock.every(period, [this, p, f = std::move(f)] { f(); flush(p); },
                                           clock.uniform(0.0, period)));
        };
        every(timing.heartbeat, [this, p] {
            nodes[p].members->probe(now(p));
            nodes[p].members->expire(now(p));
        });
        every(timing.graft_after, [this, p] { nodes[p].members->graft(now(p)); });
        every(timing.shuffle_every, [this, p] { nodes[p].members->shuffle(now(p)); });
        every(timing.anti_entropy, [this, p] { nodes[p].members->anti_entropy(); });
    }

    void arrive(Peer p, Peer from, const Bytes& payload) {
        Node& n = nodes[p];
        std::optional<NodeId> sender;
        if (from != p) {
            sender = nodes[from].id;
            n.members->heard(*sender, now(p));
        }
        n.members->receive(payload, sender, now(p));
        flush(p);
    }

    void flush(Peer p) {
        Node& n = nodes[p];
        for (auto& out : n.members->take()) {
            std::optional<Peer> to;
            if (const auto* node = std::get_if<net::pool::Node>(&out.target)) {
                const NodeId& id = node->id;
                // A node is reached at its address only while it is the same incarnation.
                if (id.address) {
                    if (auto it = by_address.find(*id.address); it != by_address.end() && nodes[it->second].id == id) {
                        to = it->second;
                    }
                } else {
                    for (Peer q = 0; q < nodes.size(); ++q) {
                        if (nodes[q].id == id) {
                            to = q;
                        }
                    }
                }
            } else if (auto it = by_address.find(std::get<net::pool::Address>(out.target).text); it != by_address.end()) {
                to = it->second;
            }
            if (!to) {
                continue;
            }
            if (on_send) {
                on_send(p, out.message);
            }
            Bytes bytes = ms::wire::encode(out.message);
            std::size_t size = bytes.size();
            ++messages;
            net.send(p, *to, std::move(bytes), size);
        }
        for (auto& t : n.members->transitions()) {
            if (keep_seen) {
                n.seen.push_back(Seen{clock.now(), std::move(t)});
            }
        }
        n.members->changed();
        if (n.members->removed()) {
            n.removed = true;
        }
    }
};

}  // namespace tavox::test
