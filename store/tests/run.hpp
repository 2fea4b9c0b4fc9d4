// Runs a test coroutine on one thread, as the store's own threads do, and
// hands back what it returned. Every run uses the same run time, so what one
// run opened (a pool and its tasks) serves the next.
#pragma once

#include <exception>
#include <optional>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tavox::test {

inline asio::io_context& context() {
    static asio::io_context ctx(1);
    return ctx;
}

template <class F>
auto run(F make) {
    auto& ctx = context();
    ctx.restart();
    using A = decltype(make());
    using T = typename A::value_type;
    std::exception_ptr failed;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(ctx, make(), [&](std::exception_ptr e) {
            failed = e;
            ctx.stop();
        });
        ctx.run();
        if (failed) std::rethrow_exception(failed);
    } else {
        std::optional<T> out;
        asio::co_spawn(ctx, make(), [&](std::exception_ptr e, T v) {
            failed = e;
            if (!e) out.emplace(std::move(v));
            ctx.stop();
        });
        ctx.run();
        if (failed) std::rethrow_exception(failed);
        return std::move(*out);
    }
}

}  // namespace tavox::test

// ASSERT_TRUE for the body of a test coroutine without a result: records the
// failure and ends the coroutine.
#define CO_ASSERT(condition)                                   \
    if (!(condition)) {                                        \
        ADD_FAILURE() << "expected to hold: " << #condition;   \
        co_return;                                             \
    }
