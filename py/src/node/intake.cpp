// The intake of a node that runs its keys itself: commands handed to the
// node (routed by the node task of a joined node), taken into the mailbox of
// their key's activation, and the map of the activations that run here.
#include "node/intake.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <tavox/core/hash.hpp>

#include "callback.hpp"
#include "errors.hpp"
#include "node/activation/mod.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/taking.hpp"
#include "node/cluster/entered.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::intake {

namespace {

using namespace core::outcome;
using core::mailbox::Deliver;
using core::node::Target;

// A start without a state (each new ref sends one) only wakes its key early:
// it is let go without a report, and what the ref sends next says what became
// of it.
bool hint(const Command& command) {
    auto* start = std::get_if<core::mailbox::Start>(&command);
    return start && !start->state;
}

}  // namespace

std::size_t KeyHash::operator()(const KeyView& k) const noexcept {
    // std::hash of a string_view is that of a string with the same text.
    std::size_t a = std::hash<std::string_view>{}(k.first), b = std::hash<std::string_view>{}(k.second);
    return core::hash::combine(a, b);
}

void Intake::hand(Command&& command) {
    if (auto* d = std::get_if<Deliver>(&command); d && d->reply) {
        if (auto* slot = std::get_if<core::node::Reply>(&*d->reply); slot && node_.is(slot->node))
            node_.replies.sent(*d);
    }
    auto entered = node_.cluster();
    if (!entered && !node_.starting()) {
        take(std::move(command));
        return;
    }
    if (!entered) {
        // A node on its way into its cluster owns nothing yet: the command
        // waits for the node to join, and is routed then.
        Node::Deferred send = [command = std::move(command)](Node& node, bool in) mutable {
            if (in) {
                node.intake.hand(std::move(command));
                return;
            }
            auto* d = std::get_if<Deliver>(&command);
            const auto& actor = d ? d->actor : std::get<core::mailbox::Start>(command).actor;
            const auto& key = d ? d->key : std::get<core::mailbox::Start>(command).key;
            if (d && d->reply) {
                node.replies.answer(*d->reply, Outcome::unreached(actor, key, "the node did not join its cluster"));
            } else if (!hint(command)) {
                node.intake.dropped(actor, key, "the node did not join its cluster");
            }
        };
        node_.when_joined(std::move(send));
        return;
    }
    std::optional<Target> reply;
    if (auto* d = std::get_if<Deliver>(&command)) reply = d->reply;
    auto routed = entered->node.route(std::move(command));
    if (routed) return;
    if (reply) {
        node_.replies.answer(*reply, TooLarge{std::move(routed.error())});
        return;
    }
    PyErr_SetString(errors::message_too_large(), routed.error().c_str());
    throw nb::python_error();
}

namespace {

// Whether the ask was cancelled before it arrived here, and the
// cancellation has not expired.
bool cancelled_before(Node& node, const Target& reply) {
    std::optional<double> expiry;
    {
        auto& cancels = node.replies.cancels;
        std::lock_guard lock(cancels.mutex);
        if (!cancels.value.empty()) expiry = cancels.value.take(reply);
    }
    if (!expiry) return false;
    try {
        return *expiry > node.now();
    } catch (nb::python_error&) {
        // Without the loop's time the check is skipped.
        return false;
    }
}

}  // namespace

void Intake::take(Command&& command) {
    auto* deliver = std::get_if<Deliver>(&command);
    if (deliver && deliver->reply && cancelled_before(node_, *deliver->reply)) return;
    const std::string& actor = deliver ? deliver->actor : std::get<core::mailbox::Start>(command).actor;
    const std::string& key = deliver ? deliver->key : std::get<core::mailbox::Start>(command).key;
    if (node_.stopping.load() && node_.joined() && !activation(actor, key)) {
        // Leaving its cluster, the node still feeds the keys it runs; any
        // other command goes back to be routed to its new owner.
        // What a failure names is kept: the command is moved on.
        std::string named_actor = actor, named_key = key;
        std::optional<Target> reply;
        if (deliver) reply = deliver->reply;
        bool silent = hint(command);
        try {
            hand(std::move(command));
        } catch (nb::python_error& e) {
            std::string why = nb::cast<std::string>(nb::str(e.value()));
            if (reply) {
                node_.replies.answer(*reply, Outcome::unreached(named_actor, named_key, why));
            } else if (!silent) {
                dropped(named_actor, named_key, std::move(why));
            }
        }
        return;
    }
    if (node_.stopping.load() && !node_.joined()) {
        if (deliver && deliver->reply) {
            node_.replies.answer(*deliver->reply, Outcome::unreached(actor, key, "the node is shutting down"));
        } else if (!hint(command)) {
            dropped(actor, key, "the node is shutting down");
        }
        return;
    }
    nb::object act = attach(actor, key);
    if (!act) {
        if (deliver && deliver->reply) {
            node_.replies.answer(*deliver->reply, Unknown{actor, key});
        } else if (!hint(command)) {
            dropped(actor, key, "this node does not have the type");
        }
        return;
    }
    if (!deliver) {
        activation::initial(act, std::move(std::get<core::mailbox::Start>(command).state));
        return;
    }
    std::optional<std::pair<Target, core::chain::Chain>> deferred;
    if (!deliver->chain.empty()) {
        if (auto cycle = activation::closed(act, deliver->chain)) {
            if (deliver->reply) {
                auto running = node_.runs.running();
                if (running && running->first.is(act)) {
                    deferred.emplace(*deliver->reply, deliver->chain);
                } else {
                    node_.replies.answer(*deliver->reply, Cycle{*cycle});
                    return;
                }
            }
            // A tell that closes a cycle has nobody to refuse: it is queued like any other.
        }
    }
    core::mailbox::Put put = activation::queue(act, std::move(*deliver));
    if (auto* declined = std::get_if<core::mailbox::Declined>(&put)) {
        const auto& d = declined->delivery;
        if (d.reply) {
            node_.replies.answer(*d.reply, Full{d.actor, d.key});
        } else {
            dropped(d.actor, d.key, "the mailbox is full");
        }
    }
    if (deferred) activation::decide(act, std::move(deferred->first), std::move(deferred->second));
}

