#include "tavox/node/node/bell.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/buffer.hpp>
#include <fmt/format.h>

namespace tavox::node::node {

std::expected<std::shared_ptr<Bell>, std::string> Bell::make() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("the node task's wake-up was refused: {}", std::strerror(errno)));
    return std::make_shared<Bell>(fd);
}

Bell::~Bell() { ::close(fd_); }

void Bell::ring() {
    if (rung_.exchange(true)) return;
    const std::uint64_t one = 1;
    // Cannot fail short of the counter's overflow, which a reader that
    // drains it on every wake never lets happen.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

std::expected<Ear, std::string> Ear::make(const asio::any_io_executor& ex, const Bell& bell,
                                          net::notify::Notify ready) {
    // A copy of the descriptor, closed with the task; the bell keeps its own.
    int fd = ::fcntl(bell.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("the node task's wake-up was refused: {}", std::strerror(errno)));
    asio::posix::stream_descriptor descriptor(ex);
    std::error_code ec;
    descriptor.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(fmt::format("the node task's wake-up was refused: {}", ec.message()));
    }
    return Ear(std::move(descriptor), std::make_shared<Heard>(std::move(ready)));
}

void Ear::listen() {
    if (heard_->pending.exchange(true)) return;
    // A read, not a wait for readability: it is tried at once, so a ring
    // written before it was started is not missed.
    descriptor_.async_read_some(asio::buffer(&heard_->count, sizeof heard_->count),
                                [heard = heard_](std::error_code ec, std::size_t) {
                                    // Cleared before the task is woken: a task that wakes
                                    // and sleeps again starts a new read.
                                    heard->pending.store(false);
                                    if (!ec) heard->ready.notify();
                                });
}

}  // namespace tavox::node::node
