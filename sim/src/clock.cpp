#include "tavox/sim/clock.hpp"

#include <cmath>
#include <utility>

#include "tavox/core/broken.hpp"

namespace tavox::sim::clock {

EventId Clock::at(Time when, Task task) {
    EventId id = next_id_++;
    queue_.push(Entry{Event{when < now_ ? now_ : when, id}, std::move(task)});
    scheduled_.insert(id);
    return id;
}

EventId Clock::every(Time period, std::function<void()> task, Time first) {
    if (!(period > 0.0)) core::broken::invariant("a periodic event needs a period above zero");
    EventId series = next_id_++;
    series_.insert(series);
    repeat(series, period, std::move(task), now_ + first);
    return series;
}

void Clock::repeat(EventId series, Time period, std::function<void()> task, Time when) {
    at(when, [this, series, period, task = std::move(task), when]() mutable {
        if (!series_.contains(series)) {
            return;
        }
        task();
        // Scheduled from the planned time, not from now, so periods do not drift.
        repeat(series, period, std::move(task), when + period);
    });
}

// An id that ran already, or was never given, leaves nothing behind.
void Clock::cancel(EventId id) {
    scheduled_.erase(id);
    series_.erase(id);
}

bool Clock::step() {
    while (!queue_.empty()) {
        Task task = std::move(queue_.top().task);
        Event event = queue_.top().event;
        queue_.pop();
        if (scheduled_.erase(event.id) == 0) {
            continue;  // cancelled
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
    // The top 53 bits of a draw: every double of [0, 1) at the step 2^-53.
    double unit = double(random_() >> 11) * 0x1.0p-53;
    double v = low + (high - low) * unit;
    return v < high ? v : std::nextafter(high, low);  // rounding may reach `high`
}

bool Clock::chance(double p) { return p > 0.0 && uniform(0.0, 1.0) < p; }

std::uint64_t Clock::below(std::uint64_t n) {
    if (n == 0) core::broken::invariant("a draw below 0 has no value to give");
    // Draws under 2^64 mod n would make the small values likelier: drawn again.
    const std::uint64_t skip = (0 - n) % n;
    for (;;) {
        std::uint64_t r = random_();
        if (r >= skip) {
            return r % n;
        }
    }
}

}  // namespace tavox::sim::clock
