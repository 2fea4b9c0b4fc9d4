// Waiting on a socket that a C client library owns (libpq's): Asio watches
// the descriptor and never closes it. A wait returns at once when the socket
// is ready already, since the reactor only reports changes of readiness. The
// store runs its tasks on one thread, so no change can slip in between that
// look and the wait.
#pragma once

#include <poll.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "tavox/net/wake.hpp"

namespace tavox::store::client {

class Socket {
public:
    Socket(const asio::any_io_executor& ex, int fd) : descriptor_(ex, fd), fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { descriptor_.release(); }

    int fd() const { return fd_; }

    // False when the wait itself failed; an aborted task unwinds from here.
    asio::awaitable<bool> readable() { return ready(POLLIN, asio::posix::stream_descriptor::wait_read); }
    asio::awaitable<bool> writable() { return ready(POLLOUT, asio::posix::stream_descriptor::wait_write); }

    // Without waiting: whether something arrived (or the peer closed).
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }

private:
    asio::awaitable<bool> ready(short events, asio::posix::stream_descriptor::wait_type type) {
        pollfd p{fd_, events, 0};
        if (::poll(&p, 1, 0) > 0) co_return true;
        auto [ec] = co_await descriptor_.async_wait(type, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) net::wake::aborted();
        co_return !ec;
    }

    asio::posix::stream_descriptor descriptor_;
    int fd_;
};

}  // namespace tavox::store::client
