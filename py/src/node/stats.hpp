// What a node counts now, and the rows of its activations.
#pragma once

#include <nanobind/nanobind.h>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::stats {

namespace nb = nanobind;

nb::object snapshot(Node& node);
// The activations of the node as the package's Activation objects, by type and key.
nb::tuple listing(Node& node);

}  // namespace tavox::py::node::stats
