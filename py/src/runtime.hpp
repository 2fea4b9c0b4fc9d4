// The transport threads: a multi-threaded Asio run time shared by reference
// count, and the Python class `Runtime` that shares one among systems and
// clients. These threads never call into Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nanobind/nanobind.h>
#include <tavox/net/spawn.hpp>

namespace tavox::py::runtime {

namespace nb = nanobind;

// The run time and its count of live tasks.
struct Engine {
    asio::io_context context;
    std::atomic<std::int64_t> tasks{0};
    explicit Engine(int hint) : context(hint) {}
};

// Spawns tasks on the threads without keeping them running: a task spawned
// after the threads went is dropped unrun.
class Spawner {
public:
    Spawner() = default;
    explicit Spawner(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    net::spawn::Handle spawn(asio::awaitable<void> task) const;

private:
    std::shared_ptr<Engine> engine_;
};

class Threads {
public:
    // One worker per processor core without a count (a count is never 0);
    // RuntimeError "the transport did not start: {}" when the system refuses.
    static std::shared_ptr<Threads> start(std::optional<std::uint64_t> count);

    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    // Never waits for the tasks still on the threads: they are abandoned where
    // they stand, so letting go never blocks the loop thread.
    ~Threads();

    asio::any_io_executor executor();
    // Spawns a task on the threads; it counts as alive until it finishes or is dropped.
    net::spawn::Handle spawn(asio::awaitable<void> task);
    Spawner spawner() const { return Spawner(engine_); }
    // Tasks spawned here and not yet finished or dropped.
    std::int64_t tasks() const { return engine_->tasks.load(); }
    std::size_t workers() const { return workers_; }

private:
    Threads(std::shared_ptr<Engine> engine, std::size_t workers)
        : engine_(std::move(engine)), guard_(asio::make_work_guard(engine_->context)), workers_(workers) {}

    std::shared_ptr<Engine> engine_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::size_t workers_;
};

struct Runtime {
    std::shared_ptr<Threads> threads;
};

void add(nb::module_& m);
bool is_runtime(nb::handle h);
std::shared_ptr<Threads> threads_of(nb::handle runtime);

}  // namespace tavox::py::runtime
