// A simulated cluster for the replication core: every node has a replica and
// may own the one key "a"/"k"; messages travel encoded over the simulated
// network. A small driver stands in for the replication service: it keeps one
// operation per node with a decide window and a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavox/core/replication/owner.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/sim/clock.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::test::replication {

namespace msg = core::replication::messages;
namespace own = core::replication::owner;
namespace wire = node::replication::wire;
using core::bytes::Bytes;
using core::node::NodeId;
using core::replication::replica::Replica;
using msg::PageMap;

// The outcome of an operation; none when its deadline passed first.
using Done = std::optional<own::Outcome>;
using Callback = std::function<void(Done)>;

// Drives owners and replicas of one key through simulated time, where nothing moves until the
// clock runs. An operation takes its first messages from the node's owner, and each is encoded,
// carried by the network and handed to the target's replica. The reply returns to the owner, whose
// effects send more messages or finish the operation. Timers for the decide window and the
// deadline act on the same per-node operation, so a serial number tells them whether it is still
// theirs.
struct Settings {
    std::uint64_t seed = 1;
    sim::network::Faults faults{};
    // Shared by each replica and owner: 4,194,304 - 65,536 = 4,128,768.
    std::uint64_t budget = 4 * 1024 * 1024 - 65536;
    std::size_t nodes = 3;
    // Indexes into the nodes, used unchecked, so each must be below `nodes`. A node left out can
    // still own the key.
    std::vector<std::size_t> replicas = {0, 1, 2};
    own::Level level = own::Level::majority;
    // Must stay below the deadline, or the operation ends before the owner is asked to decide.
    double decide_window = 0.1;
    double deadline = 1.0;
};

// Network handlers and timers capture `this`, so a cluster must stay where it was built.
class Cluster {
public:
    explicit Cluster(Settings s) : settings_(s), clock_(s.seed), net_(clock_, s.faults) {
        for (std::size_t i = 0; i < s.nodes; ++i) {
            NodeId id;
            id.address = "10.0.0." + std::to_string(i + 1) + ":7000";
            id.incarnation.fill(std::uint8_t(i + 1));
            nodes_.push_back(Node{id, std::make_unique<Replica>(id, s.budget), std::nullopt, std::nullopt});
            index_[id] = i;
            // Nodes are added in index order because the other methods turn an index straight into
            // a Peer.
            net_.add([this, i](sim::network::Peer from, Bytes bytes) { received(i, from, bytes); });
        }
        for (auto r : s.replicas) replica_ids_.push_back(nodes_[r].id);
    }

    sim::clock::Clock& clock() { return clock_; }
    sim::network::Network<Bytes>& net() { return net_; }
    Replica& replica(std::size_t n) { return *nodes_[n].replica; }
    // Empty until the node's first activation and again after a crash.
    std::optional<own::Owner>& owner(std::size_t n) { return nodes_[n].owner; }
    const NodeId& id(std::size_t n) const { return nodes_[n].id; }
    const std::vector<NodeId>& replica_ids() const { return replica_ids_; }

    // Reuses the node's owner if it has one. A new owner starts from the round its own replica
    // promised, or 0, so a restart does not forget that promise.
    void activate(std::size_t n, std::optional<PageMap> initial, Callback done) {
        auto& node = nodes_[n];
        if (!node.owner) {
            std::uint64_t round = 0;
            if (auto promised = node.replica->promised("a", "k")) round = promised->round;
            node.owner = own::Owner::new_("a", "k", node.id, replica_ids_, settings_.level, settings_.budget, round, {});
        }
        auto sends = node.owner->activate(std::move(initial), replica_ids_.size());
        start(n, std::move(done), sends.has_value());
        if (sends) send_all(n, *sends);
    }
    // A write of a running activation (`active`), or its last write.
    void save(std::size_t n, PageMap pages, Callback done, bool active = true) {
        auto& node = nodes_[n];
        // Without an owner, or with one whose `last` is empty, the answer is Fenced at once and
        // nothing is sent.
        if (!node.owner || !node.owner->last) return done(own::Outcome{own::Fenced{}});
        auto sends = active ? node.owner->save(std::move(pages)) : node.owner->next(std::move(pages));
        start(n, std::move(done), sends.has_value());
        if (sends) send_all(n, *sends);
    }
    void remove(std::size_t n, Callback done) {
        auto& node = nodes_[n];
        if (!node.owner || !node.owner->last) return done(own::Outcome{own::Fenced{}});
        auto sends = node.owner->delete_();
        start(n, std::move(done), true);
        send_all(n, sends);
    }

