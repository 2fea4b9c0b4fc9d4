// The life of one activation: taking its key (and what a take that fails
// ends in), the runs of a Python body (their numbers, restarts after a
// failure with backoff, idling out on an empty inbox, ends held back while
// writes are in flight, what follows a run's end), the steps of a native body
// (stepping, a write or a request in flight, resting, a wake-up that comes
// due meanwhile, idling out), release and the ending sequence. Given the time
// and what happened, it returns what to do as effects; its owner carries them
// out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavox::core::activation {

// Restart delays: first × factor^(failures - 1), at most limit (seconds).
struct Backoff {
    double first = 0;
    double factor = 2;
    double limit = 0;

    // The delay after `failures` failures in a row (at least one).
    double delay(std::uint32_t failures) const;
};

// What the key's ending makes of an event, and whether messages wait.
struct Seen {
    bool moving = false;    // the key moved to another node
    bool winding = false;   // the node shuts down
    bool released = false;  // the body was asked to end: it ends after this run
    bool queued = false;    // the mailbox holds messages

    // The activation ends without a successor of its own.
    bool ending() const { return moving || winding; }
};

namespace stage {
// The key's record has not arrived.
struct Taking {
    bool operator==(const Taking&) const = default;
};
// The key is held; `restored` once the schedules of its record were read.
struct Held {
    bool restored = false;
    bool operator==(const Held&) const = default;
};
// The activation is over: nothing of it goes on.
struct Finished {
    bool operator==(const Finished&) const = default;
};
}  // namespace stage

using Stage = std::variant<stage::Taking, stage::Held, stage::Finished>;

// Why the key ends, the later cause over the earlier: a release asked for
// ends the body after its run; a key that moved, or a node that shuts down,
// ends the activation without a successor of its own. `released` keeps an
// asked release under the causes that came after it.
namespace ending {
struct Open {
    bool operator==(const Open&) const = default;
};
struct Released {
    bool operator==(const Released&) const = default;
};
struct Moving {
    bool released = false;
    bool operator==(const Moving&) const = default;
};
struct Winding {
    bool released = false;
    bool operator==(const Winding&) const = default;
};
}  // namespace ending

using Ending = std::variant<ending::Open, ending::Released, ending::Moving, ending::Winding>;

namespace phase {
// The body runs, or waits on a read that does not idle out.
struct Active {
    bool operator==(const Active&) const = default;
};
// The body waits on a read that ends at `at`.
struct Idling {
    double at = 0;
    bool operator==(const Idling&) const = default;
};
// The body's task ended while writes were in flight: what follows waits for them.
struct Ended {
    bool raised = false;
    bool operator==(const Ended&) const = default;
};
// The body raised: its restart timer runs.
struct Backing {
    bool operator==(const Backing&) const = default;
};
// The body's task ended and what follows it is under way.
struct Over {
    bool operator==(const Over&) const = default;
};
}  // namespace phase

using Phase = std::variant<phase::Active, phase::Idling, phase::Ended, phase::Backing, phase::Over>;

namespace step {
// The native body takes its inputs one after another.
struct Stepping {
    bool operator==(const Stepping&) const = default;
};
// The new state of a step is being written; its replies wait for the write.
struct Writing {
    bool operator==(const Writing&) const = default;
};
// A step asked another key, and waits for the answer.
struct Asking {
    bool operator==(const Asking&) const = default;
};
// Nothing to do: it waits for a message or a timer, and idles out at `at`
// (none: a timed body waits for its wake-up instead).
struct Resting {
    std::optional<double> at;
    bool operator==(const Resting&) const = default;
};
}  // namespace step

using StepState = std::variant<step::Stepping, step::Writing, step::Asking, step::Resting>;

// The steps of a native body: one input at a time.
struct Steps {
    StepState step;
    bool due = false;         // the wake-up came due while a step was in flight: it is stepped next
    bool idle_armed = false;  // the owner's idle deadlines hold an entry for this body
};

struct Run {
    std::uint64_t number = 0;
    Phase phase;
    std::uint32_t attempts = 0;  // failures since the body last read a message
    bool idle_armed = false;     // the owner's idle deadlines hold an entry for this run
    bool answered = false;       // the message being handled was answered
    bool read = false;           // the body read its inbox since the last read began
    bool cancelled = false;      // the message being handled was withdrawn: the run starts again
};

