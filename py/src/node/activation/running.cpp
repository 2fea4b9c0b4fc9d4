// Runs of the body: started as tasks, their ends, restarts after a back-off,
// and the effects of the life's decisions carried out.
#include "node/activation/running.hpp"

#include "callback.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/taking.hpp"
#include "node/context.hpp"
#include "node/mod.hpp"
#include "node/schedules.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;
namespace life = core::activation;

bool queued(const State& s) { return !s.mailbox.empty(); }

life::Backoff backoff(const Settings& s) {
    return life::Backoff{s.backoff.first.in_seconds(), s.backoff.factor, s.backoff.limit.in_seconds()};
}

// The run's task ended and its end waits for writes in flight.
bool held_back(const State& s) {
    return s.life.run() && std::holds_alternative<life::phase::Ended>(s.life.run()->phase);
}

namespace {

// The run's Python side is there exactly while the life has a run.
void synced(const State& s) {
    if (bool(s.run) != bool(s.life.run())) core::broken::invariant("activation: a run without its task's side");
}

void restart_timer(nb::handle self, std::uint64_t number);

// The run's side is let go: its reader leaves, its source is cancelled.
void forsake(nb::handle self) {
    auto& a = get(self);
    std::optional<Run> run;
    {
        auto lock = a.held();
        run = std::move(a.state.run);
        a.state.run.reset();
        synced(a.state);
    }
    if (run) forsaken(*a.node, std::move(*run));
}

// The read the body waits on ends with StopAsyncIteration.
void stop_read(nb::handle self) {
    auto& a = get(self);
    nb::object waiting;
    {
        auto lock = a.held();
        if (a.state.run) waiting = std::exchange(a.state.run->waiting, nb::object());
    }
    if (waiting && !done(waiting)) waiting.attr("set_exception")(stop_iteration());
}

// The body's task is cancelled; a read it waits on gets nothing more.
void cancel_body(nb::handle self) {
    auto& a = get(self);
    nb::object task;
    {
        auto lock = a.held();
        if (a.state.run) {
            a.state.run->waiting = nb::object();
            task = a.state.run->task;
        }
    }
    if (task) task.attr("cancel")();
}

void failed(nb::handle self, bool answer, nb::handle exception) {
    auto& a = get(self);
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        if (a.state.run) message = std::exchange(a.state.run->message, std::nullopt);
    }
    if (!answer) message.reset();
    ended_by(self, message, exception);
}

// The type a become named takes the key over: another type, or this one afresh.
void hand(nb::handle self) {
    auto& a = get(self);
    std::string owner;
    bool differs;
    {
        auto lock = a.held();
        owner = named(a.state.pages, a.actor);
        differs = owner != a.state.definition->name;
        if (a.state.run) a.state.run->message.reset();
    }
    if (differs) {
        successor(self, owner);
    } else {
        attempt(self);
    }
}

}  // namespace

void carry(nb::handle self, const life::Effects& effects, nb::handle exception) {
    auto& a = get(self);
    for (const auto& effect : effects) {
        if (std::holds_alternative<life::effect::Start>(effect)) {
            if (native_type(a)) {
                native::again(self);
            } else {
                start(self);
            }
        } else if (std::holds_alternative<life::effect::Forsake>(effect)) {
            forsake(self);
        } else if (const auto* arm = std::get_if<life::effect::Arm>(&effect)) {
            a.node->intake.idle(self, arm->run, arm->at);
        } else if (const auto* r = std::get_if<life::effect::Restart>(&effect)) {
            a.node->call_later(r->delay, callback::bare([s = nb::borrow(self), n = r->run] { restart_timer(s, n); }));
        } else if (std::holds_alternative<life::effect::Stop>(effect)) {
            if (native_type(a)) {
                native::idle_released(self);
            } else {
                stop_read(self);
            }
        } else if (std::holds_alternative<life::effect::Cancel>(effect)) {
            cancel_body(self);
        } else if (const auto* f = std::get_if<life::effect::Failed>(&effect)) {
            failed(self, f->answer, exception);
        } else if (std::holds_alternative<life::effect::Hand>(effect)) {
            hand(self);
        } else if (std::holds_alternative<life::effect::Deactivate>(effect)) {
            deactivate(self);
        } else if (std::holds_alternative<life::effect::WindDown>(effect)) {
            wound_down(self);
        }
    }
}

