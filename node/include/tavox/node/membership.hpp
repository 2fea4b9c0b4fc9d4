// The node's membership component as the node task drives it: the membership
// service of a full member, or the member directory of a client. Called only
// from the node task, one operation at a time; `now` is seconds since the node
// task started.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/membership/table.hpp"
#include "tavox/core/node.hpp"

namespace tavox::node::membership {

namespace service {
struct Member;
struct Outgoing;
}  // namespace service

using core::node::NodeId;
using core::membership::table::Transition;
using core::membership::table::Types;

class Members {
public:
    virtual ~Members() = default;

    // Every member that has not left, with its status and types.
    virtual std::vector<service::Member> members() const = 0;
    // The queued outgoing messages, oldest first; the queue is left empty.
    virtual std::vector<service::Outgoing> take() = 0;
    // One received "membership" payload. `from` is the node of the connection
    // it arrived on, absent for a message the node looped back to itself.
    virtual void receive(core::bytes::ByteView payload, const std::optional<NodeId>& from, double now) = 0;
    // Whether the member list may have changed since the last call; clears it.
    virtual bool changed() = 0;
    // Makes the next `changed` true.
    virtual void mark() = 0;
    virtual bool joined() const = 0;
    // The queued status changes, oldest first; the queue is left empty.
    virtual std::vector<Transition> transitions() = 0;
    virtual void join() = 0;
    virtual void anti_entropy() = 0;
    // The transport could not reach the node; true when the requests pending
    // at that node are to fail at once.
    virtual bool unreached(const NodeId& node, double now) = 0;
    // The cluster expelled this node.
    virtual bool removed() const = 0;
    // Alive members are more than half of the members that have not left.
    virtual bool majority() const = 0;
    // The table holds records of nodes this node never saw alive that say
    // they are suspect or dead (the members that did see them still place
    // keys on them, and this node's list, without them, places keys
    // otherwise), or a member it holds alive whose list it has not taken
    // (which may hold such records).
    virtual bool unvouched() const { return false; }
    virtual void probe(double now) = 0;
    virtual void expire(double now) = 0;
    virtual void graft(double now) = 0;
    virtual void shuffle(double now) = 0;
    // The node now hosts these actor types too.
    virtual void know(Types types, double now) = 0;
    virtual void leave(double now) = 0;
    virtual void depart(double now) = 0;
    // Something arrived from the node over a connection.
    virtual void heard(const NodeId& node, double now) = 0;
    // The connection to the node was lost.
    virtual void lost(const NodeId& node) = 0;
    // A routed command came back as a wrong owner: the list may be stale.
    virtual void refresh() = 0;
    // A command found no member to go to: the list may be stale.
    virtual void missed(double /*now*/) {}
    // What the node should warn its user of since the last call, oldest first.
    virtual std::vector<std::string> warnings() { return {}; }
    // Whether a member took this node for dead since the last call (and may
    // have placed its keys elsewhere meanwhile); clears it.
    virtual bool held_dead() { return false; }
};

}  // namespace tavox::node::membership
