// The body's inbox: reads, merged sources, wake-ups, cycles and idling.
#include "node/activation/reading.hpp"

#include <nanobind/stl/string.h>

#include "awaited.hpp"
#include "callback.hpp"
#include "node/activation/running.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

using callback::done;

namespace {

double seconds(actor::Duration d) { return d.in_seconds(); }

}  // namespace

void wake(nb::handle self) {
    auto& a = get(self);
    if (native_type(a)) {
        native::woken(self);
        return;
    }
    std::uint64_t number;
    bool idles;
    {
        auto lock = a.held();
        // After a confirmed become, messages wait for the type it became.
        if (!a.state.run || !a.state.run->waiting || a.state.life.become()) return;
        number = a.state.life.run()->number;
        idles = a.state.life.idles(number);
    }
    double now = idles ? a.node->now() : 0;
    nb::object waiting;
    bool winding, late;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        late = idles && a.state.life.late(number, now);
        winding = a.state.life.seen(false).winding;
        waiting = std::exchange(a.state.run->waiting, nb::object());
        if (!waiting) return;
    }
    if (done(waiting)) {
        auto lock = a.held();
        a.state.life.active(number);
        return;
    }
    std::optional<Deliver> delivery;
    if (!late) {
        try {
            delivery = next(self);
        } catch (...) {
            auto lock = a.held();
            if (current(a.state, number)) a.state.run->waiting = waiting;
            throw;
        }
    }
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        if (!delivery && !late && !winding) {
            a.state.run->waiting = std::move(waiting);
            return;
        }
        // The idle timer stays armed: when it fires it finds the run active
        // and goes, so that a busy key does not arm a timer per message.
        a.state.life.active(number);
        if (delivery) a.state.run->message = *delivery;
    }
    if (delivery) {
        nb::object value;
        try {
            value = opened(self, delivery->message);
        } catch (nb::python_error& e) {
            waiting.attr("set_exception")(e.value());
            return;
        }
        waiting.attr("set_result")(value);
    } else {
        waiting.attr("set_exception")(stop_iteration());
    }
}

std::optional<Deliver> next(nb::handle self) {
    auto& a = get(self);
    for (;;) {
        core::mailbox::Taken taken;
        {
            auto lock = a.held();
            taken = a.state.mailbox.take();
        }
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

void idle_fired(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    if (number == native::no_run) {
        native::sleeping(self);
        return;
    }
    double now = a.node->now();
    core::activation::Effects effects;
    {
        auto lock = a.held();
        bool waits = current(a.state, number) && a.state.run->waiting;
        effects = a.state.life.idle(number, now, waits, !a.state.schedules.empty());
    }
    carry(self, effects);
}

void idling(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    double after = seconds(settings(a).idle_after);
    double now = a.node->now();
    core::activation::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.idling(number, now, after);
    }
    carry(self, effects);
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
    bool reader_changed = false;
    core::activation::Effects effects;
    {
        auto lock = a.held();
        if (!current(a.state, number)) {
            lock.unlock();
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw nb::python_error();
        }
        auto& run = *a.state.run;
        run.hold = hold;
        effects = a.state.life.read(number, bool(run.message));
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
    if (has<core::activation::effect::Cancel>(effects)) {
        // A become was written: the read never completes, the body is cancelled.
        if (body_task) body_task.attr("cancel")();
        return a.node->future();
    }
    if (has<core::activation::effect::Stop>(effects)) {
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
        {
            auto lock = a.held();
            if (current(a.state, number)) a.state.run->message = *delivery;
        }
        // The message is there: no future of the loop is needed to hand it over.
        return awaited::ready(opened(self, delivery->message));
    }
    if (source) return merging(self, number, source);
    nb::object future = a.node->future();
    std::size_t schedules = 0;
    {
        auto lock = a.held();
        if (current(a.state, number)) {
            a.state.run->waiting = future;
            a.state.life.active(number);
        }
        schedules = a.state.schedules.size();
    }
    if (schedules == 0) idling(self, number);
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

}  // namespace tavox::py::node::activation
