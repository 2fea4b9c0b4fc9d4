// The Python-side state of one node, shared by reference count between its
// system or client, its activations, refs and callbacks. It holds its parts,
// each with the tables it owns: the actor types it knows (catalog.hpp), the
// commands it takes in and the activations that run here (intake.hpp), the
// asks waiting for answers (replies.hpp), the durable state of the keys
// (persist.hpp) and the observer (observe.hpp); and itself the loop, the
// cluster it is in and its leaving. Every table is behind its own mutex; the
// flags and counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nanobind/nanobind.h>
#include <tavox/core/backoff.hpp>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/outcome.hpp>
#include <tavox/core/store.hpp>
#include <tavox/node/membership/service.hpp>

#include "actor.hpp"
#include "node/catalog.hpp"
#include "node/defaults.hpp"
#include "node/ids.hpp"
#include "node/intake.hpp"
#include "node/locked.hpp"
#include "node/observe.hpp"
#include "node/persist.hpp"
#include "node/replies.hpp"
#include "node/runs.hpp"

namespace tavox::py::runtime {
class Threads;
}
namespace tavox::py::node::cluster {
struct Joined;
struct Entered;
}  // namespace tavox::py::node::cluster

namespace tavox::py::node {

namespace nb = nanobind;
using core::backoff::Backoff;
using core::backoff::Duration;
using core::mailbox::Command;
using core::mailbox::Deliver;
using core::node::NodeId;
using core::node::Target;
using core::outcome::Outcome;
using core::store::Pages;

using defaults::Settings;

// A state operation of an activation (persist.hpp).
namespace op = persist::op;
using persist::Op;

// Event classes in the order of the observer's mask (observe.hpp).
using observe::Event;

using intake::Key;

struct Node final : std::enable_shared_from_this<Node>, persist::Ground {
    Node(Settings settings, NodeId identity, nb::object observer, nb::object store,
         std::shared_ptr<runtime::Threads> threads);
    ~Node();

    locked::Locked<NodeId> identity;
    // The settings object the node last joined with, read again on a rejoin.
    locked::Locked<nb::object> cluster_object;
    // The record of the cluster the node is in (starting, joined or leaving).
    locked::Locked<std::shared_ptr<cluster::Joined>> slot;
    // The member list the node task last published.
    locked::Locked<std::vector<tavox::node::membership::service::Member>> members;
    locked::Locked<nb::object> writes;  // the installed Writes hook, or null
    locked::Locked<nb::object> event_loop;
    // Whether `event_loop` holds a loop: what the hot calls check, without its lock.
    std::atomic<bool> looping{false};
    // Bound methods of the loop, taken when it is set.
    struct LoopCalls {
        nb::object time, create_future, call_soon, call_later;
        bool monotonic = false;  // time() is asyncio's own: the monotonic clock
        // For asyncio's own loops: the Future class, called with loop= (the
        // keyword's name in `loop_keyword`), as create_future does, or with
        // nothing while `running_loop()` (asyncio's) gives this very loop.
        nb::object future_class, loop, loop_keyword, running_loop;
    };
    LoopCalls calls;
    locked::Locked<nb::object> system;
    // The actor types it knows.
    catalog::Types catalog;
    // The asks waiting for answers, and the answers given.
    replies::Asks replies;
    // The commands taken in, and the activations that run here.
    intake::Intake intake;
    runs::Runs runs;
    locked::Locked<std::unordered_map<std::uintptr_t, nb::object>> tasks;
    locked::Locked<nb::object> drained;
    // Who is told of the events, and which ones it wants.
    observe::Observer observer;
    std::shared_ptr<runtime::Threads> threads;
    std::atomic<std::uint64_t> holds;
    Settings settings;
    // The durable state of the keys, and the store object.
    persist::Persistence persistence;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    // What a node on its way into its cluster was asked to send, each run
    // once the start ended: `in` says whether the node joined.
    using Deferred = std::move_only_function<void(Node& node, bool in)>;
    locked::Locked<std::vector<Deferred>> held_back;

    // Identity, clocks, loop.
    NodeId id();
    // Whether `other` names this node.
    bool is(const NodeId& other);
    nb::object running();  // RuntimeError "the system has not started"
    void set_loop(nb::object loop);
    nb::object call_soon(nb::handle callback);
    nb::object call_later(double delay, nb::handle callback) override;
    nb::object system_object();
    double now() override;
    static double clock();
    std::uint64_t hold() { return holds.fetch_add(1); }
    // The node's record and handle while it is in its cluster (joined, not
    // yet left): the roads of a joined node are the node task's; a node
    // without one takes everything itself.
    std::optional<cluster::Entered> cluster() override;
    bool joined();
    // Whether the node was given a cluster, in it now or not.
    bool clustered() override;

    // Entering and leaving a cluster.
    void join(nb::handle cluster, nb::handle loop, nb::handle future, nb::handle owner);
    // The awaitable of `__aenter__` over its future; a start that fails or is
    // cancelled shuts its record down and leaves the node as it was.
    nb::object entry(nb::handle future);
    void rejoin();
    // The cluster expelled the node: its activations go, and it joins again.
    void removed();
    // The end of leaving: flags set, pending replies failed, `exit` resolved.
    void over(nb::handle exit);
    // A deactivation that deleted the key lets the node task forget its claim.
    void released(const std::string& actor, const std::string& key, std::uint64_t claim);
    // Whether the node is on its way into its cluster, and owns nothing yet.
    bool starting();
    // The one way anything waits for the node to join its cluster: `send`
    // runs once the start ended (`in` says whether the node joined), or at
    // once, joined, when the node is not on its way into a cluster.
    void when_joined(Deferred send);
    // The start ended: what waited for it is sent (or, when the node did not join, refused).
    void joined_now(bool in);

    // A future of the loop.
    nb::object future() override;
    // What the durable state asks of the node besides.
    actor::Shared resolve(const std::string& actor) override;
    nb::object writes_hook() override;
    std::shared_ptr<persist::Persistence> kept() override;
    // Fails what waits on the node: its pending replies, and the tasks piped into it.
    void forsake();

    // Leaving.
    void leave(nb::handle drained);
    void abandon();
    void departed(bool abort, nb::handle exit);
};

}  // namespace tavox::py::node
