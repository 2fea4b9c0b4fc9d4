// What the node task asks of its host, the Python side. Every operation only
// queues work and returns at once, from a transport thread; answers come back
// as commands on the node handle, never by a call into the node task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/core/mailbox.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/outcome.hpp"
#include "tavox/node/events.hpp"
#include "tavox/node/membership/service.hpp"
#include "tavox/node/node/handle.hpp"
#include "tavox/node/replication/service/storing.hpp"

namespace tavox::node::node {

class Host {
public:
    virtual ~Host() = default;

    // A start or a delivery for a key this node acts as the owner of.
    virtual void hand(const Node& node, core::mailbox::Command command) = 0;
    // The answer of request `id`; an id the host no longer knows is ignored.
    virtual void settle(std::int64_t id, Outcome outcome) = 0;
    // Request `id` was in flight to a node that was lost (it died or left, or
    // the connection to it ended): its answer may have been lost with it, and
    // its message may or may not have been processed. It fails with `outcome`.
    virtual void forsaken(std::int64_t id, Outcome outcome) { settle(id, std::move(outcome)); }
    // The member list changed.
    virtual void members(std::vector<Member> members) = 0;
    // An actor type first named by another node: the host looks it up and
    // answers with Learn or GiveUp.
    virtual void meet(const Node& node, std::string actor) = 0;
    // Start an activation of the key here; the host answers with Attached.
    virtual void attach(const Node& node, std::string actor, std::string key) = 0;
    // The key is no longer this node's: its activation winds down and ends,
    // which the host reports with Detached.
    virtual void release(std::string actor, std::string key) = 0;
    // Withdraw the request from the key's mailbox or running body.
    virtual void cancel(std::string_view actor, std::string_view key, const Target& request) = 0;
    // The cluster expelled this node.
    virtual void removed() = 0;
    virtual void observe(events::Event event) = 0;
    // Run a store operation; the host answers with Carried.
    virtual void store(const Node& node, replication::service::Storing request) = 0;
    // Something the user should hear of, written as a warning.
    virtual void warn(std::string /*text*/) {}
    // Whether the host holds so much it has not yet taken up that the node
    // task should take nothing more from its peers for now: they wait under
    // the transport's flow control, and nothing is refused or lost. The
    // node task looks again every few milliseconds.
    virtual bool crowded() const { return false; }
};

}  // namespace tavox::node::node
