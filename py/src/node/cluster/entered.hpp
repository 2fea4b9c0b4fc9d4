// Queries of a joined node: a task on the transport threads awaits the node
// task's answer and hands it to the loop, which settles the caller's future.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/store.hpp>

#include "node/cluster/mod.hpp"

namespace tavox::py::node::cluster {

struct Joined;

// A node in its cluster: its record and the published node handle.
struct Entered {
    std::shared_ptr<Joined> joined;
    Handle node;
};

// The package's Placement of an owner (none: no owner) and its replicas.
nb::object located(const std::optional<core::node::NodeId>& owner, const std::vector<core::node::NodeId>& replicas);
void placed(const Entered& entered, nb::handle future, std::string actor, std::string key);
void stored(const Entered& entered, nb::handle future);
// Take (Taken), write or delete (None); a failure sets Unavailable, Fencing or MessageTooLarge.
void activate(const Entered& entered, nb::handle future, std::string actor, std::string key,
              std::optional<core::store::Pages> initial);
void commit(const Entered& entered, nb::handle future, std::string actor, std::string key, std::uint64_t activation,
            core::store::Pages pages, bool active);
void delete_(const Entered& entered, nb::handle future, std::string actor, std::string key,
             std::uint64_t activation, bool active);

}  // namespace tavox::py::node::cluster
