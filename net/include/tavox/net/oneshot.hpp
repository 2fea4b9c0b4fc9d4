// A one-shot channel: one value, sent at most once, received once. The
// receiver learns when the sender is dropped without sending.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tavox/net/wake.hpp"

namespace tavox::net::oneshot {

namespace detail_ {
template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<net::wake::Wake> wake = net::wake::make_wake();
};
}  // namespace detail_

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail_::State<T>> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        auto state = std::exchange(state_, nullptr);
        if (!state) return false;
        bool taken;
        {
            std::lock_guard lock(state->mutex);
            taken = !state->receiver_gone;
            if (taken) state->value = std::move(value);
            state->sender_gone = true;
        }
        net::wake::signal(*state->wake);
        return taken;
    }

private:
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        net::wake::signal(*state_->wake);
        state_.reset();
    }
    std::shared_ptr<detail_::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail_::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->value) co_return std::exchange(state->value, std::nullopt);
                if (state->sender_gone) co_return std::nullopt;
            }
            if (!co_await net::wake::wait(*state->wake)) net::wake::aborted();
        }
    }

    // Without waiting: the value when it has arrived.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

    // Whether `recv` would complete at once: the value arrived, or the sender
    // is gone without sending.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value() || state_->sender_gone;
    }

private:
    std::shared_ptr<detail_::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
    auto state = std::make_shared<detail_::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavox::net::oneshot
