// A simulated cluster of node stand-ins: each node drives the real
// replication service, handoff service and placement the way the node task
// does (deadline pass, flush after every event, sweep), over the simulated
// network with the real codec. Membership is an oracle: each node's member
// list follows what it can reach, with its own lag. Activations are the
// host's, one per key and node, taking client requests one at a time.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "history.hpp"
#include "tavox/core/backoff.hpp"
#include "tavox/core/handoff/sweep.hpp"
#include "tavox/node/handoff/service/handoff.hpp"
#include "tavox/node/placement.hpp"
#include "tavox/node/replication/service/replication.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/sim/clock.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::test::replication_sim {

namespace svc = node::replication::service;
namespace own = core::replication::owner;
namespace msg = core::replication::messages;
namespace events = node::events;
namespace wire = node::replication::wire;
using core::bytes::Bytes;
using core::node::NodeId;
using core::store::Stored;
using node::instant::Duration;
using node::instant::Instant;
using node::placement::Member;
using node::placement::Status;

struct Type {
    std::string name;
    std::uint64_t replicas = 3;
    own::Level write = own::Level::majority;
    own::Durable durable;
};

struct Settings {
    std::uint64_t seed = 1;
    sim::network::Faults faults{};
    std::uint64_t budget = 1 << 20;
    double write_timeout = 1.0;
    // The burial delay, and how long a node that left is still asked for keys.
    double leave_timeout = 3.0;
    core::backoff::Backoff backoff{2.0, {0, 50'000'000}, {1, 0}};
    // How often each node's member list follows what it can reach.
    double gossip = 0.1;
    double suspect_after = 0.5, dead_after = 1.0, remove_after = 2.0;
    std::vector<Type> types{Type{"reg", 3, own::Level::majority, {}}};
    // The durable store's answer time and how often it fails.
    double store_min = 0.001, store_max = 0.02, store_failure = 0.0;
};

// What a client asks of the owner of a key.
struct Ask {
    enum Kind { read, write, remove, release } kind = read;
    Entity key;
    PageMap pages;
    // Two writes without waiting for the first.
    bool twice = false;
    PageMap second;
};

struct Answer {
    enum Kind { ok, failed, elsewhere } kind = ok;
    Value value;
    std::optional<NodeId> owner;
    std::string text;
    // The operation changed nothing and only read `value` (a removal of a missing key).
    bool read = false;

    static Answer done(Value value = std::nullopt) {
        Answer a;
        a.value = std::move(value);
        return a;
    }
    static Answer fail(std::string text) {
        Answer a;
        a.kind = failed;
        a.text = std::move(text);
        return a;
    }
};

// A message between two nodes, as the transport would carry it.
struct Envelope {
    NodeId from, to;
    Bytes bytes;
};

class World;

// The durable store the hosts share: keeps the record of the greatest
// version, forgets one only at a version not below its own.
class Store {
public:
    std::map<Entity, Stored> records;
    std::size_t saves = 0, loads = 0, drops = 0;
};

class Node {
public:
    // `quorum`: the members (itself counted) its list must hold before it
    // counts as joined, a majority of the machines, as a node whose seeds
    // name every other machine waits for; 1 for the first node, which founds.
    Node(World& world, std::size_t slot, NodeId id, std::size_t quorum);

    const NodeId& id() const { return id_; }
    std::size_t slot() const { return slot_; }
    bool joined() const { return joined_; }

    void received(const std::optional<NodeId>& from, const Bytes& bytes);
    void members(std::vector<Member> list);
    void ask(Ask ask, std::function<void(Answer)> answer);
    // A graceful leave: winds down, departs, waits for its handoffs at most
    // the leave time-out; `done` gets the keys still owed.
    void leave(std::function<void(std::vector<Entity>)> done);
    void carried(std::uint64_t id, svc::Carried result);

    svc::Replication replication;
    node::handoff::service::Handoff handoff;
    node::placement::Placement placement;
    node::placement::Counts counts;
    std::vector<Member> list;
    std::vector<events::Event> events;
    bool leaving = false;
    bool departed = false;

    std::optional<svc::Around> around(const std::string& actor, const std::string& key) const;
    std::optional<NodeId> acting(const std::string& actor, const std::string& key) const;

private:
    struct Waiting {
        Ask ask;
        std::function<void(Answer)> answer;
    };
    struct Activation {
        std::optional<std::uint64_t> ticket;
        Value state;
        bool known = false;  // state holds what an activation decided
        bool busy = false;
        std::deque<Waiting> queue;
    };

