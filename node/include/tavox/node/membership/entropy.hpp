// The unpredictable word that seeds the membership's random choices.
#pragma once

#include <cstdint>

namespace tavox::node::membership::entropy {

// From the system's random source.
std::uint64_t unpredictable();

// Steps a word and returns an independent-looking value (SplitMix64), so
// that one word can seed several generators.
std::uint64_t split(std::uint64_t& state);

}  // namespace tavox::node::membership::entropy
