// The record of a node in its cluster, shared by the loop and the transport
// tasks of the node: the threads its tasks run on, the loop inbox, the start
// task and, once it joined, the started node and its published handle. Each
// slot has its own mutex, held only for one take or put.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <tavox/net/spawn.hpp>
#include <tavox/node/node/running.hpp>

#include "node/cluster.hpp"
#include "node/inbox.hpp"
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

}  // namespace tavox::py::node::cluster
