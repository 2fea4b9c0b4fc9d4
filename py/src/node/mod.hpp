// The Python-side state of one node, shared by reference count between its
// system or client, its activations, refs and callbacks.
#pragma once

#include <memory>

#include <tavox/core/node.hpp>

namespace tavox::py::runtime {
class Threads;
}

namespace tavox::py::node {

struct Node {
    core::node::NodeId id;
    std::shared_ptr<runtime::Threads> threads;
};

}  // namespace tavox::py::node
