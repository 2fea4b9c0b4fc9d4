// What arrives on the four channels. Every envelope names the node it came
// from (none when this node looped it back to itself), and a message is
// taken only from the node it claims to come from.
#pragma once

#include "tavox/net/endpoint.hpp"
#include "tavox/node/node/held.hpp"

namespace tavox::node::node {

// Handles one envelope, its sender checked against what it claims.
void received(const Sending& sender, Held& held, net::endpoint::Received envelope, double now);

}  // namespace tavox::node::node
