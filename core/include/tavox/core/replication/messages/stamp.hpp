// The versions of replicated state: an epoch orders the successive owners of a
// key, a stamp orders the writes within an epoch.
#pragma once

#include <cstdint>

#include "tavox/core/node.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::core::replication::messages {

struct Epoch {
    std::uint64_t round = 0;
    node::NodeId node;
    bool operator==(const Epoch&) const = default;
};

struct Stamp {
    Epoch epoch;
    std::uint64_t version = 0;
    bool operator==(const Stamp&) const = default;

    // By round, then epoch-node incarnation; within one epoch node by version.
    // Stamps of two nodes with equal round and incarnation but different
    // addresses are ordered neither way.
    static bool before(const Stamp& a, const Stamp& b);
};

// ["Stamp", {"epoch": {"round": uint, "node": NodeId}, "version": uint}]
void write_stamp(wire::Writer& w, const Stamp& stamp);
wire::Result<Stamp> read_stamp(wire::Reading& r);

}  // namespace tavox::core::replication::messages
