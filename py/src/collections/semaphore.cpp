/*
 * Runs a counting semaphore as a function from stored fields, an input and the time to new fields,
 * replies and a wake time. Semaphore::turn decodes the message if there is one, reads the state,
 * lapses what has run out, runs the operation, grants from the front of the line and lapses again
 * before it saves. acquire queues a request that fits the capacity, and the lease itself is made
 * in grant, so permits freed by Release or by expiry reach the line through the same loop. The
 * operations share the state and the reply list through Step, and an answer left in Step goes out
 * last.
 */
#include "collections/semaphore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <openssl/rand.h>

#include <tavox/core/wire.hpp>

#include "collections/fields.hpp"

namespace tavox::py::collections::semaphore {

using fields::Reading;
using fields::Took;

namespace {

// Only a failed read rejects the entry; an absent field takes its default. A lease without
// "expires" gets 0.0 and so ends at the next lapse.
std::optional<Lease> lease(Reading& r) {
    std::optional<std::string_view> id;
    std::optional<std::int64_t> token, count;
    std::optional<double> expires;
    bool ok = fields::map(r, [&](std::string_view key, Reading& v) {
        if (key == "lease_id") return fields::took(fields::text(v, id));
        if (key == "token") return fields::took(fields::integer(v, token));
        if (key == "count") return fields::took(fields::integer(v, count));
        if (key == "expires") return fields::took(fields::floating(v, expires));
        return Took::Skip;
    });
    if (!ok) return std::nullopt;
    return Lease{std::string(id.value_or("")), token.value_or(0), count.value_or(0), expires.value_or(0.0)};
}

std::optional<Pending> waiting(Reading& r) {
    std::optional<std::string_view> id;
    std::optional<Target> reply_to;
    std::optional<std::int64_t> count;
    std::optional<double> ttl, until;
    bool ok = fields::map(r, [&](std::string_view key, Reading& v) {
        if (key == "lease_id") return fields::took(fields::text(v, id));
        if (key == "reply_to") return fields::took(fields::target(v, reply_to));
        if (key == "count") return fields::took(fields::integer(v, count));
        if (key == "ttl") return fields::took(fields::floating(v, ttl));
        if (key == "until") return fields::took(fields::maybe_float(v, until));
        return Took::Skip;
    });
    // The id and the reply target are required because a wait cannot be granted or denied to its
    // asker without them. An absent "until" means no deadline.
    if (!ok || !id || !reply_to) return std::nullopt;
    return Pending{std::move(*reply_to), until, std::string(*id), count.value_or(0), ttl.value_or(0.0)};
}

Bytes denied(std::string_view lease_id) {
    Bytes out;
    core::wire::Writer w(out);
    w.tagged("Denied", 1);
    w.str("lease_id");
    w.str(lease_id);
    return out;
}

// The permits not held, computed wide: counts read from a damaged state may
// be anything.
__int128 available(const State& s) {
    __int128 free = s.capacity;
    // Goes negative when more is held than the capacity: capacity 3 with leases of 2 and 2 gives
    // -1, and a wait for one permit then stays in line until enough leases end.
    for (const auto& l : s.held) free -= l.count;
    return free;
}

// Narrows to the wire's 64 bits at the nearest limit; a plain cast would wrap and could flip the
// sign.
std::int64_t clamped(__int128 v) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    return v < lo ? lo : v > hi ? hi : std::int64_t(v);
}

Bytes status(const State& s) {
    Bytes out;
    core::wire::Writer w(out);
    w.tagged("Status", 3);
    w.str("capacity");
    w.int_(s.capacity);
    w.str("available");
    w.int_(clamped(available(s)));
    w.str("waiting");
    w.int_(std::int64_t(s.pending.size()));
    return out;
}

// Leases whose time is up go silently; waits past their deadline are denied.
void lapse(State& s, std::vector<std::pair<Target, Bytes>>& replies, double now) {
    // Written as a negated comparison so that a NaN read from the state lapses too. A lease that
    // expires exactly at now is over.
    std::erase_if(s.held, [&](const Lease& l) { return !(l.expires > now); });
    std::erase_if(s.pending, [&](const Pending& p) {
        // A deadline equal to now has passed; a wait without one stays until it is granted,
        // released or replaced.
        if (!p.until || *p.until > now) return false;
        replies.emplace_back(p.reply_to, denied(p.lease_id));
        return true;
    });
}

void acquire(State& s, Pending request, std::vector<std::pair<Target, Bytes>>& replies) {
    auto same = [&](const auto& e) { return e.lease_id == request.lease_id; };
    // Asking again with the id of a held lease repeats the first answer with the same token. It
    // takes no more permits and does not move the expiry.
    if (auto held = std::ranges::find_if(s.held, same); held != s.held.end()) {
        replies.emplace_back(std::move(request.reply_to), acquired(*held));
        return;
    }
    if (request.count > 0 && request.count <= s.capacity) {
        // A repeated request keeps its place in line but takes the new reply target, count, ttl
        // and deadline.
        if (auto wait = std::ranges::find_if(s.pending, same); wait != s.pending.end()) {
            *wait = std::move(request);
        } else {
            // No reply is made here, even when permits are free: grant runs later in the same turn
            // and answers if the request can be served.
            s.pending.push_back(std::move(request));
        }
        return;
    }
    // A count below 1 or above the capacity could never be granted properly, so it is denied at
    // once, and an earlier wait with the same id goes too.
    std::erase_if(s.pending, same);
    replies.emplace_back(std::move(request.reply_to), denied(request.lease_id));
}

// First in line first: a waiting acquire never passes the one ahead of it.
void grant(State& s, std::vector<std::pair<Target, Bytes>>& replies, double now) {
    // Capacity 5 with 3 held leaves 2: a front wait for 4 stops the loop, even if the next one
    // wants only 1. Each lease pushed below lowers what the next round finds available.
    while (!s.pending.empty() && available(s) >= s.pending.front().count) {
        Pending p = std::move(s.pending.front());
        s.pending.erase(s.pending.begin());
        // The ttl counts from the grant, so time spent in line does not shorten the lease.
        Lease l{std::move(p.lease_id), s.next_token, p.count, now + p.ttl};
        // Added as unsigned because signed overflow is undefined behaviour.
        s.next_token = std::int64_t(std::uint64_t(s.next_token) + 1);
        // The reply is built before the lease is moved into held, which would empty its id.
        replies.emplace_back(std::move(p.reply_to), acquired(l));
        s.held.push_back(std::move(l));
    }
}

// The fields of a message.
struct Request {
    std::optional<Target> reply_to;
    std::optional<std::string_view> lease_id;
    std::optional<std::int64_t> n;
    std::optional<double> ttl, wait;
};

// What an operation of a semaphore works on: the message's fields and the
// state, after the leases and waits whose time was up have lapsed. False
// refuses the message. Its answer to the asker leaves after the turn's
// grants and lapses, and after any reply they make.
struct Step {
    const Request& request;
    double now;
    State& s;
    std::vector<std::pair<Target, Bytes>>& replies;
    std::optional<Bytes> answer = std::nullopt;
    bool status = false;  // answer the status the turn leaves
};

bool acquire_lease(Step& step) {
    const Request& r = step.request;
    if (!r.reply_to || !r.n || !r.ttl) return false;
    // When no random id can be made the message is refused, rather than a lease granted under a
    // weak one.
    auto id = r.lease_id ? std::optional<std::string>(*r.lease_id) : named();
    if (!id) return false;
    std::optional<double> until;
    // Turns the relative wait into a fixed time. A wait of 0 gives until = now, so the request is
    // either granted by this turn's grant or denied by the lapse after it.
    if (r.wait) until = step.now + *r.wait;
    acquire(step.s, Pending{*r.reply_to, until, std::move(*id), *r.n, *r.ttl}, step.replies);
    return true;
}

// Needs no reply target: it answers nobody.
bool release_lease(Step& step) {
    if (!step.request.lease_id) return false;
    auto same = [&](const auto& e) { return e.lease_id == *step.request.lease_id; };
    // The id may name a lease or a wait, so both lists are searched; an unknown id changes nothing
    // and still succeeds. Freed permits are handed on by the grant that follows.
    std::erase_if(step.s.held, same);
    std::erase_if(step.s.pending, same);
    return true;
}

bool renew_lease(Step& step) {
    const Request& r = step.request;
    if (!r.reply_to || !r.lease_id || !r.ttl) return false;
    auto held = std::ranges::find_if(step.s.held, [&](const Lease& l) { return l.lease_id == *r.lease_id; });
    // The new end replaces the old one, so a short ttl can bring it forward. A lease whose time
    // was up has already lapsed and answers false.
    if (held != step.s.held.end()) held->expires = step.now + *r.ttl;
    step.answer = truth(held != step.s.held.end());
    return true;
}

bool get_status(Step& step) {
    // Only sets a flag: the numbers must be taken after this turn's grants and the second lapse.
    step.status = true;
    return step.request.reply_to.has_value();
}

using Operation = fields::Operation<Step, bool>;

constexpr Operation operations[] = {
    {"Acquire", acquire_lease}, {"Release", release_lease}, {"Renew", renew_lease}, {"Get", get_status}};

}  // namespace

