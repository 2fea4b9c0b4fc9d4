// A pool of connections to one database. Connections open on demand up to a
// bound; a user waiting for one is served in arrival order, for at most the
// acquire time-out. A connection comes back when its lease ends, and is
// closed instead when it failed, was left half way, grew too old or sat idle
// too long. A connection that carries several statements at once (see
// `Connection::pipelines`) is lent to up to `statements_per_connection` users
// together once every connection the pool may open is in use. Closing the
// pool refuses new requests and completes once every connection in use has
// come back.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavox/net/spawn.hpp"
#include "tavox/net/watch.hpp"
#include "tavox/store/client/connection.hpp"
#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

using namespace std::chrono_literals;

struct Settings {
    std::size_t max_connections = 10;
    std::chrono::nanoseconds acquire_timeout = 30s;
    std::chrono::nanoseconds idle_timeout = 10min;
    std::chrono::nanoseconds max_lifetime = 30min;
    // Look at an idle connection (without waiting) before handing it out.
    bool test_before_acquire = true;
    // Users of one connection at once, for a connection that pipelines; one
    // keeps every connection to one user.
    std::size_t statements_per_connection = 1;
};

class Pool;

namespace detail {
// An open connection and its users.
struct Entry {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;  // idle since
    std::size_t users = 0;                        // under the pool's lock
    bool shared = false;                          // listed as open to more users
};
}  // namespace detail

// A connection on loan: it goes back to its pool when the lease ends.
class Lease {
public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    Connection& operator*() const { return *entry_->connection; }
    Connection* operator->() const { return entry_->connection.get(); }

private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::shared_ptr<detail::Entry> entry)
        : pool_(std::move(pool)), entry_(std::move(entry)) {}
    void give_back();

    std::shared_ptr<Pool> pool_;
    std::shared_ptr<detail::Entry> entry_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    using Clock = std::chrono::steady_clock;

    // Parses the URL, picks its driver, and opens one connection, which is
    // put back: all within the acquire time-out.
    static asio::awaitable<Result<std::shared_ptr<Pool>>> connect(std::string_view url, Settings settings);

    ~Pool();

    // A connection: an idle one, a new one while the pool has room, or the
    // next one given back, in arrival order.
    asio::awaitable<Result<Lease>> acquire();

    // An idle connection, without waiting, when nobody waits in line for
    // one; nothing otherwise (none idle, or the pool closed): `acquire` then
    // opens one, waits, or answers the closed error.
    std::optional<Lease> idle();
    // Whether its connections run each statement to its end without waiting.
    bool immediate() const { return driver_->immediate(); }

    // Refuses new requests and closes idle connections at once; completes
    // when the connections in use have come back (and are closed).
    asio::awaitable<void> close();

    struct Counts {
        std::size_t open = 0;  // opening, idle or in use
        std::size_t idle = 0;
        std::size_t waiting = 0;
        std::size_t leases = 0;  // users of the connections in use
    };
    Counts counts() const;

    Pool(std::shared_ptr<Driver> driver, Settings settings);

private:
    friend class Lease;
    using Entry = detail::Entry;
    struct Waiter;
    struct Got;

    Got take();
    Got claim(const std::shared_ptr<Waiter>& waiter, bool leave);
    asio::awaitable<Result<Lease>> lend(Got got, std::optional<Clock::time_point> deadline);
    asio::awaitable<Result<Lease>> open_one(std::optional<Clock::time_point> deadline);
    void give_back(std::shared_ptr<Entry> entry);
    void lent(const std::shared_ptr<Entry>& entry);
    void share_out(const std::shared_ptr<Entry>& entry);
    std::shared_ptr<Entry> roomiest();
    void unshare(Entry& entry);
    void give_up_place();
    void pass_place();
    void sweep();
    static asio::awaitable<void> reap(std::weak_ptr<Pool> pool);

    std::shared_ptr<Driver> driver_;
    const Settings settings_;

    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Entry>> idle_;  // the most recently given back last
    // Connections in use that pipeline and have room for another user.
    std::vector<std::shared_ptr<Entry>> shared_;
    std::size_t leases_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t open_ = 0;    // opening, idle or in use
    std::size_t in_use_ = 0;  // opening or on loan
    bool closed_ = false;
    net::watch::Flag drained_;  // closed, and nothing in use any more
    net::spawn::Handle reaper_;
};

}  // namespace tavox::store::client
