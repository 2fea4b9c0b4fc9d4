// The node state, its intake into mailboxes, the activation map, answers and
// settling, cancellation and leaving, for a node that runs its keys itself.
#include "node/mod.hpp"

#include <time.h>

#include <random>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <tavox/core/hash.hpp>

#include "awaited.hpp"
#include "errors.hpp"
#include "node/activation.hpp"
#include "node/callback.hpp"
#include "node/cluster.hpp"
#include "node/cluster/joined.hpp"
#include "runtime.hpp"
#include "schema/mod.hpp"

#include <tavox/node/routing/wire.hpp>

namespace tavox::py::node {

namespace {

using namespace core::outcome;

[[noreturn]] void not_started() {
    throw nb::builtin_exception(nb::exception_type::runtime_error, "the system has not started");
}

std::uint64_t random_start() {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
}

nb::object exception(PyObject* cls, const std::string& text) {
    nb::object e = nb::steal(PyObject_CallOneArg(cls, nb::str(text.c_str(), text.size()).ptr()));
    if (!e) throw nb::python_error();
    return e;
}

}  // namespace

std::size_t KeyHash::operator()(const Key& k) const noexcept {
    std::size_t a = std::hash<std::string>{}(k.first), b = std::hash<std::string>{}(k.second);
    return core::hash::combine(a, b);
}

Node::Node(Settings s, NodeId id, nb::object obs, nb::object store, std::shared_ptr<runtime::Threads> t)
    : store_object(std::move(store)), observer(std::move(obs)), threads(std::move(t)), holds(random_start()),
      settings(s) {
    identity.value = std::move(id);
    // A deleted key's record is dropped from the store once the deletion had
    // time to reach it.
    durability.value = core::durability::Policy(settings.leave_timeout.chrono());
}

Node::~Node() = default;

NodeId Node::id() {
    std::lock_guard lock(identity.mutex);
    return identity.value;
}

nb::object Node::running() {
    std::lock_guard lock(event_loop.mutex);
    if (!event_loop.value) not_started();
    return event_loop.value;
}

void Node::set_loop(nb::object loop) {
    LoopCalls c;
    if (loop) {
        c = {loop.attr("time"), loop.attr("create_future"), loop.attr("call_soon"), loop.attr("call_later")};
        // asyncio's own loops make a future and read the clock in Python; what
        // they do is done here directly, and any other loop is called as it is.
        nb::module_ asyncio = nb::module_::import_("asyncio");
        nb::handle base = asyncio.attr("BaseEventLoop");
        nb::handle cls = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(loop.ptr())));
        if (cls.attr("create_future").is(base.attr("create_future"))) {
            nb::dict kwargs;
            kwargs["loop"] = loop;
            c.create_future = nb::module_::import_("functools").attr("partial")(asyncio.attr("Future"), **kwargs);
        }
        c.monotonic = cls.attr("time").is(base.attr("time"));
    }
    std::lock_guard lock(event_loop.mutex);
    event_loop.value = std::move(loop);
    calls = std::move(c);
}

nb::object Node::call_soon(nb::handle callback) {
    running();
    return calls.call_soon(callback);
}

nb::object Node::call_later(double delay, nb::handle callback) {
    running();
    return calls.call_later(delay, callback);
}

nb::object Node::system_object() {
    std::lock_guard lock(system.mutex);
    if (!system.value) not_started();
    return system.value;
}

