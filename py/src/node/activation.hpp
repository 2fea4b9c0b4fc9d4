// The life of one key of one actor type on the node that owns it: taking the
// key, runs of its body with restart, the mailbox and wake-ups, idling, its
// state writes and its ending. Everything runs on the loop thread; the state
// mutex is never held across a call into Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/activation.hpp>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/outcome.hpp>
#include <tavox/core/schedule.hpp>
#include <tavox/core/store.hpp>

#include "actor.hpp"
#include "node/native.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::activation {

namespace nb = nanobind;
using core::mailbox::Deliver;
using core::store::Pages;

// What a run holds of Python. Its number, phase and counts are the life's
// (`State::life`): a run is here exactly while the life has one.
struct Run {
    std::optional<std::uint64_t> merged_at;
    // The exception of a body task whose end is held back while writes are in
    // flight (null when it returned or was cancelled).
    nb::object exception;
    std::optional<Deliver> message;
    nb::object task;
    std::uint64_t hold = 0;
    nb::object reader;
    nb::object waiting;
    nb::object source_task;
};

struct Scheduled {
    core::schedule::Schedule schedule;
    nb::object object;
    std::uint64_t id = 0;
    nb::object timer;
};

struct State {
    explicit State(const actor::Shared& def)
        : mailbox(def->options.mailbox ? std::optional<std::size_t>(std::size_t(*def->options.mailbox))
                                       : std::nullopt,
                  def->options.wait),
          definition(def) {}

    core::mailbox::Mailbox mailbox;
    actor::Shared definition;
    Pages pages;
    Pages latest;
    nb::object value;  // null: absent
    std::optional<core::bytes::Bytes> initial;
    std::uint64_t claim = 0;
    std::vector<Scheduled> schedules;
    std::uint64_t next_schedule = 0;
    // Writes are numbered as they are issued; the pages and value kept are
    // those of the latest confirmed, whatever order confirmations come in.
    std::uint64_t issued = 0;
    std::uint64_t applied = 0;
    std::vector<nb::object> waiters;
    std::optional<Run> run;
    // The key's stage and ending, the runs' phases, restarts, idling and held-back ends.
    core::activation::Life life;
    native::Steps steps;  // a native body's step (its type has no Python body)
};

struct Activation {
    Activation(std::string a, std::string k, double s, std::shared_ptr<Node> n, const actor::Shared& def)
        : actor(std::move(a)), key(std::move(k)), started(s), node(std::move(n)), state(def) {}

    const std::string actor;
    const std::string key;
    const double started;  // wall clock, seconds since 1970-01-01 UTC
    const std::shared_ptr<Node> node;
    std::mutex mutex;
    State state;

    std::unique_lock<std::mutex> held() { return std::unique_lock(mutex); }
};

// The settings in force for the key.
struct Settings {
    actor::Duration idle_after, ask_timeout, write_timeout, leave_timeout;
    actor::Backoff backoff;
};

void add(nb::module_& m);
nb::object make(std::string actor, std::string key, std::shared_ptr<Node> node, const actor::Shared& def);
Activation& get(nb::handle activation);
bool is_activation(nb::handle h);

Settings settings(Activation& a);

// Registers a continuation on a future that also keeps the activation alive.
void then(nb::handle activation, nb::handle future, std::function<void(nb::handle, nb::handle)> continuation);

// Taking the key.
void begin(nb::handle self);
void taking(nb::handle self);
// A key that cannot be restored or started: removed, what waits refused, finished.
void abort(nb::handle self, nb::python_error& error);
void resume(nb::handle self);
// The key belongs to the type `name` now: it runs it, or ends when this node does not have it.
void successor(nb::handle self, const std::string& name);
void refuse_waiting(nb::handle self, core::outcome::Outcome (*outcome)(std::string_view, std::string_view),
                    const std::string& text);
void call(nb::handle self, const std::vector<core::node::Target>& targets);

// Runs.
void start(nb::handle self);
void attempt(nb::handle self);
void ended_by(nb::handle self, const std::optional<Deliver>& message, nb::handle exception);
void finish(nb::handle self);
void over(nb::handle self);

// Intake, wake-up and idling.
void wake(nb::handle self);
std::optional<Deliver> next(nb::handle self);
nb::object opened(nb::handle self, const core::bytes::Bytes& message);
std::optional<std::string> closed(nb::handle self, const core::chain::Chain& chain);
void decide(nb::handle self, core::node::Target reply, core::chain::Chain chain);
void idling(nb::handle self, std::uint64_t number);
// The idle deadline of a run came up.
void idle_fired(nb::handle self, std::uint64_t number);
// The body's read of its inbox (merged with `source` when there is one): a
// future, or StopAsyncIteration raised.
nb::object read(nb::handle self, std::uint64_t number, nb::handle source);
nb::object merging(nb::handle self, std::uint64_t number, nb::handle source);
// Gives `target` what the finished `source` gave or raised.
void copy(nb::handle source, nb::handle target);
// A new future holding what the finished task gave or raised.
nb::object delivered(Node& node, nb::handle task);
// Gives `target` what the finished `source` gave or raised, or cancels it
// with `source`; a `target` already done is left alone.
void relay(nb::handle source, nb::handle target);

// Ending.
// A release was asked for: the body ends after its run; `waiter` is told once the activation is over.
void ask_release(nb::handle self, nb::handle waiter);
// The key moved to another node, or its claim was fenced.
void release(nb::handle self);
// The node leaves without waiting for this activation any longer (its body
// did not end when released, or backs off): it ends now, its body let be.
void abandoned(nb::handle self);
void wound_down(nb::handle self);
void pass_on(nb::handle self);
void deactivate(nb::handle self);
void forsaken(Node& node, Run run);

// State and writes.
nb::object value(nb::handle self);
nb::object stored(nb::handle self, nb::handle state, bool answer);
Pages pages_of(nb::handle self, const actor::Definition& definition, nb::handle state);
struct Wrote {
    Pages pages;
    nb::object value;
    bool become = false;
    bool answer = false;
    bool delete_ = false;
    std::uint64_t number = 0;  // given when issued
};
nb::object write(nb::handle self, Wrote wrote);
nb::object remove(nb::handle self);

// Reads a state value from pages with the definition's state schema.
nb::object state_of(const actor::Definition& definition, const Pages& pages, const std::shared_ptr<Node>& node);
// The owner the pages name, or `fallback`.
std::string named(const Pages& pages, const std::string& fallback);

}  // namespace tavox::py::node::activation
