// A thread of its own for a C library whose calls block (the MariaDB
// connector, whose non-blocking calls block anyway once TLS is on). Calls run
// on it one after another while the caller's task waits without holding its
// thread. A caller that is abandoned (its task aborted, its time limit
// passed) leaves its call to finish alone, so a call owns everything it
// touches. Let go, the lane runs what is queued and then ends by itself:
// nothing ever waits for a call that blocks.
//
// Calls go both ways in batches. A lane takes every call queued by the time
// it looks, and is woken only when it sleeps; the answers of the lanes of one
// `Answers` reach the waiting tasks' thread in one post for all that finished
// by the time it runs. A call is one allocation, made and, unless its caller
// gave up, freed on the caller's thread: the lanes allocate and free nothing
// of it, so neither thread's allocator lends to the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tavox/net/wake.hpp"

namespace tavox::store::client {

class Answers;

namespace lane {

// How long a lane looks for work before it sleeps: a round trip to the
// database or through the caller's thread, with room.
constexpr std::chrono::microseconds look{150};

// On a lane's thread: the `Answers` of its driver.
inline thread_local const Answers* serving = nullptr;

// Looks for what `found` tells for `look`, yielding between two looks;
// whether it came.
template <class Found>
bool look_for(Found found) {
    auto until = std::chrono::steady_clock::now() + look;
    do {
        if (found()) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// One call: its work, run on a lane, and its answer, handed to the task that
// waits for it on that task's executor.
struct Call {
    virtual ~Call() = default;
    virtual void work() = 0;
    // On the waiting task's executor: resumes the task with the value.
    virtual void answer() = 0;
    // On the waiting task's executor: resumes the task as given up.
    virtual void abandon() = 0;

    asio::any_io_executor executor;
    // Whether a task waits for the answer: set when it starts waiting,
    // cleared on its executor, under the mutex of the `Answers`, when it is
    // answered or gives up.
    bool waiting = false;
};

}  // namespace lane

// Where the lanes of one driver leave their answers for the waiting tasks.
class Answers : public std::enable_shared_from_this<Answers> {
public:
    // On a lane, once the call has run: queues it for its task, unless that
    // gave up (the call is dropped then).
    void finished(std::shared_ptr<lane::Call> call) {
        std::optional<asio::any_io_executor> post;
        {
            std::lock_guard lock(mutex_);
            if (!call->waiting) return;
            if (!posted_) {
                posted_ = post = call->executor;
            } else if (*posted_ != call->executor) {
                // Another executor than the batch's (never so in the store,
                // whose pools each serve one thread): answered alone.
                auto ex = call->executor;
                asio::post(ex, [self = shared_from_this(), call = std::move(call)]() mutable {
                    self->deliver({std::move(call)});
                });
                return;
            }
            ready_.push_back(std::move(call));
        }
        if (post) asio::post(*post, [self = shared_from_this()] { self->deliver(self->taken()); });
    }

    // On the waiting task's executor, when the task gives up.
    void abandon(lane::Call& call) {
        {
            std::lock_guard lock(mutex_);
            if (!std::exchange(call.waiting, false)) return;
        }
        call.abandon();
    }

    // The lanes of this driver running calls.
    std::atomic<int> working{0};

private:
    std::vector<std::shared_ptr<lane::Call>> taken() {
        std::vector<std::shared_ptr<lane::Call>> out;
        std::lock_guard lock(mutex_);
        out.swap(ready_);
        posted_.reset();
        return out;
    }

    // On the tasks' executor. Each call still waited for is marked answered
    // first: a task resumed here that makes another give up finds that one
    // answered already, and it is resumed with its value.
    void deliver(std::vector<std::shared_ptr<lane::Call>> calls) {
        {
            std::lock_guard lock(mutex_);
            for (auto& call : calls)
                if (!std::exchange(call->waiting, false)) call.reset();  // gave up meanwhile
        }
        for (auto& call : calls)
            if (call) call->answer();
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<lane::Call>> ready_;
    std::optional<asio::any_io_executor> posted_;  // where the post that delivers `ready_` goes
};

namespace lane {

// On a lane running a call: whether no other lane of its driver runs one.
inline bool alone() { return serving && serving->working.load(std::memory_order_relaxed) == 1; }

}  // namespace lane

class Lane {
public:
    explicit Lane(std::shared_ptr<Answers> answers)
        : answers_(std::move(answers)), queue_(std::make_shared<Queue>()) {
        ++lanes;
        std::thread([queue = queue_, answers = answers_] {
            queue->serve(*answers);
            --lanes;
        }).detach();
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { queue_->push(nullptr); }

    // Runs `work` on the lane, with nobody waiting for it.
    template <class Work>
    void post(Work work) {
        queue_->push(std::make_shared<Unanswered<Work>>(std::move(work)));
    }

    // Runs `work` on the lane and answers what it returned. A task that
    // gives up meanwhile leaves it to run alone.
    template <class Work>
    asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
        using R = std::invoke_result_t<Work&>;
        auto start = [this, &work](auto handler) {
            using Handler = decltype(handler);
            auto call = std::make_shared<Answered<R, Work, Handler>>(std::move(work), std::move(handler));
            call->executor = asio::get_associated_executor(*call->handler);
            call->waiting = true;
            auto slot = asio::get_associated_cancellation_slot(*call->handler);
            if (slot.is_connected())
                slot.template emplace<GiveUp>(GiveUp{answers_, std::weak_ptr<lane::Call>(call)});
            queue_->push(std::move(call));
        };
        auto got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
            std::move(start), asio::use_awaitable);
        if (!got) net::wake::aborted();
        co_return std::move(*got);
    }

    static inline std::atomic<std::int64_t> lanes{0};

private:
    template <class Work>
    struct Unanswered final : lane::Call {
        explicit Unanswered(Work w) : work_(std::move(w)) {}
        void work() override { work_(); }
        void answer() override {}
        void abandon() override {}
        Work work_;
    };

    template <class R, class Work, class Handler>
    struct Answered final : lane::Call {
        Answered(Work w, Handler h) : work_(std::move(w)), handler(std::move(h)) {}
        void work() override { value_.emplace(work_()); }
        void answer() override {
            auto h = std::move(*handler);
            handler.reset();
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(value_));
        }
        void abandon() override {
            // Not run inside the cancellation's emit: posted.
            asio::post(executor, [h = std::move(*handler)]() mutable { std::move(h)(std::optional<R>()); });
            handler.reset();
        }
        Work work_;
        std::optional<R> value_;
        std::optional<Handler> handler;
    };

    // In the waiting task's cancellation slot.
    struct GiveUp {
        std::shared_ptr<Answers> answers;
        std::weak_ptr<lane::Call> call;
        void operator()(asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = call.lock()) answers->abandon(*c);
        }
    };

    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<std::shared_ptr<lane::Call>> calls;  // a null call ends the lane
        bool sleeping = false;                           // under the mutex

