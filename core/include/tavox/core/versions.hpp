// The versions of a key's state. An epoch orders the successive owners of a
// key, a stamp orders the writes within an epoch: replication and handoff
// compare them, the local store of a node without a cluster issues them, and
// the durable store keeps a stamp as its 32-byte version (`core::store`).
#pragma once

#include <cstdint>

#include "tavox/core/node.hpp"

namespace tavox::core::versions {

struct Epoch {
    std::uint64_t round = 0;
    node::NodeId node;
    bool operator==(const Epoch&) const = default;

    // By round, then incarnation; the address plays no part, so epochs equal
    // in both are equal in this order.
    static bool lower(const Epoch& a, const Epoch& b);
};

struct Stamp {
    Epoch epoch;
    std::uint64_t version = 0;
    bool operator==(const Stamp&) const = default;

    // By round, then epoch-node incarnation; within one epoch node by version.
    // Stamps of two nodes with equal round and incarnation but different
    // addresses are ordered neither way.
    static bool before(const Stamp& a, const Stamp& b);

    // The order of the 32-byte stored version: round, incarnation, version.
    // The address is not stored, so a stamp read back from the store compares
    // with a live one by these three alone.
    static bool older(const Stamp& a, const Stamp& b);
};

}  // namespace tavox::core::versions
