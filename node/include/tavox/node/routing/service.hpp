// Where an actor command goes. Given a routed command and where placement
// says its key lives, `Routing` decides an action that the node task carries
// out: send the command on, hand it to the host, keep it waiting, or fail it.
// A node that does not own a key bounces the command to its origin, which
// retries after a growing delay until the nodes agree on the owner or the
// write time-out is spent. It reads no clock and sends nothing.
#pragma once

#include <string>
#include <variant>

#include "tavox/core/node.hpp"
#include "tavox/node/instant.hpp"
#include "tavox/node/routing/wire.hpp"

namespace tavox::node::routing::service {

using core::mailbox::Command;
using core::node::NodeId;
using core::outcome::Outcome;
using instant::Duration;

namespace place {
// This node acts as the owner of the key.
struct Here {
    bool operator==(const Here&) const = default;
};
// No owner to route to yet: the node has not joined, or the key's range is
// still on its way to this node.
struct Wait {
    bool operator==(const Wait&) const = default;
};
// Another node owns the key.
struct Node {
    NodeId id;
    bool operator==(const Node&) const = default;
};
// No node acts as the owner of the key.
struct Nobody {
    bool operator==(const Nobody&) const = default;
};
}  // namespace place

using Place = std::variant<place::Here, place::Wait, place::Node, place::Nobody>;

namespace action {
// An ask is answered with the outcome; a tell or a start is reported with the reason.
struct Fail {
    Command command;
    std::string reason;
    Outcome outcome;
    bool operator==(const Fail&) const = default;
};
struct Send {
    wire::Message message;
    NodeId to;
    bool operator==(const Send&) const = default;
};
// To the host of this node.
struct Hand {
    Command command;
    bool operator==(const Hand&) const = default;
};
// Into the key's waiting queue, not to be routed again before the delay.
struct Wait {
    wire::Routed routed;
    Duration delay{};
    bool operator==(const Wait&) const = default;
};
struct Cancel {
    wire::Cancel cancel;
    bool operator==(const Cancel&) const = default;
};
}  // namespace action

using Action = std::variant<action::Fail, action::Send, action::Hand, action::Wait, action::Cancel>;

// The wait before retry number k (from 1) of a bounced command: 10 ms,
// doubling up to 1 s.
Duration retry_delay(std::uint32_t k);

class Routing {
public:
    explicit Routing(NodeId node) : node_(std::move(node)) {}

    // A command this node routes: new, or released from the waiting queue.
    Action route(wire::Routed routed, const Place& place) const;
    // A message received on "actors"; `timeout` is the write time-out of its
    // actor type.
    Action receive(wire::Message message, const Place& place, Duration timeout) const;
    // A command for a key this node owns.
    Action hand(Command command) const;

    const NodeId& node() const { return node_; }
    bool leaving() const { return leaving_; }
    // The node is leaving: commands that would run here fail from now on.
    void leave() { leaving_ = true; }

private:
    NodeId node_;
    bool leaving_ = false;
};

}  // namespace tavox::node::routing::service
