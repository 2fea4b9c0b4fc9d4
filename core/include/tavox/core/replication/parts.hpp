// Cutting a key's pages into message-sized parts and joining them again.
//
// Every caller passes the same limit: the part budget of its service. The
// functions here only plan, copy and join; none of them fails on any input.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tavox/core/bytes.hpp"

namespace tavox::core::replication::parts {

// A key's state: page name to bytes, iterated in bytewise order of the names.
using Pages = std::map<std::string, bytes::Bytes>;

// (page name, byte length) pairs, in the order of the map they were taken from.
using Sizes = std::vector<std::pair<std::string, std::uint64_t>>;

// The bytes [start, end) of one page placed in a part. An empty piece still
// creates the page on the receiving side.
struct Piece {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Piece&) const = default;
};

using Part = std::vector<Piece>;

// At least one part; parts are numbered from 0 in this order.
using Plan = std::vector<Part>;

// What one piece costs inside a part, and what a copy entry costs in a group.
inline constexpr std::uint64_t piece_overhead = 16;
inline constexpr std::uint64_t copy_overhead = 1040;

// The most parts one key's state may take, so at most this many budgets of
// one key's pages: an owner refuses a state that needs more, and a replica
// staging a write, an owner fetching a state and a handoff joining a copy
// take no part numbered at or past it.
inline constexpr std::uint32_t part_limit = 256;

// Sums that stop at the largest value instead of wrapping.
inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

Sizes sizes(const Pages& pages);

// Places the described pages into parts costing at most `limit` each; a page
// whose name leaves no room for a byte of data travels whole in a part of its own.
Plan plan(const Sizes& sizes, std::uint64_t limit);

// The bytes one part's pieces describe; pieces that do not fit their page are skipped.
Pages cut(const Pages& pages, const Part& pieces);

// sizes, plan and cut of every part: at least one page map.
std::vector<Pages> split(const Pages& pages, std::uint64_t limit);

// Joins a received part: a page already present grows by the part's bytes.
void append(Pages& into, Pages&& part);

// What `packed` needs of a handoff copy: its key and its pages.
template <class C>
concept Entry = requires(const C& c) {
    { c.key } -> std::convertible_to<const std::string&>;
    { c.pages } -> std::convertible_to<const Pages&>;
};

template <Entry C>
std::uint64_t cost(const C& entry) {
    std::uint64_t total = plus(copy_overhead, entry.key.size());
    for (const auto& [name, bytes] : entry.pages) {
        total = plus(total, plus(piece_overhead + name.size(), bytes.size()));
    }
    return total;
}

// Groups copies for messages, keeping their order: a group always takes at
// least one entry, so an entry larger than `limit` travels alone. At least one group.
template <Entry C>
std::vector<std::vector<C>> packed(std::vector<C> entries, std::uint64_t limit) {
    std::vector<std::vector<C>> groups(1);
    std::uint64_t total = 0;
    for (auto& entry : entries) {
        const std::uint64_t c = cost(entry);
        total = plus(total, c);
        if (!groups.back().empty() && total > limit) {
            groups.emplace_back();
            total = c;
        }
        groups.back().push_back(std::move(entry));
    }
    return groups;
}

}  // namespace tavox::core::replication::parts
