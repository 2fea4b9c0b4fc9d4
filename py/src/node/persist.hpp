// The one door through which an activation touches the durable state of its
// key, and what the node keeps of it: the local store of a node without a
// cluster, the durability policy that says when a durable type's writes reach
// the store object, and the calls of that store in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <nanobind/nanobind.h>
#include <tavox/core/durability.hpp>
#include <tavox/core/store.hpp>

#include "actor.hpp"
#include "node/cluster/entered.hpp"
#include "node/defaults.hpp"
#include "node/locked.hpp"
#include "node/observe.hpp"
#include "node/storage.hpp"

namespace tavox::py::node::persist {

namespace nb = nanobind;
using core::store::Pages;

class Persistence;

// What the durable state asks of the node that holds it: its loop and clock,
// the cluster it is in, the types it knows and the Writes hook.
class Ground {
public:
    // A future of the loop.
    virtual nb::object future() = 0;
    virtual double now() = 0;
    virtual nb::object call_later(double delay, nb::handle callback) = 0;
    // The node in its cluster: none on a node without one, or not in it now.
    virtual std::optional<cluster::Entered> cluster() = 0;
    // Whether the node was given a cluster, in it now or not.
    virtual bool clustered() = 0;
    virtual actor::Shared resolve(const std::string& actor) = 0;
    // The installed Writes hook, or null.
    virtual nb::object writes_hook() = 0;
    // The persistence, kept alive with the node for as long as the pointer
    // lives: what a store call in flight holds.
    virtual std::shared_ptr<Persistence> kept() = 0;

protected:
    ~Ground() = default;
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

class Persistence {
public:
    // `store`: the store object, or null. A deletion is given the settings'
    // leave_timeout to reach the store before its record is dropped from it.
    Persistence(Ground& ground, const defaults::Settings& settings, observe::Observer& observer, nb::object store);
    Persistence(const Persistence&) = delete;
    Persistence& operator=(const Persistence&) = delete;

    locked::Locked<core::store::LocalStore> local_store;
    // When the local store's durable keys reach the store object.
    locked::Locked<core::durability::Policy> durability;
    nb::object store_object;
    // Calls of the store object in flight, by the identity of the future awaited.
    locked::Locked<std::unordered_map<std::uintptr_t, nb::object>> storing;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> refused{0};  // write-through writes the store refused

    // A state operation: a future of the loop.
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
    // The seconds a store call of the type's keys may take.
    double limit(const std::string& actor);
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

private:
    Ground& ground_;
    const defaults::Settings& settings_;
    observe::Observer& observer_;
};

}  // namespace tavox::py::node::persist
