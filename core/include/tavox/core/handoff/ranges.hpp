// The key ranges a ring transition brings to a node, and whether a key is
// still arriving while those ranges are being pulled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/placement.hpp"

namespace tavox::core::handoff::ranges {

using node::NodeId;
using placement::Range;
using placement::Ring;
using placement::Token;

// Wide enough to hold 2^64, so that an arc never wraps.
using Wide = unsigned __int128;

// The tokens t with lo <= t < hi, 0 <= lo <= hi <= 2^64.
struct Arc {
    Wide lo = 0;
    Wide hi = 0;
    bool operator==(const Arc&) const = default;
};

inline constexpr Wide circle = Wide(1) << 64;

// The arcs covering the same tokens as the ranges, sorted by (lo, hi), not merged.
std::vector<Arc> arcs(const std::vector<Range>& ranges);
// The same, merged: disjoint and in ascending order, so that a token is
// looked up in them by bisection. A list of ranges a peer sends costs its
// length times its logarithm once, then the logarithm a key.
std::vector<Arc> merged(const std::vector<Range>& ranges);
// Whether the token lies in one of the merged arcs.
bool covers(const std::vector<Arc>& merged, Token token);
// Whether two lists of merged arcs share a token: one pass over both.
bool overlap(const std::vector<Arc>& a, const std::vector<Arc>& b);
// Whether every token of the merged arcs `inner` lies in the merged arcs `outer`.
bool within(const std::vector<Arc>& inner, const std::vector<Arc>& outer);

// The tokens whose keys have `node` among their first n replicas on `to` but
// not on `from`; a wrapping range comes first, then the others in ascending order.
std::vector<Range> gained(const Ring& from, const Ring& to, const NodeId& node, std::size_t n);

// The pull of the ranges of one ring transition by this node.
struct Transfer {
    std::string actor;
    // The ring the transition leaves: a key's replicas on it are its sources.
    Ring ring;
    std::vector<Range> ranges;
    std::uint64_t id = 0;
    // How many replicas of a key on `ring` count as its sources.
    std::size_t replicas = 0;
    // How many of those must have delivered before the key has arrived.
    std::size_t need = 0;
    std::set<NodeId> expected;
    // Sources whose stream ended.
    std::set<NodeId> done;
    // Sources whose stream ended while they were not still receiving themselves.
    std::set<NodeId> settled;
    // Sources whose stream said they do not keep every token asked: they
    // delivered, yet count for no key.
    std::set<NodeId> strangers;

    // The sources still streaming; the transfer is complete when this is empty.
    std::set<NodeId> pending() const;

    // Whether a key with this token is still arriving under this transfer.
    bool receiving(Token token) const;
};

}  // namespace tavox::core::handoff::ranges
