#include "node/activation/stepping.hpp"

#include <algorithm>
#include <cmath>

#include "callback.hpp"
#include "collections/mod.hpp"
#include "errors.hpp"
#include "node/activation/door.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/mod.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/running.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::activation {

namespace {

using collections::Input;
using collections::Native;
using collections::Turn;
using core::mailbox::Deliver;
using core::store::Pages;

using Body = std::shared_ptr<const Native>;
using Replies = std::vector<std::pair<core::node::Target, core::bytes::Bytes>>;

Body body_of(Activation& a) {
    auto lock = a.held();
    return a.state.definition->native;
}

void cancel(nb::handle timer) {
    if (timer) timer.attr("cancel")();
}

void answer_all(nb::handle self, Replies replies) {
    auto& a = get(self);
    for (auto& [to, value] : replies) {
        if (std::holds_alternative<core::node::Reply>(to)) {
            a.node->replies.answer(to, core::outcome::Value{std::move(value)});
        } else {
            auto& e = std::get<core::node::Entity>(to);
            a.node->intake.hand(Deliver{e.actor, e.key, std::move(value), std::nullopt, {}});
        }
    }
}

// The message being stepped ends with `exception`: the asker is answered with it.
void refused(nb::handle self, nb::handle exception) {
    auto& a = get(self);
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        message = std::exchange(a.state.steps.current, std::nullopt);
    }
    ended_by(self, message, exception);
}

// A step that failed on the way (a timer, a future, an answer that could not
// be made): what was in flight is cleared and reported, and the key goes on
// with its next input rather than waiting for a continuation that never comes.
void failed(nb::handle self, nb::python_error& error, bool answer) {
    auto& a = get(self);
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        auto& s = a.state.steps;
        message = std::exchange(s.current, std::nullopt);
        s.pending.reset();
        s.parked.clear();
        s.resetting = false;
        s.asking.reset();
        a.state.life.stepped();
    }
    if (!answer) message.reset();
    try {
        ended_by(self, message, error.value());
    } catch (nb::python_error&) {
        // Nothing more can be told about it.
    }
}

bool confirmed(nb::handle self, nb::handle future);
void stepped(nb::handle self, nb::handle future);
void answered(nb::handle self, nb::handle future);
void rang(nb::handle self);

// Asks another collection key; the message is stepped again with the answer.
void ask(nb::handle self, collections::Asking asking, core::bytes::ByteView message) {
    auto& a = get(self);
    auto& node = *a.node;
    std::int64_t id = node.replies.draw();
    nb::object future = node.replies.ask(id, asking.target, nb::handle(), 0);
    core::node::Target reply = core::node::Reply{node.id(), id};
    try {
        then(self, future, [](nb::handle s, nb::handle f) { answered(s, f); });
    } catch (nb::python_error&) {
        node.replies.forget(id);
        throw;
    }
    core::chain::Chain chain;
    {
        auto lock = a.held();
        auto& s = a.state.steps;
        s.asking.emplace(core::bytes::Bytes(message.begin(), message.end()), id);
        a.state.life.asking();
        chain = core::chain::Chain::then(s.current ? s.current->chain : core::chain::Chain{},
                                         core::chain::Link{a.actor, a.key, s.hold});
    }
    // A request to a reply slot would have nobody to step it: it times out.
    if (auto* e = std::get_if<core::node::Entity>(&asking.target))
        node.intake.hand(Deliver{e->actor, e->key, asking.message(reply), std::move(reply), std::move(chain)});
}

// Applies a Turn: true when the loop may take the next input at once, false
// when a continuation will resume it.
bool turned(nb::handle self, Turn t, std::optional<core::bytes::ByteView> message) {
    auto& a = get(self);
    nb::object old;
    {
        auto lock = a.held();
        old = std::exchange(a.state.steps.wake_timer, nb::object());
    }
    cancel(old);
    // A wake-up at infinity never comes: nothing is armed for it.
    if (t.wake && std::isfinite(*t.wake)) {
        double delay = std::max(*t.wake - Node::clock(), 0.0);
        nb::object timer = a.node->call_later(delay, callback::bare([s = nb::borrow(self)] { rang(s); }));
        auto lock = a.held();
        a.state.steps.wake_timer = std::move(timer);
    }
    if (t.asking) {
        if (!message) return true;  // a timer's turn has no message to step again
        ask(self, std::move(*t.asking), *message);
        return false;
    }
    std::optional<Pages> state;
    if (t.reset) {
        Body body = body_of(a);
        state = body ? body->initial() : Pages{};
    } else if (t.state) {
        state = std::move(t.state);
    }
    if (!state) {
        answer_all(self, std::move(t.replies));
        auto lock = a.held();
        a.state.steps.current.reset();
        return true;
    }
    std::uint64_t claim;
    {
        auto lock = a.held();
        claim = a.state.claim;
    }
    Op op = t.reset ? Op(op::Delete{claim, true}) : Op(op::Write{claim, *state, true});
    nb::object future;
    try {
        future = a.node->persistence.persist(a.actor, a.key, std::move(op));
    } catch (nb::python_error& e) {
        refused(self, e.value());
        return true;
    }
    {
        auto lock = a.held();
        auto& s = a.state.steps;
        s.parked = std::move(t.replies);
        s.pending = std::move(state);
        s.resetting = t.reset;
        a.state.life.writing();
    }
    // A write the node confirmed at once goes on now rather than a turn of the loop later.
    if (callback::done(future)) return confirmed(self, future);
    then(self, future, [](nb::handle s, nb::handle f) { stepped(s, f); });
    return false;
}