State read(const Fields& state) {
    State s;
    s.capacity = fields::integer_in(state, "capacity", 0);
    s.next_token = fields::integer_in(state, "next_token", 1);
    s.held = fields::list_in<Lease>(state, "held", lease);
    s.pending = fields::list_in<Pending>(state, "pending", waiting);
    return s;
}

// The counterpart of read. Each map header gives the number of fields written after it, so a new
// field needs the header raised and a matching key in lease or waiting.
Fields saved(const State& state) {
    Fields out;
    out["capacity"] = number(state.capacity);
    core::wire::Writer h(out["held"]);
    h.array(state.held.size());
    for (const auto& l : state.held) {
        h.map(4);
        h.str("lease_id");
        h.str(l.lease_id);
        h.str("token");
        h.int_(l.token);
        h.str("count");
        h.int_(l.count);
        h.str("expires");
        h.f64(l.expires);
    }
    out["next_token"] = number(state.next_token);
    core::wire::Writer p(out["pending"]);
    p.array(state.pending.size());
    for (const auto& w : state.pending) {
        p.map(5);
        p.str("lease_id");
        p.str(w.lease_id);
        p.str("reply_to");
        p.target(w.reply_to);
        p.str("count");
        p.int_(w.count);
        p.str("ttl");
        p.f64(w.ttl);
        p.str("until");
        p.optional(w.until, [](core::wire::Writer& x, double v) { x.f64(v); });
    }
    return out;
}

