#include "collections/register.hpp"

#include <algorithm>

#include "collections/fields.hpp"

namespace tavox::py::collections::register_ {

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
    auto held = optional_in(state);
    Turn t;
    const auto& op = head->operation;
    if (op == "Get") {
        t.replies.emplace_back(*head->reply_to, optional(held));
    } else if (op == "Put") {
        t.state = saved(value);
        t.replies.emplace_back(*head->reply_to, nil());
    } else if (op == "GetAndSet") {
        t.state = saved(value);
        t.replies.emplace_back(*head->reply_to, optional(held));
    } else if (op == "CompareAndSet") {
        // A present empty byte string is a value: it does not match an absent one.
        bool holds = held.has_value() == expected.has_value() &&
                     (!held || std::ranges::equal(*held, *expected));
        if (holds) t.state = saved(value);
        t.replies.emplace_back(*head->reply_to, truth(holds));
    } else {
        return std::nullopt;
    }
    return t;
}

}  // namespace tavox::py::collections::register_
