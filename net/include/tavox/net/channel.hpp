// An unbounded multi-producer, single-consumer channel. Sending never waits;
// the receiver waits while the channel is empty and learns when every sender
// is gone. Values from one producer keep their order. Channels made with one
// `Notify` wake the same waiter: a task that reads several of them waits on
// that notification once, then tries each.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavox/net/detail/ring.hpp"
#include "tavox/net/notify.hpp"

namespace tavox::net::channel {

namespace detail_ {
template <class T>
struct State {
    explicit State(notify::Notify r) : ready(std::move(r)) {}
    std::mutex mutex;
    detail::Ring<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
    notify::Notify ready;
};
}  // namespace detail_

template <class T>
class WeakSender;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail_::State<T>> s) : state_(std::move(s)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify();
    }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        bool was_empty;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            was_empty = state_->items.empty();
            state_->items.push_back(std::move(value));
        }
        // The receiver only waits after it found the channel empty.
        if (was_empty) state_->ready.notify();
        return true;
    }

    // The values `make(0)` to `make(n - 1)`, in order, under the lock once:
    // a producer with several values at hand meets the consumer once. False
    // when the receiver is gone; none is then made.
    template <class Make>
    bool send_each(std::size_t n, Make&& make) const {
        bool was_empty;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            was_empty = state_->items.empty();
            for (std::size_t i = 0; i < n; ++i) state_->items.push_back(make(i));
        }
        if (was_empty && n != 0) state_->ready.notify();
        return true;
    }

    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    explicit operator bool() const { return state_ != nullptr; }

    WeakSender<T> weak() const;

private:
    friend class WeakSender<T>;
    std::shared_ptr<detail_::State<T>> state_;
};

// Does not keep the channel open: `upgrade` gives a sender only while some
// strong sender still exists.
template <class T>
class WeakSender {
public:
    std::optional<Sender<T>> upgrade() const {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        {
            std::lock_guard lock(state->mutex);
            if (state->senders == 0) return std::nullopt;
        }
        return Sender<T>(std::move(state));
    }

private:
    friend class Sender<T>;
    std::weak_ptr<detail_::State<T>> state_;
};

template <class T>
WeakSender<T> Sender<T>::weak() const {
    WeakSender<T> w;
    w.state_ = state_;
    return w;
}

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail_::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        taken_ = std::move(other.taken_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next value; nothing once every sender is gone and the channel is
    // empty. Cancellable (it then throws); a cancelled wait loses nothing.
    asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            if (auto v = take()) co_return v;
            {
                std::lock_guard lock(state->mutex);
                if (state->items.empty() && state->senders == 0) co_return std::nullopt;
                if (!state->items.empty()) continue;
            }
            co_await state->ready.wait();
        }
    }

    std::optional<T> try_recv() { return take(); }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size() + taken_.size();
    }

    // Refuses further sends and drops what is queued.
    void close() {
        if (!state_) return;
        detail::Ring<T> dropped, taken;
        taken.swap(taken_);
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->items);
    }

private:
    // Past this many slots an emptied queue gives its buffer back: a burst
    // leaves no lasting memory behind.
    static constexpr std::size_t kept_slots = 1024;

    // The receiver takes everything queued at once and hands it out from
    // here, so producers and the consumer meet under the lock once a batch.
    // The two queues trade buffers at each take, so both keep their
    // capacity and a steady flow allocates nothing.
    std::optional<T> take() {
        if (taken_.empty()) {
            std::lock_guard lock(state_->mutex);
            taken_.swap(state_->items);
        }
        if (taken_.empty()) return std::nullopt;
        std::optional<T> v(std::move(taken_.front()));
        taken_.pop_front();
        if (taken_.empty() && taken_.capacity() > kept_slots) taken_.release();
        return v;
    }

    std::shared_ptr<detail_::State<T>> state_;
    detail::Ring<T> taken_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(notify::Notify ready = {}) {
    auto state = std::make_shared<detail_::State<T>>(std::move(ready));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavox::net::channel
