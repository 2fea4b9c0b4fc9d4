// The pool's tables and their short steps under the pool mutex.
#include <algorithm>
#include <limits>

#include <asio/post.hpp>
#include <openssl/rand.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/net/spawn.hpp"
#include "tavox/core/rolls.hpp"

namespace tavox::net::pool {

namespace {

std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed;
}

bool has_ended(const std::shared_ptr<connection::Connection>& c) { return c->ended(); }

// An envelope on a stream: its length (4 bytes), its kind's length (1), the
// kind and the payload.
std::uint64_t envelope_bytes(std::uint64_t kind, std::uint64_t payload) { return 5 + kind + payload; }
constexpr std::uint64_t kind_limit = 255;

}  // namespace

std::uint64_t jitter(std::uint64_t seed) {
    std::uint64_t state = core::rolls::seed(seed);
    return 750 + core::rolls::pick(state, 501);
}

std::uint64_t dial_queue_limit(const limits::Limits& limits) {
    const auto windows = limits.window > std::numeric_limits<std::uint64_t>::max() / 3
                             ? std::numeric_limits<std::uint64_t>::max()
                             : 3 * limits.window;
    return std::max(windows, envelope_bytes(kind_limit, limits.message));
}

Pool::Pool(Settings settings, channel::Sender<connection::Incoming> incoming, asio::any_io_executor executor)
    : settings_(std::move(settings)),
      incoming_(std::move(incoming)),
      executor_(std::move(executor)),
      counters_(std::make_shared<connection::Counters>()) {}

std::shared_ptr<Pool> Pool::make(Settings settings, channel::Sender<connection::Incoming> incoming,
                                 asio::any_io_executor executor) {
    auto pool = std::make_shared<Pool>(std::move(settings), std::move(incoming), std::move(executor));
    // Told from inside a send, which may run under this pool's lock: the
    // shedding runs on its own.
    pool->counters_->over = [weak = std::weak_ptr<Pool>(pool), ex = pool->executor_] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->shed();
        });
    };
    return pool;
}

void Pool::shed() {
    const auto limit = limits::holding_limit(settings_.limits);
    for (;;) {
        std::vector<std::shared_ptr<connection::Connection>> open;
        {
            std::lock_guard lock(mutex_);
            for (auto& [_, link] : state_.links)
                if (!has_ended(link.connection)) open.push_back(link.connection);
        }
        std::shared_ptr<connection::Connection> largest;
        std::uint64_t most = 0;
        for (auto& c : open)
            if (auto q = c->queued(); q > most) {
                most = q;
                largest = c;
            }
        // Received envelopes are bounded by readers that pause; only a queue
        // to send is shed.
        if (!largest || counters_->held() <= limit) break;
        ++counters_->shed;
        largest->end();  // its queue leaves the count at once
    }
    counters_->shedding = false;
}

void Batch::add(const std::shared_ptr<connection::Connection>& connection, std::string_view kind,
                core::bytes::ByteView payload) {
    // A task talks to few connections at a time: a short list beats a set.
    Entry* entry = nullptr;
    for (std::size_t i = 0; i < used_ && !entry; ++i)
        if (entries_[i].connection == connection) entry = &entries_[i];
    if (!entry) {
        if (used_ == entries_.size()) entries_.emplace_back();
        entry = &entries_[used_++];
        entry->connection = connection;
        // Whatever a push that failed part way left is not this connection's.
        for (auto& s : entry->gathered.streams) s.clear();
    }
    entry->gathered.add(kind, payload);
}

void Batch::push() {
    const auto used = std::exchange(used_, 0);
    for (std::size_t i = 0; i < used; ++i) {
        // Connections the batch handed on are not kept alive here.
        auto connection = std::move(entries_[i].connection);
        entries_[i].connection = nullptr;
        connection->push(entries_[i].gathered);
    }
    if (entries_.size() > kept_limit) entries_.resize(kept_limit);
    for (auto& e : entries_)
        for (auto& s : e.gathered.streams)
            if (s.capacity() > kept_bytes) s = core::bytes::Bytes();
    // Connections the links let go of are not kept alive here.
    if (links_ && links_->load(std::memory_order_acquire) != epoch_) known_.clear();
}

