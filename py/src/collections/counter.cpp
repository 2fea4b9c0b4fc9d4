#include "collections/counter.hpp"

#include "collections/fields.hpp"

namespace tavox::py::collections::counter {

namespace {

Fields holding(std::int64_t value) { return Fields{{".", number(value)}}; }

// What an operation of a counter works on: the value held and the message's
// delta. It answers the message, and sets the new state when it changes one.
struct Step {
    std::int64_t value;
    std::optional<std::int64_t> delta;
    Turn& turn;
};

Bytes reset(Step& s) {
    s.turn.state = holding(0);
    return nil();
}

Bytes add(Step& s) {
    // Two's complement: a sum beyond the range wraps around.
    s.turn.state = holding(std::int64_t(std::uint64_t(s.value) + std::uint64_t(s.delta.value_or(0))));
    return nil();
}

Bytes get(Step& s) { return number(s.value); }

constexpr fields::Operation<Step, Bytes> operations[] = {{"Reset", reset}, {"Add", add}, {"Get", get}};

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
    auto op = fields::operation(operations, head->operation);
    if (!op) return std::nullopt;
    Turn t;
    Step step{fields::integer_in(state, ".", 0), delta, t};
    t.replies.emplace_back(*head->reply_to, op->run(step));
    return t;
}

}  // namespace tavox::py::collections::counter
