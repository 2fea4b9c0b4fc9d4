/*
 * Reads a row's columns as bytes and keeps SQL NULL apart from an empty value. `bytes` builds on
 * `optional_bytes` and adds the refusal of NULL; an index past the end or a value of another type
 * comes back as a decode error.
 */
#include "tavox/store/client/row.hpp"

#include <fmt/format.h>

namespace tavox::store::client {

Result<std::optional<Bytes>> Row::optional_bytes(std::size_t i) const {
    if (i >= columns.size()) return std::unexpected(Error::decode(fmt::format("the row has no column {}", i)));
    const auto& column = columns[i];
    if (std::holds_alternative<Null>(column)) return std::optional<Bytes>{};
    if (auto* other = std::get_if<Other>(&column))
        return std::unexpected(Error::decode(
            fmt::format("column {} holds a value of type {}, which does not read as bytes", i, other->type)));
    // `std::get` throws on another alternative, so a new column type needs its own check above.
    return std::optional<Bytes>(std::get<Bytes>(column));
}

Result<Bytes> Row::bytes(std::size_t i) const {
    auto got = optional_bytes(i);
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) return std::unexpected(Error::decode(fmt::format("column {} is NULL, where bytes were expected", i)));
    return std::move(**got);
}

}  // namespace tavox::store::client