namespace effect {
// A new run of the body.
struct Start {
    bool operator==(const Start&) const = default;
};
// The run's task, reader and source are let go (the run is over).
struct Forsake {
    bool operator==(const Forsake&) const = default;
};
// Put an idle deadline at `at`: the run's, or a native body's rest (no run).
struct Arm {
    std::optional<std::uint64_t> run;
    double at = 0;
    bool operator==(const Arm&) const = default;
};
// Restart after `delay` seconds.
struct Restart {
    std::uint64_t run = 0;
    double delay = 0;
    bool operator==(const Restart&) const = default;
};
// The read the body waits on ends: its inbox is closed to it.
struct Stop {
    bool operator==(const Stop&) const = default;
};
// Cancel the body's task.
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
// The body is handed its next message: a read a Python body waits on gets it,
// a native body steps it. The one way a message leaves the mailbox for a body.
struct Next {
    bool operator==(const Next&) const = default;
};
// A native body takes its next input: it steps until it rests, writes or asks.
struct Step {
    bool operator==(const Step&) const = default;
};
// A native body steps the wake-up it asked for.
struct Tick {
    bool operator==(const Tick&) const = default;
};
// Report the run's failure; with `answer`, its exception answers the message it handled.
struct Failed {
    bool answer = false;
    bool operator==(const Failed&) const = default;
};
// A become was written: the type it named takes the key over.
struct Hand {
    bool operator==(const Hand&) const = default;
};
// The body is over: the activation ends, writing its last state.
struct Deactivate {
    bool operator==(const Deactivate&) const = default;
};
// The activation ends without a successor of its own (moved, or shutting down).
struct WindDown {
    bool operator==(const WindDown&) const = default;
};
// The node forgets the activation: what comes for the key next goes elsewhere.
struct Vacate {
    bool operator==(const Vacate&) const = default;
};
// What waits in the mailbox is refused: asks answered as not started
// (`missing`) or unreached, tells reported dropped with `text`.
struct Refuse {
    bool missing = false;
    std::string text;
    bool operator==(const Refuse&) const = default;
};
// The message in hand is refused, for `shutdown` or because the key moved;
// the key's timers are stopped.
struct Drop {
    bool shutdown = false;
    bool operator==(const Drop&) const = default;
};
// What waits in the mailbox goes to the node again, for the key's next activation.
struct PassOn {
    bool operator==(const PassOn&) const = default;
};
// The last state is written (the activation ends after it settles).
struct Write {
    bool operator==(const Write&) const = default;
};
// The state was deleted: no last write, the node forgets this claim of the key.
struct Forget {
    bool operator==(const Forget&) const = default;
};
// The activation is over: its timers stop, what waits on its end is told.
struct Finish {
    bool operator==(const Finish&) const = default;
};
}  // namespace effect

using Effect =
    std::variant<effect::Start, effect::Forsake, effect::Arm, effect::Restart, effect::Stop, effect::Cancel,
                 effect::Next, effect::Step, effect::Tick, effect::Failed, effect::Hand, effect::Deactivate,
                 effect::WindDown, effect::Vacate, effect::Refuse, effect::Drop, effect::PassOn, effect::Write,
                 effect::Forget, effect::Finish>;

// What the mailbox's reader is told when messages waited for a body that never read them.
inline constexpr const char* unread = "the body ended without reading it";
// An event gives at most four effects, carried out in order.
using Effects = std::vector<Effect>;

// What a body's read of its inbox comes to.
enum class Read {
    open,    // it takes the next message, or waits for one
    closed,  // the inbox is closed: the node shuts down, or a release was asked for
    held,    // a become was written: the read never completes, and the body is cancelled
};

class Life {
public:
    const Stage& stage() const { return stage_; }
    const Ending& ending() const { return ending_; }
    // The key's record arrived.
    bool taken() const { return !std::holds_alternative<stage::Taking>(stage_); }
    bool finished() const { return std::holds_alternative<stage::Finished>(stage_); }
    // The key was asked to end: released, moved or shutting down.
    bool ends() const { return !std::holds_alternative<ending::Open>(ending_); }
    // The state the latest confirmed write left was deleted.
    bool deleted() const { return deleted_; }
    // What the key's ending makes of an event, `queued` when messages wait.
    Seen seen(bool queued) const;

