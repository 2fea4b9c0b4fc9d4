// A range of ring tokens that a ring transition moves between nodes.
#pragma once

#include <cstdint>

namespace tavox::core::placement {

struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Range&) const = default;
};

}  // namespace tavox::core::placement
