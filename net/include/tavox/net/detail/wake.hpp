// (The bool only sidesteps an ambiguity of this Asio version's channel
// traits for a lone error code.)
// The one waiting mechanism every primitive of this library is built on: a
// thread-safe channel of capacity one carrying no value. A send while it is
// full coalesces with the pending one, so it is a single-permit wake-up.
#pragma once

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace tavox::net::detail {

using Wake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

inline std::shared_ptr<Wake> make_wake() {
    // Completions run on the waiting coroutine's executor; the channel's own
    // executor only has to exist.
    return std::make_shared<Wake>(asio::any_io_executor(asio::system_executor()), 1);
}

inline void signal(Wake& wake) { wake.try_send(std::error_code{}, true); }

// Waits for the permit; false when the wait was cancelled.
inline asio::awaitable<bool> wait(Wake& wake) {
    auto [ec, ok] = co_await wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec && ok;
}

[[noreturn]] inline void aborted() {
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace tavox::net::detail
