// Where a message handed to the pool goes. Apart from the pool itself so that
// the libraries that only name targets need neither Asio nor OpenSSL.
#pragma once

#include <string>
#include <variant>

#include "tavox/core/node.hpp"

namespace tavox::net::pool {

// A node (dialled at its address) or, for a seed whose node is not known
// yet, an address.
struct Node {
    core::node::NodeId id;
    bool operator==(const Node&) const = default;
};
struct Address {
    std::string text;
    bool operator==(const Address&) const = default;
};
using Target = std::variant<Node, Address>;

}  // namespace tavox::net::pool
