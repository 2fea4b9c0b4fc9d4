/*
 * Starts coroutines on a strand and hands back a Handle that can abort them, ask whether they
 * ended, or wait for the end. The Handle and the completion handler share one State, so a task
 * runs on when its Handle is dropped.
 */
#include "tavox/net/spawn.hpp"

#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace tavox::net::spawn {

namespace {
std::atomic<std::int64_t> live_tasks{0};
}

struct Handle::State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;  // touched only on `strand`
    watch::Flag finished;
};

std::int64_t live() { return live_tasks.load(); }

void Handle::abort() const {
    // A Handle without a state counts as finished, and aborting it does nothing.
    if (!state_ || state_->finished.is_set()) return;
    // The signal belongs to the strand, so the emit is posted there; the task may end before it
    // runs, hence the second check.
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.is_set()) state->signal.emit(asio::cancellation_type::all);
    });
}

bool Handle::finished() const { return !state_ || state_->finished.is_set(); }

asio::awaitable<void> Handle::done() const {
    if (!state_) co_return;
    auto state = state_;
    co_await state->finished.wait();
}

Handle spawn(Strand strand, asio::awaitable<void> task, Ended ended) {
    auto state = std::make_shared<Handle::State>(strand);
    live_tasks.fetch_add(1);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, ended = std::move(ended)](
                                                                         std::exception_ptr e) mutable {
                       // Nothing escapes a task: whatever ended it goes to the
                       // spawner's hook, which cleans up after the task.
                       if (ended) std::exchange(ended, nullptr)(e);
                       // Set after the hook, so whoever waits in done() finds the cleanup
                       // finished.
                       state->finished.set();
                       live_tasks.fetch_sub(1);
                   }));
    Handle h;
    h.state_ = std::move(state);
    return h;
}

}  // namespace tavox::net::spawn
