#include "collections/entry.hpp"

#include <limits>

#include "collections/fields.hpp"

namespace tavox::py::collections::entry {

namespace {

constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();

}  // namespace

Fields saved(std::optional<ByteView> value, std::int64_t generation) {
    return Fields{{"generation", number(generation)}, {"value", optional(value)}};
}

std::int64_t generation_at(std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    std::int64_t us;
    if (__builtin_mul_overflow(std::int64_t(seconds.count()), std::int64_t(1'000'000), &us) ||
        __builtin_add_overflow(us, std::int64_t(nanos / 1000), &us))
        return top;
    return us;
}

Fields Entry::initial() const { return saved(std::nullopt, generation_at(std::chrono::system_clock::now())); }

bool Entry::disposable(const Fields& state) const { return !optional_in(state); }

std::optional<Turn> Entry::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    std::optional<ByteView> value;
    std::optional<std::int64_t> listed;
    auto head = fields::read(*message, [&](std::string_view key, fields::Reading& r) {
        if (key == "value") return fields::took(fields::bin(r, value));
        if (key == "listed") return fields::took(fields::integer(r, listed));
        return fields::Took::Skip;
    });
    if (!head || !head->reply_to) return std::nullopt;
    auto held = optional_in(state);
    std::int64_t g = fields::integer_in(state, "generation", 0);
    std::int64_t next = g == top ? top : g + 1;
    Turn t;
    Bytes reply;
    const auto& op = head->operation;
    if (op == "Contains") {
        reply = truth(held.has_value());
    } else if (op == "Get") {
        reply = optional(held);
    } else if (op == "Put") {
        if (!value || !listed) return std::nullopt;
        if (held) {
            t.state = saved(value, g);
            reply = number(0);
        } else if (*listed == next) {
            t.state = saved(value, *listed);
            reply = number(0);
        } else {
            reply = number(next);
        }
    } else if (op == "Remove") {
        t.reset = held.has_value();
        reply = pair(truth(held.has_value()), number(g));
    } else if (op == "Retire") {
        if (!listed) return std::nullopt;
        if (held) {
            reply = number(0);
        } else if (*listed > g) {
            t.state = saved(std::nullopt, *listed);
            reply = number(*listed);
        } else {
            reply = number(g);
        }
    } else {
        return std::nullopt;
    }
    t.replies.emplace_back(*head->reply_to, std::move(reply));
    return t;
}

}  // namespace tavox::py::collections::entry
