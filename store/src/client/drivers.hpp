// The three drivers, each made from its URL.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "tavox/store/client/connection.hpp"
#include "tavox/store/client/url.hpp"

namespace tavox::store::client {

Result<std::shared_ptr<Driver>> postgres(const Url& url);
Result<std::shared_ptr<Driver>> mysql(const Url& url);
// What follows "sqlite:" in the URL.
Result<std::shared_ptr<Driver>> sqlite(std::string_view rest);

// The text of a driver's report, without the password and the line breaks
// and blanks some libraries end it with.
std::string reported(std::string_view text, std::string_view password);

// Statement texts looked up without copying them (with std::equal_to<>).
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tavox::store::client
