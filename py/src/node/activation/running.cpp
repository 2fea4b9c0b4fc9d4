// Runs of the body: started as tasks, their ends, restarts after a back-off,
// and the effects of the life's decisions carried out.
#include "node/activation/running.hpp"

#include "callback.hpp"
#include "node/activation/door.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"
#include "node/activation/scheduling.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;
namespace life = core::activation;

// Takes a run of the body from the creation of its task to its end and carries out what the life
// decides about it. start opens the run and creates its task, task_done tells the life how the
// task ended, and restarted and attempt ask the life what comes next; finish closes the activation
// and releases those who wait for that. The state is shared under the activation's lock, which is
// let go around calls into Python such as creating a task or setting a future's result. A run may
// be replaced in such a gap, so code that comes back compares its run number with the current one
// first.
bool queued(const State& s) { return !s.mailbox.empty(); }

life::Backoff backoff(const Settings& s) {
    return life::Backoff{s.backoff.first.in_seconds(), s.backoff.factor, s.backoff.limit.in_seconds()};
}

// The run's task ended and its end waits for writes in flight.
bool held_back(const State& s) {
    return s.life.run() && std::holds_alternative<life::phase::Ended>(s.life.run()->phase);
}

// The run's Python side is there exactly while the life has a run.
void synced(const State& s) {
    if (bool(s.run) != bool(s.life.run())) core::broken::invariant("activation: a run without its task's side");
}

namespace {

void task_done(nb::handle self, std::uint64_t number, nb::handle task) {
    auto& a = get(self);
    nb::object exception;
    // Asking a cancelled task for its exception would raise, so that is tested first; a cancelled
    // run therefore ends like one without an exception.
    if (!callback::cancelled(task)) {
        nb::object e = task.attr("exception")();
        if (!e.is_none()) exception = std::move(e);
    }
    auto s = settings(a);
    nb::object reader;
    life::Effects effects;
    {
        auto lock = a.held();
        // A late end of a run that has since been replaced must not touch the run that took its
        // place.
        if (!current(a.state, number)) return;
        auto& run = *a.state.run;
        run.task = nb::object();
        reader = std::exchange(run.reader, nb::object());
        effects = a.state.life.ended(number, bool(exception), queued(a.state), backoff(s));
        // When the end has to wait for writes, the exception is kept on the run, since the local
        // one is gone once this call returns.
        if (held_back(a.state)) run.exception = exception;
    }
    if (reader) a.node->runs.leave(reader);
    carry(self, effects, exception);
}

}  // namespace

void restarted(nb::handle self, std::uint64_t number) {
    auto s = settings(get(self));
    act(self, [&](State& st) { return st.life.restart(number, queued(st), backoff(s)); });
}

void start(nb::handle self) {
    auto& a = get(self);
    std::uint64_t hold = a.node->hold();
    std::uint64_t number;
    std::optional<Run> old;
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.finished()) return;
        // The life's run and its Python side are created under one lock, so that nobody sees one
        // without the other; synced checks just that.
        number = a.state.life.start();
        old = std::move(a.state.run);
        a.state.run.emplace();
        a.state.run->hold = hold;
        synced(a.state);
        def = a.state.definition;
    }
    if (old) forsaken(*a.node, std::move(*old));
    nb::object task;
    // Building the context, calling the body and creating the task can each raise, and all three
    // end in the same handler.
    try {
        nb::object ctx = context_of(self, number);
        nb::object coro = def->body(ctx);
        task = a.node->running().attr("create_task")(coro);
    } catch (nb::python_error& e) {
        // A body that cannot start ends the activation; its messages are refused.
        std::optional<Run> run;
        {
            auto lock = a.held();
            // Only this run is taken down, not one that replaced it meanwhile. The Python side and
            // the life's run go together, which keeps the rule of synced.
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
        // The lock was free while the task was created, so the run may be over by now; its task is
        // then neither kept nor entered in the node's runs.
        if (current(a.state, number)) {
            a.state.run->task = task;
            // The body's own task counts as the reader at first; read swaps it when another task
            // does the reading.
            a.state.run->reader = task;
            registered = true;
        }
    }
    if (registered) a.node->runs.enter(task, self, number);
}

void attempt(nb::handle self) {
    act(self, [](State& s) { return s.life.attempt(bool(s.definition->native)); });
}

// Reports a failure of the body to the observer and answers whoever asked with the message it was
// handling. Without a message, or with one that wants no reply, only the report is made.
void ended_by(nb::handle self, const std::optional<Deliver>& message, nb::handle exception) {
    auto& a = get(self);
    if (a.node->observer.wants(Event::ActivationFailed)) {
        try {
            // Called for its error alone: it raises when there is no loop, which skips the report
            // but not the answer below.
            a.node->running();
            a.node->observer.observe(Event::ActivationFailed, nb::make_tuple(a.actor, a.key, exception));
        } catch (nb::python_error&) {
            // A node without its loop reports nothing.
        }
    }
    if (!message || !message->reply) return;
    std::string name = nb::cast<std::string>(nb::handle(Py_TYPE(exception.ptr())).attr("__name__"));
    std::string text = nb::cast<std::string>(nb::str(exception));
    // The exception is told by the name of its type, not by its class. A ValueError("bad") is
    // answered as Failed with the name "ValueError" and the text "bad"; a subclass of Unavailable
    // under another name is answered as Failed too.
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
        // The life decides whether there is anything to finish; when it says no, timers and
        // waiters stay as they are.
        if (!a.state.life.finish()) return;
        timers = unarmed(a.state.schedules);
        for (auto& t : activation::timers(a.state.steps)) timers.push_back(std::move(t));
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
            // Taken out under its mutex, so that of several activations finishing together just
            // one completes the future.
            drained = std::exchange(a.node->drained.value, nb::object());
        }
        if (drained) {
            try {
                if (!done(drained)) drained.attr("set_result")(nb::none());
            } catch (nb::python_error& e) {
                // Kept until the waiters below have been released: thrown here, it would leave
                // them waiting.
                remembered.emplace(std::move(e));
            }
        }
    }
    for (auto& w : waiters)
        if (!done(w)) w.attr("set_result")(true);
    if (remembered) throw std::move(*remembered);
}

// Marks the run answered only when `target` is the reply of the message it is handling now. From
// then on chain leaves that message's chain out, and withdraw no longer cancels the body for it.
void answers(nb::handle self, std::uint64_t number, const core::node::Target& target) {
    auto& a = get(self);
    auto lock = a.held();
    auto& run = a.state.run;
    if (run && current(a.state, number) && run->message && run->message->reply && *run->message->reply == target)
        a.state.life.answered(number);
}

core::chain::Chain chain(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    auto lock = a.held();
    auto& run = a.state.run;
    if (!run || !current(a.state, number)) return {};
    core::chain::Link link{a.actor, a.key, run->hold};
    // With no message, or one already answered, no asker depends on this run, so the chain starts
    // with its own link. Otherwise the link is put after the message's chain, which lets closed
    // find a cycle through earlier askers.
    if (!run->message || a.state.life.run()->answered) return core::chain::Chain::of({std::move(link)});
    return core::chain::Chain::then(run->message->chain, std::move(link));
}

void renew_hold(nb::handle self, std::uint64_t number, std::uint64_t hold) {
    auto& a = get(self);
    auto lock = a.held();
    // The hold goes into the links made by chain and is what closed compares; a call for a past
    // run changes nothing.
    if (a.state.run && current(a.state, number)) a.state.run->hold = hold;
}

}  // namespace tavox::py::node::activation
