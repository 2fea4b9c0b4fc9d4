// The cluster bridge: the node configuration read from the settings objects
// (settings.hpp), the host of the node task on the event loop (bridge.hpp),
// joining and leaving a cluster (joined.hpp), the queries whose answers the
// node task gives on the transport threads (entered.hpp) and what the
// replicas hold for a key (taken.hpp). Here, the names they share.
#pragma once

#include <nanobind/nanobind.h>
#include <tavox/node/node/cluster.hpp>
#include <tavox/node/node/handle.hpp>

namespace tavox::py::actor {
struct Definition;
}
namespace tavox::py::node {
struct Node;
}  // namespace tavox::py::node
namespace tavox::py::node::defaults {
struct Settings;
}  // namespace tavox::py::node::defaults

namespace tavox::py::node::cluster {

namespace nb = nanobind;
using Config = tavox::node::node::Cluster;
using defaults::Settings;
using Handle = tavox::node::node::Node;

}  // namespace tavox::py::node::cluster
