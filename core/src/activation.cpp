#include "tavox/core/activation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "tavox/core/broken.hpp"

namespace tavox::core::activation {

double Backoff::delay(std::uint32_t failures) const {
    auto n = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, std::numeric_limits<std::int32_t>::max());
    double d = first * std::pow(factor, double(n));
    return std::isnan(d) || d > limit ? limit : d;
}

Seen Life::seen(bool queued) const {
    bool released = std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ending::Open>) {
                return false;
            } else if constexpr (std::is_same_v<E, ending::Released>) {
                return true;
            } else {
                return e.released;
            }
        },
        ending_);
    return Seen{std::holds_alternative<ending::Moving>(ending_), std::holds_alternative<ending::Winding>(ending_),
                released, queued};
}

Effects Life::resume() {
    if (std::holds_alternative<stage::Taking>(stage_)) stage_ = stage::Held{};
    if (seen(false).ending()) return {effect::WindDown{}};
    return {};
}

Effects Life::untaken(std::string text) {
    // A take cut short because the key moved is no failure of its messages:
    // the new owner gets them.
    if (std::holds_alternative<ending::Moving>(ending_)) return {effect::Vacate{}, effect::PassOn{}, effect::Finish{}};
    return aborted(std::move(text));
}

Effects Life::missing() {
    return {effect::Vacate{}, effect::Refuse{true, "the key was not started"}, effect::Finish{}};
}

Effects Life::aborted(std::string text) {
    return {effect::Vacate{}, effect::Refuse{false, std::move(text)}, effect::Finish{}};
}

bool Life::restore() {
    auto* held = std::get_if<stage::Held>(&stage_);
    if (!held || held->restored) return false;
    held->restored = true;
    return true;
}

Effects Life::ask_release(bool waking) {
    if (ends()) return {};
    ending_ = ending::Released{};
    if (!steps_) return {effect::Stop{}};
    // A timed body with a wake-up armed goes on until no wake-up is left; one
    // busy with a step ends once the step is over.
    if (!std::holds_alternative<step::Resting>(steps_->step) || waking) return {};
    steps_->step = step::Stepping{};
    // Its idle deadline finds nothing to do when it comes up.
    steps_->idle_armed = false;
    return {effect::Step{}};
}

Effects Life::leave(bool running) {
    // A node that shuts down stays so: its reason is the one its messages are refused with.
    if (!std::holds_alternative<ending::Winding>(ending_)) ending_ = ending::Moving{seen(false).released};
    if (running) return {effect::Cancel{}};
    // A native body ends now, or once its step in flight is over; a key still
    // being taken ends when its record arrives, one backing off when its
    // restart timer fires.
    if (steps_ && taken() && !finished() && !in_flight()) return {effect::WindDown{}};
    return {};
}

void Life::wind() { ending_ = ending::Winding{seen(false).released}; }

Effects Life::abandon() {
    leave(false);
    return {effect::WindDown{}};
}

Effects Life::wound_down(bool running) {
    if (finished() || running) return {};
    if (!seen(false).ending()) broken::invariant("activation: wound down with no cause to end");
    return {effect::Vacate{}, effect::Drop{std::holds_alternative<ending::Winding>(ending_)}, effect::PassOn{},
            effect::Finish{}};
}

Effects Life::deactivate() {
    if (std::holds_alternative<stage::Taking>(stage_))
        broken::invariant("activation: deactivated before its key was taken");
    Effects out;
    // Messages that wait on a released key are passed on once it is over; those
    // a body that ended of itself left unread are refused. Either way the key
    // stays this activation's until its last write settled, and what comes
    // meanwhile is passed on then: a successor on this node would take the
    // key from replicas that may lack that write, and fence it.
    if (!seen(false).released) {
        out.push_back(effect::Refuse{false, unread});
        ending_ = ending::Released{};
    }
    if (deleted_) {
        out.push_back(effect::Forget{});
    } else {
        out.push_back(effect::Write{});
    }
    return out;
}

Effects Life::over() {
    if (std::holds_alternative<stage::Taking>(stage_))
        broken::invariant("activation: over before its key was taken");
    if (seen(false).released && !finished()) return {effect::Vacate{}, effect::PassOn{}, effect::Finish{}};
    return {effect::Finish{}};
}

bool Life::finish() {
    if (finished()) return false;
    stage_ = stage::Finished{};
    return true;
}

void Life::kept(bool deleted) { deleted_ = deleted; }

Run& Life::checked(std::uint64_t number) {
    if (!current(number)) broken::invariant("activation: an event names a run that is not in progress");
    return *run_;
}