std::optional<std::string> named() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (unsigned char b : raw) {
        // The high half comes first, so byte 0x3c becomes "3c".
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 15]);
    }
    return id;
}

Bytes acquired(const Lease& lease) {
    Bytes out;
    core::wire::Writer w(out);
    w.tagged("Acquired", 2);
    w.str("lease_id");
    w.str(lease.lease_id);
    w.str("token");
    w.int_(lease.token);
    return out;
}

Fields Semaphore::initial() const { return saved(State{}); }

std::optional<Turn> Semaphore::turn(const Fields& fields_in, const Input& input, double now) const {
    Request request;
    // Stays null when the input carries no message; the turn then only lapses and grants.
    const Operation* op = nullptr;
    if (auto message = input.message()) {
        auto head = fields::read(*message, [&](std::string_view key, Reading& r) {
            if (key == "lease_id") return fields::took(fields::maybe_text(r, request.lease_id));
            if (key == "n") return fields::took(fields::integer(r, request.n));
            // A NaN time would make a lease or a wait that never ends.
            if (key == "ttl") return fields::took(fields::floating(r, request.ttl) && !std::isnan(*request.ttl));
            if (key == "wait") {
                bool ok = fields::maybe_float(r, request.wait);
                return fields::took(ok && !(request.wait && std::isnan(*request.wait)));
            }
            return Took::Skip;
        });
        if (!head) return std::nullopt;
        op = fields::operation(operations, head->operation);
        if (!op) return std::nullopt;
        request.reply_to = head->reply_to;
    }

    const State before = read(fields_in);
    State s = before;
    Turn t;
    // Comes before the operation, so that permits of expired leases count as free and an expired
    // lease cannot be renewed.
    lapse(s, t.replies, now);
    Step step{request, now, s, t.replies};
    // A refusal discards the whole turn, including the lapses already made on the local copy.
    if (op && !op->run(step)) return std::nullopt;
    grant(s, t.replies, now);
    lapse(s, t.replies, now);
    if (!(s == before)) t.state = saved(s);
    if (step.status) step.answer = status(s);
    // The target is present here: each operation that sets an answer or the status flag refuses a
    // message without one.
    if (step.answer) t.replies.emplace_back(*request.reply_to, std::move(*step.answer));
    // fmin returns the other argument when one is NaN, so NaN serves as "no time yet": the first
    // real time replaces it, and it remains only when nothing is due.
    double wake = NAN;
    for (const auto& l : s.held) wake = std::fmin(wake, l.expires);
    for (const auto& p : s.pending)
        if (p.until) wake = std::fmin(wake, *p.until);
    if (!std::isnan(wake)) t.wake = wake;
    return t;
}

}  // namespace tavox::py::collections::semaphore
