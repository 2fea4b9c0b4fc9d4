// The life of one key of one actor type on the node that owns it: taking the
// key (taking.hpp), runs of its body with restart (running.hpp), the mailbox,
// wake-ups and idling (reading.hpp), its ending (ending.hpp) and its state
// writes (writing.hpp). This file holds what they share: the activation and
// its state, and how to reach them. Everything runs on the loop thread; the
// state mutex is never held across a call into Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/activation.hpp>
#include <tavox/core/chain.hpp>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/outcome.hpp>
#include <tavox/core/schedule.hpp>
#include <tavox/core/store.hpp>

#include "actor.hpp"
#include "node/activation/stepping.hpp"
#include "schema/failure.hpp"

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
    Steps steps;  // a native body's step (its type has no Python body)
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
// What makes the Context of run `number`: the body's face of the
// activation, which the context gives it once, when the module is added.
using Contexts = nb::object (*)(nb::handle activation, std::shared_ptr<Node> node, std::uint64_t number);
void pave(Contexts contexts);
// The Context of run `number`, made as the context paved it.
nb::object context_of(nb::handle self, std::uint64_t number);
nb::object make(std::string actor, std::string key, std::shared_ptr<Node> node, const actor::Shared& def);
Activation& get(nb::handle activation);
bool is_activation(nb::handle h);

Settings settings(Activation& a);
// The settings of type `def` on `node`.
Settings settings(const actor::Definition& def, const Node& node);

// Registers a continuation on a future that also keeps the activation alive.
void then(nb::handle activation, nb::handle future, std::function<void(nb::handle, nb::handle)> continuation);

// ---- What the node's parts ask of an activation; none of them takes its lock.

// A delivery put into the mailbox; the body is woken when it was queued.
core::mailbox::Put queue(nb::handle activation, Deliver&& delivery);
// The initial state a start command brought: kept until the key is taken.
void initial(nb::handle activation, std::optional<core::bytes::Bytes> state);
// The asker of `reply` gave up: its message is withdrawn from the mailbox (the
// askers a freed slot wakes answered), or the body handling it is cancelled.
// False when the message is not here (yet): the node remembers the cancellation.
bool withdraw(nb::handle activation, const core::node::Target& reply);
// How many messages wait in the mailbox.
std::size_t backlog(nb::handle activation);
// The node shuts down: the activation ends after what it handles now.
void wind(nb::handle activation);
// Run `number` told `target`: when that answers the message it handles, that
// message counts as answered.
void answers(nb::handle activation, std::uint64_t number, const core::node::Target& target);
// The chain an ask made by run `number` carries: its message's chain, unless
// answered, and a link of this run.
core::chain::Chain chain(nb::handle activation, std::uint64_t number);
// Run `number` hands work to the loop: it gets a fresh hold, so that what comes
// back through an ask sent before is no cycle.
void renew_hold(nb::handle activation, std::uint64_t number, std::uint64_t hold);
// The schema of the messages of the type that runs the key now.
nb::object message_schema(nb::handle activation);

// Reads a state value from pages with the definition's state schema.
nb::object state_of(const actor::Definition& definition, const Pages& pages, const std::shared_ptr<Node>& node);
// The owner the pages name, or `fallback`.
std::string named(const Pages& pages, const std::string& fallback);

// Whether run `number` is the life's run.
bool current(const State& s, std::uint64_t number);
// Cancels a timer handle or task, when there is one.
void cancel_handle(nb::handle h);
nb::object stop_iteration();
// A schema failure as the Python exception it stands for.
[[noreturn]] void raise_failure(schema::failure::Failure&& f);

}  // namespace tavox::py::node::activation