namespace {

bool same(const NodeId& a, const NodeId& b) { return a.incarnation == b.incarnation && a.address == b.address; }

}  // namespace

const std::shared_ptr<connection::Connection>* Batch::known(const NodeId& node, std::uint64_t epoch) {
    if (epoch != epoch_) {
        known_.clear();
        return nullptr;
    }
    for (const auto& k : known_)
        if (same(k.node, node)) return &k.connection;
    return nullptr;
}

void Batch::know(const NodeId& node, const std::shared_ptr<connection::Connection>& connection, std::uint64_t epoch,
                 const std::atomic<std::uint64_t>& links) {
    links_ = &links;
    if (epoch != epoch_) {
        known_.clear();
        epoch_ = epoch;
    }
    for (auto& k : known_)
        if (same(k.node, node)) {
            k.connection = connection;
            return;
        }
    if (known_.size() >= known_limit) known_.erase(known_.begin());
    known_.push_back(Known{node, connection});
}

void Pool::send(const Target& target, std::string_view kind, core::bytes::ByteView payload, Batch* batch) {
    if (batch)
        if (auto* n = std::get_if<Node>(&target)) {
            // The links have not changed since the batch found this node's
            // connection: the same connection, without the lock. One that
            // has ended takes the long way, as before.
            auto* known = batch->known(n->id, epoch_.load(std::memory_order_acquire));
            if (known && !(*known)->ended()) {
                batch->add(*known, kind, payload);
                return;
            }
        }
    std::shared_ptr<connection::Connection> conn;
    std::optional<NodeId> stray;
    std::optional<std::pair<std::string, notify::Notify>> start_dial;
    {
        std::lock_guard lock(mutex_);
        const NodeId* node = nullptr;
        std::string_view address;
        if (auto* n = std::get_if<Node>(&target)) {
            node = &n->id;
            if (auto it = state_.links.find(n->id); it != state_.links.end()) {
                conn = it->second.connection;
                if (batch) batch->know(n->id, conn, epoch_.load(std::memory_order_relaxed), epoch_);
            }
        } else {
            address = std::get<Address>(target).text;
            if (auto it = state_.connections.find(std::string(address)); it != state_.connections.end())
                conn = it->second.connection;
        }
        if (!conn) {
            if (node && !node->address) {
                // A client that has no connection here cannot be dialled:
                // reported unreached, as a failed dial is.
                stray = *node;
            } else if (node) {
                address = *node->address;
                auto at = state_.connections.find(*node->address);
                if (at != state_.connections.end() && at->second.proven) {
                    // A dial there found another node (a newer incarnation).
                    // A node that only claims the address shows nothing: the
                    // address is dialled, and what answers there tells.
                    stray = *node;
                }
            }
            if (!stray) {
                if (state_.closing) return;
                // While the address sits out its redial pause the queue is
                // short; a dial under way queues what a connection may.
                auto size = envelope_bytes(kind.size(), payload.size());
                auto waiting = state_.dials.find(std::string(address));
                auto queued = waiting == state_.dials.end() ? 0 : waiting->second.queued;
                auto pause = state_.backoffs.find(std::string(address));
                bool pausing = pause != state_.backoffs.end() && pause->second.next > Clock::now();
                if (pausing && node && !pause->second.nodes.contains(*node)) {
                    // A node the address never failed for: the pause is not its own.
                    state_.backoffs.erase(pause);
                    pausing = false;
                    if (waiting != state_.dials.end()) waiting->second.hurry.notify();
                }
                auto limit = pausing ? dial_queue_limit(settings_.limits) : limits::sending_limit(settings_.limits);
                if (size > limit || queued > limit - size) {
                    if (!node) return;  // an address alone has nobody to report
                    stray = *node;      // reported unreached, like a failed dial's
                } else {
                    auto [it, fresh] = state_.dials.try_emplace(std::string(address));
                    it->second.queued += size;
                    it->second.queue.push_back(
                        Queued{target, std::string(kind), core::bytes::Bytes(payload.begin(), payload.end())});
                    if (fresh) start_dial.emplace(it->first, it->second.wake);
                }
            }
        }
    }
    if (conn && batch) {
        batch->add(conn, kind, payload);
    } else if (conn) {
        conn->send(kind, payload);
    } else if (stray) {
        if (settings_.on_peer) (*settings_.on_peer)(Unreached{*stray});
    } else if (start_dial) {
        auto self = shared_from_this();
        auto address = start_dial->first;
        // A dial that throws (an address map may) still gives up its queue and
        // pauses its address, as a failed dial does.
        spawn::spawn(executor_, self->start(std::move(start_dial->first), std::move(start_dial->second)),
                     [self, address = std::move(address)](std::exception_ptr thrown) {
                         if (thrown) self->unreached(address);
                     });
    }
}

