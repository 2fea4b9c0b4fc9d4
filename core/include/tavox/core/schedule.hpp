// The schedules of one key, kept together in its "@schedules" page as
// ["Schedules", {"schedules": [{"name", "message", "due", "every"}, ...]}].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::schedule {

using schema::msgpack::Malformed;
using schema::msgpack::Result;

struct Schedule {
    std::string name;
    bytes::Bytes message;      // written with the type's message schema
    std::int64_t due = 0;  // microseconds since 1970-01-01 00:00 UTC
    std::optional<std::uint64_t> every;  // period in microseconds; absent for a one-shot

    bool operator==(const Schedule&) const = default;
};

// The record of the schedules, in the given order.
bytes::Bytes encode(std::span<const Schedule> schedules);

// Bytes after the record are not examined.
Result<std::vector<Schedule>> decode(bytes::ByteView bytes);

}  // namespace tavox::core::schedule