double Node::now() {
    running();
    if (calls.monotonic) {
        // What asyncio's loop.time() reads: time.monotonic().
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    PyObject* t = PyObject_CallNoArgs(calls.time.ptr());
    if (!t) throw nb::python_error();
    double v = PyFloat_AsDouble(t);
    Py_DECREF(t);
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double Node::clock() {
    // What time.time() reads, without a call into Python for every activation.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- Intake and the activation map ----------------------------------------

void Node::hand(Command command) {
    if (auto* d = std::get_if<Deliver>(&command); d && d->reply) {
        if (auto* slot = std::get_if<core::node::Reply>(&*d->reply); slot && slot->node == id()) {
            auto def = resolve(d->actor);
            bool copy = def && def->options.wait;
            std::lock_guard lock(replies.mutex);
            auto it = replies.value.pending.find(slot->id);
            if (it != replies.value.pending.end()) {
                it->second.target = Key{d->actor, d->key};
                if (copy) {
                    it->second.copy = *d;
                } else {
                    it->second.copy.reset();
                }
            }
        }
    }
    auto entered = cluster();
    if (!entered) {
        // A node on its way into its cluster owns nothing yet: the command
        // waits for the node to join, and is routed then.
        Deferred send = [command](Node& node, bool in) mutable {
            if (in) {
                node.hand(std::move(command));
                return;
            }
            auto* d = std::get_if<Deliver>(&command);
            const auto& actor = d ? d->actor : std::get<core::mailbox::Start>(command).actor;
            const auto& key = d ? d->key : std::get<core::mailbox::Start>(command).key;
            if (d && d->reply) {
                node.answer(*d->reply, Outcome::unreached(actor, key));
            } else {
                node.dropped(actor, key, "the node did not join its cluster");
            }
        };
        if (!defer(send)) take(std::move(command));
        return;
    }
    std::optional<Target> reply;
    if (auto* d = std::get_if<Deliver>(&command)) reply = d->reply;
    auto routed = entered->node.route(std::move(command));
    if (routed) return;
    if (reply) {
        answer(*reply, TooLarge{std::move(routed.error())});
        return;
    }
    PyErr_SetString(errors::message_too_large(), routed.error().c_str());
    throw nb::python_error();
}

bool Node::starting() {
    std::lock_guard lock(slot.mutex);
    return slot.value && !slot.value->published();
}

bool Node::defer(Deferred& send) {
    if (!starting()) return false;
    std::lock_guard lock(held_back.mutex);
    held_back.value.push_back(std::move(send));
    return true;
}

void Node::joined_now(bool in) {
    std::vector<Deferred> waited;
    {
        std::lock_guard lock(held_back.mutex);
        waited.swap(held_back.value);
    }
    for (auto& send : waited) {
        try {
            send(*this, in);
        } catch (nb::python_error&) {
            // Like a refused send of its own: nobody to tell but the asker's time-out.
        }
    }
}

void Node::take(Command command) {
    auto* deliver = std::get_if<Deliver>(&command);
    if (deliver && deliver->reply) {
        std::optional<double> expiry;
        {
            std::lock_guard lock(cancels.mutex);
            if (!cancels.value.empty()) expiry = cancels.value.take(*deliver->reply);
        }
        if (expiry) {
            try {
                if (*expiry > now()) return;
            } catch (nb::python_error&) {
                // Without the loop's time the check is skipped.
            }
        }
    }
    const std::string& actor = deliver ? deliver->actor : std::get<core::mailbox::Start>(command).actor;
    const std::string& key = deliver ? deliver->key : std::get<core::mailbox::Start>(command).key;
    if (stopping.load() && joined() && !activation(actor, key)) {
        // Leaving its cluster, the node still feeds the keys it runs; any
        // other command goes back to be routed to its new owner.
        try {
            hand(std::move(command));
        } catch (nb::python_error& e) {
            dropped(actor, key, nb::cast<std::string>(nb::str(e.value())));
        }
        return;
    }
    if (stopping.load() && !joined()) {
        if (deliver && deliver->reply) {
            answer(*deliver->reply, Outcome::unreached(actor, key));
        } else {
            dropped(actor, key, "the node is shutting down");
        }
        return;
    }
    nb::object act = attach(actor, key);
    if (!act) {
        if (deliver && deliver->reply) {
            answer(*deliver->reply, Unknown{actor, key});
        } else {
            dropped(actor, key, "this node does not have the type");
        }
        return;
    }
    auto& a = activation::get(act);
    if (!deliver) {
        auto& start = std::get<core::mailbox::Start>(command);
        auto lock = a.held();
        if (!a.state.life.taken() && !a.state.initial) a.state.initial = std::move(start.state);
        return;
    }
    std::optional<std::pair<Target, core::chain::Chain>> deferred;
    if (!deliver->chain.empty()) {
        if (auto cycle = activation::closed(act, deliver->chain)) {
            if (deliver->reply) {
                auto running = runs.running();
                if (running && running->first.is(act)) {
                    deferred.emplace(*deliver->reply, deliver->chain);
                } else {
                    answer(*deliver->reply, Cycle{*cycle});
                    return;
                }
            }
            // A tell that closes a cycle has nobody to refuse: it is queued like any other.
        }
    }
    std::optional<Target> reply = deliver->reply;
    core::mailbox::Put put;
    {
        auto lock = a.held();
        put = a.state.mailbox.put(std::move(*deliver));
    }
    if (std::holds_alternative<core::mailbox::Queued>(put)) {
        activation::wake(act);
    } else if (auto* declined = std::get_if<core::mailbox::Declined>(&put)) {
        if (reply) {
            answer(*reply, Full{declined->delivery.actor, declined->delivery.key});
        } else {
            dropped(declined->delivery.actor, declined->delivery.key, "the mailbox is full");
        }
    }
    if (deferred) activation::decide(act, std::move(deferred->first), std::move(deferred->second));
}

nb::object Node::attach(const std::string& actor, const std::string& key) {
    Key k{actor, key};
    {
        std::lock_guard lock(activations.mutex);
        auto it = activations.value.find(k);
        if (it != activations.value.end()) return it->second;
    }
    auto def = resolve(actor);
    if (!def) return {};
    nb::object made = activation::make(actor, key, shared_from_this(), def);
    {
        std::lock_guard lock(activations.mutex);
        auto [it, inserted] = activations.value.try_emplace(k, made);
        if (!inserted) return it->second;
    }
    if (auto entered = cluster()) entered->node.attached(actor, key);
    if (wants(Event::ActivationStarted)) observe(Event::ActivationStarted, nb::make_tuple(actor, key));
    call_soon(callback::bare([made] { activation::begin(made); }));
    return made;
}

nb::object Node::activation(const std::string& actor, const std::string& key) {
    std::lock_guard lock(activations.mutex);
    auto it = activations.value.find(Key{actor, key});
    return it == activations.value.end() ? nb::object() : it->second;
}

void Node::vacate(nb::handle act) {
    auto& a = activation::get(act);
    nb::object removed;
    {
        std::lock_guard lock(activations.mutex);
        auto it = activations.value.find(Key{a.actor, a.key});
        if (it == activations.value.end() || !it->second.is(act)) return;
        removed = std::move(it->second);
        activations.value.erase(it);
    }
    if (auto entered = cluster()) entered->node.detached(a.actor, a.key);
    if (wants(Event::ActivationEnded)) observe(Event::ActivationEnded, nb::make_tuple(a.actor, a.key));
}

namespace {

void idles_due(const std::shared_ptr<Node>& node) {
    node->idles.expire(
        node->now(), [](Node::Idle& idle) { activation::idle_fired(idle.activation, idle.run); },
        [&](double d, nb::handle cb) { return node->call_later(d, cb); }, [node] { idles_due(node); });
}

}  // namespace

void Node::idle(nb::handle act, std::uint64_t run, double at) {
    idles.push(at, Idle{nb::borrow(act), run});
    auto self = shared_from_this();
    idles.arm(now(), [&](double d, nb::handle cb) { return call_later(d, cb); }, [self] { idles_due(self); });
}

std::vector<nb::object> Node::census() {
    std::lock_guard lock(activations.mutex);
    std::vector<nb::object> out;
    out.reserve(activations.value.size());
    for (const auto& [_, a] : activations.value) out.push_back(a);
    return out;
}

void Node::dropped(const std::string& actor, const std::string& key, std::string reason) {
    if (wants(Event::MessageDropped)) observe(Event::MessageDropped, nb::make_tuple(actor, key, reason));
}

// ---- Replies, settling and cancellation ------------------------------------

nb::object Node::future() {
    running();
    return calls.create_future();
}

void Node::waited(std::int64_t id, nb::handle future, nb::handle schema, std::uint32_t root) {
    std::lock_guard lock(replies.mutex);
    replies.value.wait(id, replies::Waiting{nb::borrow(future), nb::borrow(schema), root, 0, {}, {}});
}

std::optional<replies::Waiting> Node::forget(std::int64_t id) {
    std::lock_guard lock(replies.mutex);
    return replies.value.forget(id);
}

core::chain::Chain Node::chain() {
    auto current = runs.running();
    if (!current) return {};
    auto& a = activation::get(current->first);
    auto lock = a.held();
    auto& run = a.state.run;
    if (!run || !a.state.life.current(current->second)) return {};
    core::chain::Link link{a.actor, a.key, run->hold};
    if (!run->message || a.state.life.run()->answered) return core::chain::Chain::of({std::move(link)});
    return core::chain::Chain::then(run->message->chain, std::move(link));
}

void Node::answer(const Target& to, Outcome outcome) {
    auto* reply = std::get_if<core::node::Reply>(&to);
    if (!reply) return;
    auto entered = cluster();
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
    std::uint64_t limit = entered->node.reach()->message;
    if (size > limit)
        outcome = TooLarge{fmt::format("the answer takes {} bytes between two nodes, over limits.message of {}", size,
                                       limit)};
    // The ask may have gone to another node, whose body passed its reply on
    // to a key of this one: the node task no longer waits for it there.
    entered->node.settled(reply->id);
    settle(reply->id, std::move(outcome));
}

void Node::settle(std::int64_t id, Outcome outcome, bool lost) {
    auto entry = forget(id);
    if (!entry) return;
    if (callback::done(entry->future)) return;
    if (std::holds_alternative<Full>(outcome) && entry->copy) {
        auto copy = *entry->copy;
        {
            std::lock_guard lock(replies.mutex);
            replies.value.wait(id, std::move(*entry));
        }
        hand(std::move(copy));
        return;
    }
    nb::handle future = entry->future;
    std::visit(
        [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, Value>) {
                if (!entry->schema) {
                    future.attr("set_result")(nb::bytes(reinterpret_cast<const char*>(o.data.data()), o.data.size()));
                    return;
                }
                auto v = schema::get(entry->schema).read(entry->schema, entry->root, o.data, shared_from_this());
                if (!v) {
                    errors::set(std::move(v.error()));
                    nb::python_error e;
                    future.attr("set_exception")(e.value());
                    return;
                }
                future.attr("set_result")(*v);
            } else if constexpr (std::is_same_v<T, Failed>) {
                nb::object e = exception(errors::actor_failed(),
                                         fmt::format("{}/{} raised {}: {}", o.actor, o.key, o.error, o.message));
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
                future.attr("set_exception")(exception(
                    errors::unavailable(),
                    lost ? fmt::format("{}/{}: the node handling the message was lost, so it may or may not have "
                                       "been processed",
                                       o.actor, o.key)
                         : fmt::format("{}/{} did not process the message", o.actor, o.key)));
            } else if constexpr (std::is_same_v<T, Unknown>) {
                future.attr("set_exception")(exception(
                    errors::unknown_actor(), fmt::format("the owner of {}/{} does not have the type", o.actor, o.key)));
            } else if constexpr (std::is_same_v<T, TooLarge>) {
                future.attr("set_exception")(exception(errors::message_too_large(), o.message));
            } else {
                future.attr("set_exception")(exception(
                    errors::reentrancy_error(),
                    fmt::format("ask cycle {}: the first key waits for this answer and would never read it", o.message)));
            }
        },
        static_cast<Outcome::variant&>(outcome));
}

void Node::cancelled(const std::string& actor, const std::string& key, const Target& reply) {
    if (nb::object act = activation(actor, key)) {
        auto& a = activation::get(act);
        core::mailbox::Withdrawal w;
        {
            auto lock = a.held();
            w = a.state.mailbox.withdraw(reply);
        }
        if (auto* withdrawn = std::get_if<core::mailbox::Withdrawn>(&w)) {
            activation::call(act, withdrawn->wake);
            return;
        }
        if (std::holds_alternative<core::mailbox::Unparked>(w)) return;
        nb::object task;
        {
            auto lock = a.held();
            // A native body's step answers it, or its failure does.
            if (a.state.steps.current && a.state.steps.current->reply == reply) return;
            auto& run = a.state.run;
            if (run && run->message && run->message->reply && *run->message->reply == reply) {
                if (a.state.life.run() && a.state.life.run()->answered) return;
                run->message.reset();
                a.state.life.withdrawn(a.state.life.run()->number);
                task = run->task;
            }
        }
        if (task) {
            task.attr("cancel")();
            return;
        }
    }
    double now_ = now();
    auto timeout = settings.ask_timeout;
    if (auto def = resolve(actor); def && def->options.ask_timeout) timeout = *def->options.ask_timeout;
    std::lock_guard lock(cancels.mutex);
    cancels.value.note(reply, now_ + timeout.in_seconds(), now_);
}

void Node::fail(std::int64_t id, const std::string& text) {
    auto entry = forget(id);
    if (!entry || callback::done(entry->future)) return;
    entry->future.attr("set_exception")(exception(errors::unavailable(), text));
}

void Node::forsake() {
    std::vector<replies::Waiting> abandoned;
    {
        std::lock_guard lock(replies.mutex);
        abandoned = replies.value.abandon();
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
    std::unordered_map<std::uintptr_t, nb::object> piped;
    {
        std::lock_guard lock(tasks.mutex);
        piped.swap(tasks.value);
    }
    for (auto& [_, t] : piped) {
        try {
            t.attr("cancel")();
        } catch (nb::python_error&) {
        }
    }
}

// ---- Observer events -------------------------------------------------------

void Node::observe(Event event, nb::object payload) {
    static const char* const names[] = {"MemberChanged", "ActivationStarted", "ActivationEnded",
                                        "ActivationFailed", "WriteFailed", "HandoffStarted",
                                        "HandoffEnded", "ConnectionLost", "MessageDropped"};
    try {
        nb::object loop = running();
        nb::object cls = nb::module_::import_("tavox").attr(names[unsigned(event)]);
        nb::object made = cls(*payload);
        calls.call_soon(observer, made);
    } catch (const std::exception&) {
        // An event that cannot be built or scheduled is lost, silently: also
        // when the node has no loop to hand it to.
    }
}

nb::object observing(nb::handle observer) {
    if (observer.is_none()) return nb::module_::import_("tavox").attr("LoggingObserver")();
    if (!PyCallable_Check(observer.ptr()))
        throw nb::type_error(fmt::format("observer is {}, which cannot be called with an event",
                                         nb::cast<std::string>(nb::repr(observer)))
                                 .c_str());
    return nb::borrow(observer);
}

void subscribe(Node& node) {
    PyObject* wants = PyObject_GetAttrString(node.observer.ptr(), "wants");
    if (!wants) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        node.wanted.store(0xffff);
        return;
    }
    Py_DECREF(wants);
    nb::object call = node.observer.attr("wants");
    nb::module_ tavox = nb::module_::import_("tavox");
    static const char* const names[] = {"MemberChanged", "ActivationStarted", "ActivationEnded",
                                        "ActivationFailed", "WriteFailed", "HandoffStarted",
                                        "HandoffEnded", "ConnectionLost", "MessageDropped"};
    std::uint16_t mask = 0;
    for (unsigned i = 0; i < 9; ++i) {
        int truth = PyObject_IsTrue(call(tavox.attr(names[i])).ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) mask |= std::uint16_t(1u << i);
    }
    node.wanted.store(mask);
}

// ---- Leaving ----------------------------------------------------------------

void Node::leave(nb::handle wind_down) {
    auto live = census();
    if (live.empty()) {
        wind_down.attr("set_result")(nb::none());
        return;
    }
    {
        std::lock_guard lock(drained.mutex);
        drained.value = nb::borrow(wind_down);
    }
    for (auto& act : live) {
        {
            auto lock = activation::get(act).held();
            activation::get(act).state.life.wind();
        }
        activation::wake(act);
    }
    auto self = shared_from_this();
    call_later(settings.leave_timeout.in_seconds(), callback::bare([self] {
        self->abandon();
        // The exit waits no longer: what did not end when released (a body
        // that goes on through its cancellation, a run backing off) ends now.
        std::optional<nb::python_error> failure;
        for (auto& act : self->census()) {
            try {
                activation::abandoned(act);
            } catch (nb::python_error& e) {
                if (!failure) failure.emplace(std::move(e));
            }
        }
        if (failure) throw std::move(*failure);
    }));
}

void Node::abandon() {
    for (auto& act : census()) {
        try {
            activation::release(act);
        } catch (nb::python_error&) {
            // The next one is released all the same.
        }
    }
}

void Node::departed(bool abort, nb::handle exit) {
    std::shared_ptr<cluster::Joined> joined_;
    {
        std::lock_guard lock(slot.mutex);
        joined_ = slot.value;
    }
    if (joined_) {
        cluster::leave(joined_, shared_from_this(), abort, exit);
        return;
    }
    over(exit);
}

void Node::over(nb::handle exit) {
    stopping.store(true);
    stopped.store(true);
    joined_now(false);
    forsake();
    try {
        if (!callback::done(exit)) exit.attr("set_result")(nb::none());
    } catch (nb::python_error&) {
    }
    // The system object holds this node: letting it go breaks the cycle.
    nb::object system_;
    {
        std::lock_guard lock(system.mutex);
        system_ = std::exchange(system.value, nb::object());
    }
}

// ---- The cluster ---------------------------------------------------------------

std::optional<cluster::Entered> Node::cluster() {
    std::shared_ptr<cluster::Joined> joined_;
    {
        std::lock_guard lock(slot.mutex);
        joined_ = slot.value;
    }
    if (!joined_) return std::nullopt;
    auto handle = joined_->published();
    if (!handle) return std::nullopt;
    return cluster::Entered{std::move(joined_), std::move(*handle)};
}

bool Node::joined() { return cluster().has_value(); }

nb::object Node::entry(nb::handle future) {
    auto self = shared_from_this();
    callback::when_done(future, [self](nb::handle done) {
        if (!callback::cancelled(done) && done.attr("exception")().is_none()) return;
        // A refused or abandoned start leaves nothing behind: the start task
        // goes, with a node it may have started, and so do the threads.
        std::shared_ptr<cluster::Joined> joined_;
        {
            std::lock_guard lock(self->slot.mutex);
            joined_ = std::exchange(self->slot.value, nullptr);
        }
        if (joined_) cluster::shutdown(*joined_);
        // What waited for the start to end is sent nowhere.
        self->joined_now(false);
        self->set_loop(nb::object());
        std::lock_guard lock(self->system.mutex);
        self->system.value = nb::object();
    });
    return awaited::wrap(nb::borrow(future));
}

void Node::join(nb::handle settings_object, nb::handle loop, nb::handle future, nb::handle owner) {
    nb::object address_map = settings_object.attr("address_map");
    auto config = cluster::settings(settings_object, settings);
    {
        std::lock_guard lock(cluster_object.mutex);
        cluster_object.value = nb::borrow(settings_object);
    }
    cluster::enter(shared_from_this(), std::move(config), address_map.is_none() ? nb::handle() : address_map, loop,
                   future, owner, true);
}

void Node::rejoin() {
    nb::object settings_object, owner, loop;
    {
        std::lock_guard lock(cluster_object.mutex);
        settings_object = cluster_object.value;
    }
    try {
        owner = system_object();
        loop = running();
    } catch (nb::builtin_exception&) {
        return;
    }
    if (!settings_object) return;
    join(settings_object, loop, future(), owner);
}

void Node::removed() {
    if (stopping.load()) return;
    std::unordered_map<Key, nb::object, KeyHash> taken;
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
        if (wants(Event::ActivationEnded)) observe(Event::ActivationEnded, nb::make_tuple(key.first, key.second));
    }
    std::shared_ptr<cluster::Joined> joined_;
    {
        std::lock_guard lock(slot.mutex);
        joined_ = std::exchange(slot.value, nullptr);
    }
    if (joined_) {
        cluster::leave(joined_, shared_from_this(), true, nb::handle());
    } else {
        rejoin();
    }
}

void Node::released(const std::string& actor, const std::string& key, std::uint64_t claim) {
    if (auto entered = cluster()) entered->node.release(actor, key, claim);
}

// ---- Identities ---------------------------------------------------------------

core::node::Incarnation incarnation() {
    nb::object bytes = nb::module_::import_("uuid").attr("uuid4")().attr("bytes");
    Py_buffer view;
    if (PyUnicode_Check(bytes.ptr()) || PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) != 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a uuid's bytes are not bytes");
        throw nb::python_error();
    }
    core::node::Incarnation out{};
    bool ok = view.len == 16;
    if (ok) std::memcpy(out.data(), view.buf, 16);
    PyBuffer_Release(&view);
    if (!ok) throw nb::value_error("a uuid is sixteen bytes");
    return out;
}

nb::object identity(const NodeId& id) {
    nb::dict kwargs;
    kwargs["bytes"] = nb::bytes(reinterpret_cast<const char*>(id.incarnation.data()), 16);
    nb::object uuid = nb::module_::import_("uuid").attr("UUID")(**kwargs);
    nb::object address = id.address ? nb::object(nb::str(id.address->c_str())) : nb::none();
    return nb::module_::import_("tavox").attr("NodeId")(address, uuid);
}

}  // namespace tavox::py::node
