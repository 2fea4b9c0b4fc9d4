// The life of one activation: taking its key, the runs of its body (their
// numbers, restarts after a failure with backoff, idling out on an empty
// inbox, ends held back while writes are in flight, what follows a run's end),
// release and the ending sequence. Given the time and what happened, it
// returns what to do as effects; its owner carries them out.
#pragma once

#include <cstdint>
#include <optional>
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
// Put the run's idle deadline at `at`.
struct Arm {
    std::uint64_t run = 0;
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
// What waits in the mailbox is refused: the body ended without reading it.
struct Refuse {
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
                 effect::Failed, effect::Hand, effect::Deactivate, effect::WindDown, effect::Vacate, effect::Refuse,
                 effect::Drop, effect::PassOn, effect::Write, effect::Forget, effect::Finish>;
// An event gives at most four effects, carried out in order.
using Effects = std::vector<Effect>;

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
    // The schedules of the key's record are to be read: once.
    bool restore();
    // A release was asked for: the body ends after its run. Stop: a read it
    // waits on ends; nothing when the key ends already.
    Effects ask_release();
    // The key moved to another node (or its claim was fenced): Cancel when the
    // body's task runs.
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
    // The key is run afresh by its type (after a become, or once taken).
    Effects attempt();

    // The body reads its inbox: `handled` when it had a message in hand.
    // Cancel: a become was written, the read never completes; Stop: the inbox is closed.
    Effects read(std::uint64_t number, bool handled);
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
};

}  // namespace tavox::core::activation
