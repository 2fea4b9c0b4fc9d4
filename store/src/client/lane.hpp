// A thread of its own for a C library whose calls block (SQLite, and the
// MariaDB connector, whose non-blocking calls block anyway once TLS is on).
// Calls run on it one after another while the caller's task waits without
// holding its thread. A caller that is abandoned (its task aborted, its time
// limit passed) leaves its call to finish alone, so a call owns everything
// it touches. Let go, the lane runs what is queued and then ends by itself:
// nothing ever waits for a call that blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>

#include "signal.hpp"

namespace tavox::store::client {

class Lane {
public:
    using Job = std::move_only_function<void()>;

    Lane() : queue_(std::make_shared<Queue>()) {
        ++lanes;
        std::thread([queue = queue_] {
            queue->serve();
            --lanes;
        }).detach();
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { queue_->push(nullptr); }

    void post(Job job) { queue_->push(std::move(job)); }

    // Runs `call` on the lane and answers what it returned.
    template <class R>
    asio::awaitable<R> run(std::move_only_function<R()> call) {
        auto done = std::make_shared<Done<R>>();
        post([call = std::move(call), done]() mutable {
            auto value = call();
            {
                std::lock_guard lock(done->mutex);
                done->value.emplace(std::move(value));
            }
            done->notify.notify();
        });
        for (;;) {
            {
                std::lock_guard lock(done->mutex);
                if (done->value) co_return std::move(*done->value);
            }
            co_await done->notify.wait();
        }
    }

    static inline std::atomic<std::int64_t> lanes{0};

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;  // an empty job ends the lane

        bool sleeping = false;  // under the mutex

        void push(Job job) {
            bool wake;
            {
                std::lock_guard lock(mutex);
                jobs.push_back(std::move(job));
                wake = sleeping;
            }
            if (wake) ready.notify_one();
        }

        void serve() {
            for (;;) {
                // A lane sleeps as soon as it has nothing to do. Each MySQL
                // connection has one, and lanes that looked for their next
                // call a while (yielding) before sleeping took the processor
                // from the store's thread and the loop: MySQL saves through
                // the store ran at less than half the rate.
                Job job;
                {
                    std::unique_lock lock(mutex);
                    sleeping = true;
                    ready.wait(lock, [&] { return !jobs.empty(); });
                    sleeping = false;
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                if (!job) return;
                job();
            }
        }
    };

    template <class R>
    struct Done {
        std::mutex mutex;
        std::optional<R> value;
        Signal notify;
    };

    std::shared_ptr<Queue> queue_;
};

}  // namespace tavox::store::client
