/*
 * Checks the life of an activation as a state machine: events go into a Life, and the effects it
 * returns are compared with the expected ones without being carried out. Small factories pair an
 * event with its effects as a step, and tables string steps into sequences that run on a fresh
 * Life. Separate tables cover the runs of a body, the ending of a key, bodies driven step by step
 * and takes that fail. Time is passed in as plain numbers, so no test waits on a clock. The death
 * tests check that events out of order stop the process.
 */
#include "tavox/core/activation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace tavox::core::activation;
namespace e = tavox::core::activation::effect;

namespace {

// First delay, factor and limit. Failures in a row wait 0.1, 0.2, 0.4 and 0.8; the fifth would
// wait 1.6 and is held to 1.0.
const Backoff backoff{0.1, 2.0, 1.0};
// What an event finds when it happens. The ending flags are brought about on the Life by
// ending_to, while queued is handed to the event as an argument.
const Seen plain{};
const Seen queued{.queued = true};
const Seen released{.released = true};
const Seen moving{.moving = true};
const Seen winding{.winding = true};

// One event of a sequence and the effects it must give.
struct Step {
    // Takes the Life by reference, so that the steps of one case build on each other's state.
    std::function<Effects(Life&)> event;
    Effects want;
};

struct Case {
    std::string what;
    std::vector<Step> steps;
    // What the life holds after the last step: whether a run is in progress, and its phase.
    std::optional<Phase> phase;
};

// Brings the key's ending as far as `seen` says (an ending only goes further).
void ending_to(Life& l, const Seen& seen) {
    if (seen.released) l.ask_release();
    if (seen.moving) l.leave(false);
    if (seen.winding) l.wind();
}

// Runs are numbered from 1 in the order of their starts, and later steps name a run by that
// number. A Start effect is only compared, never carried out, so a sequence that goes on with a
// new run needs this step.
Step start() {
    return {[](Life& l) {
                l.start();
                return Effects{};
            },
            {}};
}
// The captures are copies because the step outlives this call's parameters. raised tells a failure
// from a plain return.
Step ended(std::uint64_t n, bool raised, Seen seen, Effects want) {
    return {[=](Life& l) {
                ending_to(l, seen);
                return l.ended(n, raised, seen.queued, backoff);
            },
            std::move(want)};
}
// The restart timer of run n firing. It starts the body again only while n is still the run that
// backs off.
Step restart(std::uint64_t n, Seen seen, Effects want) {
    return {[=](Life& l) {
                ending_to(l, seen);
                return l.restart(n, seen.queued, backoff);
            },
            std::move(want)};
}
// A read's verdict, as the effect its reader carries out: the body is
// cancelled (held), or its loop ends (closed).
Step read(std::uint64_t n, bool handled, Seen seen, Effects want = {}) {
    // read returns a verdict instead of effects, so it is mapped to effects here to fit the same
    // table. An open read maps to none.
    return {[=](Life& l) {
                ending_to(l, seen);
                switch (l.read(n, handled)) {
                case Read::held: return Effects{e::Cancel{}};
                case Read::closed: return Effects{e::Stop{}};
                case Read::open: break;
                }
                return Effects{};
            },
            std::move(want)};
}
// The idle time is fixed at 5, so a wait that begins at 10 has its deadline at 15.
Step idling(std::uint64_t n, double now, Effects want) {
    return {[=](Life& l) { return l.idling(n, now, 5); }, std::move(want)};
}
// The idle timer of run n firing at now. waits tells whether the body still waits in a read,
// scheduled whether the key has schedules, which keep it from idling out.
Step idle(std::uint64_t n, double now, bool waits, bool scheduled, Effects want) {
    return {[=](Life& l) { return l.idle(n, now, waits, scheduled); }, std::move(want)};
}
// The body is busy again, which clears its idle deadline but leaves a timer already armed to fire.
Step active(std::uint64_t n) {
    return {[=](Life& l) {
                l.active(n);
                return Effects{};
            },
            {}};
}
// The message in hand has its answer, so a later failure of the same run gives Failed{false}
// instead of Failed{true}.
Step answered(std::uint64_t n) {
    return {[=](Life& l) {
                l.answered(n);
                return Effects{};
            },
            {}};
}
// A message was withdrawn from run n. If that run is still the current one, its end starts the
// body again even with nothing queued.
Step withdrawn(std::uint64_t n) {
    return {[=](Life& l) {
                l.withdrawn(n);
                return Effects{};
            },
            {}};
}
// Counts one write as under way. A later settled step must match it, and the run's end is held
// back until the count is down to zero.
Step issued() {
    return {[](Life& l) {
                l.issued();
                return Effects{};
            },
            {}};
}
// A become was confirmed. A body waiting in a read is cancelled at once; one that is not is
// cancelled at its next read.
Step became(bool waits, Effects want) {
    return {[=](Life& l) { return l.became(waits); }, std::move(want)};
}
// One write has settled. If it was the last one and the run's end was held behind it, the effects
// of that end come out here, decided by the ending as it is now and not as it was when the body
// ended.
Step settled(Seen seen, Effects want) {
    return {[=](Life& l) {
                ending_to(l, seen);
                return l.settled(seen.queued, backoff);
            },
            std::move(want)};
}
// Called without an argument, this is the attempt for a body that runs as a task; native bodies
// pass true.
Step attempt(Seen seen, Effects want) {
    return {[=](Life& l) {
                ending_to(l, seen);
                return l.attempt();
            },
            std::move(want)};
}

// What a run gives when its activation is over for good. A failure puts Failed in front of the
// same two effects.
const Effects over{e::Forsake{}, e::Deactivate{}};

// Events of the key's ending; those that give no effects give none here.
Step resume(Effects want = {}) {
    // The key's record has arrived. It gives effects only when the key began to wind down while it
    // was being taken.
    return {[](Life& l) { return l.resume(); }, std::move(want)};
}
Step ask(Effects want) {
    return {[](Life& l) { return l.ask_release(); }, std::move(want)};
}
// The key moves away. With running true the body's task must be cancelled first, and the winding
// down waits for its end.
Step leave(bool running, Effects want = {}) {
    return {[=](Life& l) { return l.leave(running); }, std::move(want)};
}
// Starts the ending of a node that shuts down. It gives no effects of its own; abandon, resume or
// a run's end brings the WindDown.
Step wind() {
    return {[](Life& l) {
                l.wind();
                return Effects{};
            },
            {}};
}
Step abandon() {
    return {[](Life& l) { return l.abandon(); }, {e::WindDown{}}};
}
// With running true the body's task has not ended yet, so nothing may be vacated and no effects
// come. The call is made again once it has.
Step wound_down(bool running, Effects want) {
    return {[=](Life& l) { return l.wound_down(running); }, std::move(want)};
}
Step deactivate(Effects want) {
    return {[](Life& l) { return l.deactivate(); }, std::move(want)};
}
// Wraps Life::over, the point where the last write has settled. What came in meanwhile is passed
// on only here.
Step ended_over(Effects want) {
    return {[](Life& l) { return l.over(); }, std::move(want)};
}
Step finish() {
    return {[](Life& l) {
                l.finish();
                return Effects{};
            },
            {}};
}
// Records whether the state last kept is a deletion. The latest call counts: after true and then
// false the key writes its last state again.
Step kept(bool deleted) {
    return {[=](Life& l) {
                l.kept(deleted);
                return Effects{};
            },
            {}};
}

// The two ways to wind down differ only in the flag of Drop: false when the key moves, true when
// the node shuts down.
const Effects moved_away{e::Vacate{}, e::Drop{false}, e::PassOn{}, e::Finish{}};
const Effects shut_down{e::Vacate{}, e::Drop{true}, e::PassOn{}, e::Finish{}};

// Like Case, but judged by the key's stage and ending instead of by its run.
struct KeyCase {
    std::string what;
    std::vector<Step> steps;
    Stage stage;
    Ending ending;
};

}  // namespace

