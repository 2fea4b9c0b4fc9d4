#include "tavox/store/client/pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "tavox/net/deadline.hpp"
#include "tavox/store/client/signal.hpp"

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
// under the pool's lock: a connection (given back, or with room for another
// user), or a place to open one.
struct Pool::Waiter {
    Signal wake;
    std::shared_ptr<Entry> handed;  // just given back, or with room
    bool place = false;
    bool closed = false;
};

// What an acquirer got, decided under the lock: a connection to lend (that
// sat idle, or that it shares), a place to open one in, a place in line, or
// the news that the pool closed.
struct Pool::Got {
    std::shared_ptr<Entry> entry;
    bool idle = false;
    bool place = false;
    std::shared_ptr<Waiter> wait;
    bool closed = false;
};

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() {
    if (entry_) pool_->give_back(std::move(entry_));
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
    return {open_, idle_.size(), waiters_.size(), leases_};
}

// Under the lock: the shared connection with the fewest users, now one more.
std::shared_ptr<Pool::Entry> Pool::roomiest() {
    // One that failed since it was listed takes no one new.
    std::erase_if(shared_, [](const auto& e) {
        if (!e->connection->spent()) return false;
        e->shared = false;
        return true;
    });
    if (shared_.empty()) return nullptr;
    auto it = std::min_element(shared_.begin(), shared_.end(),
                               [](const auto& a, const auto& b) { return a->users < b->users; });
    auto entry = *it;
    ++entry->users;
    ++leases_;
    if (entry->users >= settings_.statements_per_connection) unshare(*entry);
    return entry;
}

// Under the lock: no more users for this connection until one leaves.
void Pool::unshare(Entry& entry) {
    if (!std::exchange(entry.shared, false)) return;
    std::erase_if(shared_, [&](const auto& e) { return e.get() == &entry; });
}

// Under the lock, for a connection in use or just given back: those waiting
// take it (one, or as many as it pipelines for), and it is listed for more
// users while it has room.
void Pool::share_out(const std::shared_ptr<Entry>& entry) {
    const auto most = settings_.statements_per_connection;
    bool pipelines = most > 1 && entry->connection->pipelines() && !entry->connection->spent();
    while (!waiters_.empty() && (entry->users == 0 || (pipelines && entry->users < most))) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        ++entry->users;
        ++leases_;
        waiter->handed = entry;
        waiter->wake.notify();
    }
    if (pipelines && entry->users > 0 && entry->users < most) {
        if (!std::exchange(entry->shared, true)) shared_.push_back(entry);
    } else {
        unshare(*entry);
    }
}

// A connection just lent to a user.
void Pool::lent(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (!closed_) share_out(entry);
}

Pool::Got Pool::take() {
    std::lock_guard lock(mutex_);
    Got got;
    if (closed_) {
        got.closed = true;
    } else if (waiters_.empty() && !idle_.empty()) {
        got.entry = std::move(idle_.back());
        got.idle = true;
        idle_.pop_back();
        got.entry->users = 1;
        ++leases_;
        ++in_use_;
    } else if (waiters_.empty() && open_ < settings_.max_connections) {
        ++open_;
        ++in_use_;
        ++leases_;
        got.place = true;
    } else if (waiters_.empty() && (got.entry = roomiest())) {
        // Every connection is open and in use: one that pipelines takes another statement.
    } else {
        got.wait = std::make_shared<Waiter>();
        waiters_.push_back(got.wait);
    }
    return got;
}

std::optional<Lease> Pool::idle() {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !waiters_.empty() || idle_.empty()) return std::nullopt;
        entry = std::move(idle_.back());
        idle_.pop_back();
        entry->users = 1;
        ++leases_;
        ++in_use_;
    }
    if (settings_.test_before_acquire && !entry->connection->reusable()) {
        // Gone while it sat idle: its place goes back, and those that sat
        // idle as long are looked at.
        entry.reset();
        give_up_place();
        sweep();
        return std::nullopt;
    }
    // Only one that pipelines can take another user meanwhile.
    if (entry->connection->pipelines()) lent(entry);
    return Lease(shared_from_this(), std::move(entry));
}

Pool::Got Pool::claim(const std::shared_ptr<Waiter>& waiter, bool leave) {
    std::lock_guard lock(mutex_);
    Got got;
    if (waiter->handed) {
        got.entry = std::move(waiter->handed);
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
                if (left.entry) pool->give_back(std::move(left.entry));
                if (left.place) pool->give_up_place();
            }
        } leave{this, waiter};
        for (;;) {
            bool woke = co_await waiter->wake.wait(deadline);
            got = claim(waiter, !woke);
            if (got.entry || got.place || got.closed) break;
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
    if (got.entry) {
        // Only a connection that sat idle is looked at: one just given back
        // or in use was working a moment ago, and may have answers on their way.
        if (!got.idle || !settings_.test_before_acquire || got.entry->connection->reusable()) {
            lent(got.entry);
            co_return Lease(shared_from_this(), std::move(got.entry));
        }
        // The server closed it (it restarted, or timed the connection out):
        // the others that sat idle as long may be gone too. Its place is
        // this acquirer's to open a new one in.
        got.entry.reset();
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
    auto now = Clock::now();
    auto entry = std::make_shared<Entry>(Entry{std::move(made->value()), now, now, 1, false});
    lent(entry);
    co_return Lease(shared_from_this(), std::move(entry));
}

void Pool::give_back(std::shared_ptr<Entry> entry) {
    auto now = Clock::now();
    // A connection that failed, was left half way or grew old takes no new
    // user; its other users finish on it, and the last closes it.
    bool keep = !entry->connection->spent() && now - entry->born < settings_.max_lifetime;
    std::unique_ptr<Connection> closing;
    std::lock_guard lock(mutex_);
    --leases_;
    --entry->users;
    if (closed_ || !keep) {
        unshare(*entry);
        if (entry->users == 0) {
            closing = std::move(entry->connection);
            --in_use_;
            --open_;
            pass_place();
        }
    } else {
        share_out(entry);
        if (entry->users == 0) {
            entry->since = now;
            idle_.push_back(std::move(entry));
            --in_use_;
        }
    }
    if (closed_ && in_use_ == 0) drained_.set();
}

void Pool::give_up_place() {
    std::lock_guard lock(mutex_);
    --open_;
    --in_use_;
    --leases_;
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
    ++leases_;
    waiter->wake.notify();
}

void Pool::sweep() {
    std::vector<std::shared_ptr<Entry>> stale;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    auto gone = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::shared_ptr<Entry>& i) {
        return i->connection->reusable() && now - i->since < settings_.idle_timeout &&
               now - i->born < settings_.max_lifetime;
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
    std::deque<std::shared_ptr<Entry>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            idle.swap(idle_);
            open_ -= idle.size();
            waiters.swap(waiters_);
            for (auto& w : waiters) w->closed = true;
            for (auto& e : shared_) e->shared = false;
            shared_.clear();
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
