/*
 * Builds the texts of schema errors with the place first: at turns the path a, b and the message
 * bad into "a.b: bad", while under puts one more segment before a finished error.
 */
#include "tavox/core/schema/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavox::core::schema::error {

SchemaError SchemaError::at(std::span<const std::string> path, std::string message) {
    // Without this an empty path would leave a bare ": " before the message.
    if (path.empty()) return SchemaError(std::move(message));
    return SchemaError(fmt::format("{}: {}", fmt::join(path, "."), message));
}

SchemaError SchemaError::under(SchemaError error, std::string_view segment) {
    return SchemaError(fmt::format("{}: {}", segment, error.message));
}

SchemaError SchemaError::mismatch(std::string_view expected, std::string_view found) {
    return SchemaError(fmt::format("expected {}, got {}", expected, found));
}

}  // namespace tavox::core::schema::error
