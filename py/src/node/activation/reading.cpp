// The body's inbox: reads, merged sources, wake-ups, cycles and idling.
#include "node/activation/reading.hpp"

#include <exception>

#include <nanobind/stl/string.h>

#include "awaited.hpp"
#include "callback.hpp"
#include "node/activation/door.hpp"
#include "node/activation/running.hpp"
#include "node/activation/stepping.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

using callback::done;

namespace {

double seconds(actor::Duration d) { return d.in_seconds(); }

}  // namespace

namespace {

// A message handed to run `number`, read with the type's schema.
struct Handed {
    nb::object value;
    std::optional<nb::python_error> unread;  // what reading it raised
    bool current = false;                    // the run was still current: it keeps the message
};

// Reads the message for run `number` with the type `def` (the one that runs
// the key) and makes it the one the run handles, also when it does not read
// (an ask is answered when the body fails on it): moved in, not copied, once
// read. `active` marks its read as no longer idling.
Handed handed(nb::handle self, const actor::Shared& def, std::uint64_t number, Deliver&& delivery, bool active) {
    auto& a = get(self);
    Handed out;
    try {
        out.value = opened(self, def, delivery.message);
    } catch (nb::python_error& e) {
        out.unread.emplace(std::move(e));
    }
    auto lock = a.held();
    out.current = current(a.state, number);
    if (!out.current) return out;
    if (active) a.state.life.active(number);
    a.state.run->message = std::move(delivery);
    return out;
}

}  // namespace

void wake(nb::handle self) {
    double now = get(self).node->now();
    act(self, [&](State& s) { return s.life.wake(now, s.run && s.run->waiting); });
}

bool hand_next(nb::handle self) {
    auto& a = get(self);
    std::uint64_t number;
    nb::object waiting;
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.steps()) {
            lock.unlock();
            return step_next(self);
        }
        if (!a.state.run) return false;
        number = a.state.life.run()->number;
        // Taken out while the next message is taken: an answer that taking
        // sends may come back here and must not hand this read a second one.
        waiting = std::exchange(a.state.run->waiting, nb::object());
        def = a.state.definition;
    }
    if (!waiting) return false;
    if (done(waiting)) {
        auto lock = a.held();
        a.state.life.active(number);
        return false;
    }
    auto delivery = [&] {
        try {
            return next(self);
        } catch (...) {
            auto lock = a.held();
            if (current(a.state, number)) a.state.run->waiting = waiting;
            throw;
        }
    }();
    if (!delivery) {
        act(self, [&](State& s) {
            if (!current(s, number)) return core::activation::Effects{};
            s.run->waiting = std::move(waiting);
            return s.life.unfed(number);
        });
        return false;
    }
    // The idle timer stays armed: when it fires it finds the run active and
    // goes, so that a busy key does not arm a timer per message.
    auto message = handed(self, def, number, std::move(*delivery), true);
    if (!message.current) return false;
    if (message.unread) {
        callback::fail(waiting, message.unread->value());
        return false;
    }
    callback::resolve(waiting, message.value);
    return false;
}

std::optional<Deliver> next(nb::handle self) {
    auto& a = get(self);
    for (;;) {
        auto taken = [&] {
            auto lock = a.held();
            return a.state.mailbox.take();
        }();
        if (taken.wake.empty()) return std::move(taken.delivery);
        call(self, taken.wake);
        if (taken.delivery) return std::move(taken.delivery);
    }
}

nb::object opened(nb::handle self, const core::bytes::Bytes& message) {
    auto& a = get(self);
    actor::Shared def;
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    return opened(self, def, message);
}

nb::object opened(nb::handle self, const actor::Shared& def, const core::bytes::Bytes& message) {
    auto& a = get(self);
    const auto& schema = schema::get(def->message);
    auto v = schema.read(def->message, schema.tree.message, message, a.node);
    if (!v) raise_failure(std::move(v.error()));
    return std::move(*v);
}

