// The body's inbox: messages opened as it reads, reads merged with a source,
// wake-ups when a message comes, cycles of asks found, and idling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/bytes.hpp>
#include <tavox/core/chain.hpp>
#include <tavox/core/node.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

void wake(nb::handle self);
std::optional<Deliver> next(nb::handle self);
nb::object opened(nb::handle self, const core::bytes::Bytes& message);
std::optional<std::string> closed(nb::handle self, const core::chain::Chain& chain);
void decide(nb::handle self, core::node::Target reply, core::chain::Chain chain);
void idling(nb::handle self, std::uint64_t number);
// The idle deadline of a run came up.
void idle_fired(nb::handle self, std::uint64_t number);
// The body's read of its inbox (merged with `source` when there is one): a
// future, or StopAsyncIteration raised.
nb::object read(nb::handle self, std::uint64_t number, nb::handle source);
nb::object merging(nb::handle self, std::uint64_t number, nb::handle source);
// Gives `target` what the finished `source` gave or raised.
void copy(nb::handle source, nb::handle target);
// A new future holding what the finished task gave or raised.
nb::object delivered(Node& node, nb::handle task);
// Gives `target` what the finished `source` gave or raised, or cancels it
// with `source`; a `target` already done is left alone.
void relay(nb::handle source, nb::handle target);

}  // namespace tavox::py::node::activation
