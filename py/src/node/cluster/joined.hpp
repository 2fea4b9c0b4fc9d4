// The record of a node in its cluster, shared by the loop and the transport
// tasks of the node: the threads its tasks run on, the loop inbox, the start
// task and, once it joined, the started node and its published handle. Each
// slot has its own mutex, held only for one take or put.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/net/spawn.hpp>
#include <tavox/node/node/kind.hpp>
#include <tavox/node/node/running.hpp>

#include "inbox.hpp"
#include "node/cluster/mod.hpp"
#include "runtime.hpp"

namespace tavox::py::node::cluster {

struct Joined {
    Joined(runtime::Spawner spawner, std::shared_ptr<inbox::Bell> bell, std::shared_ptr<runtime::Threads> threads)
        : spawner(std::move(spawner)), bell(std::move(bell)), threads(std::move(threads)) {}
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined();

    // The start, leave and query tasks run here.
    const runtime::Spawner spawner;
    const std::shared_ptr<inbox::Bell> bell;

    std::mutex threads_mutex;
    std::shared_ptr<runtime::Threads> threads;
    std::mutex running_mutex;
    std::optional<tavox::node::node::Running> running;
    std::mutex start_mutex;
    std::optional<net::spawn::Handle> start;
    // Filled once, when the node joined; never emptied.
    std::mutex node_mutex;
    std::optional<Handle> node;

    std::optional<Handle> published();
};

// Takes the transport threads, opens the loop inbox, builds the host and the
// record, spawns the start, and puts the record in the node's cluster slot.
// `future` settles with `owner` once the node joined, or with Refused.
void enter(const std::shared_ptr<Node>& node, Config config, nb::handle address_map, nb::handle loop,
           nb::handle future, nb::handle owner, bool hosting);
// Stops the node task, gracefully or by abort, then settles `exit` on the loop
// (or, without one, joins again: the cluster removed the node).
void leave(const std::shared_ptr<Joined>& joined, const std::shared_ptr<Node>& node, bool abort, nb::handle exit);
// Aborts the start if it still runs and lets the transport threads go.
void shutdown(Joined& joined);

// The settings of an actor type as the node task keeps them.
tavox::node::node::Kind kind(const actor::Definition& definition);

}  // namespace tavox::py::node::cluster