std::uint64_t Life::start() {
    Run next;
    next.number = ++runs_;
    next.attempts = run_ ? run_->attempts : 0;
    run_ = next;
    return next.number;
}

void Life::drop() { run_.reset(); }

Effects Life::ended(std::uint64_t number, bool raised, bool queued, const Backoff& backoff) {
    if (!current(number)) return {};
    Seen seen = this->seen(queued);
    auto& run = *run_;
    if (!std::holds_alternative<phase::Active>(run.phase) && !std::holds_alternative<phase::Idling>(run.phase))
        broken::invariant("activation: a run's task ended twice");
    // Its writes settle first: the body's last write decides what follows.
    if (!seen.ending() && writes_ != 0) {
        run.phase = phase::Ended{raised};
        return {};
    }
    run.phase = phase::Over{};
    return after(number, raised, seen, backoff);
}

Effects Life::after(std::uint64_t number, bool raised, const Seen& seen, const Backoff& backoff) {
    auto& run = checked(number);
    if (seen.ending()) return {effect::WindDown{}};
    Effects out;
    if (raised) {
        if (run.attempts != std::numeric_limits<std::uint32_t>::max()) ++run.attempts;
        out.push_back(effect::Failed{!run.answered});
        if (!seen.released) {
            run.phase = phase::Backing{};
            out.push_back(effect::Restart{number, backoff.delay(run.attempts)});
            return out;
        }
    }
    if (become_) {
        out.push_back(effect::Hand{});
    } else if (!seen.released && (run.cancelled || (seen.queued && run.read))) {
        // Messages came while it ran, or the one it handled was withdrawn: it runs again.
        out.push_back(effect::Start{});
    } else {
        run_.reset();
        out.push_back(effect::Forsake{});
        out.push_back(effect::Deactivate{});
    }
    return out;
}

Effects Life::restart(std::uint64_t number, bool queued, const Backoff& backoff) {
    Seen seen = this->seen(queued);
    if (seen.ending()) return {effect::WindDown{}};
    // A timer of a run that is gone starts nothing: the key runs already.
    if (!current(number) || !std::holds_alternative<phase::Backing>(run_->phase)) return {};
    if (seen.released) {
        run_->phase = phase::Over{};
        return after(number, false, seen, backoff);
    }
    return {effect::Start{}};
}

Effects Life::attempt(bool native) {
    become_ = false;
    Effects out;
    if (run_) out.push_back(effect::Forsake{});
    run_.reset();
    steps_.reset();
    if (native) {
        // A native body's steps see a release for themselves.
        steps_ = Steps{};
        out.push_back(effect::Step{});
    } else if (seen(false).released) {
        out.push_back(effect::Deactivate{});
    } else {
        out.push_back(effect::Start{});
    }
    return out;
}

Effects Life::wake(double now, bool waits) {
    if (steps_) {
        // A body busy with a step takes the next message when the step is over.
        auto* resting = std::get_if<step::Resting>(&steps_->step);
        if (!resting || finished()) return {};
        steps_->step = step::Stepping{};
        return {effect::Step{}};
    }
    // After a confirmed become, messages wait for the type it became.
    if (!run_ || !waits || become_) return {};
    // A message that comes after the idle deadline, before it was seen to
    // pass, does not revive the read: it ends, and the message stays queued
    // for the next run.
    if (late(run_->number, now)) {
        run_->phase = phase::Active{};
        return {effect::Stop{}};
    }
    return {effect::Next{}};
}

Effects Life::unfed(std::uint64_t number) {
    if (!current(number)) return {};
    if (seen(false).winding) {
        run_->phase = phase::Active{};
        return {effect::Stop{}};
    }
    return {};
}

Read Life::read(std::uint64_t number, bool handled) {
    auto& run = checked(number);
    Seen seen = this->seen(false);
    run.cancelled = false;
    run.answered = false;
    run.read = true;
    if (handled) run.attempts = 0;
    // After a confirmed become, messages wait for the type it became.
    if (become_) return Read::held;
    if (seen.winding || seen.released) return Read::closed;
    return Read::open;
}

Effects Life::idling(std::uint64_t number, double now, double idle_after) {
    if (!current(number)) return {};
    auto& run = *run_;
    // A run whose task ended does not idle: what follows its end is under way.
    if (!std::holds_alternative<phase::Active>(run.phase) && !std::holds_alternative<phase::Idling>(run.phase))
        return {};
    double at = now + idle_after;
    run.phase = phase::Idling{at};
    // A deadline already set comes up early and waits for the rest.
    if (run.idle_armed) return {};
    run.idle_armed = true;
    return {effect::Arm{number, at}};
}

