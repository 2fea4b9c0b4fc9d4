// The one waiting mechanism every primitive of this library is built on: a
// thread-safe single-permit wake-up carrying no value. A signal while nobody
// waits is kept (once); several coalesce into one. The store's own waits end
// an aborted task the same way (`aborted`).
//
// A wait belongs to the executor of the task that waits: it parks on a
// channel of that executor's context, made for that wait in the task's own
// frame. Stopping and destroying that context therefore destroys the waiting
// task in order, with the context's other work; no wait outlives the context
// it runs on, and a `Wake` holds no I/O object, so it may outlive any context.
// The teardown drops the pending receives of all channels before it destroys
// the tasks, whose frames may signal as they go: a wait whose receive was
// dropped leaves the waiters at that moment (`Parked`).
// (The bool only sidesteps an ambiguity of this Asio version's channel
// traits for a lone error code.)
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavox::net::wake {

class Wake {
public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Wakes the longest waiting task, or keeps the permit for the next wait.
    void signal() {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        auto* first = waiters_.front();
        waiters_.erase(waiters_.begin());
        first->taken.store(true);
        // Never runs the waiter here: its completion is posted to its executor.
        first->channel.try_send(std::error_code{}, true);
    }

    // Waits for the permit; false when the wait was cancelled.
    asio::awaitable<bool> wait() {
        if (take()) co_return true;
        Channel channel(co_await asio::this_coro::executor, 1);
        Waiting waiting(*this, channel);
        if (!waiting.registered) co_return true;
        auto receive = [&channel, &waiting](auto handler) {
            channel.async_receive(Parked<decltype(handler)>(std::move(handler), waiting));
        };
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        auto [ec, ok] =
            co_await asio::async_initiate<decltype(token), void(std::error_code, bool)>(std::move(receive), token);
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
            std::lock_guard lock(wake.mutex_);
            std::erase(wake.waiters_, this);
            // A permit sent to a wait that ended without taking it is kept.
            if (channel.try_receive([](std::error_code, bool) {})) wake.permit_ = true;
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        // The context's teardown destroyed the pending receive: the channel
        // still takes it for waiting, and a send to it would complete an
        // operation that is gone. The wait leaves the waiters now, before
        // its task's frame goes, so that no signal reaches it in between.
        void dropped() {
            // A signal that took this wait holds the lock while its send
            // completes, which may destroy the operation right there.
            if (taken.load()) return;
            std::lock_guard lock(wake.mutex_);
            std::erase(wake.waiters_, this);
        }

        Wake& wake;
        Channel& channel;
        bool registered = false;
        std::atomic<bool> taken{false};  // set by the signal that picked it
    };

public:
    // The completion handler of a wait's receive: learns when it is
    // destroyed without having been called.
    template <class Handler>
    struct Parked {
        Parked(Handler h, Waiting& w) : handler(std::move(h)), waiting(&w) {}
        Parked(Parked&& other) noexcept
            : handler(std::move(other.handler)), waiting(std::exchange(other.waiting, nullptr)) {}
        Parked& operator=(Parked&&) = delete;
        ~Parked() {
            if (waiting) waiting->dropped();
        }
        void operator()(std::error_code ec, bool ok) {
            waiting = nullptr;
            std::move(handler)(ec, ok);
        }

        Handler handler;
        Waiting* waiting;
    };

private:
    std::mutex mutex_;
    bool permit_ = false;
    std::vector<Waiting*> waiters_;
};

inline std::shared_ptr<Wake> make_wake() { return std::make_shared<Wake>(); }

inline void signal(Wake& wake) { wake.signal(); }

// Waits for the permit; false when the wait was cancelled.
inline asio::awaitable<bool> wait(Wake& wake) { return wake.wait(); }

// Ends the task that waited as Asio ends an aborted one, by the exception
// its cancellation throws: for a wait that learned it was cancelled.
[[noreturn]] inline void aborted() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace tavox::net::wake

// A parked wait's handler runs where, and with what, the waiting task's own
// handler would.
template <template <class, class> class Associator, class Handler, class Default>
struct asio::associator<Associator, tavox::net::wake::Wake::Parked<Handler>, Default>
    : Associator<Handler, Default> {
    static typename Associator<Handler, Default>::type get(const tavox::net::wake::Wake::Parked<Handler>& h,
                                                           const Default& d = Default()) noexcept {
        return Associator<Handler, Default>::get(h.handler, d);
    }
};
