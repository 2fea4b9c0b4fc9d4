// Hash values of composite keys, built from the standard hashes of their parts.
#pragma once

#include <cstddef>

namespace tavox::core::hash {

// Mixes `value` into `seed` so that the order of the parts matters.
constexpr std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace tavox::core::hash
