// How a command wakes the node task. The task clears `rung` before its last
// look at its command queue and sleeps only if that look found nothing; a
// sender rings only when it finds the flag clear, so senders to a busy task
// pay one atomic exchange and no system call. The ring is a write to an
// eventfd that the task's context watches: the kernel wakes the transport
// thread directly. A post to the task's executor instead took the
// scheduler's lock on the sender's thread and woke the sleeping thread while
// holding it, and the woken thread went back to sleep on that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "tavox/net/notify.hpp"

namespace tavox::node::node {

// The senders' end, shared by every clone of the handle and the task; it
// owns the eventfd, so a ring after the task has ended writes to a live
// descriptor that nobody reads.
class Bell {
public:
    // Fails with the system's text when no eventfd can be made.
    static std::expected<std::shared_ptr<Bell>, std::string> make();

    explicit Bell(int fd) : fd_(fd) {}
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;
    ~Bell();

    // After a command was queued, from any thread; never fails.
    void ring();
    // The task, before its last look at the queue: whether a ring came since
    // the last hush (then the task looks again before it may sleep).
    bool hush() { return rung_.exchange(false); }

    int fd() const { return fd_; }

private:
    // Set while the task is awake or a wake-up is on its way to it.
    std::atomic<bool> rung_{true};
    int fd_;
};

// The task's end: a read of the eventfd, on the task's executor, that hands
// the wake-up to the notification the task sleeps on. Owned and used by the
// task alone; the read's handler touches only what it shares with it.
class Ear {
public:
    // Fails with the system's text when the descriptor cannot be copied or
    // registered.
    static std::expected<Ear, std::string> make(const asio::any_io_executor& ex, const Bell& bell,
                                                net::notify::Notify ready);

    // Before the task sleeps: makes sure a read is pending. A ring that came
    // before it is read at once.
    void listen();

private:
    struct Heard {
        explicit Heard(net::notify::Notify r) : ready(std::move(r)) {}
        net::notify::Notify ready;
        std::atomic<bool> pending{false};
        std::uint64_t count = 0;  // the eventfd's counter, read and discarded
    };
    Ear(asio::posix::stream_descriptor d, std::shared_ptr<Heard> h)
        : descriptor_(std::move(d)), heard_(std::move(h)) {}

    // Closing it (with the task) completes a pending read as aborted.
    asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<Heard> heard_;
};

}  // namespace tavox::node::node