// Follows the runs of one body through reads, failures, held writes, becomes and idle deadlines.
TEST(Activation, EventSequences) {
    // Worked example for the idle rows: idling at 10 arms 15. The body reads and idles again at
    // 12, which moves the deadline to 17 but arms no second timer. The timer fires at 15, finds
    // the later deadline and arms 17, where the read is stopped. For held writes: after two issued
    // steps the end gives nothing, the first settled gives nothing, and the second gives the
    // failure and its restart. An empty last field means that no run is left.
    const Case cases[] = {
        {"a body that returns with nothing queued ends the activation", {start(), ended(1, false, queued, over)}, {}},
        {"messages queued while a body that reads ran start it again",
         {start(), read(1, false, plain), ended(1, false, queued, {e::Start{}})},
         phase::Over{}},
        {"a body that read and finds nothing queued ends",
         {start(), read(1, false, plain), ended(1, false, plain, over)},
         {}},
        {"a withdrawn message starts the body again", {start(), withdrawn(1), ended(1, false, plain, {e::Start{}})},
         phase::Over{}},
        {"a stale run's withdrawal changes nothing",
         {start(), start(), withdrawn(1), ended(2, false, plain, over)},
         {}},
        {"a failure answers its message and restarts after the first delay",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), restart(1, plain, {e::Start{}})},
         phase::Backing{}},
        {"failures in a row back off further, up to the limit",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), start(),
          ended(2, true, plain, {e::Failed{true}, e::Restart{2, 0.2}}), start(),
          ended(3, true, plain, {e::Failed{true}, e::Restart{3, 0.4}}), start(),
          ended(4, true, plain, {e::Failed{true}, e::Restart{4, 0.8}}), start(),
          ended(5, true, plain, {e::Failed{true}, e::Restart{5, 1.0}})},
         phase::Backing{}},
        {"a message read clears the failures",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), start(), read(2, true, plain),
          ended(2, true, plain, {e::Failed{true}, e::Restart{2, 0.1}})},
         phase::Backing{}},
        {"a read without a message in hand keeps the failures",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), start(), read(2, false, plain),
          ended(2, true, plain, {e::Failed{true}, e::Restart{2, 0.2}})},
         phase::Backing{}},
        {"an answered message is not answered again by the failure",
         {start(), answered(1), ended(1, true, plain, {e::Failed{false}, e::Restart{1, 0.1}})},
         phase::Backing{}},
        {"a failure of a released body ends it without restart",
         {start(), ended(1, true, released, {e::Failed{true}, e::Forsake{}, e::Deactivate{}})},
         {}},
        {"a released body ends though messages wait",
         {start(), read(1, false, plain), ended(1, false, {.released = true, .queued = true}, over)},
         {}},
        {"a key that moves winds down when its body ends", {start(), ended(1, true, moving, {e::WindDown{}})},
         phase::Over{}},
        {"a node that shuts down winds down a backing-off key at its restart",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), restart(1, winding, {e::WindDown{}})},
         phase::Backing{}},
        {"a restart timer released meanwhile ends the key",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), restart(1, released, over)},
         {}},
        {"the restart timer of a run that is gone starts nothing",
         {start(), ended(1, true, plain, {e::Failed{true}, e::Restart{1, 0.1}}), start(), restart(1, plain, {})},
         phase::Active{}},
        {"a run's end waits for its writes",
         {start(), issued(), issued(), ended(1, true, plain, {}), settled(plain, {}),
          settled(plain, {e::Failed{true}, e::Restart{1, 0.1}})},
         phase::Backing{}},
        {"a run's end held behind writes winds down once they settle when the key moved meanwhile",
         {start(), issued(), ended(1, false, plain, {}), settled(moving, {e::WindDown{}})},
         phase::Over{}},
        {"a failure held behind writes of a key released meanwhile ends it without restart",
         {start(), issued(), ended(1, true, plain, {}), settled(released, {e::Failed{true}, e::Forsake{}, e::Deactivate{}})},
         {}},
        {"writes settled while the body runs hold nothing back",
         {start(), issued(), settled(plain, {}), ended(1, false, plain, over)},
         {}},
        {"a key that moves does not wait for writes", {start(), issued(), ended(1, false, moving, {e::WindDown{}})},
         phase::Over{}},
        {"a become confirmed while the body reads cancels it, and the type it became takes over",
         {start(), issued(), became(true, {e::Cancel{}}), settled(plain, {}), ended(1, false, plain, {e::Hand{}}),
          attempt(plain, {e::Forsake{}, e::Start{}})},
         {}},
        {"a body that reads after a become is cancelled",
         {start(), issued(), became(false, {}), settled(plain, {}), read(1, true, plain, {e::Cancel{}})},
         phase::Active{}},
        {"a released key taken over by its new type ends", {start(), attempt(released, over)}, {}},
        {"a read of a released key finds its inbox closed", {start(), read(1, false, released, {e::Stop{}})},
         phase::Active{}},
        {"a read of a moving key is not closed (its body is cancelled instead); once the node shuts down, it is",
         {start(), read(1, false, moving, {}), read(1, false, winding, {e::Stop{}})},
         phase::Active{}},
        {"a waiting body idles out at its deadline",
         {start(), idling(1, 10, {e::Arm{1, 15}}), idle(1, 14.5, true, false, {e::Arm{1, 15}}),
          idle(1, 15, true, false, {e::Stop{}})},
         phase::Active{}},
        {"a read again moves the deadline without a second timer",
         {start(), idling(1, 10, {e::Arm{1, 15}}), active(1), idling(1, 12, {}),
          idle(1, 15, true, false, {e::Arm{1, 17}}),
          idle(1, 17, true, false, {e::Stop{}})},
         phase::Active{}},
        {"a key with schedules does not idle out",
         {start(), idling(1, 10, {e::Arm{1, 15}}), idle(1, 20, true, true, {})},
         phase::Active{}},
        {"a deadline that finds the body busy does nothing, and the next wait arms anew",
         {start(), idling(1, 10, {e::Arm{1, 15}}), active(1), idle(1, 15, true, false, {}),
          idling(1, 16, {e::Arm{1, 21}})},
         phase::Idling{21}},
        {"the deadline of a stale run does nothing",
         {start(), idling(1, 10, {e::Arm{1, 15}}), start(), idle(1, 15, true, false, {})},
         phase::Active{}},
        {"a run whose task ended does not idle",
         {start(), issued(), ended(1, false, plain, {}), idling(1, 10, {}), active(1)},
         phase::Ended{false}},
    };
    for (const auto& c : cases) {
        Life life;
        // The event is a macro argument that is evaluated once, so it acts on the life a single
        // time. A mismatch does not stop the sequence, and later steps may then fail as a
        // consequence of the first.
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(c.steps[i].event(life), c.steps[i].want) << c.what << ", step " << i;
        if (c.phase) {
            // Must be an ASSERT: the next line reads through the optional. A failure here leaves
            // the whole test, so the cases after it do not run.
            ASSERT_TRUE(life.run().has_value()) << c.what;
            EXPECT_EQ(life.run()->phase, *c.phase) << c.what;
        } else {
            EXPECT_FALSE(life.run().has_value()) << c.what;
        }
    }
}

