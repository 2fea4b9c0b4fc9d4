// A wake-up with a single permit: a notification given while nobody waits is
// kept (once), so the next wait returns at once; several coalesce into one.
#pragma once

#include <memory>

#include "tavox/net/detail/wake.hpp"

namespace tavox::net::notify {

class Notify {
public:
    Notify() : wake_(detail::make_wake()) {}

    void notify() const { detail::signal(*wake_); }

    // Returns once a permit is taken; cancellable (it then throws).
    asio::awaitable<void> wait() const {
        auto wake = wake_;
        if (!co_await detail::wait(*wake)) detail::aborted();
    }

private:
    std::shared_ptr<detail::Wake> wake_;
};

}  // namespace tavox::net::notify