std::optional<std::string> closed(nb::handle self, const core::chain::Chain& chain) {
    if (chain.empty()) return std::nullopt;
    auto& a = get(self);
    auto lock = a.held();
    std::optional<std::uint64_t> hold;
    if (a.state.run && a.state.run->task && !a.state.run->waiting) hold = a.state.run->hold;
    // A native body waits on the request of its step like a run on its ask.
    if (a.state.steps.asking) hold = a.state.steps.hold;
    return core::chain::Chain::closed(chain, a.actor, a.key, hold);
}

void decide(nb::handle self, core::node::Target reply, core::chain::Chain chain) {
    auto& a = get(self);
    a.node->call_soon(callback::bare([s = nb::borrow(self), reply = std::move(reply), chain = std::move(chain)] {
        auto cycle = closed(s, chain);
        if (!cycle) return;
        auto& a = get(s);
        core::mailbox::Withdrawal w;
        {
            auto lock = a.held();
            w = a.state.mailbox.withdraw(reply);
        }
        if (std::holds_alternative<core::mailbox::Absent>(w)) return;
        if (auto* withdrawn = std::get_if<core::mailbox::Withdrawn>(&w)) call(s, withdrawn->wake);
        a.node->replies.answer(reply, core::outcome::Cycle{*cycle});
    }));
}

void idle_fired(nb::handle self, std::optional<std::uint64_t> number) {
    double now = get(self).node->now();
    act(self, [&](State& s) {
        // A native body's rest has no run.
        if (!number) return s.life.rested(now, !s.mailbox.empty());
        bool waits = current(s, *number) && s.run->waiting;
        return s.life.idle(*number, now, waits, !s.schedules.empty());
    });
}

void idling(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    double after = seconds(settings(a).idle_after);
    double now = a.node->now();
    act(self, [&](State& s) { return s.life.idling(number, now, after); });
}

void copy(nb::handle source, nb::handle target) {
    nb::object result;
    try {
        result = source.attr("result")();
    } catch (nb::python_error& e) {
        target.attr("set_exception")(e.value());
        return;
    }
    target.attr("set_result")(result);
}

nb::object delivered(Node& node, nb::handle task) {
    nb::object future = node.future();
    copy(task, future);
    return future;
}

namespace {

void merged(nb::handle self, std::uint64_t number, nb::handle task) {
    auto& a = get(self);
    nb::object waiting;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        auto& run = *a.state.run;
        if (run.waiting) {
            waiting = std::exchange(run.waiting, nb::object());
            run.source_task = nb::object();
        } else if (run.source_task.is(task)) {
            run.merged_at = a.state.mailbox.next();
            return;
        } else {
            return;
        }
    }
    if (!done(waiting)) copy(task, waiting);
}

}  // namespace

nb::object merging(nb::handle self, std::uint64_t number, nb::handle source) {
    auto& a = get(self);
    nb::object task;
    {
        auto lock = a.held();
        if (current(a.state, number)) task = a.state.run->source_task;
    }
    if (task && done(task)) {
        {
            auto lock = a.held();
            if (current(a.state, number)) {
                a.state.run->source_task = nb::object();
                a.state.run->merged_at.reset();
            }
        }
        return delivered(*a.node, task);
    }
    if (!task) {
        nb::object item = source.attr("__anext__")();
        nb::dict kwargs;
        kwargs["loop"] = a.node->running();
        task = nb::module_::import_("asyncio").attr("ensure_future")(item, **kwargs);
        then(self, task, [number](nb::handle s, nb::handle t) { merged(s, number, t); });
        auto lock = a.held();
        if (current(a.state, number)) a.state.run->source_task = task;
    }
    nb::object future = a.node->future();
    auto lock = a.held();
    if (current(a.state, number)) a.state.run->waiting = future;
    return future;
}

