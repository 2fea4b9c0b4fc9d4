// The error of the schema layer: one message, prefixed with the path of the
// field at fault.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::schema::error {

struct SchemaError {
    std::string message;

    SchemaError() = default;
    explicit SchemaError(std::string text) : message(std::move(text)) {}
    // Malformed msgpack reads as the byte layer's own text.
    explicit SchemaError(const msgpack::Malformed& malformed) : message(malformed.text()) {}

    // "a.b.c: message", or the message alone for an empty path.
    static SchemaError at(std::span<const std::string> path, std::string message);
    // "segment: message": errors wrapped from the inside out read outermost first.
    static SchemaError under(SchemaError error, std::string_view segment);
    // "expected {}, got {}"
    static SchemaError mismatch(std::string_view expected, std::string_view found);

    bool operator==(const SchemaError&) const = default;
};

}  // namespace tavox::core::schema::error
