// Which keys a node must start, let go or hand over after something that
// placement depends on changed: a pure pass over the keys its replica keeps
// and the activations it runs, asking a view of placement where each belongs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavox/core/node.hpp"

namespace tavox::core::handoff::sweep {

using node::Entity;
using node::NodeId;

// A key this node's replica keeps; `active` when its pages carry the marker
// of a running activation.
struct Kept {
    std::string actor, key;
    bool active = false;
    bool operator==(const Kept&) const = default;
};

// A key to give to the nodes that now keep it.
struct Handover {
    std::string actor, key;
    std::vector<NodeId> nodes;
    bool operator==(const Handover&) const = default;
};

// What the sweep asks of placement.
class Where {
public:
    virtual ~Where() = default;
    virtual const NodeId& own() const = 0;
    // The node acting as the key's owner, if any.
    virtual std::optional<NodeId> owner(std::string_view actor, std::string_view key) const = 0;
    // The key's replicas in placement order.
    virtual std::vector<NodeId> replicas(std::string_view actor, std::string_view key) const = 0;
};

struct Swept {
    // Active kept keys this node owns and does not run, in kept order.
    std::vector<Entity> attach;
    // Running keys this node does not own, in the order given.
    std::vector<Entity> release;
    // Kept keys that are not pinned and whose replicas leave this node out.
    std::vector<Handover> handovers;
};

using View = std::pair<std::string_view, std::string_view>;

// `attached`: the keys whose activation runs here, ascending.
Swept sweep(std::span<const Kept> kept, std::span<const View> attached, const Where& where);

}  // namespace tavox::core::handoff::sweep
