// How a ref's messages leave through the node: what it tells, what it asks
// and waits for, and the answers a body gives to asks.
#pragma once

#include <memory>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/core/bytes.hpp>
#include <tavox/core/chain.hpp>
#include <tavox/core/node.hpp>

#include "refs.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::sending {

namespace nb = nanobind;

// Sends encoded bytes to a target through the node.
// An ask carries `chain`, or else the chain of the running body.
void send(const core::node::Target& target, const std::shared_ptr<Node>& node, core::bytes::Bytes bytes,
          std::optional<core::node::Target> reply, std::optional<core::chain::Chain> chain = std::nullopt);
void tell(const refs::Ref& ref, nb::handle msg);
// The chain of the body the current task runs, for the asks it makes; empty outside a body.
core::chain::Chain chain(Node& node);
nb::object ask(const refs::Ref& ref, nb::handle msg);
// Gives refs these roads; once, when the module is added.
void add();

}  // namespace tavox::py::node::sending
