// The handle of a running node task, the only way into it: cheap to clone,
// usable from any thread. Every operation puts one command on the node
// task's unbounded queue without waiting, or reads what the node task
// publishes; those that need an answer await a one-shot reply on the
// transport threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavox/core/chain.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/net/watch.hpp"
#include "tavox/node/node/bell.hpp"
#include "tavox/node/membership/service.hpp"
#include "tavox/node/node/ask.hpp"

namespace tavox::node::replication::service {
struct Written;
}

namespace tavox::node::node {

using core::bytes::Bytes;
using core::mailbox::Command;
using membership::service::Member;

// What every clone of the handle and the node task's state share.
struct Reach {
    NodeId id;
    net::channel::Sender<Ask> commands;
    // Rung after every command queued (none for a handle without a task).
    std::shared_ptr<Bell> bell;
    // The member list the node task last published.
    net::watch::Watch<std::vector<Member>> members;
    std::shared_ptr<net::pool::Pool> pool;
    // The replication service's write counters, read by statistics.
    std::shared_ptr<replication::service::Written> writes;
    // limits.message: routed commands and answers are checked against it.
    std::uint64_t message = 0;
    // Published by the node task after every event, read without a lock:
    // the asks in flight to other nodes, and the commands waiting for their keys.
    std::atomic<std::uint64_t> pending{0};
    std::atomic<std::uint64_t> waiting{0};
    // What the node holds to send in bulk or for pulls it keeps: its
    // outbox and the pulls of nodes it does not know yet, in bytes.
    std::atomic<std::uint64_t> kept{0};
};

class Node {
public:
    explicit Node(std::shared_ptr<Reach> reach) : reach_(std::move(reach)) {}

    const NodeId& id() const { return reach_->id; }
    const std::shared_ptr<Reach>& reach() const { return reach_; }

    // Queues the command; after the node task has ended it is dropped, with
    // every reply sender it holds.
    void ask(Ask command) const;

    // Queues the command for the owner of its key, or says why it is larger
    // than a message between two nodes may be (and queues nothing).
    std::expected<void, std::string> route(Command command) const;
    std::expected<void, std::string> start(std::string actor, std::string key, std::optional<Bytes> state) const;
    std::expected<void, std::string> deliver(std::string actor, std::string key, Bytes message,
                                             std::optional<Target> reply, core::chain::Chain chain) const;
    // An answer to a reply slot that would be too large becomes TooLarge.
    void answer(Target target, Outcome outcome) const;
    // An ask of this node was answered here without the node task: it is no
    // longer in flight (nothing is queued while no ask is).
    void settled(std::int64_t id) const;
    void cancel(std::string actor, std::string key, Target request) const;
    void release(std::string actor, std::string key, std::uint64_t activation) const;
    void attached(std::string actor, std::string key) const;
    void detached(std::string actor, std::string key) const;
    // The member list last published.
    std::vector<Member> members() const;

    // Awaited on the transport threads; a node task that has ended gives the
    // empty placement, the empty list, or "{actor}/{key}: this node has stopped".
    asio::awaitable<Placed> placed(std::string actor, std::string key) const;
    asio::awaitable<std::vector<core::replication::replica::Kept>> stored() const;
    asio::awaitable<Taken> activate(std::string actor, std::string key, std::optional<Pages> initial) const;
    asio::awaitable<Done> commit(std::string actor, std::string key, std::uint64_t activation, Pages pages,
                                 bool active) const;
    asio::awaitable<Done> delete_(std::string actor, std::string key, std::uint64_t activation, bool active) const;

private:
    std::shared_ptr<Reach> reach_;
};

}  // namespace tavox::node::node
