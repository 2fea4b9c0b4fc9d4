#include "collections/queue.hpp"

#include <algorithm>
#include <limits>

#include <tavox/core/wire.hpp>

#include "collections/fields.hpp"

namespace tavox::py::collections::queue {

using fields::Reading;
using fields::Took;

namespace {

constexpr auto top = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The fields of a queue message, for both types.
struct Held {
    std::optional<std::int64_t> head, tail, limit, at;
    std::optional<ByteView> value;
    std::optional<Target> index;
};

std::optional<fields::Head> read(ByteView message, Held& h) {
    return fields::read(message, [&](std::string_view key, Reading& r) {
        if (key == "head") return fields::took(fields::integer(r, h.head));
        if (key == "tail") return fields::took(fields::integer(r, h.tail));
        if (key == "value") return fields::took(fields::bin(r, h.value));
        if (key == "limit") return fields::took(fields::integer(r, h.limit));
        if (key == "at") return fields::took(fields::integer(r, h.at));
        if (key == "index") return fields::took(fields::target(r, h.index));
        return Took::Skip;
    });
}

Bytes where_is(const Target& reply) {
    return request("Advance", 2, reply, [](core::wire::Writer& w) {
        w.str("head");
        w.int_(0);
        w.str("tail");
        w.int_(0);
    });
}

std::size_t size_of(const std::vector<ByteView>& items) {
    std::size_t n = 0;
    for (const auto& i : items) n += i.size();
    return n;
}

}  // namespace

Run Run::of(const Fields& state) {
    Run run;
    run.items = fields::list_in<ByteView>(state, "items", [](Reading& r) -> std::optional<ByteView> {
        auto b = r.read_bin();
        return b ? std::optional<ByteView>(*b) : std::nullopt;
    });
    run.taken = std::uint64_t(std::max<std::int64_t>(fields::integer_in(state, "taken", 0), 0));
    auto sealed = fields::value_of(state, "sealed");
    run.sealed = sealed && sealed->size() == 1 && (*sealed)[0] == 0xc3;
    return run;
}

Fields Run::pages() const {
    Fields out;
    core::wire::Writer w(out["items"]);
    w.array(items.size());
    for (const auto& i : items) w.bin(i);
    out["sealed"] = truth(sealed);
    out["taken"] = number(std::int64_t(std::min(taken, top)));
    return out;
}

bool Run::offer(ByteView item) {
    if (sealed) return false;
    std::size_t total = size_of(items) + item.size();
    if (!items.empty() && total > run_bytes) {
        sealed = true;
        return false;
    }
    added.emplace_back(item.begin(), item.end());
    items.push_back(added.back());
    sealed = items.size() >= run_items || total >= run_bytes;
    return true;
}

void Run::clear() {
    items.clear();
    taken = 0;
}

Bytes listed(std::span<const ByteView> items, bool sealed) {
    Bytes out;
    core::wire::Writer w(out);
    w.array(2);
    w.array(items.size());
    for (const auto& i : items) w.bin(i);
    w.boolean(sealed);
    return out;
}

namespace {

// Where a segment never written stands, learnt from the coordinator's
// answer: it asks first ("index"); answered, one that lies below the tail
// ("at" < tail) is finished, consumed and deleted, and is not brought back.
enum class Placed { asking, finished, serving };

std::optional<Placed> place(const Held& h, const Input& input, Turn& t) {
    auto* answered = std::get_if<Input::Answered>(&input.kind);
    if (!answered) {
        if (!h.index) return std::nullopt;
        t.asking = Asking{*h.index, where_is};
        return Placed::asking;
    }
    Reading r(answered->answer);
    auto n = r.read_array_len();
    if (!n || *n < 2 || !h.at) return std::nullopt;
    auto queue_head = r.int_();
    auto queue_tail = queue_head ? r.int_() : queue_head;
    if (!queue_tail) return std::nullopt;
    return *h.at < *queue_tail ? Placed::finished : Placed::serving;
}

// What an operation of a segment works on: the message's fields and the run
// read from the state, which it changes. It answers the message.
struct Step {
    const Held& h;
    Run& run;
    bool changed = false;  // the run differs from the state it was read from
};

Bytes offer(Step& s) {
    bool was_sealed = s.run.sealed;
    bool accepted = s.run.offer(*s.h.value);
    s.changed = accepted || s.run.sealed != was_sealed;
    return truth(accepted);
}

// Up to "limit" items from the first not taken; the taken ones are dropped
// once they are half the run.
Bytes take(Step& s) {
    Run& run = s.run;
    std::uint64_t n = s.h.limit && *s.h.limit > 0 ? std::uint64_t(*s.h.limit) : 0;
    std::uint64_t count = run.items.size();
    std::uint64_t start = std::min(run.taken, count);
    std::uint64_t end = start + std::min(n, count - start);
    Bytes answer = listed(std::span(run.items).subspan(start, end - start), run.sealed);
    s.changed = run.taken != end;
    run.taken = end;
    if (2 * run.taken >= count && run.taken > 0) {
        run.items.erase(run.items.begin(), run.items.begin() + std::ptrdiff_t(run.taken));
        run.taken = 0;
        s.changed = true;
    }
    return answer;
}

Bytes peek(Step& s) {
    std::span<const ByteView> next;
    if (s.run.taken < s.run.items.size()) next = std::span(s.run.items).subspan(s.run.taken, 1);
    return listed(next, s.run.sealed);
}

Bytes size(Step& s) {
    std::uint64_t count = s.run.items.size();
    return number(std::int64_t(s.run.taken < count ? count - s.run.taken : 0));
}

Bytes clear(Step& s) {
    s.changed = !s.run.items.empty() || s.run.taken != 0;
    s.run.clear();
    return nil();
}

struct Operation {
    std::string_view name;
    // The fields it needs, when it needs any.
    bool (*ready)(const Held&);
    // What it answers at a finished segment. An operation that has this first
    // learns where the queue stands when the segment was never written; one
    // without serves such a segment as an empty run.
    Bytes (*finished)();
    Bytes (*run)(Step&);
};

constexpr Operation segment_operations[] = {
    {"Offer", [](const Held& h) { return h.value.has_value(); }, [] { return truth(false); }, offer},
    {"Take", nullptr, [] { return listed({}, true); }, take},
    {"Peek", nullptr, [] { return listed({}, true); }, peek},
    {"Size", nullptr, nullptr, size},
    {"Clear", nullptr, nullptr, clear},
};

}  // namespace

Fields Queue::initial() const { return Fields{{"head", number(0)}, {"tail", number(0)}}; }

std::optional<Turn> Queue::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to || head->operation != "Advance") return std::nullopt;
    std::int64_t was_head = fields::integer_in(state, "head", 0);
    std::int64_t was_tail = fields::integer_in(state, "tail", 0);
    std::int64_t new_head = std::max(was_head, h.head.value_or(was_head));
    std::int64_t new_tail = std::max({was_tail, h.tail.value_or(was_tail), new_head});
    Turn t;
    if (new_head != was_head || new_tail != was_tail)
        t.state = Fields{{"head", number(new_head)}, {"tail", number(new_tail)}};
    t.replies.emplace_back(*head->reply_to, pair(number(new_head), number(new_tail)));
    return t;
}

bool Segment::disposable(const Fields& state) const {
    if (state.empty()) return true;
    Run run = Run::of(state);
    return run.sealed && run.taken >= run.items.size();
}

std::optional<Turn> Segment::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to) return std::nullopt;
    const auto* op = fields::operation(segment_operations, head->operation);
    if (!op || (op->ready && !op->ready(h))) return std::nullopt;
    Turn t;
    // A segment never written learns where the queue stands before it serves.
    bool fresh = state.empty() && op->finished;
    if (fresh) {
        auto placed = place(h, input, t);
        if (!placed) return std::nullopt;
        if (*placed == Placed::asking) return t;
        if (*placed == Placed::finished) {
            t.replies.emplace_back(*head->reply_to, op->finished());
            t.reset = true;
            return t;
        }
    }
    Run run = Run::of(state);
    Step step{h, run};
    t.replies.emplace_back(*head->reply_to, op->run(step));
    // A fresh segment is written even when nothing changed: from then on it
    // counts as written.
    if (fresh || step.changed) t.state = run.pages();
    return t;
}

}  // namespace tavox::py::collections::queue
