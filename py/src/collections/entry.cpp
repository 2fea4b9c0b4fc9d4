#include "collections/entry.hpp"

#include <limits>

#include "collections/fields.hpp"

namespace tavox::py::collections::entry {

namespace {

constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();

// What an operation of an entry works on: the value and generation held, and
// the message's fields. It answers the message, or refuses it with none, and
// sets the new state, or the reset, when it changes the entry.
struct Step {
    std::optional<ByteView> held;
    std::int64_t generation;
    std::int64_t next;  // the generation after it
    std::optional<ByteView> value;
    std::optional<std::int64_t> listed;
    Turn& turn;
};

std::optional<Bytes> contains(Step& s) { return truth(s.held.has_value()); }

std::optional<Bytes> get(Step& s) { return optional(s.held); }

// A value replaces one held; an empty entry takes it only from a message that
// lists the entry's next generation, and answers that generation otherwise.
std::optional<Bytes> put(Step& s) {
    if (!s.value || !s.listed) return std::nullopt;
    if (s.held) {
        s.turn.state = saved(s.value, s.generation);
        return number(0);
    }
    if (*s.listed != s.next) return number(s.next);
    s.turn.state = saved(s.value, *s.listed);
    return number(0);
}

std::optional<Bytes> remove(Step& s) {
    s.turn.reset = s.held.has_value();
    return pair(truth(s.held.has_value()), number(s.generation));
}

std::optional<Bytes> retire(Step& s) {
    if (!s.listed) return std::nullopt;
    if (s.held) return number(0);
    if (*s.listed <= s.generation) return number(s.generation);
    s.turn.state = saved(std::nullopt, *s.listed);
    return number(*s.listed);
}

constexpr fields::Operation<Step, std::optional<Bytes>> operations[] = {
    {"Contains", contains}, {"Get", get}, {"Put", put}, {"Remove", remove}, {"Retire", retire}};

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
    auto op = fields::operation(operations, head->operation);
    if (!op) return std::nullopt;
    std::int64_t g = fields::integer_in(state, "generation", 0);
    Turn t;
    Step step{optional_in(state), g, g == top ? top : g + 1, value, listed, t};
    auto reply = op->run(step);
    if (!reply) return std::nullopt;
    t.replies.emplace_back(*head->reply_to, std::move(*reply));
    return t;
}

}  // namespace tavox::py::collections::entry
