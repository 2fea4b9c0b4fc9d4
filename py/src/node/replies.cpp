/*
 * Keeps the asks that still wait for an answer and brings each one to an end. An id is drawn,
 * ask() enters it with its future and deadline, and sent() adds where the message went; after that
 * an answer, a failure, the deadline or the stop of the system takes the entry out. Taking it out
 * under the table's mutex is what decides who settles the future: whoever finds no entry does
 * nothing. Asks that time out are also cancelled at their target, and a cancellation that finds
 * nothing to withdraw is noted in Cancels until it expires or is taken.
 */
#include "node/replies.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <tavox/node/routing/wire.hpp>

#include "callback.hpp"
#include "errors.hpp"
#include "node/activation/mod.hpp"
#include "node/activation/taking.hpp"
#include "node/cluster/entered.hpp"
#include "node/mod.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::replies {

// Hands out random ids from a stock that is refilled in one call when it runs out. Drawing does
// not enter the id in `pending`; that happens in ask().
std::int64_t Replies::draw() {
    for (;;) {
        if (left_ == 0) {
            unsigned char raw[sizeof ahead_];
            // `left_` is still 0 when this fails, so the next draw asks for random bytes again and
            // never uses a stale stock.
            if (RAND_bytes(raw, sizeof raw) != 1)
                throw nb::builtin_exception(nb::exception_type::runtime_error,
                                            "the system's random source gave no request id");
            std::memcpy(ahead_.data(), raw, sizeof raw);
            left_ = ahead_.size();
        }
        // The stock is used from its end: with 4 left, slot 3 is read and 3 remain. An id that is
        // still pending is passed over and used up as well.
        std::int64_t id = ahead_[--left_];
        if (!pending.contains(id)) return id;
    }
}

// Moves the entry out, so of several callers with the same id the first gets it and the others get
// nothing.
std::optional<Waiting> Replies::forget(std::int64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Waiting w = std::move(it->second);
    pending.erase(it);
    return w;
}

// Empties the table in one step, so that the caller can settle the futures after it has let go of
// the mutex.
std::vector<Waiting> Replies::abandon() {
    std::vector<Waiting> out;
    out.reserve(pending.size());
    for (auto& [_, w] : pending) out.push_back(std::move(w));
    pending.clear();
    return out;
}

namespace {

using namespace core::outcome;

// A failed call of the class returns null with the Python error set, which python_error then picks
// up and carries on.
nb::object exception(PyObject* cls, const std::string& text) {
    nb::object e = nb::steal(PyObject_CallOneArg(cls, nb::str(text.c_str(), text.size()).ptr()));
    if (!e) throw nb::python_error();
    return e;
}

// The text of `Unavailable` for an ask that no body answered: whether the
// message may have been applied, and why. A cause that names the entity
// itself (a store's or the replicas' text) is not made to name it twice.
std::string unreached(const Unreached& o, bool lost) {
    // A lost node outweighs the rest: neither the cause nor `handled` is looked at.
    if (lost)
        return fmt::format("{}/{}: the node handling the message was lost, so it may or may not have been processed",
                           o.actor, o.key);
    std::string_view cause = o.cause;
    // For cart/7 the cause "cart/7: disk full" is cut to "disk full", and the text reads "cart/7
    // did not process the message: disk full".
    std::string named = fmt::format("{}/{}: ", o.actor, o.key);
    if (cause.starts_with(named)) cause.remove_prefix(named.size());
    if (o.handled)
        return fmt::format("{}/{} stopped handling the message before it answered, so it may or may not have been "
                           "processed: {}",
                           o.actor, o.key, cause.empty() ? std::string_view("its body raised Unavailable") : cause);
    if (cause.empty()) return fmt::format("{}/{} did not process the message", o.actor, o.key);
    return fmt::format("{}/{} did not process the message: {}", o.actor, o.key, cause);
}

// The timer's callback. It first gathers the asks whose time is up, then settles them with the
// mutex free, since forget() takes that mutex itself, and finally arms the timer for what is left.
void fire(const std::shared_ptr<Node>& node) {
    double now = node->now();
    std::vector<std::int64_t> due;
    auto& asks = node->replies;
    for (auto& [at, id] : asks.deadlines.due(now)) {
        std::lock_guard lock(asks.table.mutex);
        auto it = asks.table.value.pending.find(id);
        // A heap entry outlives an ask that was answered, and its id may since have been drawn
        // again. Comparing deadlines keeps an old entry for time 10 from ending a new ask that has
        // until 40. Exact equality works because ask() puts the same double in both places.
        if (it != asks.table.value.pending.end() && it->second.deadline == at) due.push_back(id);
    }
    std::optional<nb::python_error> failure;
    for (auto id : due) {
        auto entry = asks.forget(id);
        if (!entry) continue;
        try {
            // A future that is already done, for instance cancelled by its awaiter, gets no
            // exception, yet the message is still cancelled at its target below.
            if (!callback::done(entry->future)) {
                nb::object e = nb::steal(
                    PyObject_CallOneArg(PyExc_TimeoutError, nb::str("the answer did not arrive in time").ptr()));
                entry->future.attr("set_exception")(e);
            }
            asks.cancel(id, std::move(*entry));
        } catch (nb::python_error& e) {
            // The first error is held back so that the remaining asks are settled and the timer is
            // armed again before it is thrown.
            if (!failure) failure.emplace(std::move(e));
        }
    }
    asks.deadlines.arm(
        now, [&](double d, nb::handle cb) { return node->call_later(d, cb); },
        [&] { return [node] { fire(node); }; });
    if (failure) throw std::move(*failure);
}

}  // namespace

