// What arrives on the four channels. Every envelope names the node it came
// from (none when this node looped it back to itself), and a message is
// taken only from the node it claims to come from.
#pragma once

#include "tavox/net/endpoint.hpp"
#include "tavox/node/node/held.hpp"

namespace tavox::node::node {

// Handles one envelope, its sender checked against what it claims.
void received(const Sending& sender, Held& held, net::endpoint::Received envelope, double now);

// A request to this node's replica, from `from` (none: this node's own): kept
// back while the key's holder may still answer from memory, else taken.
void request(const Sending& sender, Held& held, core::replication::messages::Request request,
             const std::optional<NodeId>& from);

// Takes up again the prepares kept back whose holder no longer bars them.
void unbar(const Sending& sender, Held& held, Instant now);

}  // namespace tavox::node::node
