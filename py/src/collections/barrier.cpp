/*
 * Runs one turn of a barrier: it decodes the message, drops what has expired from the stored
 * state, applies the operation and reports replies, changed state and next wake time. Input
 * without a message only expires entries. Expiry comes before the operation, so arrivals and
 * counts see live parties only. An empty result refuses the message, and nothing done to the
 * working copy of the state gets out.
 */
#include "collections/barrier.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tavox/core/wire.hpp>

#include "collections/fields.hpp"

namespace tavox::py::collections::barrier {

using fields::Reading;
using fields::Took;

namespace {

// A bin of exactly 16 bytes.
bool id_of(Reading& r, std::optional<Id>& out) {
    std::optional<ByteView> b;
    // The size is checked before the copy, which reads a fixed 16 bytes.
    if (!fields::bin(r, b) || b->size() != 16) return false;
    Id id;
    std::memcpy(id.data(), b->data(), 16);
    out = id;
    return true;
}

// A stored party needs an id and a reply target. A missing deadline reads as 0, which lies in the
// past, so the next turn expires the party.
std::optional<Party> party(Reading& r) {
    std::optional<Id> id;
    std::optional<Target> reply_to;
    std::optional<double> until;
    bool ok = fields::map(r, [&](std::string_view key, Reading& v) {
        if (key == "id") return fields::took(id_of(v, id));
        if (key == "reply_to") return fields::took(fields::target(v, reply_to));
        if (key == "until") return fields::took(fields::floating(v, until));
        return Took::Skip;
    });
    if (!ok || !id || !reply_to) return std::nullopt;
    return Party{std::move(*reply_to), *id, until.value_or(0.0)};
}

std::optional<Completed> completed(Reading& r) {
    std::optional<Id> id;
    std::optional<double> until;
    bool ok = fields::map(r, [&](std::string_view key, Reading& v) {
        if (key == "id") return fields::took(id_of(v, id));
        if (key == "until") return fields::took(fields::floating(v, until));
        return Took::Skip;
    });
    if (!ok || !id) return std::nullopt;
    return Completed{*id, until.value_or(0.0)};
}

bool has(const std::vector<Completed>& list, const Id& id) {
    return std::ranges::any_of(list, [&](const Completed& c) { return c.id == id; });
}

// What an operation of a barrier works on: the message's fields and the
// state, whose parties it answers in the turn. False refuses the message.
struct Step {
    // The optional fields are empty when the message lacks them; each operation checks for those
    // it needs.
    const Target& reply_to;
    std::optional<Id> id;
    std::optional<std::int64_t> parties;
    std::optional<double> until;
    double now;
    State& s;
    Turn& turn;
};

// Every party waiting is answered true and remembered, and the next round begins.
void complete(Step& step) {
    for (auto& p : step.s.pending) {
        step.turn.replies.emplace_back(std::move(p.reply_to), truth(true));
        // Remembered for 30 seconds or until the party's own deadline, whichever is later. At now
        // = 100, a deadline of 110 gives 130 and one of 200 stays 200, so a repeat sent before the
        // deadline still finds its round completed.
        step.s.completed.push_back(Completed{p.id, std::max(p.until, step.now + remembered)});
    }
    step.s.pending.clear();
    // Added as unsigned, since overflow of the signed type would be undefined.
    step.s.generation = std::int64_t(std::uint64_t(step.s.generation) + 1);
}

// The order of the checks matters: an id of a completed round is answered true even when its
// deadline has passed, and only then does a late arrival get false. A party that joins gets no
// reply until the round completes or its deadline passes.
bool arrive(Step& step) {
    if (!step.id || !step.parties || !step.until) return false;
    auto& s = step.s;
    if (has(s.completed, *step.id)) {
        step.turn.replies.emplace_back(step.reply_to, truth(true));
    } else if (step.now >= *step.until) {
        step.turn.replies.emplace_back(step.reply_to, truth(false));
    } else {
        Party arrived{step.reply_to, *step.id, *step.until};
        // A repeated arrival replaces its earlier entry in place, so it counts once, keeps its
        // position and is answered at the newest target.
        auto same = std::ranges::find_if(s.pending, [&](const Party& p) { return p.id == *step.id; });
        if (same != s.pending.end()) {
            *same = std::move(arrived);
        } else {
            s.pending.push_back(std::move(arrived));
        }
        // The count comes from the arriving message: with two waiting, a third party naming 3
        // completes the round. `turn` has already refused negative counts, so the cast keeps the
        // value.
        if (std::uint64_t(*step.parties) == s.pending.size()) complete(step);
    }
    return true;
}

bool waiting(Step& step) {
    step.turn.replies.emplace_back(step.reply_to, number(std::int64_t(step.s.pending.size())));
    return true;
}

// Answers whether the id belongs to a remembered completed round, so false does not tell if it was
// waiting. The removed party gets no reply at its own target, and a completed record stays.
bool cancel(Step& step) {
    if (!step.id) return false;
    step.turn.replies.emplace_back(step.reply_to, truth(has(step.s.completed, *step.id)));
    std::erase_if(step.s.pending, [&](const Party& p) { return p.id == *step.id; });
    return true;
}

using Operation = fields::Operation<Step, bool>;

constexpr Operation operations[] = {{"Arrive", arrive}, {"Waiting", waiting}, {"Cancel", cancel}};

}  // namespace

State read(const Fields& state) {
    State s;
    s.generation = fields::integer_in(state, "generation", 0);
    s.pending = fields::list_in<Party>(state, "pending", party);
    s.completed = fields::list_in<Completed>(state, "completed", completed);
    return s;
}

// The keys must match those `party` and `completed` look for, and each map's announced size must
// equal the number of pairs written after it.
Fields saved(const State& state) {
    Fields out;
    Bytes& completed = out["completed"];
    core::wire::Writer c(completed);
    c.array(state.completed.size());
    for (const auto& e : state.completed) {
        c.map(2);
        c.str("id");
        c.bin(e.id);
        c.str("until");
        c.f64(e.until);
    }
    out["generation"] = number(state.generation);
    Bytes& pending = out["pending"];
    core::wire::Writer p(pending);
    p.array(state.pending.size());
    for (const auto& e : state.pending) {
        p.map(3);
        p.str("id");
        p.bin(e.id);
        p.str("reply_to");
        p.target(e.reply_to);
        p.str("until");
        p.f64(e.until);
    }
    return out;
}

Fields Barrier::initial() const { return saved(State{}); }

std::optional<Turn> Barrier::turn(const Fields& fields_in, const Input& input, double now) const {
    // A refused message must not expire anything either: a refusal, whenever
    // it comes, leaves the turn unmade.
    std::optional<fields::Head> head;
    const Operation* op = nullptr;
    std::optional<Id> id;
    std::optional<std::int64_t> parties;
    std::optional<double> until;
    if (auto message = input.message()) {
        head = fields::read(*message, [&](std::string_view key, Reading& r) {
            if (key == "id") return fields::took(id_of(r, id));
            // A negative count fails the reading of the whole message, as a field of the wrong
            // type does.
            if (key == "parties") return fields::took(fields::integer(r, parties) && *parties >= 0);
            // A deadline that is not a finite number could never pass, or always has.
            if (key == "until") return fields::took(fields::floating(r, until) && std::isfinite(*until));
            return Took::Skip;
        });
        if (!head || !head->reply_to) return std::nullopt;
        op = fields::operation(operations, head->operation);
        if (!op) return std::nullopt;
    }

    // The state as read is kept beside the working copy, to tell at the end whether anything
    // changed.
    const State before = read(fields_in);
    State s = before;
    Turn t;
    // Written as a negation so that a stored NaN deadline counts as past and its record goes.
    std::erase_if(s.completed, [&](const Completed& c) { return !(c.until > now); });
    // A party whose deadline equals now is already late: it is answered false and no longer counts
    // towards the round.
    std::erase_if(s.pending, [&](const Party& p) {
        if (!(now >= p.until)) return false;
        t.replies.emplace_back(p.reply_to, truth(false));
        return true;
    });
    if (op) {
        Step step{*head->reply_to, id, parties, until, now, s, t};
        if (!op->run(step)) return std::nullopt;
    }

    // Left unset when nothing changed, as for a Waiting that expired no entry.
    if (!(s == before)) t.state = saved(s);
    // The earliest deadline kept; fmin ignores a NaN one.
    double wake = NAN;
    for (const auto& p : s.pending) wake = std::fmin(wake, p.until);
    for (const auto& c : s.completed) wake = std::fmin(wake, c.until);
    // With no deadline kept the value is still NaN and no wake is requested. A party due at 50 and
    // a record due at 130 give 50.
    if (!std::isnan(wake)) t.wake = wake;
    return t;
}

}  // namespace tavox::py::collections::barrier
