// A started node: its handle and its node task. Starting builds everything
// the node task needs (endpoint, membership, replication, placement, handoff)
// and completes once the node joined; a started node leaves gracefully or
// crashes, and dropping it aborts its node task.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavox/net/endpoint.hpp"
#include "tavox/net/spawn.hpp"
#include "tavox/node/node/cluster.hpp"
#include "tavox/node/node/handle.hpp"
#include "tavox/node/node/held.hpp"
#include "tavox/node/node/host.hpp"
#include "tavox/node/node/kind.hpp"

namespace tavox::node::node {

// The clocks the node task reads: the monotonic one and its coarse form, or
// a simulation's.
struct Clocks {
    instant::Clock monotonic = instant::monotonic;
    instant::Clock coarse = instant::coarse;
};

// Everything the node task holds, built from the configuration: the
// membership component (`entropy` seeds its random choices; none: the
// system's random source), placement, handoff and replication. `reach` names
// the node; its member list, write counters and message limit are set here.
Held assemble(const Cluster& cluster, std::vector<Kind> kinds, std::shared_ptr<Host> host, bool member,
              std::shared_ptr<Reach> reach, Clocks clocks, std::optional<std::uint64_t> entropy = std::nullopt);

using net::endpoint::Unstarted;

class Running {
public:
    // Runs on the transport threads, where the node's tasks run too. A member
    // (an actor system) listens and owns keys; a client does neither. Fails
    // with the text of what went wrong, or "the node stopped before it joined".
    static asio::awaitable<std::expected<Running, Unstarted>> start(Cluster cluster, std::vector<Kind> kinds,
                                                                    std::shared_ptr<Host> host, bool member);

    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    // Aborts the node task, without waiting for it.
    ~Running();

    const Node& node() const { return node_; }

    // Leaves the cluster, waits for the outgoing handoffs at most the leave
    // time-out, then stops the node task and waits until it has ended.
    static asio::awaitable<void> leave(Running running);
    // Waits for the outgoing handoffs; after the leave time-out, gives the
    // keys still owed (reported as abandoned).
    asio::awaitable<std::vector<Entity>> handed() const;
    // Aborts the node task where it stands; ends when it and the accept loop have.
    static asio::awaitable<void> crash(Running running);

private:
    Running(std::optional<net::spawn::Handle> listener, Duration leave_timeout, Node node, net::spawn::Handle task)
        : listener_(std::move(listener)), leave_timeout_(leave_timeout), node_(std::move(node)), task_(std::move(task)) {}

    std::optional<net::spawn::Handle> listener_;
    Duration leave_timeout_;
    Node node_;
    std::optional<net::spawn::Handle> task_;
};

}  // namespace tavox::node::node
