// The membership's own random choices: a xorshift64 generator whose whole
// state is one non-zero word that each owner keeps for itself.
//
// The core draws no entropy: the owner seeds a state from an unpredictable
// value it obtained (the node takes it from the system's random source, a
// simulation from its own seed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>
#include "tavox/core/broken.hpp"

namespace tavox::core::rolls {

// A fresh state from an unpredictable 64-bit value; always odd, so never zero.
std::uint64_t seed(std::uint64_t unpredictable);

// Advances the state (xorshift64, shifts 13, 7, 17) and returns it.
inline std::uint64_t next(std::uint64_t& state) {
    if (state == 0) broken::invariant("a generator state is never zero");
    std::uint64_t x = state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state = x;
    return x;
}

// An index in [0, n); n is at least 1. One draw.
inline std::size_t pick(std::uint64_t& state, std::size_t n) {
    if (n == 0) broken::invariant("a pick needs at least one element");
    return std::size_t(next(state) % n);
}

// Fisher-Yates from the back: a list of n elements draws n - 1 values.
template <class T>
void shuffle(std::uint64_t& state, std::span<T> items) {
    for (std::size_t c = items.size(); c >= 2; --c) {
        std::size_t j = std::size_t(next(state) % c);
        std::swap(items[c - 1], items[j]);
    }
}

// The first min(k, n) elements of a shuffled copy.
template <class T>
std::vector<T> sample(std::uint64_t& state, const std::vector<T>& items, std::size_t k) {
    std::vector<T> copy = items;
    shuffle(state, std::span<T>(copy));
    if (copy.size() > k) copy.resize(k);
    return copy;
}

}  // namespace tavox::core::rolls
