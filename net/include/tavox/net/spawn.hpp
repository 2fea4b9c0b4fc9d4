// Starting tasks. Each task runs on a strand of its own (or one it is given),
// can be aborted from any thread, and signals when it has finished. Every
// task counts itself live while it runs, so tests can see none is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "tavox/net/watch.hpp"

namespace tavox::net::spawn {

using Strand = asio::strand<asio::any_io_executor>;

// Tasks started by `spawn` that have not finished yet, in the whole process.
std::int64_t live();

// Runs on the task's strand once it has ended, however it ended: with the
// exception that ended it (its abort's included), or null when it returned.
// Called before `done()` completes; must not throw.
using Ended = std::move_only_function<void(std::exception_ptr)>;

class Handle {
public:
    Handle() = default;

    // Cancels the task where it stands (its next await throws); idempotent,
    // callable from any thread, harmless once the task has finished.
    void abort() const;
    bool finished() const;
    // Completes once the task has finished, aborted or not.
    asio::awaitable<void> done() const;

    struct State;

private:
    friend Handle spawn(Strand strand, asio::awaitable<void> task, Ended ended);
    std::shared_ptr<State> state_;
};

Handle spawn(Strand strand, asio::awaitable<void> task, Ended ended = {});

inline Handle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, Ended ended = {}) {
    return spawn(asio::make_strand(ex), std::move(task), std::move(ended));
}

}  // namespace tavox::net::spawn
