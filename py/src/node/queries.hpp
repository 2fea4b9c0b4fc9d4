// The queries of a system about keys and members.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/node.hpp>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::queries {

namespace nb = nanobind;

// RuntimeError "the system has stopped" or "the system has not started".
void checked(Node& node);
nb::object referenced(const std::shared_ptr<Node>& node, nb::handle actor, const std::string& key, nb::handle initial,
                      nb::handle at);
nb::object whereabouts(const std::shared_ptr<Node>& node, nb::handle actor, const std::string& key, nb::handle at);
nb::object listed(Node& node);
nb::list replicas(const std::string& actor, const std::string& key, nb::iterable nodes, nb::handle count);

}  // namespace tavox::py::node::queries
