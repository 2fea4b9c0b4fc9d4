// The versions of replicated state: an epoch orders the successive owners of a
// key, a stamp orders the writes within an epoch.
#pragma once

#include <cstdint>
#include <optional>

#include "tavox/core/node.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::core::replication::messages {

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

// {"round": uint, "node": NodeId}
void write_epoch(wire::Writer& w, const Epoch& epoch);
// {"epoch": {"round", "node"}, "version": uint}
void write_stamp(wire::Writer& w, const Stamp& stamp);
// nil, or ["Stamp", {...}] / ["Epoch", {...}]
void stamp_of(wire::Writer& w, const std::optional<Stamp>& stamp);
void epoch_of(wire::Writer& w, const std::optional<Epoch>& epoch);

// The bare maps: both fields required, in any order, unknown keys skipped.
wire::Result<Epoch> read_epoch(wire::Reading& r);
wire::Result<Stamp> read_stamp(wire::Reading& r);
// nil, or a two-element array of a text (its wording not compared) and the map.
wire::Result<std::optional<Stamp>> read_optional_stamp(wire::Reading& r);
wire::Result<std::optional<Epoch>> read_optional_epoch(wire::Reading& r);

}  // namespace tavox::core::replication::messages
