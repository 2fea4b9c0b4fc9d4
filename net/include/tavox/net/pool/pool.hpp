// The connection pool: at most one registered connection per peer node,
// dialled on demand, with the messages that wait for a dial, the redial
// pause of every address that failed, and the close of the whole pool. Its
// operations are short steps under one mutex; the waiting happens in the
// dial, accept and watcher tasks it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/connection.hpp"
#include "tavox/net/handshake.hpp"
#include "tavox/net/limits.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/net/pool/target.hpp"
#include "tavox/net/tls.hpp"
#include "tavox/net/watch.hpp"

namespace tavox::net::pool {

using core::node::NodeId;
using Clock = std::chrono::steady_clock;

// What the pool tells the node: a linked connection ended, or messages for a
// node could not be delivered.
struct Lost {
    NodeId node;
    bool operator==(const Lost&) const = default;
};
struct Unreached {
    NodeId node;
    bool operator==(const Unreached&) const = default;
};
using Peer = std::variant<Lost, Unreached>;

// Maps an address to the address to connect to (asked before every dial).
using AddressMap = std::shared_ptr<std::function<asio::awaitable<std::string>(std::string)>>;
// Never blocks and never calls back into the pool under its lock.
using OnPeer = std::shared_ptr<std::function<void(Peer)>>;
// Told why a dial failed: the connection was not made, or the TLS handshake
// or the hello exchange broke (the address dialled, the reason). Never blocks.
using OnFailure = std::shared_ptr<std::function<void(const std::string& address, const std::string& reason)>>;

struct Settings {
    handshake::Hello hello;
    limits::Limits limits;
    std::uint64_t min_bytes = 4096;
    std::optional<tls::Identity> tls;
    AddressMap address_map;
    OnPeer on_peer;
    OnFailure on_failure;
};

struct Link {
    std::shared_ptr<connection::Connection> connection;
    bool dialed = false;
};

struct Queued {
    Target target;
    std::string kind;
    core::bytes::Bytes payload;
};

struct Dial {
    std::vector<Queued> queue;
    std::uint64_t queued = 0;  // envelope bytes of `queue`
    notify::Notify wake;
    // Cuts the dial's redial pause short: a node the address never failed
    // for is waiting.
    notify::Notify hurry;
};

// The most envelope bytes that wait for one address's dial while the address
// sits out its redial pause: what the windows of a connection's three
// streams take at once, and never less than one largest envelope. A message
// past it is not queued; its node is reported unreached at once. (A dial
// under way queues what a connection may: `limits::sending_limit`.)
std::uint64_t dial_queue_limit(const limits::Limits& limits);

// The redial pause of an address that failed. An address whose pause ended
// more than `redial_limit` ago is forgotten at the next failure of any
// address: a failure that old says nothing of the address now, and the
// table keeps only addresses that failed lately.
// The pause is earned by the nodes the failed dials were for: a node the
// address never failed for (a new incarnation started on it, such as a
// restarted node) is dialled at once, and the pause starts over.
struct Backoff {
    std::chrono::nanoseconds delay{};
    Clock::time_point next{};
    std::set<NodeId> nodes;  // whose messages the address's last failed dial dropped
};

// A connection reached under an address. `proven` when a dial to the
// address found that connection's peer there; otherwise the peer only
// claims the address (its hello names it), which shows nothing of any
// other node at the address.
struct Reach {
    std::shared_ptr<connection::Connection> connection;
    bool proven = false;
};

struct State {
    std::unordered_map<NodeId, Link> links;
    std::unordered_map<std::string, Reach> connections;
    std::unordered_map<std::string, Dial> dials;
    std::unordered_map<std::string, Backoff> backoffs;
    bool closing = false;
};

struct Traffic {
    std::uint64_t connections = 0;
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    bool operator==(const Traffic&) const = default;
};

// The redial jitter, from a random seed: a factor from 750 to 1250 (per mille).
std::uint64_t jitter(std::uint64_t seed);

// Envelopes for connections, not yet queued on them. One task that sends
// many envelopes in a row gathers them here, outside every lock, and hands
// each connection its share at once (`push`): one step under the lock the
// connection's reader and writer share and one wake-up (or none), rather
// than a lock and a wake-up each.
// It also keeps the connections the pool found for nodes, valid while the
// pool's links stay as they were (its epoch), so that a task sending to the
// same few nodes over and over takes the pool's lock only after a change.
// Used by one task at a time.
class Batch {
public:
    // Gathers an envelope for `connection`, taking no lock: the connection
    // queues what was gathered for it, in order, at the push.
    void add(const std::shared_ptr<connection::Connection>& connection, std::string_view kind,
             core::bytes::ByteView payload);
    void push();
    bool empty() const { return used_ == 0; }

    // The connection kept for `node`, if the links are still at `epoch`.
    const std::shared_ptr<connection::Connection>* known(const NodeId& node, std::uint64_t epoch);
    // Keeps the connection the pool's links gave `node` at `epoch` (of
    // `links`, the pool's counter, looked at again at each push).
    void know(const NodeId& node, const std::shared_ptr<connection::Connection>& connection, std::uint64_t epoch,
              const std::atomic<std::uint64_t>& links);

