// What the replicas hold for a key, handed to the activation that takes it.
#pragma once

#include <mutex>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/core/store.hpp>

#include "node/cluster/mod.hpp"

namespace tavox::py::node::cluster {

struct Taken {
    std::mutex mutex;
    std::optional<core::store::Held> held;
};

void add(nb::module_& m);
nb::object make_taken(std::optional<core::store::Held> held);
// Takes the record out of a Taken; TypeError for another object.
std::optional<core::store::Held> taken(nb::handle object);

}  // namespace tavox::py::node::cluster