// Follows a key from its taking to its finish, whatever its body does in between.
TEST(Activation, KeyEndings) {
    // The rows fix which cause wins. A shutdown replaces a move and is not replaced by one. A
    // release asked for first survives both as the flag in Moving{true} or Winding{true}, but one
    // asked for after them is not recorded. The flag also decides what happens to waiting
    // messages: a body that ended of itself refuses them in deactivate, a released one keeps them
    // until over passes them on. A deletion kept last turns the final Write into Forget.
    const KeyCase cases[] = {
        {"a key whose record arrives goes on", {resume()}, stage::Held{}, ending::Open{}},
        {"a key that moved while it was taken winds down once its record arrives",
         {leave(false), resume({e::WindDown{}}), wound_down(false, moved_away), finish()},
         stage::Finished{},
         ending::Moving{}},
        {"a key whose node shuts down winds down once its record arrives",
         {wind(), resume({e::WindDown{}}), wound_down(false, shut_down)},
         stage::Held{},
         ending::Winding{}},
        {"a node that shuts down refuses with its own reason, though its wait ends after",
         {resume(), wind(), abandon(), wound_down(false, shut_down)},
         stage::Held{},
         ending::Winding{}},
        {"a key that moves cancels the body's running task, and winds down once it ended",
         {resume(), leave(true, {e::Cancel{}}), wound_down(true, {}), wound_down(false, moved_away)},
         stage::Held{},
         ending::Moving{}},
        {"a release asked for closes the read the body waits on, once",
         {resume(), ask({e::Stop{}}), ask({})},
         stage::Held{},
         ending::Released{}},
        {"a release asked for after the key moved changes nothing",
         {resume(), leave(false), ask({})},
         stage::Held{},
         ending::Moving{}},
        {"a release asked for while the node shuts down changes nothing",
         {resume(), wind(), ask({})},
         stage::Held{},
         ending::Winding{}},
        {"a body that ended of itself refuses what waits, writes its last state, and passes on what came "
         "meanwhile once that write settled",
         {resume(), deactivate({e::Refuse{false, unread}, e::Write{}}), ask({}),
          ended_over({e::Vacate{}, e::PassOn{}, e::Finish{}}), finish()},
         stage::Finished{},
         ending::Released{}},
        {"a released body passes what waits on once its last write settled",
         {resume(), ask({e::Stop{}}), deactivate({e::Write{}}), ended_over({e::Vacate{}, e::PassOn{}, e::Finish{}})},
         stage::Held{},
         ending::Released{}},
        {"a released key that moves meanwhile still passes what waits on",
         {resume(), ask({e::Stop{}}), leave(false), deactivate({e::Write{}}),
          ended_over({e::Vacate{}, e::PassOn{}, e::Finish{}})},
         stage::Held{},
         ending::Moving{true}},
        {"a node that shuts down keeps a release asked before it",
         {resume(), ask({e::Stop{}}), wind(), leave(false)},
         stage::Held{},
         ending::Winding{true}},
        {"a deleted state leaves no last write: the claim is forgotten",
         {resume(), kept(true), deactivate({e::Refuse{false, unread}, e::Forget{}}),
          ended_over({e::Vacate{}, e::PassOn{}, e::Finish{}})},
         stage::Held{},
         ending::Released{}},
        {"a state written after its deletion is written last",
         {resume(), kept(true), kept(false), deactivate({e::Refuse{false, unread}, e::Write{}})},
         stage::Held{},
         ending::Released{}},
        {"a finished key winds down no more, nor passes anything on again",
         {resume(), ask({e::Stop{}}), finish(), leave(false), wound_down(false, {}), ended_over({e::Finish{}})},
         stage::Finished{},
         ending::Moving{true}},
        {"a key that cannot be taken finishes before its record arrives", {finish(), resume()}, stage::Finished{},
         ending::Open{}},
    };
    for (const auto& c : cases) {
        Life life;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(c.steps[i].event(life), c.steps[i].want) << c.what << ", step " << i;
        // Checked once at the end, so a row's stage tells whether its steps went as far as finish.
        EXPECT_EQ(life.stage(), c.stage) << c.what;
        EXPECT_EQ(life.ending(), c.ending) << c.what;
    }
}

