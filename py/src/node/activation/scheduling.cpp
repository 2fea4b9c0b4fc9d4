// The key's schedules as the activation keeps them.
#include "node/activation/scheduling.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "callback.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/writing.hpp"
#include "node/mod.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

namespace {

// Keeps the key's timed messages as a list in the activation's state, each entry with a timer on
// the node's loop. schedule adds an entry and arm sets its timer; when that goes off, fire hands
// the message to the node's intake, moves or removes the entry, and has rescheduled write the list
// to the "@schedules" page, from which restore rebuilds it. The list may change whenever the lock
// is free, so timers and callers hold an entry's id and look it up again. An id that is no longer
// found means the entry was cancelled, replaced or used up.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// Sums are made in 128 bits and cut to the signed 64-bit range here, so a time too far ahead stays
// at the largest value and does not wrap into the past.
std::int64_t clamp(__int128 v) { return v > most ? most : v < least ? least : std::int64_t(v); }

// The interval of a stored entry: a value past the signed range repeats at
// the largest interval; 0 never repeats.
std::optional<std::int64_t> period_of(const std::optional<std::uint64_t>& every) {
    if (!every || *every == 0) return std::nullopt;
    return *every > std::uint64_t(most) ? most : std::int64_t(*every);
}

// The pointer goes into the vector: use it only under the lock, and not after an entry is added or
// erased. Null when the id is gone.
Scheduled* find(std::vector<Scheduled>& list, std::uint64_t id) {
    auto it = std::ranges::find_if(list, [id](const Scheduled& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

[[noreturn]] void over(const Activation& a) {
    throw nb::builtin_exception(
        nb::exception_type::runtime_error,
        fmt::format("the activation of {}/{} is over, and its schedules with it", a.actor, a.key).c_str());
}

// A Python failure carries its text in the exception object, the other kinds in their message.
std::string failure_text(schema::failure::Failure&& f) {
    if (f.kind == schema::failure::Failure::Kind::Python) return nb::cast<std::string>(nb::str(f.error));
    return f.message;
}

// The schedule's timer went off.
void fire(nb::handle self, std::uint64_t id) {
    auto& a = get(self);
    std::int64_t at = wall_micros();
    core::bytes::Bytes message;
    bool repeats = false;
    {
        auto lock = a.held();
        if (a.state.life.ends()) return;
        Scheduled* s = find(a.state.schedules, id);
        if (!s) return;
        // This timer is spent; cleared, it is not collected again by unarmed.
        s->timer = nb::object();
        message = s->schedule.message;
        if (auto every = period_of(s->schedule.every)) {
            // A late firing goes off once and moves to the first point of the
            // grid after now; one before its time (the clock went back) moves on
            // by one interval.
            __int128 due = s->schedule.due;
            // With due 100 and every 30, a firing at 175 gives k = 75 / 30 + 1 = 3 and a new due
            // of 190; at 160, exactly on the grid, k is 3 as well, so the new time lies after now.
            // A firing at 90 gives k = 1 and a due of 130.
            __int128 k = at > due ? (__int128(at) - due) / *every + 1 : 1;
            s->schedule.due = clamp(due + k * *every);
            repeats = true;
        } else {
            std::erase_if(a.state.schedules, [id](const Scheduled& e) { return e.id == id; });
        }
    }
    try {
        // The message carries no reply target and an empty chain, as nobody waits for it. An error
        // from the intake is reported as dropped and goes no further, so that a repeating schedule
        // is still armed again and the list still written.
        a.node->intake.hand(core::mailbox::Deliver{a.actor, a.key, std::move(message), std::nullopt, {}});
    } catch (nb::python_error& e) {
        a.node->intake.dropped(a.actor, a.key, nb::cast<std::string>(nb::str(e.value())));
    } catch (const nb::builtin_exception& e) {
        a.node->intake.dropped(a.actor, a.key, e.what());
    }
    if (repeats) arm(self, id);
    nb::object written = rescheduled(self);
    // The replicas keep the new time, or forget the one-off; what becomes of
    // the write changes nothing here.
    callback::when_done(written, [](nb::handle f) {
        // Reading the exception marks it as seen, or asyncio would log it as never retrieved; on a
        // cancelled future the call itself would raise.
        if (!callback::cancelled(f)) f.attr("exception")();
    });
    // A one-off may have been the last entry that kept a waiting body from idling.
    if (!repeats) unscheduled(self);
}

}  // namespace

// Microseconds since the epoch: 2 s and 3500 ns give 2000003. A clock set before the epoch reads
// as 0.
std::int64_t wall_micros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return clamp(__int128(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000);
}

// Only the schedule itself is stored; the read message, the id and the timer belong to this
// activation and are made anew by restore. An empty list gives no page at all.
std::optional<core::bytes::Bytes> schedules_page(const std::vector<Scheduled>& list) {
    if (list.empty()) return std::nullopt;
    std::vector<core::schedule::Schedule> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(s.schedule);
    return core::schedule::encode(out);
}

// Empties the timers but leaves the entries. The handles are returned so that the caller can
// cancel them after releasing the lock, as finish does.
std::vector<nb::object> unarmed(std::vector<Scheduled>& list) {
    std::vector<nb::object> out;
    for (auto& s : list)
        if (s.timer) out.push_back(std::exchange(s.timer, nb::object()));
    return out;
}

nb::object rescheduled(nb::handle self) {
    auto& a = get(self);
    core::store::Pages pages;
    {
        auto lock = a.held();
        pages = a.state.latest;
        // The copy of the latest pages may hold an older list; erasing it first makes the page
        // disappear when no schedule is left.
        pages.erase("@schedules");
        if (auto p = schedules_page(a.state.schedules)) pages["@schedules"] = std::move(*p);
    }
    return write(self, Wrote{std::move(pages), nb::object(), false, false, false});
}

void arm(nb::handle self, std::uint64_t id) {
    auto& a = get(self);
    std::int64_t due;
    {
        auto lock = a.held();
        Scheduled* s = find(a.state.schedules, id);
        if (a.state.life.finished() || !s) return;
        due = s->schedule.due;
    }
    std::int64_t at = wall_micros();
    // A time already past gives a delay of 0, so a schedule that came due while the key was not
    // running fires as soon as the loop gets to it.
    std::int64_t delay = due > at ? clamp(__int128(due) - at) : 0;
    // Whole seconds and the rest are converted apart: 2500000 becomes 2 + 0.5 = 2.5.
    double seconds = double(delay / 1'000'000) + double(delay % 1'000'000) * 1000 / 1e9;
    nb::object handle = a.node->call_later(
        seconds, callback::bare([s = nb::borrow(self), id] { fire(s, id); }));
    nb::object replaced;
    {
        auto lock = a.held();
        // Looked up again because the lock was free while the timer was made, and the earlier
        // pointer may no longer hold.
        Scheduled* s = find(a.state.schedules, id);
        // Gone while arming: its firing finds no entry and does nothing.
        if (!s) return;
        // An entry keeps one timer: arming it twice leaves the later one, and the earlier is
        // cancelled outside the lock.
        replaced = std::exchange(s->timer, std::move(handle));
    }
    cancel_handle(replaced);
}

void unscheduled(nb::handle self) {
    auto& a = get(self);
    std::uint64_t number;
    {
        auto lock = a.held();
        auto& run = a.state.run;
        // Idling starts only for a run that waits on its mailbox alone: a schedule left, a busy
        // body or a pending item of a merged source each prevent it.
        if (!a.state.schedules.empty() || !run || !run->waiting || run->source_task) return;
        number = a.state.life.run()->number;
        // A run that idles already keeps the deadline it has.
        if (a.state.life.idles(number)) return;
    }
    idling(self, number);
}

void restore(nb::handle self, const core::bytes::Bytes& bytes) {
    auto& a = get(self);
    auto decoded = core::schedule::decode(bytes);
    // A page that does not decode loses the whole list with one report; further down, an entry
    // whose message does not read is reported and skipped by itself, and the others go on.
    if (!decoded) {
        a.node->intake.dropped(a.actor, a.key,
                               fmt::format("the schedules of the key do not read: {}", decoded.error().text()));
        return;
    }
    actor::Shared def;
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    const auto& schema = schema::get(def->message);
    for (auto& s : *decoded) {
        auto value = schema.read(def->message, schema.tree.message, s.message, a.node);
        if (!value) {
            a.node->intake.dropped(a.actor, a.key,
                            fmt::format("the schedule {} of the key does not read as a message of its type: {}", s.name,
                                        failure_text(std::move(value.error()))));
            continue;
        }
        std::uint64_t id;
        {
            auto lock = a.held();
            // Ids are not stored, so each restored entry gets a new one from the same counter that
            // schedule uses.
            id = a.state.next_schedule++;
            a.state.schedules.push_back(Scheduled{std::move(s), std::move(*value), id, nb::object()});
        }
        // arm finds the entry by its id and takes the lock itself, so it comes after the entry is
        // in the list and the lock is released.
        arm(self, id);
    }
}

// Adds the entry and returns its id, but neither arms it nor writes the page; arm and rescheduled
// do that.
std::uint64_t schedule(nb::handle self, core::schedule::Schedule schedule, nb::object object) {
    auto& a = get(self);
    std::uint64_t id;
    nb::object replaced;
    {
        auto lock = a.held();
        // A context kept past its activation would write over the key's
        // later state: the schedules of an activation end with it.
        if (a.state.life.finished()) {
            lock.unlock();
            over(a);
        }
        id = a.state.next_schedule++;
        // Names are unique in the list: an entry of the same name gives way to the new one. The
        // new one has its own id, so a firing of the old timer that is already under way finds
        // nothing.
        auto it = std::ranges::find_if(a.state.schedules,
                                       [&](const Scheduled& s) { return s.schedule.name == schedule.name; });
        if (it != a.state.schedules.end()) {
            replaced = std::move(it->timer);
            a.state.schedules.erase(it);
        }
        a.state.schedules.push_back(Scheduled{std::move(schedule), std::move(object), id, nb::object()});
        // A key that has schedules does not idle out: a body that waits with
        // its idle deadline set waits on without it.
        if (auto& run = a.state.life.run()) a.state.life.active(run->number);
    }
    cancel_handle(replaced);
    return id;
}

// The loop's timer is not cancelled here; if it still goes off, fire finds no entry and returns.
// An unknown id changes nothing, but the check for idling is made all the same.
void unschedule(nb::handle self, std::uint64_t id) {
    {
        auto& a = get(self);
        auto lock = a.held();
        std::erase_if(a.state.schedules, [id](const Scheduled& s) { return s.id == id; });
    }
    unscheduled(self);
}

bool cancel_schedule(nb::handle self, std::uint64_t id) {
    auto& a = get(self);
    nb::object timer;
    {
        auto lock = a.held();
        if (a.state.life.finished()) {
            lock.unlock();
            over(a);
        }
        auto it = std::ranges::find_if(a.state.schedules, [&](const Scheduled& e) { return e.id == id; });
        // False also for a one-off that has fired or an entry replaced under its name, since both
        // have left the list.
        if (it == a.state.schedules.end()) return false;
        timer = std::move(it->timer);
        a.state.schedules.erase(it);
    }
    cancel_handle(timer);
    return true;
}

std::vector<std::tuple<core::schedule::Schedule, nb::object, std::uint64_t>> schedules(nb::handle self) {
    auto& a = get(self);
    std::vector<std::tuple<core::schedule::Schedule, nb::object, std::uint64_t>> out;
    auto lock = a.held();
    out.reserve(a.state.schedules.size());
    // Copies, so the caller can go through them without the lock while the list changes.
    for (const auto& s : a.state.schedules) out.emplace_back(s.schedule, s.object, s.id);
    return out;
}

std::optional<std::int64_t> due(nb::handle self, std::uint64_t id) {
    auto& a = get(self);
    auto lock = a.held();
    // For a repeating schedule this is the next time, already moved on by fire; a one-off has none
    // once it has fired.
    if (Scheduled* e = find(a.state.schedules, id)) return e->schedule.due;
    return std::nullopt;
}

}  // namespace tavox::py::node::activation
