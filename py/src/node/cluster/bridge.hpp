// The host of the node task: every call of the node task becomes a closure
// on the node's loop inbox, run on the event loop; store requests of the
// built-in store go to its own threads instead.
#pragma once

#include <memory>

#include <tavox/node/node/host.hpp>

#include "node/inbox.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::cluster {

// The host of `node`'s node task, holding the node weakly.
std::shared_ptr<tavox::node::node::Host> bridge(const std::shared_ptr<Node>& node, std::shared_ptr<inbox::Bell> bell);

}  // namespace tavox::py::node::cluster
