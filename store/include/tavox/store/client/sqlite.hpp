// The SQLite driver, whose statements run to their end on the calling thread.
#pragma once

#include <memory>
#include <string_view>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

// What follows "sqlite:" in the URL.
Result<std::shared_ptr<Driver>> sqlite(std::string_view rest);

}  // namespace tavox::store::client
