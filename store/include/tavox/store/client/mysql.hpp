// The MySQL and MariaDB driver, over MariaDB Connector/C on lanes of its own.
#pragma once

#include <memory>

#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/error.hpp"
#include "tavox/store/client/url.hpp"

namespace tavox::store::client {

Result<std::shared_ptr<Driver>> mysql(const Url& url);

}  // namespace tavox::store::client