    // The key's record arrived, or its new type takes it over: WindDown when
    // the key ends meanwhile, else it goes on.
    Effects resume();
    // The take failed (`text` says why): a key that moved meanwhile hands what
    // waits on to its new owner, any other refuses it.
    Effects untaken(std::string text);
    // The key has no state, and none was given.
    Effects missing();
    // The key could not be restored or run (`text` says why): what waits is refused.
    Effects aborted(std::string text);
    // The schedules of the key's record are to be read: once.
    bool restore();
    // A release was asked for: the body ends after its run. Stop: a read it
    // waits on ends; a native body that rests with no wake-up armed
    // (`waking`) ends now; nothing when the key ends already.
    Effects ask_release(bool waking = false);
    // The key moved to another node (or its claim was fenced): Cancel when the
    // body's task runs; a native body with no step in flight winds down now.
    Effects leave(bool running);
    // The node shuts down.
    void wind();
    // The node waits no longer: the activation ends now, its body let be.
    Effects abandon();
    // The activation ends without a successor: nothing while the body's task
    // runs or once it is over.
    Effects wound_down(bool running);
    // The body is over: the activation writes its last state, or forgets a deleted one.
    Effects deactivate();
    // The last write settled.
    Effects over();
    // The activation is over: false when it was already.
    bool finish();
    // A write was confirmed; `deleted` when it deleted the state.
    void kept(bool deleted);

    // The run in progress, if any.
    const std::optional<Run>& run() const { return run_; }
    bool current(std::uint64_t number) const { return run_ && run_->number == number; }
    // A become was written and its type has not taken over yet.
    bool become() const { return become_; }
    std::uint64_t writes() const { return writes_; }

    // A new run replaces the current one (its failures carried): its number.
    std::uint64_t start();
    // The current run ends without a successor of its own (it could not start).
    void drop();
    // The body's task ended; `raised` when it raised, `queued` when messages wait.
    Effects ended(std::uint64_t number, bool raised, bool queued, const Backoff& backoff);
    // The restart timer of `number` went off.
    Effects restart(std::uint64_t number, bool queued, const Backoff& backoff);
    // The key is run afresh by its type (after a become, or once taken):
    // `native` when the type has a native body, which is stepped.
    Effects attempt(bool native = false);
    // A message was queued, or the node began to shut down: Next for a
    // Python body that waits on a read (`waits`) unless its read is late
    // (Stop) at `now`, Step for a resting native body.
    Effects wake(double now, bool waits);
    // The message the body was to be handed was not there: a waiting read of
    // a node that shuts down ends.
    Effects unfed(std::uint64_t number);

    // The body reads its inbox: `handled` when it had a message in hand.
    Read read(std::uint64_t number, bool handled);
    // The body waits on its read; `idle_after` seconds from `now` it idles out.
    Effects idling(std::uint64_t number, double now, double idle_after);
    // The read the body waited on completed, or the key keeps it from idling out.
    void active(std::uint64_t number);
    // The run waits on a read whose idle deadline has passed.
    bool late(std::uint64_t number, double now) const;
    bool idles(std::uint64_t number) const;
    // The run's idle deadline came up; `waits` when the body still waits on a
    // read, `scheduled` when the key has schedules.
    Effects idle(std::uint64_t number, double now, bool waits, bool scheduled);

    // The message the run handles was answered, or withdrawn.
    void answered(std::uint64_t number);
    void withdrawn(std::uint64_t number);

    // A write went out.
    void issued();
    // A write that becomes another type was confirmed; `waits` when the body waits on a read.
    Effects became(bool waits);
    // A write settled: a run ended meanwhile goes on (`queued` when messages wait).
    Effects settled(bool queued, const Backoff& backoff);

    // A native body's steps, while its type has one.
    const std::optional<Steps>& steps() const { return steps_; }
    // A step is in flight: its write, or its request.
    bool in_flight() const;
    // The native body may take its next input (`waking`: its wake-up timer is
    // armed): WindDown, Deactivate, Tick for a wake-up that came due, or Next.
    Effects pass(bool waking);
    // The mailbox had nothing: the body rests, and idles out `idle_after`
    // seconds from `now`, unless it waits for its wake-up (`waits_for_wake`).
    Effects rest(double now, double idle_after, bool waits_for_wake);
    // A step's write went out; its request went out; what was in flight settled.
    void writing();
    void asking();
    void stepped();
    // The wake-up timer went off: Tick, or it is stepped after the step in flight.
    Effects rang();
    // A native body's idle deadline came up; `queued` when messages wait.
    Effects rested(double now, bool queued);

private:
    Effects after(std::uint64_t number, bool raised, const Seen& seen, const Backoff& backoff);
    Run& checked(std::uint64_t number);

    Stage stage_;
    Ending ending_;
    bool deleted_ = false;
    std::optional<Run> run_;
    std::uint64_t runs_ = 0;  // run numbers given
    std::uint64_t writes_ = 0;
    bool become_ = false;
    std::optional<Steps> steps_;
};

}  // namespace tavox::core::activation
