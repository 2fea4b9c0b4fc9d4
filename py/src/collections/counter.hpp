// A durable counter: one signed 64-bit value in the page ".".
#pragma once

#include "collections/mod.hpp"

namespace tavox::py::collections::counter {

// Reset, Add {"delta"} and Get; each answers its "reply_to".
class Counter final : public Native {
public:
    std::string_view name() const override { return "Counter"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
};

}  // namespace tavox::py::collections::counter