nb::object read(nb::handle self, std::uint64_t number, nb::handle source) {
    auto& a = get(self);
    nb::object task = a.node->runs.current();
    std::uint64_t hold = a.node->hold();
    nb::object old_reader, body_task;
    actor::Shared def;
    bool reader_changed = false;
    core::activation::Read verdict;
    {
        auto lock = a.held();
        if (!current(a.state, number)) {
            lock.unlock();
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw nb::python_error();
        }
        auto& run = *a.state.run;
        run.hold = hold;
        def = a.state.definition;
        verdict = a.state.life.read(number, bool(run.message));
        run.message.reset();
        body_task = run.task;
        if (task && !task.is(run.reader)) {
            old_reader = std::exchange(run.reader, task);
            reader_changed = true;
        }
    }
    if (reader_changed) {
        if (old_reader) a.node->runs.leave(old_reader);
        a.node->runs.enter(task, self, number);
    }
    if (verdict == core::activation::Read::held) {
        // A become was written: the read never completes, the body is cancelled.
        if (body_task) body_task.attr("cancel")();
        return a.node->future();
    }
    if (verdict == core::activation::Read::closed) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        throw nb::python_error();
    }
    if (source) {
        // An item of the source that completed while the body was busy comes
        // after the messages queued before it and before those queued later.
        nb::object finished;
        {
            auto lock = a.held();
            auto& mailbox = a.state.mailbox;
            if (current(a.state, number) && a.state.run->merged_at &&
                (mailbox.empty() || *mailbox.oldest() >= *a.state.run->merged_at)) {
                a.state.run->merged_at.reset();
                finished = std::exchange(a.state.run->source_task, nb::object());
            }
        }
        if (finished) return delivered(*a.node, finished);
    }
    auto delivery = next(self);
    if (delivery) {
        auto message = handed(self, def, number, std::move(*delivery), false);
        if (message.unread) throw std::move(*message.unread);
        // The message is there: no future of the loop is needed to hand it over.
        return awaited::ready(message.value);
    }
    if (source) return merging(self, number, source);
    nb::object future = a.node->future();
    double now = a.node->now();
    // A key with schedules is woken by them, and does not idle out.
    act(self, [&](State& s) {
        if (current(s, number)) {
            s.run->waiting = future;
            s.life.active(number);
        }
        if (!s.schedules.empty()) return core::activation::Effects{};
        return s.life.idling(number, now, seconds(settings(*s.definition, *a.node).idle_after));
    });
    return future;
}

void relay(nb::handle source, nb::handle target) {
    if (done(target)) return;
    if (callback::cancelled(source)) {
        target.attr("cancel")();
        return;
    }
    copy(source, target);
}

core::mailbox::Put queue(nb::handle self, Deliver&& delivery) {
    auto& a = get(self);
    // Without the loop's time the delivery is still kept, and nothing woken.
    double now = 0;
    std::exception_ptr timeless;
    try {
        now = a.node->now();
    } catch (...) {
        timeless = std::current_exception();
    }
    core::mailbox::Put put;
    act(self, [&](State& s) {
        put = s.mailbox.put(std::move(delivery));
        if (timeless || !std::holds_alternative<core::mailbox::Queued>(put)) return core::activation::Effects{};
        return s.life.wake(now, s.run && s.run->waiting);
    });
    if (timeless) std::rethrow_exception(timeless);
    return put;
}

void initial(nb::handle self, std::optional<core::bytes::Bytes> state) {
    auto& a = get(self);
    auto lock = a.held();
    if (!a.state.life.taken() && !a.state.initial) a.state.initial = std::move(state);
}

std::size_t backlog(nb::handle self) {
    auto& a = get(self);
    auto lock = a.held();
    return a.state.mailbox.size();
}

bool withdraw(nb::handle self, const core::node::Target& reply) {
    auto& a = get(self);
    core::mailbox::Withdrawal w;
    {
        auto lock = a.held();
        w = a.state.mailbox.withdraw(reply);
    }
    if (auto* withdrawn = std::get_if<core::mailbox::Withdrawn>(&w)) {
        call(self, withdrawn->wake);
        return true;
    }
    if (std::holds_alternative<core::mailbox::Unparked>(w)) return true;
    nb::object task;
    {
        auto lock = a.held();
        // A native body's step answers it, or its failure does.
        if (a.state.steps.current && a.state.steps.current->reply == reply) return true;
        auto& run = a.state.run;
        if (run && run->message && run->message->reply && *run->message->reply == reply) {
            if (a.state.life.run() && a.state.life.run()->answered) return true;
            run->message.reset();
            a.state.life.withdrawn(a.state.life.run()->number);
            task = run->task;
        }
    }
    if (!task) return false;
    task.attr("cancel")();
    return true;
}

}  // namespace tavox::py::node::activation