// Steps one input and applies its Turn; false when a continuation resumes the loop.
bool step(nb::handle self, const Native& body, const Input& input, std::optional<core::bytes::ByteView> message) {
    auto& a = get(self);
    double now = Node::clock();
    Turn t;
    {
        // The body is plain C++ that calls nothing back: it reads the pages in
        // place rather than a copy, which a large segment would pay for at every step.
        auto lock = a.held();
        t = body.step(a.state.pages, input, now);
    }
    try {
        return turned(self, std::move(t), message);
    } catch (nb::python_error& e) {
        failed(self, e, true);
        return true;
    }
}

bool confirmed(nb::handle self, nb::handle future) {
    auto& a = get(self);
    Replies parked;
    std::optional<Pages> state;
    bool resetting;
    {
        auto lock = a.held();
        auto& s = a.state.steps;
        parked = std::exchange(s.parked, {});
        state = std::exchange(s.pending, std::nullopt);
        resetting = std::exchange(s.resetting, false);
        a.state.life.stepped();
    }
    if (!state) return true;  // cleared by a failure meanwhile
    try {
        future.attr("result")();
    } catch (nb::python_error& e) {
        if (e.matches(errors::fencing())) {
            // The key belongs to another owner now: nothing of this step leaves.
            release(self);
            return false;
        }
        refused(self, e.value());
        return true;
    }
    {
        auto lock = a.held();
        a.state.pages = std::move(*state);
        a.state.life.kept(resetting);
    }
    try {
        answer_all(self, std::move(parked));
    } catch (nb::python_error& e) {
        // The state is written: the asker is not told otherwise, only the observer.
        failed(self, e, false);
    }
    {
        auto lock = a.held();
        a.state.steps.current.reset();
    }
    return true;
}

void stepped(nb::handle self, nb::handle future) {
    if (confirmed(self, future)) again(self);
}

void answered(nb::handle self, nb::handle future) {
    auto& a = get(self);
    std::optional<std::pair<core::bytes::Bytes, std::int64_t>> asking;
    {
        auto lock = a.held();
        asking = std::exchange(a.state.steps.asking, std::nullopt);
        a.state.life.stepped();
    }
    if (!asking) return;
    Body body = body_of(a);
    if (!body) return;
    nb::object value;
    try {
        value = future.attr("result")();
    } catch (nb::python_error& e) {
        // The asked key failed, or did not answer in time: so does this message.
        refused(self, e.value());
        again(self);
        return;
    }
    core::bytes::Bytes answer;
    if (PyBytes_Check(value.ptr())) {
        auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
        answer.assign(data, data + PyBytes_GET_SIZE(value.ptr()));
    }
    const core::bytes::Bytes& message = asking->first;
    if (step(self, *body, Input{Input::Answered{message, answer}}, core::bytes::ByteView(message))) again(self);
}

void rang(nb::handle self) {
    bool more = act(self, [](State& s) {
        s.steps.wake_timer = nb::object();
        return s.life.rang();
    });
    if (more) again(self);
}

}  // namespace

void again(nb::handle self) {
    while (act(self, [](State& s) { return s.life.pass(bool(s.steps.wake_timer)); })) {
    }
}

bool step_next(nb::handle self) {
    auto& a = get(self);
    Body body = body_of(a);
    if (!body) return false;
    std::optional<Deliver> message = next(self);
    if (!message) {
        double after = settings(a).idle_after.in_seconds();
        double now = a.node->now();
        bool timed = body->timed();
        // A timed body with a wake-up armed waits for it rather than idle out.
        act(self, [&](State& s) { return s.life.rest(now, after, timed && bool(s.steps.wake_timer)); });
        return false;
    }
    std::uint64_t hold = a.node->hold();
    {
        auto lock = a.held();
        a.state.steps.current = *message;
        a.state.steps.hold = hold;
    }
    return step(self, *body, Input{Input::Message{message->message}}, core::bytes::ByteView(message->message));
}

bool step_wake(nb::handle self) {
    Body body = body_of(get(self));
    if (!body) return false;
    return step(self, *body, Input{Input::Timer{}}, std::nullopt);
}

std::vector<nb::object> timers(Steps& steps) {
    std::vector<nb::object> out;
    if (steps.wake_timer) out.push_back(std::exchange(steps.wake_timer, nb::object()));
    return out;
}

}  // namespace tavox::py::node::activation