std::int64_t Asks::draw() {
    std::lock_guard lock(table.mutex);
    return table.value.draw();
}

// Enters the ask and arms its deadline. The type's own ask_timeout comes before the system's
// setting; a target that is not an entity, or whose type the catalog does not know, gets the
// setting.
nb::object Asks::ask(std::int64_t id, const core::node::Target& target, nb::handle schema, std::uint32_t root) {
    nb::object future = node_.future();
    auto timeout = node_.settings.ask_timeout;
    if (auto* entity = std::get_if<core::node::Entity>(&target)) {
        if (auto def = node_.catalog.resolve(entity->actor); def && def->options.ask_timeout)
            timeout = *def->options.ask_timeout;
    }
    double now = node_.now();
    double at = now + timeout.in_seconds();
    std::optional<std::vector<std::pair<double, std::int64_t>>> compacted;
    {
        std::lock_guard lock(table.mutex);
        auto& r = table.value;
        r.wait(id, Waiting{future, nb::borrow(schema), root, at, {}, {}});
        // Entries of answered asks wait for their deadline; past a bound the
        // heap is rebuilt from the asks that still wait.
        if (deadlines.size() > 2 * r.pending.size() + 1024) {
            // With 10 asks waiting the rebuild comes once the heap has more than 1044 entries. The
            // new ask is already in `pending` but is left out of the copy, because it is pushed
            // right after and would otherwise be in the heap twice.
            compacted.emplace();
            for (const auto& [pid, w] : r.pending)
                if (pid != id) compacted->emplace_back(w.deadline, pid);
        }
    }
    try {
        if (compacted) deadlines.replace(std::move(*compacted));
        deadlines.push(at, id);
        deadlines.arm(now, [&](double d, nb::handle cb) { return node_.call_later(d, cb); },
                      [&] { return [self = node_.shared_from_this()] { fire(self); }; });
    } catch (...) {
        // The caller gets the exception and no future, so the entry must not stay behind in the
        // table.
        forget(id);
        throw;
    }
    return future;
}

// Records the target for cancel() and for the text of forsake(). For a type with the `wait` option
// it also keeps a copy of the message, which settle() sends again when the mailbox is full.
// `d.reply` must hold a Reply; an ask that has already ended is ignored.
void Asks::sent(const core::mailbox::Deliver& d) {
    auto def = node_.catalog.resolve(d.actor);
    bool copy = def && def->options.wait;
    auto* slot = std::get_if<core::node::Reply>(&*d.reply);
    std::lock_guard lock(table.mutex);
    auto it = table.value.pending.find(slot->id);
    if (it == table.value.pending.end()) return;
    it->second.target = std::pair{d.actor, d.key};
    if (copy) {
        it->second.copy = std::make_unique<core::mailbox::Deliver>(d);
    } else {
        it->second.copy.reset();
    }
}

bool Asks::waits(std::int64_t id) {
    std::lock_guard lock(table.mutex);
    return table.value.pending.contains(id);
}

std::size_t Asks::pending() {
    std::lock_guard lock(table.mutex);
    return table.value.pending.size();
}

// Takes a message back whose ask nobody waits for any more. Without a target sent() never recorded
// one, so there is nowhere to go. In a cluster the node passes it on; otherwise the key is on this
// node and cancelled() is called directly.
void Asks::cancel(std::int64_t id, Waiting waiting) {
    if (!waiting.target) return;
    core::node::Target reply = core::node::Reply{node_.id(), id};
    if (auto entered = node_.cluster()) {
        entered->node.cancel(waiting.target->first, waiting.target->second, std::move(reply));
        return;
    }
    cancelled(waiting.target->first, waiting.target->second, reply);
}

