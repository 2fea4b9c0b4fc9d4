#include "collections/register.hpp"

#include <algorithm>

#include "collections/fields.hpp"

namespace tavox::py::collections::register_ {

namespace {

// What an operation of a register works on: the value held and the message's
// fields. It answers the message, and sets the new state when it changes one.
struct Step {
    std::optional<ByteView> held, value, expected;
    Turn& turn;
};

Bytes get(Step& s) { return optional(s.held); }

Bytes put(Step& s) {
    s.turn.state = saved(s.value);
    return nil();
}

Bytes get_and_set(Step& s) {
    s.turn.state = saved(s.value);
    return optional(s.held);
}

Bytes compare_and_set(Step& s) {
    // A present empty byte string is a value: it does not match an absent one.
    bool holds = s.held.has_value() == s.expected.has_value() && (!s.held || std::ranges::equal(*s.held, *s.expected));
    if (holds) s.turn.state = saved(s.value);
    return truth(holds);
}

constexpr fields::Operation<Step, Bytes> operations[] = {
    {"Get", get}, {"Put", put}, {"GetAndSet", get_and_set}, {"CompareAndSet", compare_and_set}};

}  // namespace

Fields saved(std::optional<ByteView> value) { return Fields{{"value", optional(value)}}; }

Fields Register::initial() const { return saved(std::nullopt); }

std::optional<Turn> Register::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    std::optional<ByteView> value, expected;
    auto head = fields::read(*message, [&](std::string_view key, fields::Reading& r) {
        if (key == "value") return fields::took(fields::maybe_bin(r, value));
        if (key == "expected") return fields::took(fields::maybe_bin(r, expected));
        return fields::Took::Skip;
    });
    if (!head || !head->reply_to) return std::nullopt;
    auto op = fields::operation(operations, head->operation);
    if (!op) return std::nullopt;
    Turn t;
    Step step{optional_in(state), value, expected, t};
    t.replies.emplace_back(*head->reply_to, op->run(step));
    return t;
}

}  // namespace tavox::py::collections::register_
