#include "tavox/sim/clock.hpp"

#include <cassert>
#include <utility>

namespace tavox::sim::clock {

EventId Clock::at(Time when, Task task) {
    EventId id = next_id_++;
    queue_.push(Entry{Event{when < now_ ? now_ : when, id}, std::move(task)});
    return id;
}

EventId Clock::every(Time period, std::function<void()> task, Time first) {
    assert(period > 0.0);
    EventId series = next_id_++;
    repeat(series, period, std::move(task), now_ + first);
    return series;
}

void Clock::repeat(EventId series, Time period, std::function<void()> task, Time when) {
    at(when, [this, series, period, task = std::move(task), when]() mutable {
        if (cancelled_.contains(series)) {
            return;
        }
        task();
        // Scheduled from the planned time, not from now, so periods do not drift.
        repeat(series, period, std::move(task), when + period);
    });
}

void Clock::cancel(EventId id) { cancelled_.insert(id); }

bool Clock::step() {
    while (!queue_.empty()) {
        Task task = std::move(queue_.top().task);
        Event event = queue_.top().event;
        queue_.pop();
        if (cancelled_.erase(event.id) > 0) {
            continue;
        }
        now_ = event.when;
        ++executed_;
        task();
        return true;
    }
    return false;
}

void Clock::run_until(Time until) {
    while (!queue_.empty() && queue_.top().event.when <= until) {
        step();
    }
    if (until > now_) {
        now_ = until;
    }
}

bool Clock::run_while(const std::function<bool()>& more, Time until) {
    if (!more()) {
        return true;
    }
    while (!queue_.empty() && queue_.top().event.when <= until) {
        if (step() && !more()) {
            return true;
        }
    }
    if (until > now_) {
        now_ = until;
    }
    return !more();
}

double Clock::uniform(double low, double high) {
    if (high <= low) {
        return low;
    }
    return std::uniform_real_distribution<double>(low, high)(random_);
}

bool Clock::chance(double p) { return p > 0.0 && uniform(0.0, 1.0) < p; }

std::uint64_t Clock::below(std::uint64_t n) {
    assert(n > 0);
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
}

}  // namespace tavox::sim::clock
