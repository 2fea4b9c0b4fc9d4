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

// The workers, each running a scheduler of its own, and the count of live
// tasks. One shared scheduler let any worker run any step, so each hand-off
// between two tasks of a node (its node task, connections, queries) woke
// another worker: a dozen thread switches for one remote ask. A node's tasks
// stay on the worker its spawner was given; nodes sharing the threads spread
// over the workers.
//
// A worker keeps looking for work a while (150 µs) after its last handler
// before it sleeps. A processor that halts, above all a virtual one, is slow
// to wake and runs its next work cold, and one remote ask waited on four
// such wake-ups of transport threads (its command, the peer's envelope, the
// answer from the owner's loop, the reply), each mostly within a round trip
// of the one before. A store's thread is in the same place: a statement's
// answer comes within a round trip to the database, and a caller that awaits
// each save makes its next one a trip through the loop after the answer. The
// price is processor time: a worker given work more often than that never
// sleeps.
struct Engine {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::atomic<std::int64_t> tasks{0};
    std::atomic<std::size_t> next{0};
    explicit Engine(std::size_t workers);
    // The worker the next spawner or executor is given, in turn.
    std::size_t turn() { return next.fetch_add(1, std::memory_order_relaxed) % contexts.size(); }
};

// Spawns tasks on one worker without keeping it running: a task spawned
// after the threads went is dropped unrun.
class Spawner {
public:
    Spawner() = default;
    Spawner(std::shared_ptr<Engine> engine, std::size_t worker) : engine_(std::move(engine)), worker_(worker) {}
    net::spawn::Handle spawn(asio::awaitable<void> task) const;

private:
    std::shared_ptr<Engine> engine_;
    std::size_t worker_ = 0;
};

class Threads {
public:
    // One worker per processor core without a count (a count is never 0);
    // RuntimeError "the transport did not start: {}" when the system refuses.
    // The workers look for work a while before they sleep (see Engine).
    static std::shared_ptr<Threads> start(std::optional<std::uint64_t> count);

    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    // Never waits for the tasks still on the threads: they are abandoned where
    // they stand, so letting go never blocks the loop thread.
    ~Threads();

    // An executor of the next worker in turn.
    asio::any_io_executor executor();
    // Spawns a task on the next worker in turn; it counts as alive until it
    // finishes or is dropped.
    net::spawn::Handle spawn(asio::awaitable<void> task);
    // Spawns every task on the one worker given it: what a node hands between
    // its tasks stays on that thread.
    Spawner spawner() const { return Spawner(engine_, engine_->turn()); }
    // Tasks spawned here and not yet finished or dropped.
    std::int64_t tasks() const { return engine_->tasks.load(); }
    std::size_t workers() const { return engine_->contexts.size(); }

private:
    explicit Threads(std::shared_ptr<Engine> engine);

    std::shared_ptr<Engine> engine_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

struct Runtime {
    std::shared_ptr<Threads> threads;
};

void add(nb::module_& m);
bool is_runtime(nb::handle h);
std::shared_ptr<Threads> threads_of(nb::handle runtime);

}  // namespace tavox::py::runtime
