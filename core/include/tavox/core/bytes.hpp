// Owned and borrowed byte strings, as every format of the core uses them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavox::core::bytes {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tavox::core::bytes
