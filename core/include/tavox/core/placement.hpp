// The consistent-hash ring: keys and nodes as tokens on one circle of
// unsigned 64-bit values, the replicas of a token, the token ranges a node
// keeps, one-node-at-a-time transitions between rings, and pinned keys.
//
// Everything here is pure computation over values and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"

namespace tavox::core::placement {

using node::NodeId;
using Token = std::uint64_t;

// Every ring a node builds gives each member this many tokens.
inline constexpr std::size_t tokens_per_node = 128;

// The tokens t with start < t <= end, wrapping through zero when start >= end;
// start == end is the whole circle.
struct Range {
    Token start = 0;
    Token end = 0;

    bool contains(Token t) const { return start < end ? start < t && t <= end : t > start || t <= end; }
    bool operator==(const Range&) const = default;
};

// The ring's own order of nodes: incarnation bytes first, then the address
// text (an absent address counts as empty text and comes before a present
// empty one, so that distinct ids never tie).
bool ring_before(const NodeId& a, const NodeId& b);

struct RingOrder {
    bool operator()(const NodeId& a, const NodeId& b) const { return ring_before(a, b); }
};

// The 8-byte unkeyed BLAKE2b digest, first byte most significant.
Token digest(bytes::ByteView bytes);

// The token of a key: the digest of "{actor}/{key}".
Token token(std::string_view actor, std::string_view key);

// A node's n tokens, ascending: the digests of "{address}/{incarnation}/{i}",
// an absent address written None.
std::vector<Token> tokens_of(const NodeId& node, std::size_t n);

struct Ring {
    // Each node once, in ring order.
    std::vector<NodeId> members;
    // Ascending; equal tokens stand in the ring order of their owners.
    std::vector<Token> tokens;
    // owners[i] is the index in `members` of the node whose token tokens[i] is.
    std::vector<std::uint32_t> owners;

    // The ring of the given nodes with n tokens each (a node listed twice counts once).
    static Ring build(std::vector<NodeId> nodes, std::size_t n = tokens_per_node);

    const NodeId& owner(std::size_t index) const { return members[owners[index]]; }
    bool has(const NodeId& node) const;

    // The first min(n, members) distinct owners met clockwise from the first
    // token at or after `token`, wrapping; the first is the one the ring gives the key to.
    std::vector<NodeId> replicas(Token token, std::size_t n) const;

    // The member index of the first of those replicas that `take` accepts,
    // asked of each in order; none when it accepts none. The usual handful
    // of replicas is walked without building a list.
    template <class Take>
    std::optional<std::uint32_t> first_replica(Token token, std::size_t n, Take&& take) const {
        const std::size_t k = n < members.size() ? n : members.size();
        if (k == 0 || tokens.empty()) return std::nullopt;
        if (k > 8) {
            for (std::uint32_t m : replica_indexes(token, k))
                if (take(m)) return m;
            return std::nullopt;
        }
        std::uint32_t met[8];
        std::size_t found = 0;
        const std::size_t count = tokens.size();
        std::size_t i = start(token);
        for (std::size_t step = 0; step < count && found < k; ++step, ++i) {
            if (i == count) i = 0;
            const std::uint32_t m = owners[i];
            bool seen = false;
            for (std::size_t j = 0; j < found; ++j) seen = seen || met[j] == m;
            if (seen) continue;
            met[found++] = m;
            if (take(m)) return m;
        }
        return std::nullopt;
    }

    // The ranges whose keys have `node` among their n replicas; a wrapping range comes first.
    std::vector<Range> ranges_of(const NodeId& node, std::size_t n) const;

    // A new ring with `node` removed when it is a member, else added with n tokens.
    Ring applied(const NodeId& node, std::size_t n) const;

    bool operator==(const Ring&) const = default;

private:
    // The index of the first token at or after `token`, wrapping.
    std::size_t start(Token token) const;
    // The member indexes of the first k distinct owners from `token`.
    std::vector<std::uint32_t> replica_indexes(Token token, std::size_t k) const;
};

// The rings passed through when changing `from`'s members one node at a time
// into `to`'s: additions first, then removals, each in ring order; the last ring
// is `to` itself. Empty when both have the same members.
std::vector<Ring> chain(const Ring& from, const Ring& to, std::size_t n);

// "@{address}/{key}": a key kept by the node that advertises the address.
std::string pin(std::string_view address, std::string_view key);

// The "host:port" a key is pinned to, as a slice of the key; nothing for any other key.
std::optional<std::string_view> pinned(std::string_view key);

}  // namespace tavox::core::placement
