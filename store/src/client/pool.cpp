#include "tavox/store/client/pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "signal.hpp"
#include "tavox/net/deadline.hpp"

namespace tavox::store::client {

namespace {

// How often idle connections are looked at for their idle time and age.
constexpr auto reap_every = std::chrono::minutes(1);

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Error timed_out(const Settings& s) {
    return Error::of(Kind::timed_out,
                     fmt::format("no connection of the pool came free within {} s", seconds(s.acquire_timeout)));
}

Error closed() { return Error::of(Kind::closed, "the pool is closed"); }

}  // namespace

// One acquirer waiting in line. Whoever wakes it fills in what it got,
// under the pool's lock: a connection given back, or a place to open one.
struct Pool::Waiter {
    Signal wake;
    std::optional<Idle> handed;
    bool place = false;
    bool closed = false;
};

// What an acquirer got, decided under the lock: a connection to lend, a
// place to open one in, a place in line, or the news that the pool closed.
struct Pool::Got {
    std::optional<Idle> idle;
    bool place = false;
    std::shared_ptr<Waiter> wait;
    bool closed = false;
};

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        born_ = other.born_;
    }
    return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() {
    if (connection_) pool_->give_back(std::move(connection_), born_);
    pool_.reset();
}

Pool::Pool(std::shared_ptr<Driver> driver, Settings settings)
    : driver_(std::move(driver)), settings_(settings) {}

Pool::~Pool() { reaper_.abort(); }

asio::awaitable<Result<std::shared_ptr<Pool>>> Pool::connect(std::string_view url, Settings settings) {
    auto chosen = driver(url);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto pool = std::make_shared<Pool>(std::move(*chosen), settings);
    {
        auto first = co_await pool->acquire();
        if (!first) {
            co_await pool->close();
            co_return std::unexpected(std::move(first.error()));
        }
    }
    pool->reaper_ = net::spawn::spawn(co_await asio::this_coro::executor, reap(pool));
    co_return pool;
}

Pool::Counts Pool::counts() const {
    std::lock_guard lock(mutex_);
    return {open_, idle_.size(), waiters_.size()};
}

Pool::Got Pool::take() {
    std::lock_guard lock(mutex_);
    Got got;
    if (closed_) {
        got.closed = true;
    } else if (waiters_.empty() && !idle_.empty()) {
        got.idle = std::move(idle_.back());
        idle_.pop_back();
        ++in_use_;
    } else if (waiters_.empty() && open_ < settings_.max_connections) {
        ++open_;
        ++in_use_;
        got.place = true;
    } else {
        got.wait = std::make_shared<Waiter>();
        waiters_.push_back(got.wait);
    }
    return got;
}

Pool::Got Pool::claim(const std::shared_ptr<Waiter>& waiter, bool leave) {
    std::lock_guard lock(mutex_);
    Got got;
    if (waiter->handed) {
        got.idle = std::move(waiter->handed);
        waiter->handed.reset();
    } else if (std::exchange(waiter->place, false)) {
        got.place = true;
    } else if (waiter->closed) {
        got.closed = true;
    } else if (leave) {
        std::erase(waiters_, waiter);
    }
    return got;
}

asio::awaitable<Result<Lease>> Pool::acquire() {
    auto deadline = net::deadline::after(settings_.acquire_timeout);
    auto got = take();
    if (auto waiter = got.wait) {
        // A task abandoned while it waits gives back what it may have been
        // handed meanwhile, and leaves the line.
        struct Leave {
            Pool* pool;
            std::shared_ptr<Waiter> waiter;
            ~Leave() {
                if (!waiter) return;
                auto left = pool->claim(waiter, true);
                if (left.idle) pool->give_back(std::move(left.idle->connection), left.idle->born);
                if (left.place) pool->give_up_place();
            }
        } leave{this, waiter};
        for (;;) {
            bool woke = co_await waiter->wake.wait(deadline);
            got = claim(waiter, !woke);
            if (got.idle || got.place || got.closed) break;
            if (!woke) {
                leave.waiter.reset();
                co_return std::unexpected(timed_out(settings_));
            }
        }
        leave.waiter.reset();
    }
    co_return co_await lend(std::move(got), deadline);
}