void Life::active(std::uint64_t number) {
    if (current(number) && std::holds_alternative<phase::Idling>(run_->phase)) run_->phase = phase::Active{};
}

bool Life::late(std::uint64_t number, double now) const {
    if (!current(number)) return false;
    const auto* idling = std::get_if<phase::Idling>(&run_->phase);
    return idling && now >= idling->at;
}

bool Life::idles(std::uint64_t number) const {
    return current(number) && std::holds_alternative<phase::Idling>(run_->phase);
}

Effects Life::idle(std::uint64_t number, double now, bool waits, bool scheduled) {
    if (!current(number)) return {};
    auto& run = *run_;
    run.idle_armed = false;
    const auto* idling = std::get_if<phase::Idling>(&run.phase);
    if (!idling || !waits) return {};
    // A key that has schedules does not idle out: one was made while the body waited.
    if (scheduled) {
        run.phase = phase::Active{};
        return {};
    }
    if (now < idling->at) {
        // The body read again since this deadline was set: wait for the rest.
        run.idle_armed = true;
        return {effect::Arm{number, idling->at}};
    }
    run.phase = phase::Active{};
    return {effect::Stop{}};
}

void Life::answered(std::uint64_t number) {
    if (current(number)) run_->answered = true;
}

void Life::withdrawn(std::uint64_t number) {
    if (current(number)) run_->cancelled = true;
}

void Life::issued() { ++writes_; }

bool Life::in_flight() const {
    return steps_ && (std::holds_alternative<step::Writing>(steps_->step) ||
                      std::holds_alternative<step::Asking>(steps_->step));
}

Effects Life::pass(bool waking) {
    if (!steps_) broken::invariant("activation: a body without steps was stepped");
    Seen seen = this->seen(false);
    if (seen.ending()) return {effect::WindDown{}};
    if (seen.released && !waking && !steps_->due) return {effect::Deactivate{}};
    steps_->step = step::Stepping{};
    if (std::exchange(steps_->due, false)) return {effect::Tick{}};
    return {effect::Next{}};
}

Effects Life::rest(double now, double idle_after, bool waits_for_wake) {
    if (!steps_) broken::invariant("activation: a body without steps rested");
    if (waits_for_wake) {
        steps_->step = step::Resting{};
        return {};
    }
    double at = now + idle_after;
    steps_->step = step::Resting{at};
    // A deadline already set comes up early and waits for the rest.
    if (steps_->idle_armed) return {};
    steps_->idle_armed = true;
    return {effect::Arm{std::nullopt, at}};
}

void Life::writing() {
    if (!steps_) broken::invariant("activation: a body without steps wrote a step");
    steps_->step = step::Writing{};
}

void Life::asking() {
    if (!steps_) broken::invariant("activation: a body without steps asked for a step");
    steps_->step = step::Asking{};
}

void Life::stepped() {
    if (steps_ && in_flight()) steps_->step = step::Stepping{};
}

Effects Life::rang() {
    if (!steps_ || finished()) return {};
    // Never two steps of a key at once: it is stepped when this one is over.
    if (in_flight()) {
        steps_->due = true;
        return {};
    }
    steps_->step = step::Stepping{};
    return {effect::Tick{}};
}

Effects Life::rested(double now, bool queued) {
    if (!steps_ || !steps_->idle_armed) return {};
    steps_->idle_armed = false;
    const auto* resting = std::get_if<step::Resting>(&steps_->step);
    // The body is busy, or waits for its wake-up rather than idling out.
    if (!resting || !resting->at || finished()) return {};
    if (now < *resting->at) {
        // It rested again since this deadline was set: wait for the rest.
        steps_->idle_armed = true;
        return {effect::Arm{std::nullopt, *resting->at}};
    }
    steps_->step = step::Stepping{};
    if (queued) return {effect::Step{}};
    return {effect::Deactivate{}};
}

Effects Life::became(bool waits) {
    become_ = true;
    // A read the body already waits on gets nothing more: its run ends, and
    // the next message goes to the type it became.
    if (waits && run_) return {effect::Cancel{}};
    return {};
}

Effects Life::settled(bool queued, const Backoff& backoff) {
    if (writes_ == 0) broken::invariant("activation: a write settled that was never issued");
    if (--writes_ != 0 || !run_) return {};
    const auto* ended = std::get_if<phase::Ended>(&run_->phase);
    if (!ended) return {};
    bool raised = ended->raised;
    run_->phase = phase::Over{};
    return after(run_->number, raised, seen(queued), backoff);
}

}  // namespace tavox::core::activation