// Links the two halves: the flags that the sequences above set up by hand are what a Life reports
// after the same events.
TEST(Activation, SeenFollowsTheEnding) {
    // Events are plain calls here, since their effects are covered by the tables above and only
    // the resulting flags count.
    struct Row {
        std::string what;
        std::function<void(Life&)> events;
        Seen want;
    };
    // A shutdown hides an earlier move, so moving is false again, while an earlier release stays
    // visible beside either. Abandoning the wait changes none of the flags.
    const Row rows[] = {
        {"open", [](Life&) {}, {}},
        {"released", [](Life& l) { l.ask_release(); }, {.released = true}},
        {"moved", [](Life& l) { l.leave(false); }, {.moving = true}},
        {"released, then moved", [](Life& l) { l.ask_release(); l.leave(false); }, {.moving = true, .released = true}},
        {"shutting down", [](Life& l) { l.wind(); }, {.winding = true}},
        {"moved, then shutting down", [](Life& l) { l.leave(false); l.wind(); }, {.winding = true}},
        {"released, shutting down, abandoned",
         [](Life& l) { l.ask_release(); l.wind(); l.abandon(); },
         {.winding = true, .released = true}},
    };
    for (const auto& r : rows) {
        Life life;
        // The key is taken before the events, so they act on a held key.
        life.resume();
        r.events(life);
        // queued is passed through as given and must not depend on the ending, so each row is
        // tried with both values.
        for (bool queued : {false, true}) {
            Seen seen = life.seen(queued);
            EXPECT_EQ(seen.moving, r.want.moving) << r.what;
            EXPECT_EQ(seen.winding, r.want.winding) << r.what;
            EXPECT_EQ(seen.released, r.want.released) << r.what;
            EXPECT_EQ(seen.queued, queued) << r.what;
        }
    }
    // What the key's ending decides of a run: a released body is not restarted.
    Life life;
    life.resume();
    // Nothing answered the message in hand, hence Failed{true} below. The third argument says that
    // messages are queued, and still no Restart follows, because the release decides.
    auto n = life.start();
    life.ask_release();
    EXPECT_EQ(life.ended(n, true, true, backoff), (Effects{e::Failed{true}, e::Forsake{}, e::Deactivate{}}));
}

