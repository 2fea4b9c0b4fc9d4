// The node itself: its identity, its loop and clocks, what waits for its
// start, entering and leaving its cluster, and its leaving.
#include "node/mod.hpp"

#include <time.h>

#include <random>

#include <nanobind/stl/string.h>

#include "awaited.hpp"
#include "callback.hpp"
#include "node/cluster/entered.hpp"
#include "node/cluster/joined.hpp"
#include "node/cluster/settings.hpp"
#include "runtime.hpp"

namespace tavox::py::node {

namespace {

[[noreturn]] void not_started() {
    throw nb::builtin_exception(nb::exception_type::runtime_error, "the system has not started");
}

// The loop's calls are made on the loop's own thread, where the loop is set
// and cleared: a flag says whether there is one, as the lock would.
void live(const std::atomic<bool>& looping) {
    if (!looping.load(std::memory_order_acquire)) not_started();
}

std::uint64_t random_start() {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
}

}  // namespace

Node::Node(Settings s, NodeId id, nb::object obs, nb::object store, std::shared_ptr<runtime::Threads> t)
    : catalog(*this),
      replies(*this),
      intake(*this),
      observer(std::move(obs),
               [this](nb::handle function, nb::handle argument) {
                   running();
                   calls.call_soon(function, argument);
               }),
      threads(std::move(t)),
      holds(random_start()),
      settings(s),
      persistence(*this, settings, observer, std::move(store)) {
    identity.value = std::move(id);
}

Node::~Node() = default;

NodeId Node::id() {
    std::lock_guard lock(identity.mutex);
    return identity.value;
}

bool Node::is(const NodeId& other) {
    std::lock_guard lock(identity.mutex);
    return identity.value == other;
}

nb::object Node::running() {
    std::lock_guard lock(event_loop.mutex);
    if (!event_loop.value) not_started();
    return event_loop.value;
}

void Node::set_loop(nb::object loop) {
    LoopCalls c;
    if (loop) {
        c.time = loop.attr("time");
        c.create_future = loop.attr("create_future");
        c.call_soon = loop.attr("call_soon");
        c.call_later = loop.attr("call_later");
        // asyncio's own loops make a future and read the clock in Python; what
        // they do is done here directly, and any other loop is called as it is.
        nb::module_ asyncio = nb::module_::import_("asyncio");
        nb::handle base = asyncio.attr("BaseEventLoop");
        nb::handle cls = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(loop.ptr())));
        if (cls.attr("create_future").is(base.attr("create_future"))) {
            c.future_class = asyncio.attr("Future");
            c.loop = loop;
            c.loop_keyword = nb::make_tuple("loop");
            c.running_loop = asyncio.attr("events").attr("_get_running_loop");
        }
        c.monotonic = cls.attr("time").is(base.attr("time"));
    }
    std::lock_guard lock(event_loop.mutex);
    looping.store(bool(loop), std::memory_order_release);
    event_loop.value = std::move(loop);
    calls = std::move(c);
}

nb::object Node::call_soon(nb::handle callback) {
    live(looping);
    return calls.call_soon(callback);
}

nb::object Node::call_later(double delay, nb::handle callback) {
    live(looping);
    return calls.call_later(delay, callback);
}

nb::object Node::system_object() {
    std::lock_guard lock(system.mutex);
    if (!system.value) not_started();
    return system.value;
}

double Node::now() {
    live(looping);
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

// ---- The start: what waits for it --------------------------------------------

bool Node::starting() {
    std::lock_guard lock(slot.mutex);
    return slot.value && !slot.value->published();
}

void Node::when_joined(Deferred send) {
    if (starting()) {
        std::lock_guard lock(held_back.mutex);
        held_back.value.push_back(std::move(send));
        return;
    }
    send(*this, true);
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

// ---- Replies, settling and cancellation ------------------------------------

nb::object Node::future() {
    live(looping);
    if (!calls.future_class) return calls.create_future();
    // Future(loop=loop), called as asyncio's create_future calls it, without
    // a Python frame: every ask makes two. On the loop's own thread, where
    // the loop runs, Future() takes that loop itself and is spared the
    // keyword (a dict made and parsed for every call, twice the rest's cost).
    PyObject* running = PyObject_CallNoArgs(calls.running_loop.ptr());
    if (!running) throw nb::python_error();
    bool here = running == calls.loop.ptr();
    Py_DECREF(running);
    PyObject* made;
    if (here) {
        made = PyObject_CallNoArgs(calls.future_class.ptr());
    } else {
        PyObject* args[2] = {nullptr, calls.loop.ptr()};
        made = PyObject_Vectorcall(calls.future_class.ptr(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   calls.loop_keyword.ptr());
    }
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

void Node::forsake() {
    replies.forsake();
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

// ---- Leaving ----------------------------------------------------------------

void Node::leave(nb::handle wind_down) {
    auto live = intake.census();
    if (live.empty()) {
        wind_down.attr("set_result")(nb::none());
        return;
    }
    {
        std::lock_guard lock(drained.mutex);
        drained.value = nb::borrow(wind_down);
    }
    intake.wind();
    auto self = shared_from_this();
    call_later(settings.leave_timeout.in_seconds(), callback::bare([self] {
        self->abandon();
        // The exit waits no longer: what did not end when released (a body
        // that goes on through its cancellation, a run backing off) ends now.
        self->intake.let_go(true, true);
    }));
}

void Node::abandon() { intake.let_go(false, false); }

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

bool Node::clustered() {
    std::lock_guard lock(cluster_object.mutex);
    return bool(cluster_object.value);
}

actor::Shared Node::resolve(const std::string& actor) { return catalog.resolve(actor); }

nb::object Node::writes_hook() {
    std::lock_guard lock(writes.mutex);
    return writes.value;
}

std::shared_ptr<persist::Persistence> Node::kept() { return {shared_from_this(), &persistence}; }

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
    intake.removed();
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

}  // namespace tavox::py::node
