// A durable entry: at most one byte string with a generation number that
// guards its re-creation after a removal.
#pragma once

#include <chrono>

#include "collections/mod.hpp"

namespace tavox::py::collections::entry {

// Contains, Get, Put {"value", "listed"}, Remove and Retire {"listed"}; each
// answers its "reply_to".
class Entry final : public Native {
public:
    std::string_view name() const override { return "Entry"; }
    // No value, and the generation of the clock now (whole microseconds).
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
    // No value is kept, whatever the generation.
    bool disposable(const Fields& state) const override;
};

// {"generation": generation, "value": bin or nil}
Fields saved(std::optional<ByteView> value, std::int64_t generation);

// Microseconds since 1970 at `at`: 0 before 1970, 2^63 - 1 beyond the range.
std::int64_t generation_at(std::chrono::system_clock::time_point at);

}  // namespace tavox::py::collections::entry
