// Deadlines of one kind behind a single timer of the loop, armed for the
// earliest of them: a deadline costs a heap entry, not a loop timer. Entries
// whose cause went away meanwhile are dropped by their owner when they come up.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "callback.hpp"

namespace tavox::py::node::timers {

namespace nb = nanobind;

template <class Entry>
class Timers {
public:
    using Item = std::pair<double, Entry>;

    void push(double at, Entry entry) {
        std::lock_guard lock(mutex_);
        heap_.emplace_back(at, std::move(entry));
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    // Takes out every entry due at `now`; the timer that fired is gone.
    std::vector<Item> due(double now) {
        std::vector<Item> out;
        std::lock_guard lock(mutex_);
        timer_ = nb::object();
        while (!heap_.empty() && heap_.front().first <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            out.push_back(std::move(heap_.back()));
            heap_.pop_back();
        }
        return out;
    }

    // Replaces every entry, for an owner that compacts them.
    void replace(std::vector<Item> items) {
        std::make_heap(items.begin(), items.end(), later);
        std::lock_guard lock(mutex_);
        heap_ = std::move(items);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return heap_.size();
    }

    // Arms the loop timer for the earliest deadline unless one is armed for it
    // already; `fire()` makes what it runs, only when a timer is armed (most
    // pushes find one armed already). `call_later` (delay, callback) arms it.
    template <class CallLater, class Fire>
    void arm(double now, CallLater&& call_later, Fire&& fire) {
        double at;
        {
            std::lock_guard lock(mutex_);
            if (heap_.empty() || (timer_ && armed_at_ <= heap_.front().first)) return;
            at = heap_.front().first;
        }
        nb::object handle = call_later(std::max(0.0, at - now), callback::bare(std::move_only_function<void()>(fire())));
        nb::object old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(timer_, std::move(handle));
            armed_at_ = at;
        }
        if (old) old.attr("cancel")();
    }

    // Drops every entry and cancels the timer.
    void clear() {
        nb::object old;
        std::vector<Item> dropped;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(timer_, nb::object());
            dropped.swap(heap_);
        }
        if (old) old.attr("cancel")();
    }

    // Runs `each` on every entry due at `now`, then arms the timer for the
    // next one; `fire()` makes what that timer runs (the caller's function
    // that comes back here). The first Python error of `each` is raised once every
    // entry has had its turn.
    template <class Each, class CallLater, class Fire>
    void expire(double now, Each&& each, CallLater&& call_later, Fire&& fire) {
        std::optional<nb::python_error> failure;
        for (auto& [at, entry] : due(now)) {
            try {
                each(entry);
            } catch (nb::python_error& e) {
                if (!failure) failure.emplace(std::move(e));
            }
        }
        arm(now, std::forward<CallLater>(call_later), std::forward<Fire>(fire));
        if (failure) throw std::move(*failure);
    }

private:
    static bool later(const Item& a, const Item& b) { return a.first > b.first; }

    std::mutex mutex_;
    std::vector<Item> heap_;
    nb::object timer_;
    double armed_at_ = 0;
};

}  // namespace tavox::py::node::timers
