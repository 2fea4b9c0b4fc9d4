// A broken invariant of the transport stops the task, as everywhere else.
#pragma once

#include "tavox/core/broken.hpp"

namespace tavox::net::detail {

using core::broken;

}  // namespace tavox::net::detail
