// A simulated cluster of whole node tasks. Each machine runs the node task's
// own turns (tavox::node::node::Loop over a Held built by `assemble`: the
// membership service, routing, replication, placement, handoff, burial, the
// waiting queue), and only three things are the world's: the clock (the
// seeded sim::clock), the network (sim::network carrying the endpoint's
// envelopes, encoded by the node's own codecs, with a transport's
// connection rules) and the host (host.hpp: activations as the Python host
// runs them). The world keeps no rule of the product: who owns a key, who is
// a member and what a state holds are the node tasks' answers alone.
//
// Faults: loss, delay, partitions (two sides, one way, one link), crashes
// and restarts at the same address (a new incarnation), graceful leaves,
// stalls (a stopped process: nothing it runs, what reaches it waits), and
// envelopes held across a reconnect, delivered late and some twice.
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
#include "tavox/node/node/run.hpp"
#include "tavox/node/node/running.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/sim/clock.hpp"
#include "tavox/sim/network.hpp"

namespace tavox::test::world {

namespace own = core::replication::owner;
namespace nn = node::node;
using core::bytes::Bytes;
using core::node::NodeId;
using core::store::Stored;
using node::instant::Duration;
using node::instant::Instant;

struct Type {
    std::string name;
    std::uint64_t replicas = 3;
    own::Level write = own::Level::majority;
    own::Durable durable;
};

struct Settings {
    std::uint64_t seed = 1;
    sim::network::Faults faults{};
    // The part budget: limits.message is 65,536 bytes more.
    std::uint64_t budget = 1 << 20;
    double write_timeout = 1.0;
    // The burial delay, and how long a leave waits for its handoffs.
    double leave_timeout = 3.0;
    core::backoff::Backoff backoff{2.0, {0, 50'000'000}, {1, 0}};
    // The membership's timings, a tenth of the defaults.
    double heartbeat = 0.1, suspect_after = 0.5, dead_after = 1.0;
    std::optional<double> remove_after = 6.0;
    double anti_entropy = 1.0, graft_after = 0.05, shuffle_every = 3.0;
    std::vector<Type> types{Type{"reg", 3, own::Level::majority, {}}};
    // The durable store's answer time and how often it fails.
    double store_min = 0.001, store_max = 0.02, store_failure = 0.0;
    // How long the host's event loop takes to run what the node task hands it.
    double loop_min = 0.0001, loop_max = 0.001;
    // How long a client waits for an answer before it gives up on it.
    double ask_timeout = 4.0;
};

// What a client asks of a key, carried in the message of a routed delivery.
struct Ask {
    enum Kind { read, write, remove, end } kind = read;
    Entity key;
    PageMap pages;
    // Two writes, the second made before the first is answered.
    bool twice = false;
    PageMap second;
    // The body makes the write and reads its next message without waiting
    // for the answer, which answers this ask when it comes.
    bool pipelined = false;
};

struct Answer {
    enum Kind { ok, failed } kind = ok;
    Value value;
    // A write: which of its writes were confirmed.
    std::vector<bool> confirmed;
    std::string text;
};

// An envelope between two machines, as a connection carries it.
struct Envelope {
    NodeId from;
    net::pool::Target to;
    std::string kind;
    Bytes payload;
};

// The durable store the hosts share: keeps the record of the greatest
// version, forgets one only at a version not below its own.
class Store {
public:
    std::map<Entity, Stored> records;
    std::size_t saves = 0, loads = 0, drops = 0;
};

class World;
class Host;

// One started node task on one machine.
class Node final : public nn::Inlet, public net::endpoint::Sending {
public:
    Node(World& world, std::size_t slot, NodeId id, std::vector<std::string> seeds);
    ~Node() override;

    const NodeId& id() const { return id_; }
    std::size_t slot() const { return slot_; }
    nn::Held& held() { return *held_; }
    const nn::Held& held() const { return *held_; }
    const nn::Node& handle() const { return held_->node; }
    Host& host() { return *host_; }
    // Every event the node task reported to its host.
    const std::vector<node::events::Event>& events() const;
    bool joined() const { return held_->members->joined(); }
    bool stopped() const { return stopped_; }

    // What the node task takes and sends.
    std::optional<std::expected<net::endpoint::Received, std::string>> envelope(bool hold_actors) override;
    std::optional<nn::Ask> command() override;
    std::expected<void, std::string> send(const net::pool::Target& target, std::string_view kind,
                                          core::bytes::ByteView payload) const override;
    // The simulated network queues without bound: nothing waits to be sent.
    std::uint64_t backlog(const NodeId&) const override { return 0; }
    // Any running node is a dial away.
    bool linked(const NodeId& node) const override;

