// A wake-up that one task waits for and any thread gives. The task resumes
// on its own executor through one post, and its wait can end at a deadline
// or be aborted, neither of which costs an exception but the abort itself.
// The waiting task's executor must be single-threaded, as the store's is.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tavox/net/wake.hpp"

namespace tavox::store::client {

class Signal {
public:
    using Clock = std::chrono::steady_clock;

    // From any thread; a wake-up given while nobody waits is kept for the
    // next wait.
    void notify() const {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
        if (state_->timer)
            asio::post(state_->timer->get_executor(), [state = state_] {
                std::lock_guard lock(state->mutex);
                if (state->timer) state->timer->cancel();
            });
    }

    // True once notified (the wake-up is taken), false when `at` came first.
    asio::awaitable<bool> wait(std::optional<Clock::time_point> at = std::nullopt) const {
        auto state = state_;
        asio::steady_timer timer(co_await asio::this_coro::executor, at.value_or(Clock::time_point::max()));
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (std::exchange(state->set, false)) co_return true;
                state->timer = &timer;
            }
            auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            {
                std::lock_guard lock(state->mutex);
                state->timer = nullptr;
                if (std::exchange(state->set, false)) co_return true;
            }
            if (!ec) co_return false;  // the deadline
            auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) net::wake::aborted();
        }
    }

private:
    struct State {
        std::mutex mutex;
        bool set = false;
        asio::steady_timer* timer = nullptr;  // of the task waiting now
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavox::store::client