asio::awaitable<Result<Lease>> Pool::lend(Got got, std::optional<Clock::time_point> deadline) {
    if (got.closed) co_return std::unexpected(closed());
    if (got.idle) {
        if (!settings_.test_before_acquire || got.idle->connection->reusable())
            co_return Lease(shared_from_this(), std::move(got.idle->connection), got.idle->born);
        // The server closed it (it restarted, or timed the connection out):
        // the others that sat idle as long may be gone too. Its place is
        // this acquirer's to open a new one in.
        got.idle.reset();
        sweep();
    }
    co_return co_await open_one(deadline);
}

asio::awaitable<Result<Lease>> Pool::open_one(std::optional<Clock::time_point> deadline) {
    auto made = co_await net::deadline::within(deadline, driver_->connect());
    if (!made || !*made) {
        give_up_place();
        co_return std::unexpected(made ? std::move(made->error()) : timed_out(settings_));
    }
    bool refused;
    {
        std::lock_guard lock(mutex_);
        refused = closed_;
    }
    if (refused) {
        made->value().reset();
        give_up_place();
        co_return std::unexpected(closed());
    }
    co_return Lease(shared_from_this(), std::move(made->value()), Clock::now());
}

void Pool::give_back(std::unique_ptr<Connection> connection, Clock::time_point born) {
    auto now = Clock::now();
    bool keep = !connection->spent() && now - born < settings_.max_lifetime;
    std::lock_guard lock(mutex_);
    --in_use_;
    if (closed_ || !keep) {
        connection.reset();
        --open_;
        pass_place();
    } else if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->handed = Idle{std::move(connection), born, now};
        ++in_use_;
        waiter->wake.notify();
    } else {
        idle_.push_back({std::move(connection), born, now});
    }
    if (closed_ && in_use_ == 0) drained_.set();
}

void Pool::give_up_place() {
    std::lock_guard lock(mutex_);
    --open_;
    --in_use_;
    pass_place();
    if (closed_ && in_use_ == 0) drained_.set();
}

void Pool::pass_place() {
    if (closed_ || waiters_.empty() || open_ >= settings_.max_connections) return;
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->place = true;
    ++open_;
    ++in_use_;
    waiter->wake.notify();
}

void Pool::sweep() {
    std::vector<Idle> stale;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto gone = std::stable_partition(idle_.begin(), idle_.end(), [&](Idle& i) {
        return i.connection->reusable() && now - i.since < settings_.idle_timeout &&
               now - i.born < settings_.max_lifetime;
    });
    for (auto it = gone; it != idle_.end(); ++it) stale.push_back(std::move(*it));
    idle_.erase(gone, idle_.end());
    open_ -= stale.size();
    for (std::size_t i = 0; i < stale.size(); ++i) pass_place();
}

asio::awaitable<void> Pool::reap(std::weak_ptr<Pool> weak) {
    for (;;) {
        co_await net::deadline::sleep(reap_every);
        auto pool = weak.lock();
        if (!pool) co_return;
        pool->sweep();
    }
}

asio::awaitable<void> Pool::close() {
    std::deque<Idle> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            idle.swap(idle_);
            open_ -= idle.size();
            waiters.swap(waiters_);
            for (auto& w : waiters) w->closed = true;
        }
        if (in_use_ == 0) drained_.set();
    }
    for (auto& w : waiters) w->wake.notify();
    // A closed pool keeps nothing of the run time, so it may outlive it.
    reaper_.abort();
    reaper_ = {};
    idle.clear();
    co_await drained_.wait();
}

}  // namespace tavox::store::client