    // An envelope arrived from the network.
    void arrive(std::expected<net::endpoint::Received, std::string> item);
    // Runs turns until nothing is ready, then sleeps until the loop's next tick
    // or deadline; at once when called within a stall, once it ends.
    void run();
    // Something may be ready: a run at the current time.
    void wake();

private:
    World& world_;
    std::size_t slot_;
    NodeId id_;
    std::shared_ptr<Host> host_;
    std::optional<nn::Held> held_;
    std::optional<nn::Loop> loop_;
    net::channel::Receiver<nn::Ask> commands_;
    std::deque<std::expected<net::endpoint::Received, std::string>> arrived_;
    std::optional<sim::clock::EventId> timer_;
    std::optional<double> timer_at_;
    bool scheduled_ = false;
    bool stopped_ = false;
    // Turns taken at the instant `spin_at_`; far more than any burst of
    // events takes, fewer than a loop that never rests would.
    double spin_at_ = -1;
    std::uint64_t spins_ = 0;
    static constexpr std::uint64_t spin_limit = 2'000'000;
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
    // Drops a "replication" envelope between two nodes when it answers true.
    std::function<bool(const NodeId& from, const NodeId& to, const node::replication::wire::Message& message)> lose;
    // Drops an envelope of any channel from one machine to another when it
    // answers true: a node whose membership lags behind the others', say.
    std::function<bool(std::size_t from, std::size_t to, const std::string& kind)> drop;
    // Keeps a node out of one machine's membership: what reaches the machine
    // names the node nowhere (its records are taken out of the member lists,
    // gossip of it and whatever it sends are dropped), so that machine's ring
    // lacks a member the others' has. Keyed by the machine.
    std::map<std::size_t, NodeId> unseen;

    Instant instant(double seconds) const;
    double seconds(Instant at) const;
    nn::Cluster cluster() const;
    std::vector<nn::Kind> kinds() const;

    // A new node on a new machine; it joins through up to three of the
    // machines named, or else of the running ones.
    std::size_t start(std::vector<std::size_t> through = {});
    // The node stops where it stands; everything it held in memory is gone.
    void crash(std::size_t slot);
    // A new node (a new incarnation) on the machine, at its address; it
    // joins through the machines named, or else up to three running ones.
    void restart(std::size_t slot, std::vector<std::size_t> through = {});
    // A graceful leave: the activations wind down, the node leaves the
    // membership, waits for its handoffs at most the leave time-out and
    // stops; `done` gets the keys still owed.
    void leave(std::size_t slot, std::function<void(std::vector<Entity>)> done = {});
    // The machine's process is stopped for `seconds`: it runs nothing, and
    // what reaches it waits.
    void stall(std::size_t slot, double seconds);
    bool stalled(std::size_t slot) const;

    Node* node(std::size_t slot) { return slot < machines_.size() ? machines_[slot].node.get() : nullptr; }
    const Node* node(std::size_t slot) const { return slot < machines_.size() ? machines_[slot].node.get() : nullptr; }
    std::size_t machines() const { return machines_.size(); }
    // Machines whose node runs and is not leaving.
    std::vector<std::size_t> running() const;
    std::size_t slot_of(const NodeId& id) const;
    std::string address(std::size_t slot) const;
    sim::network::Network<Envelope>& net() { return net_; }

    // Clients: each keeps asking until `until`, a key and an operation at
    // random, through a running node.
    void clients(std::size_t count, std::vector<Entity> keys, double until);
    std::size_t clients_busy() const { return busy_; }
    // One operation through a node (any running one when none is given),
    // recorded in the history; the answer, or none when none came.
    std::optional<Answer> run(Ask ask, std::optional<std::size_t> via = std::nullopt, double limit = 10.0);
    // The same without waiting: `then` gets the answer, or none after the
    // client's time-out.
    void ask(Ask ask, std::size_t via, std::function<void(std::optional<Answer>)> then, std::string who = "client");

    // No leave is under way, and every running node lists exactly the
    // running nodes, all alive, holds no step and owes nothing.
    bool settled() const;
    bool settle(double limit);
    std::string describe(const Entity& key) const;
    std::string unsettled() const;

    // For the nodes and hosts: work on the machine's event loop, or at a
    // time, dropped when the node is gone by then and put off by a stall.
    void on(std::size_t slot, const NodeId& id, double delay, std::function<void()> work);
    void transmit(std::size_t from, Envelope envelope);
    void store_request(std::size_t slot, const NodeId& id, node::replication::service::Storing request);
    void removed(std::size_t slot, const NodeId& id);
    void stopped(std::size_t slot, const NodeId& id);

private:
    struct Machine {
        std::unique_ptr<Node> node;
        bool leaving = false;
        std::optional<double> stalled_until;
        std::vector<std::function<void()>> deferred;
    };

    NodeId fresh(std::size_t slot);
    void boot(std::size_t slot, std::vector<std::string> seeds);
    // The addresses of up to three of the machines, picked at random.
    std::vector<std::string> seeds_from(std::vector<std::size_t> others);
    void client(std::size_t index, std::vector<Entity> keys, double until);
    void resume(std::size_t slot);
    void deliver(std::size_t slot, sim::network::Peer from, Envelope envelope);
    void unreached(std::size_t slot, const NodeId& sender, const NodeId& target);

    sim::network::Network<Envelope> net_;
    std::vector<Machine> machines_;
    std::uint64_t written_ = 0;
    std::size_t busy_ = 0;

    friend class Node;
    friend class Host;
};

}  // namespace tavox::test::world
