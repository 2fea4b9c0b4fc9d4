#include "collections/counter.hpp"

#include "collections/fields.hpp"

namespace tavox::py::collections::counter {

namespace {

Fields holding(std::int64_t value) { return Fields{{".", number(value)}}; }

}  // namespace

Fields Counter::initial() const { return holding(0); }

std::optional<Turn> Counter::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    std::optional<std::int64_t> delta;
    auto head = fields::read(*message, [&](std::string_view key, fields::Reading& r) {
        if (key == "delta") return fields::took(fields::integer(r, delta));
        return fields::Took::Skip;
    });
    if (!head || !head->reply_to) return std::nullopt;
    std::int64_t value = fields::integer_in(state, ".", 0);
    Turn t;
    if (head->operation == "Reset") {
        t.state = holding(0);
        t.replies.emplace_back(*head->reply_to, nil());
    } else if (head->operation == "Add") {
        // Two's complement: a sum beyond the range wraps around.
        auto sum = std::int64_t(std::uint64_t(value) + std::uint64_t(delta.value_or(0)));
        t.state = holding(sum);
        t.replies.emplace_back(*head->reply_to, nil());
    } else if (head->operation == "Get") {
        t.replies.emplace_back(*head->reply_to, number(value));
    } else {
        return std::nullopt;
    }
    return t;
}

}  // namespace tavox::py::collections::counter
