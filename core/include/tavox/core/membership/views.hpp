// The overlay views: a small symmetric active view of neighbours, over which
// the broadcast tree runs and which is probed, and a larger passive view of
// nodes to promote when a neighbour fails. Joins spread by random walks, a
// full active view evicts a random neighbour, and shuffles refresh the
// passive view.
//
// A pure state machine: given a received overlay message and its sender, it
// returns the effects to carry out, in order. Its random choices draw on its
// own generator state.
#pragma once

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "tavox/core/node.hpp"

namespace tavox::core::membership::views {

using node::NodeId;

struct Join {
    bool operator==(const Join&) const = default;
};
struct ForwardJoin {
    NodeId joiner;
    std::uint32_t ttl = 0;
    bool operator==(const ForwardJoin&) const = default;
};
struct Neighbor {
    bool priority = false;  // the sender's active view is empty
    bool operator==(const Neighbor&) const = default;
};
struct NeighborReply {
    bool accepted = false;
    bool operator==(const NeighborReply&) const = default;
};
struct Disconnect {
    bool operator==(const Disconnect&) const = default;
};
struct Shuffle {
    NodeId origin;
    std::vector<NodeId> sample;
    std::uint32_t ttl = 0;
    bool operator==(const Shuffle&) const = default;
};
struct ShuffleReply {
    std::vector<NodeId> sample;
    bool operator==(const ShuffleReply&) const = default;
};

// The overlay message.
using View = std::variant<Join, ForwardJoin, Neighbor, NeighborReply, Disconnect, Shuffle, ShuffleReply>;

using Send = node::Send<View>;
// The node entered the active view.
struct Up {
    NodeId node;
    bool operator==(const Up&) const = default;
};
// The node left the active view.
struct Down {
    NodeId node;
    bool operator==(const Down&) const = default;
};
using Effect = std::variant<Send, Up, Down>;

class Views {
public:
    // `rolls` is a seeded generator state (never zero). A capacity of 0 leaves
    // that view empty for good.
    Views(NodeId node, std::uint64_t active_capacity, std::uint64_t passive_capacity, std::uint32_t join_walk,
          std::uint32_t passive_walk, std::uint64_t rolls);

    std::vector<Effect> receive(const NodeId& sender, const View& message);
    std::vector<Effect> add_active(const NodeId& node);
    void add_passive(const NodeId& node);
    // Drops the node; with keep, an active node moves to the passive view.
    std::vector<Effect> remove(const NodeId& node, bool keep);
    // Asks passive nodes to fill the free places of the active view.
    std::vector<Effect> promote();
    // Drops the passive nodes `keep` refuses (the owner's table does not
    // list them).
    void retain(const std::function<bool(const NodeId&)>& keep);
    // Sends a sample of both views on a walk to a random neighbour.
    std::vector<Effect> shuffle();
    // The first min(k, size) nodes of a shuffled copy; draws on the generator.
    std::vector<NodeId> sample(const std::vector<NodeId>& nodes, std::size_t k);

    const NodeId& node() const { return node_; }
    const std::vector<NodeId>& active() const { return active_; }
    const std::vector<NodeId>& passive() const { return passive_; }
    bool is_active(const NodeId& node) const;
    bool is_passive(const NodeId& node) const;
    std::uint64_t active_capacity() const { return active_capacity_; }
    std::uint64_t passive_capacity() const { return passive_capacity_; }
    std::uint32_t join_walk() const { return join_walk_; }
    std::uint32_t passive_walk() const { return passive_walk_; }
    std::uint64_t rolls() const { return rolls_; }
    // Refusals of this node's Neighbor requests since its active view last grew.
    std::uint64_t refused() const { return refused_; }
    // Low-priority requests refused this many times in a row make the next
    // promotion ask one node with priority: a node whose neighbours all lie in
    // a small part of the overlay, while every other node's view is full,
    // would otherwise be refused for good.
    std::uint64_t escalate_after() const { return passive_capacity_ < 1 ? 1 : passive_capacity_; }

private:
    // This node's Neighbor requests to one node not answered yet; `stale` of
    // them went out before this node last evicted it, so their answers are out
    // of date (an accepting one was overtaken by the Disconnect).
    struct Asked {
        NodeId node;
        std::uint32_t open = 0;
        std::uint32_t stale = 0;
    };

    void ask(NodeId node, bool priority, std::vector<Effect>& out);
    // Takes the answer of a request out of `asked_`; false when it is stale.
    bool answered(const NodeId& node);
    void on_reply(const NodeId& sender, const NeighborReply& m, std::vector<Effect>& out);
    void add_active_into(const NodeId& node, std::vector<Effect>& out);
    void remove_into(const NodeId& node, bool keep, std::vector<Effect>& out);
    void promote_into(std::vector<Effect>& out);
    std::vector<Effect> on_forward_join(const NodeId& sender, const ForwardJoin& m);
    std::vector<Effect> on_shuffle(const NodeId& sender, const Shuffle& m);

    NodeId node_;
    std::vector<NodeId> active_;
    std::vector<NodeId> passive_;
    std::uint64_t active_capacity_;
    std::uint64_t passive_capacity_;
    std::uint32_t join_walk_;
    std::uint32_t passive_walk_;
    std::uint64_t rolls_;
    // At most as many nodes as both views hold: the oldest entry makes room.
    std::vector<Asked> asked_;
    std::uint64_t refused_ = 0;
};

}  // namespace tavox::core::membership::views
