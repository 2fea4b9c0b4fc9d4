// The Python-side state of one node, shared by reference count between its
// system or client, its activations, refs and callbacks.
#pragma once

#include <memory>

#include <tavox/core/node.hpp>

namespace tavox::py::node {

struct Node {
    core::node::NodeId id;
};

}  // namespace tavox::py::node
