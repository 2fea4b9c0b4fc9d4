// A fake clock with an event queue: the time base of a simulated cluster.
//
// Time is simulated seconds (double) starting at 0. Nothing runs by itself:
// the test schedules callbacks and then runs the queue, which advances `now`
// to each event's time in order. Events due at the same time run in the
// order they were scheduled, so a run is fully determined by the seed and by
// what the test does.
//
//   Clock clock(42);                          // seeded
//   clock.at(1.5, [&] { ... });               // once, at an absolute time
//   clock.after(0.2, [&] { ... });            // once, relative to now
//   auto id = clock.every(1.0, [&] { ... }, 0.3);  // periodically, first at now + 0.3
//   clock.cancel(id);                         // a cancelled event never runs
//   clock.run_until(60.0);                    // runs every event due by 60 s; now = 60
//   clock.run_while([&] { return !done(); }, 120.0);  // stops early when done
//   clock.random();                           // the run's std::mt19937_64
//   clock.uniform(a, b), clock.chance(p), clock.below(n)
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <queue>
#include <unordered_set>
#include <vector>

namespace tavox::sim::clock {

using Time = double;
using EventId = std::uint64_t;

class Clock {
public:
    using Task = std::move_only_function<void()>;

    explicit Clock(std::uint64_t seed) : random_(seed) {}
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    Time now() const { return now_; }

    // Schedules `task` at `when` (a time in the past runs at the next step, at `now`).
    EventId at(Time when, Task task);
    EventId after(Time delay, Task task) { return at(now_ + delay, std::move(task)); }
    // Runs `task` every `period` seconds, the first time at now + `first`.
    // The returned id cancels the whole series.
    EventId every(Time period, std::function<void()> task, Time first);
    void cancel(EventId id);

    // Runs the earliest event; false when the queue is empty.
    bool step();
    // Runs every event due at or before `until`, then sets now to `until`.
    void run_until(Time until);
    // Like run_until, but stops (true) as soon as `more` returns false after an event.
    bool run_while(const std::function<bool()>& more, Time until);

    std::size_t pending() const { return queue_.size(); }
    // Ids the clock keeps to tell a cancelled event from a live one: only
    // those of events not yet run and of series not cancelled.
    std::size_t kept() const { return scheduled_.size() + series_.size(); }
    std::uint64_t executed() const { return executed_; }

    // The draws are the clock's own, not the standard library's
    // distributions: a seed gives the same run with every library.
    std::mt19937_64& random() { return random_; }
    // In [low, high).
    double uniform(double low, double high);
    bool chance(double p);
    // In [0, n), every value equally likely; n > 0.
    std::uint64_t below(std::uint64_t n);

private:
    struct Event {
        Time when;
        EventId id;
        // Heap order: earliest first, then first scheduled.
        bool operator>(const Event& o) const { return when != o.when ? when > o.when : id > o.id; }
    };
    struct Entry {
        Event event;
        mutable Task task;
        bool operator>(const Entry& o) const { return event > o.event; }
    };

    void repeat(EventId series, Time period, std::function<void()> task, Time when);

    Time now_ = 0.0;
    EventId next_id_ = 1;
    std::uint64_t executed_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
    std::unordered_set<EventId> scheduled_;  // events in the queue not cancelled
    std::unordered_set<EventId> series_;     // series not cancelled
    std::mt19937_64 random_;
};

}  // namespace tavox::sim::clock
