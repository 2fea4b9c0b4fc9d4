// The three drivers, each made from its URL.
#pragma once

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

}  // namespace tavox::store::client