    // At most this many nodes are kept; past it the oldest go.
    static constexpr std::size_t known_limit = 32;
    // Gathering buffers kept from one push to the next: at most this many
    // connections' worth, each at most this large.
    static constexpr std::size_t kept_limit = 8;
    static constexpr std::size_t kept_bytes = mux::block_size;

private:
    struct Known {
        NodeId node;
        std::shared_ptr<connection::Connection> connection;
    };
    struct Entry {
        std::shared_ptr<connection::Connection> connection;
        connection::Gathered gathered;
    };
    // The first `used_` entries gather for a connection each; the rest only
    // keep their buffers.
    std::vector<Entry> entries_;
    std::size_t used_ = 0;
    std::vector<Known> known_;
    std::uint64_t epoch_ = 0;
    // The pool's counter: the pool outlives every batch of its senders.
    const std::atomic<std::uint64_t>* links_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Tasks the pool starts run on `executor` (the transport threads).
    static std::shared_ptr<Pool> make(Settings settings, channel::Sender<connection::Incoming> incoming,
                                      asio::any_io_executor executor);

    // With `batch`, an envelope for a connected node waits in its
    // connection until the batch is pushed.
    void send(const Target& target, std::string_view kind, core::bytes::ByteView payload, Batch* batch = nullptr);
    void accept(connection::Socket socket);
    // The slot of a handshake under way: ended when a newer one takes its
    // place, which drops its socket.
    struct Greeting {
        watch::Flag ended;
    };
    // The same, holding `slot` until the handshake is over.
    void accept(connection::Socket socket, std::shared_ptr<Greeting> slot);
    bool keeps_own(const NodeId& peer);
    void register_(std::shared_ptr<connection::Connection> connection, const NodeId& peer, bool dialed,
                   std::optional<std::string> dialed_address);
    std::set<NodeId> fail(const std::string& address);
    void unreached(const std::string& address);
    // Tells `on_failure` why a dial to `address` broke.
    void failed(const std::string& address, const std::string& reason);
    bool idle();
    // Whether `node` has a registered connection that has not ended: a
    // message to it goes out without a dial.
    bool linked(const NodeId& node);
    Traffic traffic();
    // Envelope bytes waiting to go to `node`: queued on its connection and
    // not yet in frames, or queued for the dial of its address.
    std::uint64_t backlog(const NodeId& node);
    void close(bool abort);

    const Settings& settings() const { return settings_; }
    const std::shared_ptr<connection::Counters>& counters() const { return counters_; }

    // Accepted sockets whose handshake (TLS and hello) is still running. The
    // endpoint never stops accepting: a socket accepted while
    // `max_greetings` run ends the oldest of them, so that peers that
    // connect and say nothing cannot keep a node from being reached.
    static constexpr int max_greetings = 256;
    // Live links of other incarnations at one address: an earlier run of a
    // node while a restart takes its place, and no more. A hello claiming an
    // address that has them is refused; links without an address (clients)
    // are bounded by what the connections may hold together.
    static constexpr std::size_t per_address = 2;
    std::shared_ptr<Greeting> greeting_slot();
    // Handshakes ended to make room for newer ones, since the pool began.
    std::uint64_t greetings_ended() const { return greetings_ended_.load(); }

    // Private: the pool's own state, for its tasks and tests.
    Pool(Settings settings, channel::Sender<connection::Incoming> incoming, asio::any_io_executor executor);
    State& state_for_tests() { return state_; }
    std::mutex& mutex_for_tests() { return mutex_; }

private:
    asio::awaitable<void> start(std::string address, notify::Notify wake);
    asio::awaitable<void> dial(std::string address);
    asio::awaitable<void> greet(std::unique_ptr<connection::Greeting> greeting);
    // Whether a new connection from `peer` (a node: it has an address) may
    // take its link: there is none that works, or the one there stayed
    // silent when asked. A second connection never displaces a member's
    // working link on its claim alone.
    asio::awaitable<bool> displaces(const NodeId& peer);
    asio::awaitable<void> watch(std::shared_ptr<connection::Connection> connection);
    // A registered connection has ended: the pool lets go of it.
    void forget(const NodeId& peer, const std::shared_ptr<connection::Connection>& connection);
    std::unique_ptr<connection::Greeting> greeting(connection::Socket socket);
    void report(const std::set<NodeId>& nodes);
    // Ends the connections with the most queued while the connections hold
    // more than `limits::holding_limit` together.
    void shed();
    // Whether `peer`'s address already has as many live links as it may.
    bool crowded(const NodeId& peer);

    Settings settings_;
    channel::Sender<connection::Incoming> incoming_;
    asio::any_io_executor executor_;
    watch::Flag closed_;
    std::shared_ptr<connection::Counters> counters_;
    std::mutex mutex_;
    State state_;
    // The running handshakes' slots, oldest first (guarded by mutex_).
    std::deque<std::weak_ptr<Greeting>> greetings_;
    std::atomic<std::uint64_t> greetings_ended_{0};
    // Moved on, under mutex_, by every change of `state_.links` and by the
    // close: what a batch kept from an earlier epoch is looked up again.
    std::atomic<std::uint64_t> epoch_{1};
};

}  // namespace tavox::net::pool
