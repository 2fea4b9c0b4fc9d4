// The node commands, each carried out completely without waiting.
#pragma once

#include "tavox/node/node/ask.hpp"
#include "tavox/node/node/held.hpp"

namespace tavox::node::node {

// Carries one command out; false for Stop. `now` is the membership's time.
bool asked(const Sending& sender, Held& held, Ask command, double now);

}  // namespace tavox::node::node
