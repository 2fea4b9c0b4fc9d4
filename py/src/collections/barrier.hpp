// A durable barrier: parties arrive with an id, the number of parties the
// round needs and a deadline; the round completes when that many wait. The
// parties of a completed round are remembered for a while, so that a
// repeated arrival is answered at once.
#pragma once

#include <array>
#include <vector>

#include "collections/mod.hpp"

namespace tavox::py::collections::barrier {

using Id = std::array<std::uint8_t, 16>;

struct Party {
    Target reply_to;
    Id id{};
    double until = 0;  // seconds since 1970
    bool operator==(const Party&) const = default;
};

struct Completed {
    Id id{};
    double until = 0;  // remembered while later than now
    bool operator==(const Completed&) const = default;
};

struct State {
    std::int64_t generation = 0;  // completed rounds
    std::vector<Party> pending;   // in arrival order
    std::vector<Completed> completed;
    bool operator==(const State&) const = default;
};

// How long the parties of a completed round are remembered, in seconds.
inline constexpr double remembered = 30.0;

State read(const Fields& state);
Fields saved(const State& state);

// Arrive {"id", "parties", "until"}, Waiting and Cancel {"id"}; timed.
class Barrier final : public Native {
public:
    std::string_view name() const override { return "Barrier"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
    bool timed() const override { return true; }
};

}  // namespace tavox::py::collections::barrier
