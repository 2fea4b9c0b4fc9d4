// The host of the node task: every call of the node task becomes a closure
// on the node's loop inbox, run on the event loop; store requests of the
// built-in store go to its own threads instead.
#pragma once

#include <cstdint>
#include <memory>

#include <tavox/node/node/host.hpp>

#include "inbox.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::cluster {

// The host of `node`'s node task, holding the node weakly. It is crowded
// (and the node task takes nothing more from its peers) while what it handed
// the loop and the loop has not yet run weighs more than `limit` bytes.
std::shared_ptr<tavox::node::node::Host> bridge(const std::shared_ptr<Node>& node, std::shared_ptr<inbox::Bell> bell,
                                                std::uint64_t limit);

}  // namespace tavox::py::node::cluster
