/*
 * Draws a 64-bit starting value and turns such a value into a repeatable sequence of mixed
 * numbers, from which the membership code seeds its rolls.
 */
#include "tavox/node/membership/entropy.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace tavox::node::membership::entropy {

std::uint64_t unpredictable() {
    unsigned char bytes[8];
    std::uint64_t value = 0;
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
        std::memcpy(&value, bytes, sizeof value);
    } else {
        // Only the spread of random choices depends on it, never safety.
        value = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return value;
}

std::uint64_t split(std::uint64_t& state) {
    // The caller's state advances by an odd step, wrapping at 64 bits, so successive calls differ.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace tavox::node::membership::entropy
