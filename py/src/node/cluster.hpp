// What the node answers for a key's take: the Taken object an activation
// receives as the result of its take.
#pragma once

#include <mutex>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/core/store.hpp>

namespace tavox::py::node::cluster {

namespace nb = nanobind;

struct Taken {
    std::mutex mutex;
    std::optional<core::store::Held> held;
};

void add(nb::module_& m);
nb::object make_taken(std::optional<core::store::Held> held);
// Takes the record out of a Taken; TypeError for another object.
std::optional<core::store::Held> taken(nb::handle object);

}  // namespace tavox::py::node::cluster