// These calls report a change rather than effects, so their order in this test is part of what is
// checked.
TEST(Activation, TakenRestoredAndFinishedOnce) {
    Life life;
    EXPECT_FALSE(life.taken());
    EXPECT_FALSE(life.restore());
    life.resume();
    EXPECT_TRUE(life.taken());
    EXPECT_TRUE(life.restore());
    // A second resume does not make the state restorable again: restore gave true once and stays
    // false.
    life.resume();
    EXPECT_FALSE(life.restore());
    EXPECT_FALSE(life.ends());
    life.ask_release();
    EXPECT_TRUE(life.ends());
    // Only the call that finishes the key returns true, so a caller can tie work that must happen
    // once to it. The key still counts as taken afterwards.
    EXPECT_TRUE(life.finish());
    EXPECT_FALSE(life.finish());
    EXPECT_TRUE(life.finished());
    EXPECT_TRUE(life.taken());
}

// late asks whether a run has passed its idle deadline without changing anything, so it can be put
// several times in a row.
TEST(Activation, LateOnlyPastAnIdleDeadline) {
    Life life;
    auto n = life.start();
    // Without a deadline no time is late, however large.
    EXPECT_FALSE(life.late(n, 100));
    // Sets the deadline to 10 + 5 = 15. Reaching it exactly already counts as late; 14.9 does not.
    life.idling(n, 10, 5);
    EXPECT_TRUE(life.idles(n));
    EXPECT_FALSE(life.late(n, 14.9));
    EXPECT_TRUE(life.late(n, 15));
    // The deadline belongs to the run that set it, so another run number is never late by it.
    EXPECT_FALSE(life.late(n + 1, 15));
    // Reading on clears the deadline, and the same question at 15 now gives false.
    life.active(n);
    EXPECT_FALSE(life.late(n, 15));
    EXPECT_FALSE(life.idles(n));
}

