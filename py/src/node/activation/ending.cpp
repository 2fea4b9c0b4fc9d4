// The ending of an activation, carried out in the order its life decides.
#include "node/activation/ending.hpp"

#include "callback.hpp"
#include "node/activation/door.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/running.hpp"
#include "node/activation/taking.hpp"
#include "node/mod.hpp"
#include "node/activation/scheduling.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;
namespace life = core::activation;

void ask_release(nb::handle self, nb::handle waiter) {
    act(self, [&](State& s) {
        s.waiters.push_back(nb::borrow(waiter));
        // The run's idle deadline finds the run over when it comes up.
        return s.life.ask_release(bool(s.steps.wake_timer));
    });
}

void release(nb::handle self) {
    act(self, [](State& s) { return s.life.leave(s.run && s.run->task); });
}

void abandoned(nb::handle self) {
    act(self, [](State& s) {
        auto effects = s.life.abandon();
        // The task's end, when it comes, finds the activation finished.
        if (s.run) s.run->task = nb::object();
        return effects;
    });
}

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
        for (auto& t : unarmed(a.state.schedules)) handles.push_back(std::move(t));
        for (auto& t : timers(a.state.steps)) handles.push_back(std::move(t));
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

void wound_down(nb::handle self) {
    act(self, [](State& s) { return s.life.wound_down(s.run && s.run->task); });
}

void deactivate(nb::handle self) {
    act(self, [](State& s) { return s.life.deactivate(); });
}

// The key's schedules outlive its activation in its pages, and go off again
// once something activates the key.
void over(nb::handle self) {
    act(self, [](State& s) { return s.life.over(); });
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

void wind(nb::handle self) {
    {
        auto& a = get(self);
        auto lock = a.held();
        a.state.life.wind();
    }
    wake(self);
}

}  // namespace tavox::py::node::activation
