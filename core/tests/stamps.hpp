// Test helpers: stamps and the nodes of their epochs, from a few numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavox/core/node.hpp"
#include "tavox/core/versions.hpp"

namespace tavox::test {

// A node whose 16 incarnation bytes are all `fill`.
inline core::node::NodeId node_of(std::optional<std::string> address, std::uint8_t fill) {
    core::node::NodeId node;
    node.address = std::move(address);
    node.incarnation.fill(fill);
    return node;
}

inline core::versions::Stamp stamp(std::uint64_t round, std::uint8_t incarnation, std::uint64_t version,
                                   std::optional<std::string> address = std::nullopt) {
    return {{round, node_of(std::move(address), incarnation)}, version};
}

}  // namespace tavox::test