// Covers the delay formula at its edges: no failures, huge counts, an infinite factor and a factor
// below 1.
TEST(Activation, BackoffDelays) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        Backoff b;
        std::uint32_t failures;
        double want;
    };
    // With {0.5, 2, 10} three failures give 0.5 × 2 × 2 = 2.0. Zero failures wait as long as one.
    // A hundred failures, or the largest count, stop at the limit of 10. With a factor of 0.5 the
    // second delay shrinks to 1 × 0.5.
    const Row rows[] = {
        {{0.5, 2, 10}, 1, 0.5},
        {{0.5, 2, 10}, 3, 2.0},
        {{0.5, 2, 10}, 0, 0.5},
        {{0.5, 2, 10}, 100, 10},
        {{0.5, 2, 10}, std::numeric_limits<std::uint32_t>::max(), 10},
        {{0, inf, 3}, 2, 3},  // 0 × ∞ is not a number
        {{1, 0.5, 10}, 2, 0.5},
    };
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(r.b.delay(r.failures), r.want) << r.failures;
}

// googletest runs suites whose names end in DeathTest before the others. Each block runs in a
// child process, so it needs its own Life, and the test itself goes on after the stop. The text is
// matched against what the child prints to its error output, so rewording an invariant means
// changing it here too.
TEST(ActivationDeathTest, BrokenInvariantsStop) {
    EXPECT_DEATH(
        {
            Life life;
            life.settled(false, backoff);
        },
        "broken invariant: activation: a write settled that was never issued");
    // The issued write is what makes the second end reachable: it holds the first one back, so the
    // run is still there in its ended phase. Without it the first end would already close the
    // activation.
    EXPECT_DEATH(
        {
            Life life;
            auto n = life.start();
            life.issued();
            life.ended(n, false, false, backoff);
            life.ended(n, false, false, backoff);
        },
        "broken invariant: activation: a run's task ended twice");
    // The only run here is number 1. A read from run 2 cannot happen, unlike a late timer or
    // withdrawal, which may name an old run and is ignored.
    EXPECT_DEATH(
        {
            Life life;
            life.start();
            life.read(2, false);
        },
        "broken invariant: activation: an event names a run that is not in progress");
    // Without a resume there is no held state that a last write could be made from.
    EXPECT_DEATH(
        {
            Life life;
            life.deactivate();
        },
        "broken invariant: activation: deactivated before its key was taken");
    EXPECT_DEATH(
        {
            Life life;
            life.over();
        },
        "broken invariant: activation: over before its key was taken");
    // A release alone is no cause to wind down; that takes a move or a shutdown. A released key
    // ends through deactivate and over instead.
    EXPECT_DEATH(
        {
            Life life;
            life.resume();
            life.ask_release();
            life.wound_down(false);
        },
        "broken invariant: activation: wound down with no cause to end");
}

namespace {

// One event of a native body's sequence and the effects it must give.
struct NativeStep {
    // The same shape as Step, but for bodies without a task: they are driven by passes between
    // steps and have no run number.
    std::function<Effects(Life&)> event;
    Effects want;
};

// Takes the key and attempts it with true, which gives the Life steps instead of a run. The native
// sequences below begin with it, since stepping any other body breaks an invariant.
NativeStep taken_native() {
    return {[](Life& l) {
                l.resume();
                return l.attempt(true);
            },
            {e::Step{}}};
}
// Asks what comes next between two steps: wind down, deactivate, tick for a wake-up that came due,
// or the next message. With waking true a released body goes on, because it still has wake-ups to
// come.
NativeStep pass(bool waking, Effects want) {
    return {[=](Life& l) { return l.pass(waking); }, std::move(want)};
}
// Nothing is left to step. The idle time is 5 again, but a body that waits for a wake-up gets no
// deadline and arms no timer.
NativeStep rest(double now, bool waits_for_wake, Effects want) {
    return {[=](Life& l) { return l.rest(now, 5, waits_for_wake); }, std::move(want)};
}
// For events whose result, if there is one, does not matter to the sequence. The function is moved
// into the closure because the step outlives this call.
NativeStep noted(std::function<void(Life&)> f) {
    return {[f = std::move(f)](Life& l) {
                f(l);
                return Effects{};
            },
            {}};
}
NativeStep native_event(std::function<Effects(Life&)> f, Effects want) { return {std::move(f), std::move(want)}; }
// A wake-up came due. A resting body ticks at once; for a busy one it is remembered until the pass
// after its step.
NativeStep rang(Effects want) {
    return {[](Life& l) { return l.rang(); }, std::move(want)};
}
// The idle timer firing. It carries no run number, so the Life has to judge from its own step and
// deadline whether the timer still means anything.
NativeStep rested(double now, bool queued, Effects want) {
    return {[=](Life& l) { return l.rested(now, queued); }, std::move(want)};
}
// A message came. The arguments for time and a waiting read are fixed, since the sequences use
// this for bodies that have no reads.
NativeStep woken(Effects want) {
    return {[](Life& l) { return l.wake(0, false); }, std::move(want)};
}

const Effects next_one{e::Next{}};
const Effects steps_on{e::Step{}};

}  // namespace

