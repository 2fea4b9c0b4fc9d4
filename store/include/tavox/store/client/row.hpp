// Statement parameters and a row read back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

using core::bytes::Bytes;
using core::bytes::ByteView;

// One bound value; it borrows its bytes for the duration of the call.
struct Param {
    enum class Type { binary, text, null_binary };
    Type type;
    std::string_view data;

    static Param binary(ByteView bytes) { return {Type::binary, core::bytes::text(bytes)}; }
    static Param text(std::string_view text) { return {Type::text, text}; }
    static Param null_binary() { return {Type::null_binary, {}}; }
};

// A column of a row: NULL, bytes, or a value of a type that is not bytes
// (named by the database's name for its type).
struct Null {};
struct Other {
    std::string type;
};
using Column = std::variant<Null, Bytes, Other>;

struct Row {
    std::vector<Column> columns;

    // Column i as bytes: NULL and other types are decode errors.
    Result<Bytes> bytes(std::size_t i) const;
    // Column i as bytes, NULL giving nothing.
    Result<std::optional<Bytes>> optional_bytes(std::size_t i) const;
};

}  // namespace tavox::store::client
