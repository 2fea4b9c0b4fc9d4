// The Python-side state of one node, shared by reference count between its
// system or client, its activations, refs and callbacks. Every table is
// behind its own mutex; the flags and counters are atomic.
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
#include <tavox/core/durability.hpp>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/outcome.hpp>
#include <tavox/core/store.hpp>
#include <tavox/node/events.hpp>
#include <tavox/node/membership/service.hpp>

#include "actor.hpp"
#include "node/catalog.hpp"
#include "node/replies.hpp"
#include "node/runs.hpp"
#include "node/storage.hpp"
#include "node/timers.hpp"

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

// The system-wide defaults of a node.
struct Settings {
    Duration idle_after{60, 0};
    Duration ask_timeout{10, 0};
    Duration write_timeout{5, 0};
    Duration leave_timeout{30, 0};
    Backoff backoff{2.0, Duration{0, 100'000'000}, Duration{10, 0}};
};

// A state operation of an activation.
namespace op {
struct Take {
    std::optional<Pages> initial;
};
struct Write {
    std::uint64_t activation = 0;
    Pages pages;
    bool active = true;
};
struct Delete {
    std::uint64_t activation = 0;
    bool active = true;
};
}  // namespace op
using Op = std::variant<op::Take, op::Write, op::Delete>;

// Event classes in the order of the observer's mask.
enum class Event : std::uint8_t {
    MemberChanged = 0,
    ActivationStarted = 1,
    ActivationEnded = 2,
    ActivationFailed = 3,
    WriteFailed = 4,
    HandoffStarted = 5,
    HandoffEnded = 6,
    ConnectionLost = 7,
    MessageDropped = 8,
};

template <class T>
struct Locked {
    std::mutex mutex;
    T value;
};

using Key = std::pair<std::string, std::string>;
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
};

struct Node : std::enable_shared_from_this<Node> {
    Node(Settings settings, NodeId identity, nb::object observer, nb::object store,
         std::shared_ptr<runtime::Threads> threads);
    ~Node();

    Locked<NodeId> identity;
    // The settings object the node last joined with, read again on a rejoin.
    Locked<nb::object> cluster_object;
    // The record of the cluster the node is in (starting, joined or leaving).
    Locked<std::shared_ptr<cluster::Joined>> slot;
    // The member list the node task last published.
    Locked<std::vector<tavox::node::membership::service::Member>> members;
    Locked<nb::object> writes;  // the installed Writes hook, or null
    Locked<nb::object> event_loop;
    // Bound methods of the loop, taken when it is set.
    struct LoopCalls {
        nb::object time, create_future, call_soon, call_later;
        bool monotonic = false;  // time() is asyncio's own: the monotonic clock
    };
    LoopCalls calls;
    Locked<nb::object> system;
    Locked<catalog::Catalog> catalog;
    Locked<core::store::LocalStore> local_store;
    // When the local store's durable keys reach the store object.
    Locked<core::durability::Policy> durability;
    nb::object store_object;
    Locked<replies::Replies> replies;
    // The time-outs of the pending asks, and when idle activations end.
    timers::Timers<std::int64_t> deadlines;
    struct Idle {
        nb::object activation;
        std::uint64_t run = 0;
    };
    timers::Timers<Idle> idles;
    Locked<replies::Cancels> cancels;
    Locked<std::unordered_map<Key, nb::object, KeyHash>> activations;
    runs::Runs runs;
    Locked<std::unordered_map<std::uintptr_t, nb::object>> tasks;
    // Calls of the store object in flight, by the identity of the future awaited.
    Locked<std::unordered_map<std::uintptr_t, nb::object>> storing;
    Locked<nb::object> drained;
    nb::object observer;
    std::shared_ptr<runtime::Threads> threads;
    std::atomic<std::uint64_t> holds;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> refused{0};  // write-through writes the store refused
    Settings settings;
    std::atomic<std::uint16_t> wanted{0xffff};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{false};
    // What a node on its way into its cluster was asked to send, each run
    // once the start ended: `in` says whether the node joined.
    using Deferred = std::move_only_function<void(Node& node, bool in)>;
    Locked<std::vector<Deferred>> held_back;