    void depart(double limit, std::function<void(std::vector<Entity>)> done);
    void flush();
    void operations();
    void arm();
    void sweep();
    void send(const svc::Outgoing& out);
    const Type* type(const std::string& actor) const;
    bool arriving(const std::string& actor, const std::string& key) const;
    // A request whose answer must not count: for a key still arriving here,
    // one this node does not keep, or any before this node joined.
    bool foreign(const std::string& actor, const std::string& key) const;

    void attach(const Entity& key);
    void release(const Entity& key);
    void next(const Entity& key);
    void serve(const Entity& key, Waiting w);
    void activated(const Entity& key, std::optional<PageMap> initial, std::function<void(svc::Taken)> then);
    void committed(const Entity& key, std::optional<PageMap> pages, bool active,
                   std::function<void(svc::Done)> then);
    void ended(const Entity& key);
    void drop(const Entity& key);

    World& world_;
    std::size_t slot_;
    NodeId id_;
    std::size_t quorum_;
    bool joined_;
    std::map<Entity, Activation> activations_;
    std::set<Entity> attached_;
    std::optional<Instant> armed_;
    bool changed_ = true;
    std::function<void(std::vector<Entity>)> handed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    friend class World;
};

class World {
public:
    explicit World(Settings settings);
    ~World();

    Settings settings;
    sim::clock::Clock clock;
    History history;
    Store store;
    // Drops a message between two nodes when it answers true.
    std::function<bool(const NodeId& from, const NodeId& to, const wire::Message& message)> lose;

    Instant instant(double seconds) const;
    double seconds(Instant at) const;

    // A new node on a new machine; it joins.
    std::size_t start();
    // The node stops where it stands; everything it held in memory is gone.
    void crash(std::size_t slot);
    // A new node (a new incarnation) on a machine whose node crashed or left.
    void restart(std::size_t slot);
    // A graceful leave; the machine is down once it ended.
    void leave(std::size_t slot, std::function<void(std::vector<Entity>)> done = {});
    Node* node(std::size_t slot) { return slot < nodes_.size() ? nodes_[slot].get() : nullptr; }
    std::size_t machines() const { return nodes_.size(); }
    std::vector<std::size_t> running() const;
    sim::network::Network<Envelope>& net() { return net_; }

    // Clients: each keeps asking until `until`, a key and an operation at
    // random, through the node it believes owns the key.
    void clients(std::size_t count, std::vector<Entity> keys, double until);
    // One operation to its end, through whichever node owns the key.
    std::optional<Answer> run(Ask ask, double limit = 10.0);
    std::size_t clients_busy() const { return busy_; }

    // Every node's member list agrees with the truth, no step is held and
    // nothing is owed.
    bool settled() const;
    // Runs the clock until settled, at most `limit` seconds more.
    bool settle(double limit);
    // What every node holds of a key, for a failure's message.
    std::string describe(const Entity& key) const;
    // Why the cluster has not settled.
    std::string unsettled() const;

    // For the node stand-ins.
    void deliver(std::size_t from, const NodeId& to, Bytes bytes);
    void store_request(Node& node, svc::Storing request);
    std::size_t slot_of(const NodeId& id) const;

private:
    struct Incarnation {
        NodeId id;
        std::size_t slot;
        enum State { running, leaving, left, crashed } state = running;
        double since = 0;
    };
    void gossip(std::size_t slot);
    NodeId fresh(std::size_t slot);
    void client(std::size_t index, std::vector<Entity> keys, double until);
    void ask(std::size_t index, Ask ask, std::size_t op, std::optional<NodeId> via, int tries, double until,
             std::function<void(std::optional<Answer>)> then);
    void attempt(std::size_t index, Ask ask, std::size_t op, std::optional<NodeId> via, int tries, double until,
                 std::function<void(std::optional<Answer>)> finish, std::shared_ptr<bool> done);

    sim::network::Network<Envelope> net_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Incarnation> truth_;
    // For each node, when it last reached each other node.
    std::map<NodeId, std::map<NodeId, double>> heard_;
    std::uint64_t incarnations_ = 0;
    std::uint64_t written_ = 0;
    std::size_t busy_ = 0;
    std::map<Entity, NodeId> believed_;

    friend class Node;
};

}  // namespace tavox::test::replication_sim
