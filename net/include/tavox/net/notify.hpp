// A wake-up with a single permit: a notification given while nobody waits is
// kept (once), so the next wait returns at once; several coalesce into one.
#pragma once

#include <atomic>
#include <memory>

#include "tavox/net/wake.hpp"

namespace tavox::net::notify {

class Notify {
public:
    Notify() : state_(std::make_shared<State>()) {}

    // Cheap when a permit is already pending: no lock is taken.
    void notify() const {
        if (!state_->pending.exchange(true)) wake::signal(state_->wake);
    }

    // Returns once a permit is taken; cancellable (it then throws). What was
    // changed before a notification is visible after the wait returns.
    asio::awaitable<void> wait() const {
        auto state = state_;
        if (!co_await wake::wait(state->wake)) wake::aborted();
        // Cleared after taking the permit and before the caller looks at
        // what it waited for, so no change goes unnoticed.
        state->pending.store(false);
    }

private:
    struct State {
        std::atomic<bool> pending{false};
        wake::Wake wake;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tavox::net::notify
