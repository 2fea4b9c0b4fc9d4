// The identities every subsystem passes around: a cluster node, the target of
// a message, and a message paired with its destination.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tavox::core::node {

using Incarnation = std::array<std::uint8_t, 16>;

// The longest address a node may have, in bytes: a host name as long as DNS
// allows (253), a colon and a port of five digits. The wire carries none
// longer: a peer could make a node keep and pass on any length otherwise.
inline constexpr std::size_t address_limit = 259;

// A node of the cluster. Ordered by address (absent first, then bytewise),
// then by incarnation; two ids name the same node only when both match.
struct NodeId {
    std::optional<std::string> address;
    Incarnation incarnation{};

    auto operator<=>(const NodeId&) const = default;
    bool operator==(const NodeId&) const = default;

    // The incarnation as hyphenated lowercase hexadecimal, 8-4-4-4-12.
    std::string incarnation_text() const;
    // "host:port (incarnation)" or "None (incarnation)", for messages; an
    // address that is not one plain word is quoted (quote::token).
    std::string text() const;
};

std::string incarnation_text(const Incarnation& incarnation);

struct Entity {
    std::string actor;
    std::string key;
    // By actor type name, then key, both bytewise.
    auto operator<=>(const Entity&) const = default;
    bool operator==(const Entity&) const = default;
};

struct Reply {
    NodeId node;
    std::int64_t id = 0;
    bool operator==(const Reply&) const = default;
};

// Where a message goes: an entity, or the reply slot of an asking node.
using Target = std::variant<Entity, Reply>;

template <class M>
struct Send {
    NodeId to;
    M message;

    bool operator==(const Send&) const = default;
};

std::size_t hash_value(const NodeId& id);
std::size_t hash_value(const Entity& entity);
std::size_t hash_value(const Target& target);

}  // namespace tavox::core::node

template <>
struct std::hash<tavox::core::node::NodeId> {
    std::size_t operator()(const tavox::core::node::NodeId& id) const {
        return tavox::core::node::hash_value(id);
    }
};

template <>
struct std::hash<tavox::core::node::Entity> {
    std::size_t operator()(const tavox::core::node::Entity& e) const { return tavox::core::node::hash_value(e); }
};

template <>
struct std::hash<tavox::core::node::Target> {
    std::size_t operator()(const tavox::core::node::Target& t) const {
        return tavox::core::node::hash_value(t);
    }
};
