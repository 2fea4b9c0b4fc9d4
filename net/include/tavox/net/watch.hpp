// A watched value: one writer sets it, any number of tasks wait until it
// satisfies what they need. Every waiter sees the latest value.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tavox/net/wake.hpp"

namespace tavox::net::watch {

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    void set(T value) const {
        std::vector<std::shared_ptr<wake::Wake>> waiters;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            waiters.swap(state_->waiters);
        }
        for (auto& w : waiters) wake::signal(*w);
    }

    // Waits until `ready(value)` holds and returns that value; cancellable.
    template <class Ready>
    asio::awaitable<T> until(Ready ready) const {
        auto state = state_;
        for (;;) {
            auto waiter = wake::make_wake();
            {
                std::lock_guard lock(state->mutex);
                if (ready(std::as_const(state->value))) co_return state->value;
                state->waiters.push_back(waiter);
            }
            if (!co_await wake::wait(*waiter)) {
                std::lock_guard lock(state->mutex);
                std::erase(state->waiters, waiter);
                wake::aborted();
            }
        }
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
        std::vector<std::shared_ptr<wake::Wake>> waiters;
    };
    std::shared_ptr<State> state_;
};

// A latch: false until `set`, then true for good. Looked at on every send
// over a connection: the look takes no lock.
class Flag {
public:
    void set() const {
        if (!set_->exchange(true, std::memory_order_acq_rel)) watch_.set(true);
    }
    bool is_set() const { return set_->load(std::memory_order_acquire); }
    asio::awaitable<void> wait() const {
        co_await watch_.until([](bool v) { return v; });
    }

private:
    // Shared by the copies, as the watch is; set before the watch, so a
    // waiter woken by the watch finds it set.
    std::shared_ptr<std::atomic<bool>> set_ = std::make_shared<std::atomic<bool>>(false);
    Watch<bool> watch_{false};
};

}  // namespace tavox::net::watch
