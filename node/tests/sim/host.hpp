// The host of a simulated node task, standing in for the Python side: it runs
// what the node task hands it on the machine's event loop (a queue that
// runs in order, a little later), one activation per key as the Python host
// does. An activation takes its key's state through the node (Activate,
// with an initial state of its own), reads its messages one at a time,
// answers reads from its memory, writes and deletes through Commit and
// Delete, tells the node Attached and Detached, and winds down when the node
// releases the key or a write finds the key fenced. The body of every key is
// a register: read, write (one or two writes at once), remove, end.
//
// Everything it records goes to the world's history: the writes an
// activation's initial state makes and what a take found, as the node
// answered them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history.hpp"
#include "tavox/core/mailbox.hpp"
#include "tavox/node/node/host.hpp"

namespace tavox::test::world {

class World;
struct Ask;

// A client's request as the message of a routed delivery, and the body's
// answer as the data of an outcome.
core::bytes::Bytes encode(const Ask& ask);
std::optional<Ask> decode(const Entity& key, core::bytes::ByteView bytes);
struct Reply {
    Value value;
    // A write: which of its writes were confirmed.
    std::vector<bool> confirmed;
};
core::bytes::Bytes encode(const Reply& reply);
std::optional<Reply> decode_reply(core::bytes::ByteView bytes);

class Host final : public node::node::Host {
public:
    Host(World& world, std::size_t slot, core::node::NodeId id);

    // The node's handle, once its state is built.
    void bind(node::node::Node handle) { handle_.emplace(std::move(handle)); }

    void hand(const node::node::Node& node, core::mailbox::Command command) override;
    void settle(std::int64_t id, core::outcome::Outcome outcome) override;
    void members(std::vector<node::node::Member>) override {}
    void meet(const node::node::Node& node, std::string actor) override;
    void attach(const node::node::Node& node, std::string actor, std::string key) override;
    void release(std::string actor, std::string key) override;
    void cancel(std::string_view actor, std::string_view key, const core::node::Target& request) override;
    void removed() override;
    void observe(node::events::Event event) override { events.push_back(std::move(event)); }
    void store(const node::node::Node& node, node::replication::service::Storing request) override;

    // A client's ask through this node: its request id; `settled` gets the outcome.
    std::int64_t asking(std::function<void(core::outcome::Outcome)> settled);
    void forget(std::int64_t id) { asks_.erase(id); }
    // Takes the answers the node task has sent; after every turn.
    void poll();
    // Every activation winds down as for a leave of the system; `done` once
    // none is left or `limit` seconds have passed.
    void wind_down(double limit, std::function<void()> done);
    // Waits for the node's answer to Handed (then Owed) as a leave does.
    void handed(std::function<void(std::vector<Entity>)> done);
    std::size_t activations() const { return activations_.size(); }

    std::vector<node::events::Event> events;

private:
    struct Activation {
        std::uint64_t serial = 0;
        bool taken = false;
        bool leaving = false;
        bool busy = false;
        // Writes not answered yet; the body ends once they are.
        std::size_t writing = 0;
        bool ending = false;
        std::uint64_t claim = 0;
        Value memory;
        bool deleted = false;
        std::deque<core::mailbox::Deliver> mailbox;
        std::optional<core::mailbox::Deliver> current;
    };

    // Runs on the machine's event loop, in order, a little later.
    void post(std::function<void()> work);
    void drain();
    // The node's answer on a one-shot channel, taken by `poll`.
    template <class T>
    void await(net::oneshot::Receiver<T> rx, std::function<void(std::optional<T>)> then);

    Activation* find(const Entity& key, std::uint64_t serial);
    Activation& make(const Entity& key, bool initial);
    void begin(const Entity& key, std::uint64_t serial, bool initial);
    void next(const Entity& key);
    void serve(const Entity& key, Activation& a, core::mailbox::Deliver d);
    void answer(const core::mailbox::Deliver& d, core::outcome::Outcome outcome);
    void write(const Entity& key, std::uint64_t serial, std::optional<PageMap> pages,
               std::function<void(node::replication::service::Done)> then);
    // The activation's end: the node took the key away, or a write was fenced.
    void wound_down(const Entity& key);
    // The body ends once its writes are answered: its last write.
    void end(const Entity& key);
    void deactivate(const Entity& key);
    void vacate(const Entity& key);

    World& world_;
    std::size_t slot_;
    core::node::NodeId id_;
    std::optional<node::node::Node> handle_;
    std::map<Entity, Activation> activations_;
    std::map<std::int64_t, std::function<void(core::outcome::Outcome)>> asks_;
    std::int64_t next_ask_ = 0;
    std::vector<std::function<bool()>> awaited_;
    std::deque<std::function<void()>> loop_;
    bool draining_ = false;
    std::uint64_t serials_ = 0;
    // The system is leaving: no new activation starts.
    bool winding_ = false;
    // Last writes of ended activations not answered yet.
    std::size_t ending_ = 0;
    std::vector<std::shared_ptr<std::function<void()>>> checks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavox::test::world
