// The endpoint: the node task's door to the network. Starting it loads the
// TLS identity, binds the listener, draws the node's incarnation, creates the
// pool and the channel everything received arrives on, and starts the accept
// loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/compress.hpp"
#include "tavox/net/connection.hpp"
#include "tavox/net/limits.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/net/spawn.hpp"
#include "tavox/net/tls.hpp"

namespace tavox::net::endpoint {

using core::node::NodeId;

struct Config {
    std::string name = "tavox";
    std::optional<std::string> bind;
    std::optional<std::string> advertise;
    std::optional<tls::Tls> tls;
    std::optional<std::vector<compress::Name>> codecs;  // none: zstd, lz4, zlib
    limits::Limits limits;
    std::uint64_t min_bytes = 4096;
    pool::AddressMap address_map;
    pool::OnPeer on_peer;
    pool::OnFailure on_failure;
    // Notified when something arrives: shared with the node's own channels,
    // so the node task waits on all of them at once.
    notify::Notify ready;
};

// What the node task takes from the endpoint: a channel name, the payload and
// the node it came from (none for a message the node sent itself). Handlers
// check that a message comes from the node it claims.
struct Received {
    std::string kind;
    core::bytes::Bytes payload;
    std::optional<NodeId> from;
};

// Where the node task hands what it sends: the endpoint's sender, or a
// simulated network that carries the same envelopes.
class Sending {
public:
    virtual ~Sending() = default;
    // Fails only for a payload over the limit; never waits.
    virtual std::expected<void, std::string> send(const pool::Target& target, std::string_view kind,
                                                  core::bytes::ByteView payload) const = 0;
    // Bytes waiting to go to `node`, for pacing what is sent in bulk.
    virtual std::uint64_t backlog(const NodeId& node) const = 0;
    // Whether a connection with `node` is open (a client's to this node).
    virtual bool linked(const NodeId& node) const = 0;
};

class Sender final : public Sending {
public:
    Sender(NodeId node, std::shared_ptr<pool::Pool> pool, channel::Sender<connection::Incoming> incoming,
           std::uint64_t limit);

    std::expected<void, std::string> send(const pool::Target& target, std::string_view kind,
                                          core::bytes::ByteView payload) const override;

    const NodeId& node() const { return node_; }
    const std::shared_ptr<pool::Pool>& pool() const { return pool_; }
    // Bytes waiting to go to `node` (none to the node itself).
    std::uint64_t backlog(const NodeId& node) const override { return node == node_ ? 0 : pool_->backlog(node); }
    bool linked(const NodeId& node) const override { return pool_->linked(node); }

    // A sender for one task that sends many envelopes in a row: what it
    // sends to connected nodes waits until its `push` (copies share it).
    Sender holding() const;
    void push() const;

private:
    NodeId node_;
    std::shared_ptr<pool::Batch> batch_;
    std::shared_ptr<pool::Pool> pool_;
    channel::Sender<connection::Incoming> incoming_;
    std::uint64_t limit_;
};

// Why an endpoint, or the node around it, did not start. `listening`: this
// machine would not give it a listening socket on the bind address (in use,
// or none of its addresses), the system's error; else the text says it all.
struct Unstarted {
    std::string text;
    std::error_code listening = {};
};

class Endpoint {
public:
    // Runs on the transport threads; the endpoint's tasks run on them too.
    static asio::awaitable<std::expected<Endpoint, Unstarted>> start(Config config);

    Endpoint(Endpoint&&) noexcept;
    Endpoint& operator=(Endpoint&&) = delete;
    // Stops accepting and ends every connection at once.
    ~Endpoint();

    // The next envelope; a notice text of the transport as the error; nothing
    // once the channel is closed and empty.
    asio::awaitable<std::optional<std::expected<Received, std::string>>> recv();
    // The same without waiting: nothing when nothing has arrived. With
    // `hold_actors`, envelopes of the channel "actors" are held back (their
    // credit, at most `mux::reserve` of each, not given back, so that their
    // senders hold back more of them) and the next other item is given;
    // without, what was held back comes first, in the order it came.
    std::optional<std::expected<Received, std::string>> try_recv(bool hold_actors = false);
    // Bytes of actor envelopes held back.
    std::uint64_t held_back() const { return held_bytes_; }
    // Stops accepting and closes the pool; unless `abort`, lets connections
    // drain for at most handshake_timeout. The endpoint is spent afterwards.
    asio::awaitable<void> close(bool abort);

    const Sender& sender() const { return *sender_; }
    const limits::Limits& limits() const { return limits_; }
    // The accept loop, when a listener was bound; `done()` is its end signal.
    const std::optional<spawn::Handle>& accept() const { return accept_; }
    // The address the listener was bound to, when one was.
    const std::optional<asio::ip::tcp::endpoint>& listening() const { return listening_; }
    // Whether the listener takes connections from beyond this machine: it
    // was bound to an address that is not a loopback one.
    bool exposed() const;
    // Payload bytes received and not taken yet.
    std::uint64_t waiting() const;
    // Accepts that failed for want of descriptors or memory; the loop pauses
    // and retries each. A count that keeps growing tells of a node starved of
    // them while it still looks alive.
    std::uint64_t starved_accepts() const { return starved_accepts_->load(); }

private:
    Endpoint() = default;
    void drop();
    // What the node takes of one item of the channel: its credit goes back.
    std::expected<Received, std::string> taken(connection::Incoming next);

    std::optional<Sender> sender_;
    std::deque<connection::Incoming> held_;
    std::uint64_t held_bytes_ = 0;
    limits::Limits limits_;
    channel::Receiver<connection::Incoming> receiver_;
    std::optional<spawn::Handle> accept_;
    std::optional<asio::ip::tcp::endpoint> listening_;
    std::shared_ptr<std::atomic<std::uint64_t>> starved_accepts_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Hands one accepted stream on: at once without TLS, else after the TLS
// server handshake, bounded by `timeout`.
void take(const std::shared_ptr<pool::Pool>& pool, asio::ip::tcp::socket socket,
          const std::optional<tls::Identity>& identity, std::chrono::nanoseconds timeout);

}  // namespace tavox::net::endpoint
