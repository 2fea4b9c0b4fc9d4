#include "tavox/core/rolls.hpp"

namespace tavox::core::rolls {

std::uint64_t seed(std::uint64_t unpredictable) {
    // The multiplication spreads a weak value over all bits; bit 0 keeps the
    // state away from zero, where xorshift would stay forever.
    return (unpredictable * 0x9e3779b97f4a7c15ULL) | 1;
}

}  // namespace tavox::core::rolls