std::optional<Waiting> Asks::forget(std::int64_t id) {
    std::lock_guard lock(table.mutex);
    return table.value.forget(id);
}

// Brings an outcome to the asker: settled here without a cluster or when the ask is this node's
// own, sent over when it belongs to another node. A target that is not a Reply has no future, and
// its outcome is dropped.
void Asks::answer(const Target& to, Outcome outcome) {
    auto* reply = std::get_if<core::node::Reply>(&to);
    if (!reply) return;
    auto entered = node_.cluster();
    if (!entered) {
        settle(reply->id, std::move(outcome));
        return;
    }
    if (!(reply->node == entered->node.id())) {
        entered->node.answer(to, std::move(outcome));
        return;
    }
    // The answer would have crossed to another node within the same limit.
    std::uint64_t size = tavox::node::routing::wire::answer_size(reply->id, outcome);
    // Checking the size for a local asker too makes an answer succeed or fail alike wherever the
    // asker is. With a limit of 1000, an answer of 1000 bytes passes and one of 1001 becomes
    // TooLarge.
    std::uint64_t limit = entered->node.reach()->message;
    if (size > limit)
        outcome = TooLarge{fmt::format("the answer takes {} bytes between two nodes, over limits.message of {}", size,
                                       limit)};
    // The ask may have gone to another node, whose body passed its reply on
    // to a key of this one: the node task no longer waits for it there.
    entered->node.settled(reply->id);
    settle(reply->id, std::move(outcome));
}

// Ends an ask with its outcome. The entry is taken out first, so a second answer, or one that
// comes after the deadline, finds nothing and is dropped.
void Asks::settle(std::int64_t id, Outcome outcome, bool lost) {
    auto entry = forget(id);
    if (!entry) return;
    if (callback::done(entry->future)) return;
    // A full mailbox does not end an ask that kept its message: the ask goes back under the same
    // id and deadline and the message is handed in again. Since the deadline is unchanged, the
    // entry in the heap still fits and bounds the retries.
    if (std::holds_alternative<Full>(outcome) && entry->copy) {
        // Copied, not moved: the entry keeps its own for the next Full. The entry must also be
        // back in the table before the message is handed over, or an answer could find no ask.
        auto copy = *entry->copy;
        {
            std::lock_guard lock(table.mutex);
            table.value.wait(id, std::move(*entry));
        }
        node_.intake.hand(std::move(copy));
        return;
    }
    nb::handle future = entry->future;
    std::visit(
        [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Value>) {
                // An ask without a schema gets the bytes undecoded.
                if (!entry->schema) {
                    future.attr("set_result")(nb::bytes(reinterpret_cast<const char*>(o.data.data()), o.data.size()));
                    return;
                }
                auto v = schema::get(entry->schema).read(entry->schema, entry->root, o.data, node_.shared_from_this());
                if (!v) {
                    // The read error is made Python's current error and fetched straight back,
                    // which turns it into an exception object for the future and leaves no error
                    // set.
                    errors::set(std::move(v.error()));
                    nb::python_error e;
                    future.attr("set_exception")(e.value());
                    return;
                }
                callback::resolve(future, *v);
            } else if constexpr (std::is_same_v<T, Failed>) {
                nb::object e = exception(errors::actor_failed(),
                                         fmt::format("{}/{} raised {}: {}", o.actor, o.key, o.error, o.message));
                // The parts are also set as attributes, so a caller need not take the text apart.
                e.attr("actor") = o.actor;
                e.attr("key") = o.key;
                e.attr("error") = o.error;
                e.attr("message") = o.message;
                future.attr("set_exception")(e);
            } else if constexpr (std::is_same_v<T, Missing>) {
                future.attr("set_exception")(
                    exception(errors::not_started(), fmt::format("{}/{} was not started", o.actor, o.key)));
            } else if constexpr (std::is_same_v<T, Full>) {
                future.attr("set_exception")(
                    exception(errors::mailbox_full(), fmt::format("the mailbox of {}/{} is full", o.actor, o.key)));
            } else if constexpr (std::is_same_v<T, Unreached>) {
                future.attr("set_exception")(exception(errors::unavailable(), unreached(o, lost)));
            } else if constexpr (std::is_same_v<T, Unknown>) {
                future.attr("set_exception")(exception(
                    errors::unknown_actor(), fmt::format("the owner of {}/{} does not have the type", o.actor, o.key)));
            } else if constexpr (std::is_same_v<T, TooLarge>) {
                future.attr("set_exception")(exception(errors::message_too_large(), o.message));
            } else {
                // This branch takes whatever has no branch above, so an alternative added to
                // Outcome needs its own or it is reported as an ask cycle.
                future.attr("set_exception")(exception(
                    errors::reentrancy_error(),
                    fmt::format("ask cycle {}: the first key waits for this answer and would never read it", o.message)));
            }
        },
        static_cast<Outcome::variant&>(outcome));
}

