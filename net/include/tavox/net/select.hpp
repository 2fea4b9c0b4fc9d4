// A race of awaits: every branch starts, the first to finish cancels the
// others, and once all have stopped the winner is the lowest-placed branch
// that finished by itself (so ties go to the earlier branch). Branches carry
// no value; they write what they produce into their caller's variables.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tavox::net::select {

template <class... Branches>
asio::awaitable<std::size_t> first(asio::awaitable<void> head, Branches... rest) {
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, std::move(head), asio::experimental::deferred),
                      asio::co_spawn(ex, std::move(rest), asio::experimental::deferred)...)
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    constexpr std::size_t n = 1 + sizeof...(Branches);
    auto& order = std::get<0>(result);
    std::array<std::exception_ptr, n> errors;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((errors[I] = std::get<I + 1>(result)), ...);
    }(std::make_index_sequence<n>{});
    for (std::size_t i = 0; i < n; ++i)
        if (!errors[i]) co_return i;
    // Every branch failed: the first to fail decides.
    std::rethrow_exception(errors[order[0]]);
}

}  // namespace tavox::net::select