bool Pool::crowded(const NodeId& peer) {
    if (!peer.address) return false;
    std::lock_guard lock(mutex_);
    std::size_t others = 0;
    for (const auto& [node, link] : state_.links)
        if (node.address == peer.address && node != peer && !has_ended(link.connection)) ++others;
    return others >= per_address;
}

bool Pool::keeps_own(const NodeId& peer) {
    if (settings_.hello.incarnation >= peer.incarnation) return false;
    std::lock_guard lock(mutex_);
    if (auto it = state_.links.find(peer); it != state_.links.end()) return it->second.dialed;
    if (peer.address && state_.dials.contains(*peer.address)) {
        auto b = state_.backoffs.find(*peer.address);
        return b == state_.backoffs.end() || Clock::now() >= b->second.next;
    }
    return false;
}

void Pool::register_(std::shared_ptr<connection::Connection> conn, const NodeId& peer, bool dialed,
                     std::optional<std::string> dialed_address) {
    std::shared_ptr<connection::Connection> replaced;
    std::set<NodeId> strays;
    {
        std::lock_guard lock(mutex_);
        if (state_.closing) {
            conn->end();
            return;
        }
        std::vector<Queued> pending;
        // The address dialled: the peer answered there. Its dial ends, and
        // everything queued for the address goes on this connection.
        auto prove = [&](const std::string& address) {
            if (auto d = state_.dials.find(address); d != state_.dials.end()) {
                d->second.wake.notify();
                for (auto& q : d->second.queue) pending.push_back(std::move(q));
                state_.dials.erase(d);
            }
            state_.backoffs.erase(address);
            state_.connections[address] = Reach{conn, true};
        };
        // An address the peer only names: it takes what waited there for it
        // (and for the address), and the dial goes on for any other node's
        // messages. A connection that still runs there keeps its place.
        auto claim = [&](const std::string& address) {
            if (auto d = state_.dials.find(address); d != state_.dials.end()) {
                std::vector<Queued> rest;
                std::uint64_t rest_bytes = 0;
                for (auto& q : d->second.queue) {
                    auto* n = std::get_if<Node>(&q.target);
                    if (!n || n->id == peer) {
                        pending.push_back(std::move(q));
                    } else {
                        rest_bytes += envelope_bytes(q.kind.size(), q.payload.size());
                        rest.push_back(std::move(q));
                    }
                }
                if (rest.empty()) {
                    d->second.wake.notify();
                    state_.dials.erase(d);
                    state_.backoffs.erase(address);
                } else {
                    d->second.queue = std::move(rest);
                    d->second.queued = rest_bytes;
                }
            }
            auto& at = state_.connections[address];
            if (!at.connection || at.connection->ended()) at = Reach{conn, false};
        };
        if (dialed_address) prove(*dialed_address);
        if (peer.address && peer.address != dialed_address) claim(*peer.address);
        auto& link = state_.links[peer];
        if (link.connection && link.connection != conn) replaced = link.connection;
        link = Link{conn, dialed};
        epoch_.fetch_add(1, std::memory_order_release);
        for (auto& q : pending) {
            if (auto* n = std::get_if<Node>(&q.target); n && n->id != peer) {
                strays.insert(n->id);
                continue;
            }
            conn->send(q.kind, q.payload);
        }
    }
    if (replaced) replaced->end();
    report(strays);
    auto self = shared_from_this();
    // However the watch ends, the pool lets go of the connection.
    spawn::spawn(executor_, self->watch(conn), [self, peer, conn](std::exception_ptr) { self->forget(peer, conn); });
}