        void push(std::shared_ptr<lane::Call> call) {
            bool wake;
            {
                std::lock_guard lock(mutex);
                calls.push_back(std::move(call));
                wake = std::exchange(sleeping, false);
            }
            if (wake) ready.notify_one();
        }

        void serve(Answers& answers) {
            lane::serving = &answers;
            std::vector<std::shared_ptr<lane::Call>> taken;
            for (;;) {
                look(answers);
                {
                    std::unique_lock lock(mutex);
                    while (calls.empty()) {
                        sleeping = true;
                        ready.wait(lock);
                    }
                    sleeping = false;
                    taken.swap(calls);
                }
                answers.working.fetch_add(1, std::memory_order_relaxed);
                bool ended = false;
                for (auto& call : taken) {
                    if (!call) {
                        ended = true;
                        break;
                    }
                    call->work();
                    answers.finished(std::move(call));
                }
                answers.working.fetch_sub(1, std::memory_order_relaxed);
                if (ended) return;
                taken.clear();
            }
        }

        // When no lane of its `Answers` is at work, a lane looks for its next
        // call a while (yielding) before it sleeps: a lone caller makes its
        // next call as soon as its answer has come back through the store's
        // thread and its loop, and a sleeping thread is slow to wake. While
        // others work it sleeps at once: lanes that all looked took the
        // processor from the store's thread and the loop (MySQL saves
        // through the store ran at less than half the rate), and the
        // wake-ups of lanes at work overlap one another's work.
        void look(const Answers& answers) {
            if (answers.working.load(std::memory_order_relaxed) != 0) return;
            lane::look_for([this] {
                std::lock_guard lock(mutex);
                return !calls.empty();
            });
        }
    };

    std::shared_ptr<Answers> answers_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace tavox::store::client