// Tries to withdraw the message from the key's activation. If there is none, or it has nothing to
// withdraw, the cancellation is noted for as long as an ask of this type may last, for take() to
// find.
void Asks::cancelled(const std::string& actor, const std::string& key, const Target& reply) {
    if (nb::object act = node_.intake.activation(actor, key); act && activation::withdraw(act, reply)) return;
    double now_ = node_.now();
    auto timeout = node_.settings.ask_timeout;
    if (auto def = node_.catalog.resolve(actor); def && def->options.ask_timeout)
        timeout = *def->options.ask_timeout;
    std::lock_guard lock(cancels.mutex);
    cancels.value.note(reply, now_ + timeout.in_seconds(), now_);
}

// Ends an ask as Unavailable with the given text. Unlike a timeout it sends no cancellation to the
// target.
void Asks::fail(std::int64_t id, const std::string& text) {
    auto entry = forget(id);
    if (!entry || callback::done(entry->future)) return;
    entry->future.attr("set_exception")(exception(errors::unavailable(), text));
}

// Ends every waiting ask when the system stops. The table is emptied first, so a late answer finds
// no entry, and Python errors are swallowed one by one so that each future gets its turn.
void Asks::forsake() {
    std::vector<replies::Waiting> abandoned;
    {
        std::lock_guard lock(table.mutex);
        abandoned = table.value.abandon();
    }
    try {
        deadlines.clear();
    } catch (nb::python_error&) {
    }
    for (auto& w : abandoned) {
        try {
            if (callback::done(w.future)) continue;
            std::string text = w.target ? fmt::format("the system stopped before {}/{} answered", w.target->first,
                                                      w.target->second)
                                        : std::string("the system stopped before the answer arrived");
            w.future.attr("set_exception")(exception(errors::unavailable(), text));
        } catch (nb::python_error&) {
            // Nothing here is awaited: the next entry goes on.
        }
    }
}

// Removes the live note that expires first. Entries that no longer match are thrown away on the
// way: a target renewed from 10 to 20 has two entries in `order_`, and the one for 10 removes
// nothing from `expiries_`.
void Cancels::drop_first() {
    while (!order_.empty()) {
        auto first = order_.begin();
        auto it = expiries_.find(first->second);
        bool current = it != expiries_.end() && it->second == first->first;
        if (current) expiries_.erase(it);
        order_.erase(first);
        if (current) return;
    }
}

// Notes or renews a cancellation. Expired notes go first, so they do not count towards the bound,
// and a renewal never pushes another note out because it adds no target.
void Cancels::note(const core::node::Target& target, double expiry, double now) {
    while (!order_.empty() && order_.begin()->first <= now) {
        auto first = order_.begin();
        auto it = expiries_.find(first->second);
        if (it != expiries_.end() && it->second == first->first) expiries_.erase(it);
        order_.erase(first);
    }
    auto [it, fresh] = expiries_.insert_or_assign(target, expiry);
    (void)it;
    if (fresh && expiries_.size() > most) {
        // The new one stays: the first to expire goes, which is another.
        expiries_.erase(target);
        drop_first();
        expiries_.emplace(target, expiry);
    }
    order_.emplace(expiry, target);
    // Entries left behind by renewed targets: never more than the live ones.
    if (order_.size() > 2 * std::max<std::size_t>(expiries_.size(), 1024)) {
        // Rebuilt from the live notes alone: with 100 of them once `order_` has more than 2048
        // entries, with 3000 once it has more than 6000.
        order_.clear();
        for (const auto& [t, e] : expiries_) order_.emplace(e, t);
    }
}

// Uses up the note and returns its expiry without comparing it with the time. The entry in
// `order_` stays and is discarded later, when it matches nothing.
std::optional<double> Cancels::take(const core::node::Target& target) {
    auto it = expiries_.find(target);
    if (it == expiries_.end()) return std::nullopt;
    double expiry = it->second;
    expiries_.erase(it);
    return expiry;
}

}  // namespace tavox::py::node::replies