namespace {

void task_done(nb::handle self, std::uint64_t number, nb::handle task) {
    auto& a = get(self);
    nb::object exception;
    if (!callback::cancelled(task)) {
        nb::object e = task.attr("exception")();
        if (!e.is_none()) exception = std::move(e);
    }
    auto s = settings(a);
    nb::object reader;
    life::Effects effects;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        auto& run = *a.state.run;
        run.task = nb::object();
        reader = std::exchange(run.reader, nb::object());
        effects = a.state.life.ended(number, bool(exception), queued(a.state), backoff(s));
        if (held_back(a.state)) run.exception = exception;
    }
    if (reader) a.node->runs.leave(reader);
    carry(self, effects, exception);
}

void restart_timer(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    auto s = settings(a);
    life::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.restart(number, queued(a.state), backoff(s));
    }
    carry(self, effects);
}

}  // namespace

void start(nb::handle self) {
    auto& a = get(self);
    std::uint64_t hold = a.node->hold();
    std::uint64_t number;
    std::optional<Run> old;
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.finished()) return;
        number = a.state.life.start();
        old = std::move(a.state.run);
        a.state.run.emplace();
        a.state.run->hold = hold;
        synced(a.state);
        def = a.state.definition;
    }
    if (old) forsaken(*a.node, std::move(*old));
    nb::object task;
    try {
        nb::object ctx = context::make(self, a.node, number);
        nb::object coro = def->body(ctx);
        task = a.node->running().attr("create_task")(coro);
    } catch (nb::python_error& e) {
        // A body that cannot start ends the activation; its messages are refused.
        std::optional<Run> run;
        {
            auto lock = a.held();
            if (current(a.state, number)) {
                run = std::move(a.state.run);
                a.state.run.reset();
                a.state.life.drop();
            }
        }
        if (run) forsaken(*a.node, std::move(*run));
        abort(self, e);
        throw;
    }
    then(self, task, [number](nb::handle s, nb::handle t) { task_done(s, number, t); });
    bool registered = false;
    {
        auto lock = a.held();
        if (current(a.state, number)) {
            a.state.run->task = task;
            a.state.run->reader = task;
            registered = true;
        }
    }
    if (registered) a.node->runs.enter(task, self, number);
}

void attempt(nb::handle self) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.attempt();
    }
    carry(self, effects);
}

void ended_by(nb::handle self, const std::optional<Deliver>& message, nb::handle exception) {
    auto& a = get(self);
    if (a.node->observer.wants(Event::ActivationFailed)) {
        try {
            a.node->running();
            a.node->observer.observe(Event::ActivationFailed, nb::make_tuple(a.actor, a.key, exception));
        } catch (nb::python_error&) {
            // A node without its loop reports nothing.
        }
    }
    if (!message || !message->reply) return;
    std::string name = nb::cast<std::string>(nb::handle(Py_TYPE(exception.ptr())).attr("__name__"));
    std::string text = nb::cast<std::string>(nb::str(exception));
    if (name == "Unavailable") {
        a.node->replies.answer(*message->reply, Outcome::unreached(a.actor, a.key, text, true));
    } else {
        a.node->replies.answer(*message->reply, core::outcome::Failed{a.actor, a.key, name, text});
    }
}

void finish(nb::handle self) {
    auto& a = get(self);
    std::vector<nb::object> timers, waiters;
    {
        auto lock = a.held();
        if (!a.state.life.finish()) return;
        timers = schedules::unarmed(a.state.schedules);
        for (auto& t : native::timers(a.state.steps)) timers.push_back(std::move(t));
        waiters.swap(a.state.waiters);
    }
    for (auto& t : timers) cancel_handle(t);
    bool empty;
    {
        std::lock_guard lock(a.node->intake.activations.mutex);
        empty = a.node->intake.activations.value.empty();
    }
    std::optional<nb::python_error> remembered;
    if (empty) {
        nb::object drained;
        {
            std::lock_guard lock(a.node->drained.mutex);
            drained = std::exchange(a.node->drained.value, nb::object());
        }
        if (drained) {
            try {
                if (!done(drained)) drained.attr("set_result")(nb::none());
            } catch (nb::python_error& e) {
                remembered.emplace(std::move(e));
            }
        }
    }
    for (auto& w : waiters)
        if (!done(w)) w.attr("set_result")(true);
    if (remembered) throw std::move(*remembered);
}

}  // namespace tavox::py::node::activation
