// The one interpreter of the life's effects.
#include "node/activation/door.hpp"

#include <optional>
#include <string>

#include "callback.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/running.hpp"
#include "node/activation/stepping.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;
namespace life = core::activation;
namespace effect = core::activation::effect;

namespace {

// The run's side is let go: its reader leaves, its source is cancelled.
void forsake(nb::handle self) {
    // The run is moved out under the lock and let go after it, because forsaken may cancel a
    // Python task. A key without a run passes through with nothing to let go.
    auto& a = get(self);
    std::optional<Run> run;
    {
        auto lock = a.held();
        // Moving from an optional leaves it engaged with a hollow Run, so the reset below is what
        // makes the state say there is no run.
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
        // Taken out rather than read, so that a second stop finds no future to end.
        if (a.state.run) waiting = std::exchange(a.state.run->waiting, nb::object());
    }
    // A future that already has a result or was cancelled refuses set_exception, hence the check.
    if (waiting && !done(waiting)) waiting.attr("set_exception")(stop_iteration());
}

// The body's task is cancelled; a read it waits on gets nothing more.
void cancel_body(nb::handle self) {
    auto& a = get(self);
    nb::object task;
    {
        auto lock = a.held();
        if (a.state.run) {
            // Forgotten before the task is cancelled, so a later stop_read has nothing to
            // complete.
            a.state.run->waiting = nb::object();
            task = a.state.run->task;
        }
    }
    // The task can be null while the run still exists: abandoned clears it and leaves the body
    // alone.
    if (task) task.attr("cancel")();
}

// Reports the run's failure through ended_by. The message leaves the run whether or not it is to
// be answered, so a later drop cannot find it there and answer it again.
void failed(nb::handle self, bool answer, nb::handle exception) {
    auto& a = get(self);
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        if (a.state.run) message = std::exchange(a.state.run->message, std::nullopt);
    }
    // Without answer, ended_by gets the exception but no message.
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
        // Compared with the definition in force, not with a.actor. Pages that name no owner yield
        // a.actor, so a key of type A now run by type B goes back to A through successor, while a
        // key still run by A gets a new attempt.
        differs = owner != a.state.definition->name;
        // The message in hand is let go here without a reply being sent.
        if (a.state.run) a.state.run->message.reset();
    }
    if (differs) {
        successor(self, owner);
    } else {
        attempt(self);
    }
}

// One effect; true when a native body may take its next input at once.
bool one(nb::handle self, const life::Effect& e, nb::handle exception) {
    auto& a = get(self);
    // An effect type with no branch below compiles and does nothing, so a new kind of effect needs
    // its own branch here.
    return std::visit(
        [&](const auto& x) -> bool {
            using E = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<E, effect::Start>) {
                start(self);
            } else if constexpr (std::is_same_v<E, effect::Forsake>) {
                forsake(self);
            } else if constexpr (std::is_same_v<E, effect::Arm>) {
                a.node->intake.idle(self, x.run, x.at);
            } else if constexpr (std::is_same_v<E, effect::Restart>) {
                // The callback owns a reference to the activation, which keeps it alive through
                // the delay, and carries the run's number so that restarted can tell which run the
                // timer was set for.
                a.node->call_later(x.delay,
                                   callback::bare([s = nb::borrow(self), n = x.run] { restarted(s, n); }));
            } else if constexpr (std::is_same_v<E, effect::Stop>) {
                stop_read(self);
            } else if constexpr (std::is_same_v<E, effect::Cancel>) {
                cancel_body(self);
            } else if constexpr (std::is_same_v<E, effect::Next>) {
                // Next and Tick pass on what their step reports; the other effects end in the
                // false below.
                return hand_next(self);
            } else if constexpr (std::is_same_v<E, effect::Step>) {
                again(self);
            } else if constexpr (std::is_same_v<E, effect::Tick>) {
                return step_wake(self);
            } else if constexpr (std::is_same_v<E, effect::Failed>) {
                failed(self, x.answer, exception);
            } else if constexpr (std::is_same_v<E, effect::Hand>) {
                hand(self);
            } else if constexpr (std::is_same_v<E, effect::Deactivate>) {
                deactivate(self);
            } else if constexpr (std::is_same_v<E, effect::WindDown>) {
                wound_down(self);
            } else if constexpr (std::is_same_v<E, effect::Vacate>) {
                a.node->intake.vacate(self);
            } else if constexpr (std::is_same_v<E, effect::Refuse>) {
                // The cast picks the overload of unreached that takes two strings; drop uses the
                // one that also takes a reason and a flag.
                refuse_waiting(self,
                               x.missing ? &Outcome::missing
                                         : static_cast<Outcome (*)(std::string_view, std::string_view)>(&Outcome::unreached),
                               x.text);
            } else if constexpr (std::is_same_v<E, effect::Drop>) {
                drop(self, x.shutdown);
            } else if constexpr (std::is_same_v<E, effect::PassOn>) {
                pass_on(self);
            } else if constexpr (std::is_same_v<E, effect::Write>) {
                last_write(self);
            } else if constexpr (std::is_same_v<E, effect::Forget>) {
                forget(self);
            } else if constexpr (std::is_same_v<E, effect::Finish>) {
                finish(self);
            }
            return false;
        },
        e);
}

}  // namespace

bool carry(nb::handle self, const life::Effects& effects, nb::handle exception) {
    std::optional<nb::python_error> failure;
    bool more = false;
    for (const auto& e : effects) {
        // With Drop, Write, Finish and a Drop that raises, Write is skipped, Finish still runs,
        // and Drop's error is raised after the loop.
        if (failure && !std::holds_alternative<effect::Finish>(e)) continue;
        try {
            // Each effect that runs overwrites the answer, so the last one decides: a Next that
            // gave true followed by an Arm yields false.
            more = one(self, e, exception);
        } catch (nb::python_error& error) {
            // The finish's own failure is the one raised.
            if (!failure || std::holds_alternative<effect::Finish>(e)) {
                failure.reset();
                failure.emplace(std::move(error));
            }
        }
    }
    // Raised only after the loop, so a caller that sees the exception gets no answer about further
    // input.
    if (failure) throw std::move(*failure);
    return more;
}

}  // namespace tavox::py::node::activation