// Follows a native body through messages, writes, requests, wake-ups, rests and the ways its key
// can end.
TEST(Activation, NativeSteps) {
    struct NativeCase {
        std::string what;
        std::vector<NativeStep> steps;
        StepState last;  // the body's step after the last event
    };
    // One timer serves several rests: rest at 10 arms 15, a message wakes the body, and rest at 12
    // only moves the deadline to 17. The timer firing at 15 arms 17, and at 17 the key is
    // deactivated. If it fires while the body is writing it is spent, so the rest at 20 arms 25
    // anew. While a body writes or asks, a message, wake-up, release or move gives no effects;
    // what it leads to comes from the pass after stepped.
    const NativeCase cases[] = {
        {"a taken body steps its messages, then rests and arms its idle deadline once",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}), woken(steps_on),
          pass(false, next_one), rest(12, false, {})},
         step::Resting{17}},
        {"a message that comes for a busy body waits for its step",
         {taken_native(), pass(false, next_one), noted([](Life& l) { l.writing(); }), woken({})},
         step::Writing{}},
        {"a write that settles lets the body go on",
         {taken_native(), pass(false, next_one), noted([](Life& l) { l.writing(); }), noted([](Life& l) { l.stepped(); }),
          pass(false, next_one)},
         step::Stepping{}},
        {"a wake-up that comes due during a request is stepped once the request is over",
         {taken_native(), pass(false, next_one), noted([](Life& l) { l.asking(); }), rang({}),
          noted([](Life& l) { l.stepped(); }), pass(false, {e::Tick{}}), pass(false, next_one)},
         step::Stepping{}},
        {"a wake-up of a resting body is stepped at once",
         {taken_native(), pass(false, next_one), rest(10, true, {}), rang({e::Tick{}})},
         step::Stepping{}},
        {"an idle deadline that finds the body resting past it ends the key",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}),
          rested(15, false, {e::Deactivate{}})},
         step::Stepping{}},
        {"an idle deadline that finds messages queued steps them",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}), rested(15, true, steps_on)},
         step::Stepping{}},
        {"an idle deadline of a body that rested again since waits for the rest",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}), woken(steps_on),
          pass(false, next_one), rest(12, false, {}), rested(15, false, {e::Arm{std::nullopt, 17}}),
          rested(17, false, {e::Deactivate{}})},
         step::Stepping{}},
        {"an idle deadline set before the body was woken does not end one that now waits for its wake-up",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}), woken(steps_on),
          pass(false, next_one), rest(12, true, {}), rested(15, false, {})},
         step::Resting{}},
        {"an idle deadline that finds the body busy does nothing, and the next rest arms anew",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}), woken(steps_on),
          pass(false, next_one), noted([](Life& l) { l.writing(); }), rested(15, false, {}),
          noted([](Life& l) { l.stepped(); }), pass(false, next_one), rest(20, false, {e::Arm{std::nullopt, 25}})},
         step::Resting{25}},
        {"a release ends a resting body at once",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}),
          native_event([](Life& l) { return l.ask_release(false); }, steps_on), pass(false, {e::Deactivate{}}),
          rested(15, false, {})},
         step::Stepping{}},
        {"a release waits for a timed body's wake-ups",
         {taken_native(), pass(false, next_one), rest(10, true, {}),
          native_event([](Life& l) { return l.ask_release(true); }, {}), rang({e::Tick{}}), pass(true, next_one),
          rest(11, true, {}), rang({e::Tick{}}), pass(false, {e::Deactivate{}})},
         step::Stepping{}},
        {"a release during a step ends the body once the step is over",
         {taken_native(), pass(false, next_one), noted([](Life& l) { l.writing(); }),
          native_event([](Life& l) { return l.ask_release(false); }, {}), noted([](Life& l) { l.stepped(); }),
          pass(false, {e::Deactivate{}})},
         step::Stepping{}},
        {"a key that moves winds a resting body down at once",
         {taken_native(), pass(false, next_one), rest(10, false, {e::Arm{std::nullopt, 15}}),
          native_event([](Life& l) { return l.leave(false); }, {e::WindDown{}})},
         step::Resting{15}},
        {"a key that moves during a step winds down once the step is over",
         {taken_native(), pass(false, next_one), noted([](Life& l) { l.asking(); }),
          native_event([](Life& l) { return l.leave(false); }, {}), noted([](Life& l) { l.stepped(); }),
          pass(false, {e::WindDown{}})},
         step::Stepping{}},
        {"a finished body's timers do nothing",
         {taken_native(), pass(false, next_one), rest(10, true, {}), noted([](Life& l) { l.finish(); }), rang({}),
          woken({})},
         step::Resting{}},
    };
    for (const auto& c : cases) {
        Life life;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(c.steps[i].event(life), c.steps[i].want) << c.what << ", step " << i;
        // The state is read through the optional next, so a missing one has to leave the test
        // here.
        ASSERT_TRUE(life.steps().has_value()) << c.what;
        EXPECT_EQ(life.steps()->step, c.last) << c.what;
        // A native body must never get a run, or the events of both kinds of body could mix.
        EXPECT_FALSE(life.run().has_value()) << c.what;
    }
}

