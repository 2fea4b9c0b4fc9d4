// Runs a test coroutine on a pool of threads, like the transport threads,
// and hands back what it returned.
#pragma once

#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace tavox::test {

template <class F>
auto run(F make, int threads = 4) {
    asio::io_context ctx(threads);
    using A = decltype(make(ctx.get_executor()));
    using T = typename A::value_type;
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(ctx), make(ctx.get_executor()),
                   [&](std::exception_ptr e, auto... v) {
                       if (e) done.set_exception(e);
                       else done.set_value(std::move(v)...);
                       ctx.stop();
                   });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    for (auto& t : pool) t.join();
    return result.get();
}

}  // namespace tavox::test
