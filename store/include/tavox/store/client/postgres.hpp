// The PostgreSQL driver, over libpq in its non-blocking mode.
#pragma once

#include <memory>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/error.hpp"
#include "tavox/store/client/url.hpp"

namespace tavox::store::client {

Result<std::shared_ptr<Driver>> postgres(const Url& url);

}  // namespace tavox::store::client
