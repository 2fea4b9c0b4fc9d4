// The messages of the handoff, which moves the states of key ranges between
// nodes on the replication channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/core/replication/messages.hpp"

namespace tavox::core::handoff::messages {

using node::NodeId;
using replication::messages::Copy;
using replication::messages::Names;

// The node `node` gains `ranges` of type `actor` and asks a source for their keys.
struct PullRange {
    std::string actor;
    NodeId node;
    std::uint64_t transfer = 0;
    std::vector<placement::Range> ranges;
    bool operator==(const PullRange&) const = default;
};

// One batch of a source's answer to a PullRange.
struct RangeKeys {
    std::string actor;
    NodeId replica;
    std::uint64_t transfer = 0;
    std::uint64_t stream = 0;
    std::uint32_t part = 0;
    bool final = false;
    bool receiving = false;
    std::vector<Copy> keys;
    // The replica keeps every token asked for: false, its stream counts for
    // no key. (Absent from an earlier peer's message: true.)
    bool keeps = true;
    bool operator==(const RangeKeys&) const = default;
};

// One batch of keys `node` pushes to a node that is to hold them now.
struct HandKeys {
    std::string actor;
    NodeId node;
    std::uint64_t stream = 0;
    std::uint32_t part = 0;
    bool final = false;
    std::vector<Copy> keys;
    bool operator==(const HandKeys&) const = default;
};

// The keys `replica` took from a HandKeys message.
struct TookKeys {
    std::string actor;
    NodeId replica;
    Names keys;
    bool operator==(const TookKeys&) const = default;
};

using Pull = std::variant<PullRange, RangeKeys, HandKeys, TookKeys>;

inline std::string_view kind_of(const Pull& pull) {
    static constexpr std::string_view names[] = {"PullRange", "RangeKeys", "HandKeys", "TookKeys"};
    return names[pull.index()];
}

inline const std::string& actor_of(const Pull& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.actor; }, m);
}

}  // namespace tavox::core::handoff::messages
