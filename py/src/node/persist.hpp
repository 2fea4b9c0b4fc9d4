// The one door through which an activation touches the durable state of its
// key, and what the node keeps of it: the local store of a node without a
// cluster, the durability policy that says when a durable type's writes reach
// the store object, and the calls of that store in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <nanobind/nanobind.h>
#include <tavox/core/durability.hpp>
#include <tavox/core/store.hpp>

#include "node/locked.hpp"
#include "node/storage.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::persist {

namespace nb = nanobind;
using core::store::Pages;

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
    // `store`: the store object, or null; `forget_after`: how long a deletion
    // is given to reach the store before its record is dropped from it.
    Persistence(Node& node, nb::object store, core::durability::Duration forget_after);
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
    Node& node_;
};

}  // namespace tavox::py::node::persist