    // Runs one operation to its end.
    Done run(std::function<void(Callback)> operation) {
        // Two levels of optional: the outer is empty while the operation runs, the inner when it
        // ended without an answer. The clock stops once the callback fires, so messages may still
        // be in flight on return.
        std::optional<Done> result;
        operation([&](Done d) { result = std::move(d); });
        clock_.run_while([&] { return !result.has_value(); }, clock_.now() + 60.0);
        return result ? *result : Done{};
    }
    Done activate(std::size_t n, std::optional<PageMap> initial = std::nullopt) {
        return run([&](Callback cb) { activate(n, std::move(initial), std::move(cb)); });
    }
    Done save(std::size_t n, PageMap pages, bool active = true) {
        return run([&](Callback cb) { save(n, std::move(pages), std::move(cb), active); });
    }
    Done remove(std::size_t n) {
        return run([&](Callback cb) { remove(n, std::move(cb)); });
    }

    // A crashed node loses its owner and its waiting operation; its replica
    // keeps what it accepted.
    void crash(std::size_t n) {
        net_.crash(sim::network::Peer(n));
        nodes_[n].owner.reset();
        // The callback is dropped uncalled, and the operation's timers later find nothing to act
        // on.
        nodes_[n].op.reset();
    }
    // Brings back only the network side; the node needs a new activation before it can write.
    void restart(std::size_t n) { net_.restart(sim::network::Peer(n)); }
    bool up(std::size_t n) const { return net_.up(sim::network::Peer(n)); }
    // The node's replica starts over empty.
    void wipe(std::size_t n) { nodes_[n].replica = std::make_unique<Replica>(nodes_[n].id, settings_.budget); }

private:
    struct Op {
        Callback done;
        std::uint64_t serial = 0;
    };
    struct Node {
        NodeId id;
        std::unique_ptr<Replica> replica;
        std::optional<own::Owner> owner;
        std::optional<Op> op;
    };

    // A refused operation ends at once without an answer. Otherwise the node's previous operation
    // must have ended, since the assignment replaces it and its callback would never run.
    void start(std::size_t n, Callback done, bool ok) {
        if (!ok) return done(std::nullopt);
        std::uint64_t serial = ++serial_;
        nodes_[n].op = Op{std::move(done), serial};
        // Timers are not cancelled, so each checks the serial: if operation 1 ended early and 2 is
        // waiting, the timer of 1 does nothing.
        clock_.after(settings_.decide_window, [this, n, serial] {
            auto& node = nodes_[n];
            if (node.op && node.op->serial == serial && node.owner && node.owner->preparing())
                apply(n, node.owner->decide(true));
        });
        // Ends only the operation. The owner stays and still takes replies, but an outcome that
        // finds no operation is dropped.
        clock_.after(settings_.deadline, [this, n, serial] {
            auto& node = nodes_[n];
            if (node.op && node.op->serial == serial) finish(n, std::nullopt);
        });
    }

    void finish(std::size_t n, Done outcome) {
        // Cleared before the callback runs, because the callback may start the node's next
        // operation.
        auto op = std::exchange(nodes_[n].op, std::nullopt);
        if (op) op->done(std::move(outcome));
    }

    void apply(std::size_t n, own::Effects effects) {
        // Sent before finishing, so these messages precede those of an operation the callback
        // starts.
        send_all(n, effects.messages);
        if (effects.outcome) finish(n, std::move(effects.outcome));
    }

    void send_all(std::size_t n, const own::Sends& sends) {
        for (const auto& s : sends) send(n, index_.at(s.to), wire::Message{s.message});
    }

    void send(std::size_t from, std::size_t to, const wire::Message& message) {
        // The size is read before the move, as the order in which call arguments are evaluated is
        // not fixed.
        Bytes bytes = wire::encode(message);
        std::size_t size = bytes.size();
        net_.send(sim::network::Peer(from), sim::network::Peer(to), std::move(bytes), size);
    }

    // Bytes that do not decode are dropped. Requests go to the replica, replies to the owner, if
    // the node still has one.
    void received(std::size_t n, sim::network::Peer from, const Bytes& bytes) {
        auto message = wire::decode(bytes);
        if (!message) return;
        auto& node = nodes_[n];
        const NodeId& sender = nodes_[from].id;
        if (auto* request = std::get_if<msg::Request>(&*message)) {
            auto reply = node.replica->receive(*request, false, sender);
            // The reply goes to the node the request names, not to the peer that delivered it; an
            // unknown name gets none.
            auto to = index_.find(msg::sender_of(*request));
            if (reply && to != index_.end()) send(n, to->second, wire::Message{*reply});
        } else if (auto* reply = std::get_if<msg::Reply>(&*message)) {
            if (node.owner) apply(n, node.owner->receive(*reply, sender));
        }
    }

    Settings settings_;
    // Declared before the network, which is constructed with it.
    sim::clock::Clock clock_;
    sim::network::Network<Bytes> net_;
    std::vector<Node> nodes_;
    std::map<NodeId, std::size_t> index_;
    std::vector<NodeId> replica_ids_;
    // Counts across all nodes; the first operation gets 1.
    std::uint64_t serial_ = 0;
};

template <class T>
bool is(const Done& d) {
    // Also false when there was no answer, so a negative check accepts a passed deadline.
    return d && std::holds_alternative<T>(*d);
}

inline std::string show(const Done& d) { return d ? own::debug(*d) : std::string("no answer"); }

}  // namespace tavox::test::replication