    // Identity, clocks, loop.
    NodeId id();
    nb::object running();  // RuntimeError "the system has not started"
    void set_loop(nb::object loop);
    nb::object call_soon(nb::handle callback);
    nb::object call_later(double delay, nb::handle callback);
    nb::object system_object();
    double now();
    static double clock();
    std::uint64_t hold() { return holds.fetch_add(1); }
    bool wants(Event e) const { return wanted.load(std::memory_order_relaxed) & (1u << unsigned(e)); }
    // The node's record and handle while it is in its cluster (joined, not
    // yet left): the roads of a joined node are the node task's; a node
    // without one takes everything itself.
    std::optional<cluster::Entered> cluster();
    bool joined();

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
    // Keeps `send` until the start ends; false (and `send` dropped unrun) when the node is not starting.
    bool defer(Deferred& send);
    // The start ended: what waited for it is sent (or, when the node did not join, refused).
    void joined_now(bool in);

    // Intake and the activation map.
    void hand(Command command);
    void take(Command command);
    nb::object attach(const std::string& actor, const std::string& key);  // None: the type is not here
    nb::object activation(const std::string& actor, const std::string& key);
    void vacate(nb::handle activation);
    std::vector<nb::object> census();
    void dropped(const std::string& actor, const std::string& key, std::string reason);

    // Replies, settling and cancellation.
    nb::object future();
    void waited(std::int64_t id, nb::handle future, nb::handle schema, std::uint32_t root);
    std::optional<replies::Waiting> forget(std::int64_t id);
    core::chain::Chain chain();
    void answer(const Target& to, Outcome outcome);
    // `lost`: the ask was in flight to a node that was lost, and what became
    // of its message is not known.
    void settle(std::int64_t id, Outcome outcome, bool lost = false);
    void cancelled(const std::string& actor, const std::string& key, const Target& reply);
    // Fails a pending reply with Unavailable and `text`.
    void fail(std::int64_t id, const std::string& text);
    void forsake();

    // The catalog.
    void learn(nb::handle object, actor::Shared definition);
    // The type of a name, learned by looking it up in its module when need
    // be. A name may come from a peer: its module is imported only when it
    // is already, or lies inside a package this node took actor types from.
    actor::Shared resolve(const std::string& name);
    bool imported_or_importable(const std::string& module);

    // State persistence: a future of the loop.
    nb::object persist(const std::string& actor, const std::string& key, Op op);

    // The store object of a node without a cluster. A store call's time limit
    // is in seconds.
    void stow(const std::string& actor, const std::string& key, double limit, const core::store::Storage& operation,
              storage::Completion done);
    void take_stored(const std::string& actor, const std::string& key, double limit, std::optional<Pages> initial,
                     nb::object future);
    void keep(const std::string& actor, const std::string& key, double limit, core::store::Stored save,
              nb::object future);
    // A durable type's setting, none for a type that is not durable.
    std::optional<storage::Durable> durable(const std::string& actor);
    // Carries out what the durability policy answered: a save that a write
    // waits for settles `waiter`. `limit`: the seconds the type's store calls
    // may take, when the caller knows them.
    void durably(core::durability::Effects effects, nb::handle waiter = nb::handle(),
                 std::optional<double> limit = std::nullopt);
    // The policy's timer: at `at` it is told the time.
    void armed(core::durability::Instant at);
    // A save of a period type, planned again by the policy when it fails.
    void flush(core::durability::effects::Save save, std::optional<double> limit = std::nullopt);
    // Drops a deletion's record from the store, asked again when it fails.
    void unstore(core::durability::effects::Forget forget);
    // A store failure nobody awaits, for the observer.
    void reported(const std::string& actor, const std::string& key, bool write, std::string text);
    // Saves what waits for its period and runs `then` once the store calls in
    // flight have ended, or leave_timeout has passed.
    void saved(std::move_only_function<void()> then);

    // Sets when an idle run of an activation ends.
    void idle(nb::handle activation, std::uint64_t run, double at);

    // Observer events of the Python side, built from their class's arguments.
    void observe(Event event, nb::object payload);
    // An event of the node task, or a store failure reported like one.
    void observe(const ::tavox::node::events::Event& event);

    // Leaving.
    void leave(nb::handle drained);
    void abandon();
    void departed(bool abort, nb::handle exit);
};

// Sixteen random bytes of a version-4 UUID.
core::node::Incarnation incarnation();

// The observer to keep: the package's LoggingObserver when absent.
nb::object observing(nb::handle observer);
// Reads the observer's `wants` into the mask.
void subscribe(Node& node);

// The package's NodeId of a node id.
nb::object identity(const NodeId& id);

}  // namespace tavox::py::node
