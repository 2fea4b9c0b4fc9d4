// The ending of an activation, carried out in the order its life decides.
#include "node/activation/ending.hpp"

#include "callback.hpp"
#include "node/activation/running.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"
#include "node/schedules.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;
namespace life = core::activation;

void ask_release(nb::handle self, nb::handle waiter) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        a.state.waiters.push_back(nb::borrow(waiter));
        // The run's idle deadline finds the run over when it comes up.
        effects = a.state.life.ask_release();
    }
    carry(self, effects);
}

void release(nb::handle self) {
    auto& a = get(self);
    nb::object task;
    life::Effects effects;
    {
        auto lock = a.held();
        if (a.state.run) task = a.state.run->task;
        effects = a.state.life.leave(bool(task));
    }
    if (has<life::effect::Cancel>(effects)) {
        task.attr("cancel")();
        return;
    }
    if (native_type(a)) {
        native::released(self);
        return;
    }
    // No body task: a key still being taken ends when its record arrives; one
    // backing off ends when its restart timer fires.
}

void abandoned(nb::handle self) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.abandon();
        // The task's end, when it comes, finds the activation finished.
        if (a.state.run) a.state.run->task = nb::object();
    }
    carry(self, effects);
}

namespace {

// The message in hand is refused with the reason the key ends, and the key's timers stop.
void drop(nb::handle self, bool shutdown) {
    auto& a = get(self);
    std::vector<nb::object> handles;
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        if (a.state.run) {
            auto& run = *a.state.run;
            if (run.message && !(a.state.life.run() && a.state.life.run()->answered)) message = std::move(run.message);
            run.message.reset();
            if (run.source_task) handles.push_back(std::exchange(run.source_task, nb::object()));
        }
        for (auto& t : schedules::unarmed(a.state.schedules)) handles.push_back(std::move(t));
        for (auto& t : native::timers(a.state.steps)) handles.push_back(std::move(t));
        if (a.state.steps.current) message = std::exchange(a.state.steps.current, std::nullopt);
    }
    for (auto& h : handles) cancel_handle(h);
    if (!message) return;
    const char* why = shutdown ? "the node is shutting down" : "the key moved to another node";
    if (message->reply) {
        // Its body had it in hand: what it wrote before may be kept.
        a.node->replies.answer(*message->reply, Outcome::unreached(message->actor, message->key, why, true));
    } else {
        a.node->intake.dropped(message->actor, message->key, why);
    }
}

// The last state is written; the activation is over once it settles.
void last_write(nb::handle self) {
    auto& a = get(self);
    Pages pages;
    std::uint64_t claim;
    std::shared_ptr<const collections::Native> body;
    {
        auto lock = a.held();
        pages = a.state.pages;
        claim = a.state.claim;
        body = a.state.definition->native;
    }
    // A collection key whose state needs no record leaves none.
    Op last = body && body->disposable(pages) ? Op(op::Delete{claim, false}) : Op(op::Write{claim, std::move(pages), false});
    nb::object future = a.node->persistence.persist(a.actor, a.key, std::move(last));
    then(self, future, [](nb::handle s, nb::handle f) {
        try {
            f.attr("result")();
        } catch (nb::python_error&) {
            // The last write's failure does not keep the activation.
        }
        over(s);
    });
}

void forget(nb::handle self) {
    auto& a = get(self);
    std::uint64_t claim;
    {
        auto lock = a.held();
        claim = a.state.claim;
    }
    // No last write: in a cluster the node task forgets this claim of the key.
    a.node->released(a.actor, a.key, claim);
    over(self);
}

void ending_effect(nb::handle self, const life::Effect& effect) {
    auto& a = get(self);
    if (std::holds_alternative<life::effect::Vacate>(effect)) {
        a.node->intake.vacate(self);
    } else if (std::holds_alternative<life::effect::Refuse>(effect)) {
        refuse_waiting(self, &Outcome::unreached, "the body ended without reading it");
    } else if (const auto* d = std::get_if<life::effect::Drop>(&effect)) {
        drop(self, d->shutdown);
    } else if (std::holds_alternative<life::effect::PassOn>(effect)) {
        pass_on(self);
    } else if (std::holds_alternative<life::effect::Write>(effect)) {
        last_write(self);
    } else if (std::holds_alternative<life::effect::Forget>(effect)) {
        forget(self);
    } else {
        core::broken::invariant("activation: an ending gave an effect of a run");
    }
}

// Carries out the ending sequence `decide` gets from the life, in order: a
// failure skips what follows it but the finish, and is raised after it.
template <class Decide>
void end(nb::handle self, Decide decide) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        effects = decide(a.state);
    }
    std::optional<nb::python_error> failure;
    for (const auto& effect : effects) {
        if (std::holds_alternative<life::effect::Finish>(effect)) {
            finish(self);
            continue;
        }
        if (failure) continue;
        try {
            ending_effect(self, effect);
        } catch (nb::python_error& e) {
            failure.emplace(std::move(e));
        }
    }
    if (failure) throw std::move(*failure);
}

}  // namespace

void wound_down(nb::handle self) {
    end(self, [](State& s) { return s.life.wound_down(s.run && s.run->task); });
}

void deactivate(nb::handle self) {
    end(self, [](State& s) { return s.life.deactivate(); });
}

// The key's schedules outlive its activation in its pages, and go off again
// once something activates the key.
void over(nb::handle self) {
    end(self, [](State& s) { return s.life.over(); });
}

void pass_on(nb::handle self) {
    auto& a = get(self);
    core::mailbox::Drained drained;
    {
        auto lock = a.held();
        drained = a.state.mailbox.drain();
    }
    for (auto& d : drained.deliveries) {
        std::string actor = d.actor, key = d.key;
        try {
            a.node->intake.hand(std::move(d));
        } catch (nb::python_error& e) {
            a.node->intake.dropped(a.actor, a.key, nb::cast<std::string>(nb::str(e.value())));
        }
    }
    call(self, drained.parked);
}

void forsaken(Node& node, Run run) {
    if (run.reader) node.runs.leave(run.reader);
    cancel_handle(run.source_task);
}

}  // namespace tavox::py::node::activation
