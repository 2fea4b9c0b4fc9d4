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

// Where the test coroutine runs, and with it every task of the endpoints it
// starts (they take the executor they were started on). On one strand those
// tasks take turns with the test; on the threads, as in the node, a
// connection's reader, writer and its senders run at once on different
// threads, which is what ThreadSanitizer must see.
enum class On { strand, threads };
inline constexpr On places[] = {On::strand, On::threads};
inline const char* shown(On on) { return on == On::strand ? "on the test's strand" : "on the threads"; }

template <class F>
auto run(F make, On on = On::strand, int threads = 4) {
    asio::io_context ctx(threads);
    using A = decltype(make(ctx.get_executor()));
    using T = typename A::value_type;
    std::promise<T> done;
    auto result = done.get_future();
    auto finish = [&](std::exception_ptr e, auto... v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v)...);
        ctx.stop();
    };
    if (on == On::strand) asio::co_spawn(asio::make_strand(ctx), make(ctx.get_executor()), finish);
    else asio::co_spawn(ctx.get_executor(), make(ctx.get_executor()), finish);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    for (auto& t : pool) t.join();
    return result.get();
}

}  // namespace tavox::test
