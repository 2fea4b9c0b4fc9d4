// Where this node routed its own tells and starts, so that a wrong-owner
// answer for one is taken only from the node it went to. Nothing answers a
// tell, so entries are never settled: they live for two generations of
// `capacity` entries each, the older dropped whole when the newer fills. A
// bounce that comes back later than that finds nothing and is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tavox/core/node.hpp"

namespace tavox::node::routing::sent {

using core::node::NodeId;

class Sent {
public:
    static constexpr std::size_t default_capacity = 100'000;

    explicit Sent(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    void note(std::string_view actor, std::string_view key, const NodeId& to);
    bool went(std::string_view actor, std::string_view key, const NodeId& to) const;
    std::size_t size() const { return current_.size() + previous_.size(); }

private:
    // actor, key and the address and incarnation of the node, each framed by
    // its length so that no two triples run together.
    static std::string entry(std::string_view actor, std::string_view key, const NodeId& to);

    std::unordered_set<std::string> current_, previous_;
    std::size_t capacity_;
};

}  // namespace tavox::node::routing::sent