nb::object Intake::attach(const std::string& actor, const std::string& key) {
    {
        std::lock_guard lock(activations.mutex);
        auto it = activations.value.find(KeyView(actor, key));
        if (it != activations.value.end()) return it->second;
    }
    auto def = node_.catalog.resolve(actor);
    if (!def) return {};
    nb::object made = activation::make(actor, key, node_.shared_from_this(), def);
    {
        std::lock_guard lock(activations.mutex);
        auto [it, inserted] = activations.value.try_emplace(Key{actor, key}, made);
        if (!inserted) return it->second;
    }
    if (auto entered = node_.cluster()) entered->node.attached(actor, key);
    if (node_.observer.wants(Event::ActivationStarted))
        node_.observer.observe(Event::ActivationStarted, nb::make_tuple(actor, key));
    node_.call_soon(callback::bare([made] { activation::begin(made); }));
    return made;
}

nb::object Intake::activation(const std::string& actor, const std::string& key) {
    std::lock_guard lock(activations.mutex);
    auto it = activations.value.find(KeyView(actor, key));
    return it == activations.value.end() ? nb::object() : it->second;
}

void Intake::vacate(nb::handle act) {
    auto& a = activation::get(act);
    nb::object removed;
    {
        std::lock_guard lock(activations.mutex);
        auto it = activations.value.find(KeyView(a.actor, a.key));
        if (it == activations.value.end() || !it->second.is(act)) return;
        removed = std::move(it->second);
        activations.value.erase(it);
    }
    if (auto entered = node_.cluster()) entered->node.detached(a.actor, a.key);
    if (node_.observer.wants(Event::ActivationEnded))
        node_.observer.observe(Event::ActivationEnded, nb::make_tuple(a.actor, a.key));
}

namespace {

void idles_due(const std::shared_ptr<Node>& node) {
    node->intake.idles.expire(
        node->now(), [](Idle& idle) { activation::idle_fired(idle.activation, idle.run); },
        [&](double d, nb::handle cb) { return node->call_later(d, cb); },
        [&] { return [node] { idles_due(node); }; });
}

}  // namespace

void Intake::idle(nb::handle act, std::optional<std::uint64_t> run, double at) {
    idles.push(at, Idle{nb::borrow(act), run});
    idles.arm(
        node_.now(), [&](double d, nb::handle cb) { return node_.call_later(d, cb); },
        [&] { return [self = node_.shared_from_this()] { idles_due(self); }; });
}

void Intake::wind() {
    for (auto& act : census()) activation::wind(act);
}

void Intake::let_go(bool now, bool raise) {
    std::optional<nb::python_error> failure;
    for (auto& act : census()) {
        try {
            if (now) {
                activation::abandoned(act);
            } else {
                activation::release(act);
            }
        } catch (nb::python_error& e) {
            // The next one goes all the same.
            if (!failure) failure.emplace(std::move(e));
        }
    }
    if (failure && raise) throw std::move(*failure);
}

void Intake::removed() {
    Activations taken;
    {
        std::lock_guard lock(activations.mutex);
        taken.swap(activations.value);
    }
    for (auto& [key, act] : taken) {
        try {
            activation::release(act);
        } catch (nb::python_error&) {
            // The next one goes all the same.
        }
        if (node_.observer.wants(Event::ActivationEnded))
            node_.observer.observe(Event::ActivationEnded, nb::make_tuple(key.first, key.second));
    }
}

void Intake::released(const std::string& actor, const std::string& key) {
    nb::object act = activation(actor, key);
    if (!act) return;
    if (node_.stopping.load()) {
        activation::wind(act);
    } else {
        activation::release(act);
    }
}

std::vector<nb::object> Intake::census() {
    std::lock_guard lock(activations.mutex);
    std::vector<nb::object> out;
    out.reserve(activations.value.size());
    for (const auto& [_, a] : activations.value) out.push_back(a);
    return out;
}

void Intake::dropped(const std::string& actor, const std::string& key, std::string reason) {
    if (node_.observer.wants(Event::MessageDropped))
        node_.observer.observe(Event::MessageDropped, nb::make_tuple(actor, key, reason));
}

}  // namespace tavox::py::node::intake
