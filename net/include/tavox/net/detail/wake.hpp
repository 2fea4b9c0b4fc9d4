// The one waiting mechanism every primitive of this library is built on: a
// thread-safe single-permit wake-up carrying no value. A signal while nobody
// waits is kept (once); several coalesce into one.
//
// A wait belongs to the executor of the task that waits: it parks on a
// channel of that executor's context, made for that wait in the task's own
// frame. Stopping and destroying that context therefore destroys the waiting
// task in order, with the context's other work; no wait outlives the context
// it runs on, and a `Wake` holds no I/O object, so it may outlive any context.
// (The bool only sidesteps an ambiguity of this Asio version's channel traits
// for a lone error code.)
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavox::net::detail {

class Wake {
public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Wakes the longest waiting task, or keeps the permit for the next wait.
    void signal() {
        Waiting* first;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                permit_ = true;
                return;
            }
            first = waiters_.front();
            waiters_.erase(waiters_.begin());
            first->sending.store(true, std::memory_order_relaxed);
        }
        // Posted outside the lock, so that a task starting or ending a wait
        // meanwhile does not block on the post; the wait's end waits for
        // `sending` instead. Never runs the waiter here: its completion is
        // posted to its executor.
        first->channel.try_send(std::error_code{}, true);
        first->sending.store(false, std::memory_order_release);
    }

    // Waits for the permit; false when the wait was cancelled.
    asio::awaitable<bool> wait() {
        if (take()) co_return true;
        Channel channel(co_await asio::this_coro::executor, 1);
        Waiting waiting(*this, channel);
        if (!waiting.registered) co_return true;
        auto [ec, ok] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        co_return !ec && ok;
    }

private:
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

    bool take() {
        std::lock_guard lock(mutex_);
        return std::exchange(permit_, false);
    }

    // A wait's place among the waiters, from its start to its end (by return,
    // cancellation or the destruction of its task).
    struct Waiting {
        Waiting(Wake& w, Channel& c) : wake(w), channel(c) {
            std::lock_guard lock(wake.mutex_);
            registered = !std::exchange(wake.permit_, false);
            if (registered) wake.waiters_.push_back(this);
        }
        ~Waiting() {
            if (!registered) return;
            {
                std::lock_guard lock(wake.mutex_);
                // Still listed: never signalled, nothing was sent.
                if (std::erase(wake.waiters_, this) != 0) return;
            }
            // Signalled: the channel in this frame may still be in the
            // signaller's hands for the length of one post.
            while (sending.load(std::memory_order_acquire)) std::this_thread::yield();
            // A permit sent to a wait that ended without taking it is kept.
            if (channel.try_receive([](std::error_code, bool) {})) {
                std::lock_guard lock(wake.mutex_);
                wake.permit_ = true;
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        Wake& wake;
        Channel& channel;
        bool registered = false;
        // Set, under the lock, by the signal that took this wait off the list,
        // until its post is done.
        std::atomic<bool> sending{false};
    };

    std::mutex mutex_;
    bool permit_ = false;
    std::vector<Waiting*> waiters_;
};

inline std::shared_ptr<Wake> make_wake() { return std::make_shared<Wake>(); }

inline void signal(Wake& wake) { wake.signal(); }

// Waits for the permit; false when the wait was cancelled.
inline asio::awaitable<bool> wait(Wake& wake) { return wake.wait(); }

[[noreturn]] inline void aborted() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace tavox::net::detail