// Here the body is a task that reads for itself, so a message that arrives is handed only to a
// read that waits.
TEST(Activation, WakesAPythonBody) {
    struct Row {
        std::string what;
        // Gets the run number as well, because idling has to name the run it belongs to.
        std::function<void(Life&, std::uint64_t)> before;
        bool waits;
        double now;
        Effects want;
    };
    // The idling rows share the deadline 10 + 5 = 15: at 14 the read still gets the message, at 15
    // it is stopped instead. After a confirmed become nothing is handed over even though the read
    // waits, so that the old type does not take a message meant for the new one.
    const Row rows[] = {
        {"a waiting read is handed the message", [](Life&, std::uint64_t) {}, true, 0, {e::Next{}}},
        {"a body that does not wait finds it at its next read", [](Life&, std::uint64_t) {}, false, 0, {}},
        {"a read that idles is handed it before its deadline",
         [](Life& l, std::uint64_t n) { l.idling(n, 10, 5); }, true, 14, {e::Next{}}},
        {"a read past its deadline ends instead", [](Life& l, std::uint64_t n) { l.idling(n, 10, 5); }, true, 15,
         {e::Stop{}}},
        {"after a confirmed become the message waits for the type it became",
         [](Life& l, std::uint64_t) {
             l.issued();
             l.became(false);
         },
         true, 0, {}},
    };
    for (const auto& r : rows) {
        Life life;
        life.resume();
        auto n = life.start();
        r.before(life, n);
        EXPECT_EQ(life.wake(r.now, r.waits), r.want) << r.what;
    }
    // Nothing came for the waiting read: it waits on, unless the node shuts down.
    Life life;
    // A fresh Life, so that none of the rows' events bear on the checks below.
    life.resume();
    auto n = life.start();
    EXPECT_EQ(life.unfed(n), Effects{});
    life.wind();
    EXPECT_EQ(life.unfed(n), Effects{e::Stop{}});
    // The shutdown would stop the current run's read, but a run number that is not current gets no
    // effects.
    EXPECT_EQ(life.unfed(n + 1), Effects{});
}

// Covers keys that end before a body ever ran. Their effects all start with Vacate and end with
// Finish; what differs is the fate of the waiting messages.
TEST(Activation, TakesThatFail) {
    struct Row {
        std::string what;
        std::function<Effects(Life&)> event;
        Effects want;
    };
    // An earlier move matters to untaken, which then passes the messages on instead of refusing
    // them and drops the reason. aborted refuses them regardless. The flag of Refuse is true only
    // for the key without state, whose asks are told that it was not started.
    const Row rows[] = {
        {"a take that failed refuses what waits with its reason", [](Life& l) { return l.untaken("down"); },
         {e::Vacate{}, e::Refuse{false, "down"}, e::Finish{}}},
        {"a take cut short because the key moved hands what waits on",
         [](Life& l) {
             l.leave(false);
             return l.untaken("moved");
         },
         {e::Vacate{}, e::PassOn{}, e::Finish{}}},
        {"a key without state refuses its asks as not started", [](Life& l) { return l.missing(); },
         {e::Vacate{}, e::Refuse{true, "the key was not started"}, e::Finish{}}},
        {"a key that cannot run refuses what waits, though it moved",
         [](Life& l) {
             l.leave(false);
             return l.aborted("broken");
         },
         {e::Vacate{}, e::Refuse{false, "broken"}, e::Finish{}}},
    };
    for (const auto& r : rows) {
        // None of the rows resumes the key first: these calls must work on a key that was not
        // taken.
        Life life;
        EXPECT_EQ(r.event(life), r.want) << r.what;
    }
}

// The counterpart of the native sequences: pass and rest must not be reached by a body that runs
// as a task.
TEST(ActivationDeathTest, NativeStepsOnlyForNativeBodies) {
    // The key is taken and attempted, but with false, so it is the missing steps and not an
    // untaken key that stops the process.
    EXPECT_DEATH(
        {
            Life life;
            life.resume();
            life.attempt(false);
            life.pass(false);
        },
        "broken invariant: activation: a body without steps was stepped");
    // Even a Life with no attempt at all has no steps, and rest has to stop before it sets a
    // deadline.
    EXPECT_DEATH(
        {
            Life life;
            life.rest(0, 1, false);
        },
        "broken invariant: activation: a body without steps rested");
}
