// The sweep of the keys a node keeps, after a change of where keys live:
// which to attach here, which activations to release, and which keys to
// hand to the nodes that keep them now.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/core/node.hpp"

namespace tavox::core::handoff::sweep {

using node::Entity;
using node::NodeId;

// A key this node's replica keeps; `active` when its state carries "@active".
struct Kept {
    std::string actor, key;
    bool active = false;
    bool operator==(const Kept&) const = default;
};

// A key to hand to `nodes`, its replicas now, a list without this node.
struct Handover {
    std::string actor, key;
    std::vector<NodeId> nodes;
    bool operator==(const Handover&) const = default;
};

// Where keys live as this node sees it.
class Where {
public:
    virtual ~Where() = default;
    virtual const NodeId& own() const = 0;
    // The node acting as the key's owner, none when no node does.
    virtual std::optional<NodeId> acting(std::string_view actor, std::string_view key) const = 0;
    // The key's replicas under the current placement.
    virtual std::vector<NodeId> replicas(std::string_view actor, std::string_view key) const = 0;
};

struct Swept {
    // Active kept keys this node acts as owner of and holds no activation of, in kept order.
    std::vector<Entity> attach;
    // Activations of keys this node no longer acts as owner of, in set order.
    std::vector<Entity> release;
    // Kept keys that are not pinned and whose replicas no longer include this node.
    std::vector<Handover> hand;
};

Swept sweep(const std::vector<Kept>& kept, const std::set<Entity>& attached, const Where& where);

}  // namespace tavox::core::handoff::sweep