std::set<NodeId> Pool::fail(const std::string& address) {
    std::set<NodeId> nodes;
    std::lock_guard lock(mutex_);
    if (auto d = state_.dials.find(address); d != state_.dials.end()) {
        for (auto& q : d->second.queue)
            if (auto* n = std::get_if<Node>(&q.target)) nodes.insert(n->id);
        state_.dials.erase(d);
    }
    auto& limits = settings_.limits;
    auto now = Clock::now();
    std::erase_if(state_.backoffs, [&](const auto& entry) {
        return deadline::later(entry.second.next, limits.redial_limit) < now;
    });
    auto b = state_.backoffs.find(address);
    // The limits may be years long: nothing here may overflow.
    std::chrono::nanoseconds delay = limits.redial_first;
    if (b != state_.backoffs.end())
        delay = b->second.delay > limits.redial_limit / 2 ? limits.redial_limit
                                                          : std::min(b->second.delay * 2, limits.redial_limit);
    auto j = std::int64_t(jitter(random_seed()));
    // delay * j / 1000, saturating: the jitter may stretch the longest delay.
    std::int64_t ns;
    if (__builtin_mul_overflow(delay.count() / 1000, j, &ns) ||
        __builtin_add_overflow(ns, delay.count() % 1000 * j / 1000, &ns))
        ns = std::numeric_limits<std::int64_t>::max();
    auto pause = std::chrono::nanoseconds(ns);
    state_.backoffs[address] = Backoff{delay, deadline::later(now, pause), nodes};
    return nodes;
}

void Pool::report(const std::set<NodeId>& nodes) {
    if (!settings_.on_peer) return;
    for (auto& n : nodes) (*settings_.on_peer)(Unreached{n});
}

void Pool::unreached(const std::string& address) { report(fail(address)); }

void Pool::failed(const std::string& address, const std::string& reason) {
    if (settings_.on_failure) (*settings_.on_failure)(address, reason);
}

std::uint64_t Pool::backlog(const NodeId& node) {
    std::shared_ptr<connection::Connection> conn;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.links.find(node); it != state_.links.end()) {
            conn = it->second.connection;
        } else if (node.address) {
            if (auto d = state_.dials.find(*node.address); d != state_.dials.end()) return d->second.queued;
        }
    }
    return conn ? conn->queued() : 0;
}

bool Pool::idle() {
    std::lock_guard lock(mutex_);
    if (!state_.dials.empty()) return false;
    for (auto& [_, link] : state_.links)
        if (!has_ended(link.connection)) return false;
    return true;
}

bool Pool::linked(const NodeId& node) {
    std::lock_guard lock(mutex_);
    auto it = state_.links.find(node);
    return it != state_.links.end() && !has_ended(it->second.connection);
}

Traffic Pool::traffic() {
    Traffic t;
    {
        std::lock_guard lock(mutex_);
        for (auto& [_, link] : state_.links)
            if (!has_ended(link.connection)) ++t.connections;
    }
    t.written = counters_->written.load();
    t.read = counters_->read.load();
    return t;
}

void Pool::close(bool abort) {
    std::vector<std::shared_ptr<connection::Connection>> open;
    decltype(state_.dials) dropped;
    {
        std::lock_guard lock(mutex_);
        state_.closing = true;
        epoch_.fetch_add(1, std::memory_order_release);
        dropped.swap(state_.dials);
        for (auto& [_, link] : state_.links) open.push_back(link.connection);
    }
    closed_.set();
    for (auto& c : open) {
        if (abort) c->end();
        else c->close_gracefully();
    }
}

std::shared_ptr<Pool::Greeting> Pool::greeting_slot() {
    auto slot = std::make_shared<Greeting>();
    std::shared_ptr<Greeting> oldest;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(greetings_, [](const auto& g) { return g.expired(); });
        while (!oldest && greetings_.size() >= std::size_t(max_greetings)) {
            oldest = greetings_.front().lock();
            greetings_.pop_front();
        }
        greetings_.push_back(slot);
    }
    if (oldest) {
        oldest->ended.set();
        ++greetings_ended_;
    }
    return slot;
}

}  // namespace tavox::net::pool
