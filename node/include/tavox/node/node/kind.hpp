// The settings of one actor type as the node task keeps them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tavox/core/replication/owner.hpp"

namespace tavox::node::node {

struct Kind {
    std::string name;
    // The type's own write time-out; none: the node's.
    std::optional<std::chrono::nanoseconds> write_timeout;
    // None: not durable; else every write, or once a period.
    core::replication::owner::Durable durable;
    std::uint64_t replicas = 3;
    bool pinned = false;
    core::replication::owner::Level write = core::replication::owner::Level::majority;

    bool operator==(const Kind&) const = default;
};

}  // namespace tavox::node::node
