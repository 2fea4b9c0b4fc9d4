/*
 * Builds a schema tree from a flat vector of nodes that refer to each other by index. Tree::new_
 * first follows every link to its end and rewrites all indices past the links, then adds a tagged
 * twin of a dataclass root, and last computes for each node a mask of value kinds. The order
 * matters: the twin copies indices that are already resolved, and the masks cover the twin as
 * well.
 */
#include "tavox/core/schema/ir.hpp"

#include <cstdlib>
#include "tavox/core/broken.hpp"

namespace tavox::core::schema::ir {

namespace {

using msgpack::bit;

// Passes f a reference to each index a node holds, so f can rewrite it in place. A new kind that
// holds indices needs a branch here, or its links stay unresolved.
template <class F>
void each_index(Node& node, F&& f) {
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, kind::Items>) {
                f(n.element);
            } else if constexpr (std::is_same_v<T, kind::Tuple>) {
                for (auto& e : n.elements) f(e);
            } else if constexpr (std::is_same_v<T, kind::Mapping>) {
                f(n.key);
                f(n.value);
            } else if constexpr (std::is_same_v<T, kind::Dataclass> || std::is_same_v<T, kind::Tagged>) {
                for (auto& field : n.fields) f(field.node);
            } else if constexpr (std::is_same_v<T, kind::Union>) {
                for (auto& a : n.alternatives) f(a);
                for (auto& d : n.dataclasses) f(d.second);
            } else if constexpr (std::is_same_v<T, kind::Ref> || std::is_same_v<T, kind::Link>) {
                f(n.node);
            }
        },
        node);
}

std::uint8_t mask_of(const Node& node, const std::vector<std::uint8_t>& masks) {
    // An int node writes a bool as true or false, so it reads them too.
    if (auto* n = std::get_if<kind::Native>(&node); n && n->kind == ValueKind::Int)
        return msgpack::bit(ValueKind::Int) | msgpack::bit(ValueKind::Bool);
    // A link is resolved away before the masks, so it has none.
    if (std::holds_alternative<kind::Link>(node)) return 0;
    return written(node, [&](Index a) { return masks[a]; });
}

}  // namespace

std::expected<Tree, error::SchemaError> Tree::new_(std::vector<Node> nodes, Index root) {
    const std::size_t n = nodes.size();
    if (root >= n) broken::invariant("a schema tree's root is one of its nodes");
    std::vector<Index> resolved(n);
    for (std::size_t i = 0; i < n; ++i) {
        // With 0 linking to 1, 1 linking to 2 and 2 a real node, all three resolve to 2. A chain
        // without a loop makes fewer than n moves, so reaching n + 1 proves that links only lead
        // back to links.
        std::size_t at = i, moves = 0;
        while (auto* link = std::get_if<kind::Link>(&nodes[at])) {
            if (link->node >= n) broken::invariant("a schema link points at a node of its tree");
            at = link->node;
            if (++moves == n + 1) return std::unexpected(error::SchemaError(recursive_text));
        }
        resolved[i] = Index(at);
    }
    for (auto& node : nodes) {
        each_index(node, [&](Index& index) {
            if (index >= n) broken::invariant("a schema node refers to a node of its tree");
            index = resolved[index];
        });
    }
    Tree tree;
    tree.root = resolved[root];
    tree.message = tree.root;
    if (auto* d = std::get_if<kind::Dataclass>(&nodes[tree.root])) {
        kind::Tagged tagged;
        // The copy is complete before emplace_back, which may reallocate nodes and leave d
        // dangling.
        static_cast<kind::Record&>(tagged) = *d;
        nodes.emplace_back(std::move(tagged));
        tree.message = Index(nodes.size() - 1);
    }
    tree.masks.assign(nodes.size(), 0);
    // A node's mask can depend on nodes that come later or on itself through a cycle, so the
    // passes repeat until one changes nothing.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::uint8_t m = mask_of(nodes[i], tree.masks);
            if (m != tree.masks[i]) {
                tree.masks[i] = m;
                changed = true;
            }
        }
    }
    tree.nodes = std::move(nodes);
    return tree;
}

}  // namespace tavox::core::schema::ir
