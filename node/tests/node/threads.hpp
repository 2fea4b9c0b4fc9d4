// Transport threads for a test or a benchmark: an io_context run by a few
// threads, and a way to run a coroutine on them and wait for its result.
#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tavox::test {

class Threads {
public:
    explicit Threads(int n = 4) : ctx_(n), guard_(ctx_.get_executor()) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Threads() {
        guard_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Runs the coroutine on the threads and waits for its result.
    template <class T>
    T wait(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(
            ctx_,
            [](asio::awaitable<T> task, std::promise<T> done) -> asio::awaitable<void> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await std::move(task);
                        done.set_value();
                    } else {
                        done.set_value(co_await std::move(task));
                    }
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            }(std::move(task), std::move(done)),
            asio::detached);
        return result.get();
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace tavox::test
