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

// A message was queued, or the node began to shut down.
void wake(nb::handle self);
// The next message for the body, taken from the mailbox: the one way a
// message leaves the mailbox for a body (Python or native); the askers a
// freed slot wakes are answered on the way.
std::optional<Deliver> next(nb::handle self);
// Hands the body its next message (the Next effect): the read a Python body
// waits on gets it (or ends, when the node shuts down and nothing came); a
// native body steps it, true when it may take its next input at once.
bool hand_next(nb::handle self);
nb::object opened(nb::handle self, const core::bytes::Bytes& message);
// The same, read with `def`, the type that runs the key.
nb::object opened(nb::handle self, const actor::Shared& def, const core::bytes::Bytes& message);
std::optional<std::string> closed(nb::handle self, const core::chain::Chain& chain);
void decide(nb::handle self, core::node::Target reply, core::chain::Chain chain);
void idling(nb::handle self, std::uint64_t number);
// An idle deadline came up: run `number`'s, or a native body's rest (none).
void idle_fired(nb::handle self, std::optional<std::uint64_t> number);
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
