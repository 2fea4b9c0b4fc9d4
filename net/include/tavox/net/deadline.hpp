// Per-step deadlines: an await bounded by an instant taken when the step
// begins. A deadline too far away to represent means no deadline.
#pragma once

#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tavox/net/select.hpp"

namespace tavox::net::deadline {

using Clock = std::chrono::steady_clock;

// now + d, or nothing when that overflows.
inline std::optional<Clock::time_point> after(std::chrono::nanoseconds d) {
    auto now = Clock::now();
    if (d.count() < 0) return now;
    if (Clock::time_point::max() - now < d) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

// at + d, saturating at the earliest and latest representable instants: a
// duration of the settings may be years long.
inline Clock::time_point later(Clock::time_point at, std::chrono::nanoseconds d) {
    using Rep = Clock::duration::rep;
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    Rep sum;
    if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &sum))
        sum = d.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return Clock::time_point(Clock::duration(sum));
}

inline asio::awaitable<void> sleep_until(Clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
    auto at = after(d);
    if (!at) at = Clock::time_point::max();
    co_await sleep_until(*at);
}

// The step's result, or nothing when the deadline passed first.
template <class T>
asio::awaitable<std::optional<T>> within(std::optional<Clock::time_point> at,
                                         asio::awaitable<T> step) {
    if (!at) co_return co_await std::move(step);
    std::optional<T> out;
    auto run = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(step)); };
    co_await select::first(run(), sleep_until(*at));
    co_return out;
}

// For a step without a result: false when the deadline passed first.
inline asio::awaitable<bool> within(std::optional<Clock::time_point> at,
                                    asio::awaitable<void> step) {
    if (!at) {
        co_await std::move(step);
        co_return true;
    }
    bool done = false;
    auto run = [&]() -> asio::awaitable<void> {
        co_await std::move(step);
        done = true;
    };
    co_await select::first(run(), sleep_until(*at));
    co_return done;
}

template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds d, asio::awaitable<T> step) {
    return within(after(d), std::move(step));
}

inline asio::awaitable<bool> within(std::chrono::nanoseconds d, asio::awaitable<void> step) {
    return within(after(d), std::move(step));
}

}  // namespace tavox::net::deadline
