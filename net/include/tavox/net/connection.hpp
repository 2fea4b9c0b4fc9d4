// A connection: one TCP (optionally TLS) stream to another node after the
// handshake, with a writer task that sends what the multiplexer has to send
// and a reader task that hands received envelopes on and keeps the stream
// alive with pings. Before the handshake the stream is a Greeting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/frame.hpp"
#include "tavox/net/handshake.hpp"
#include "tavox/net/limits.hpp"
#include "tavox/net/mux.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/net/spawn.hpp"
#include "tavox/net/watch.hpp"

namespace tavox::net::connection {

using core::node::NodeId;
using Tcp = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Tcp>;

// The TLS handshake of one side of `stream`, given up at `at` (none: no
// deadline), or why it did not complete in time: "the TLS handshake failed:
// ..." or "the TLS handshake did not end in time", as a dialer reports it.
asio::awaitable<std::expected<void, std::string>> shake(TlsStream& stream,
                                                        asio::ssl::stream_base::handshake_type side,
                                                        std::optional<std::chrono::steady_clock::time_point> at);

// Whether the peer of an accepted socket says something (a byte can be read)
// within `within`; nothing is consumed.
asio::awaitable<bool> spoke(Tcp& tcp, std::chrono::nanoseconds within);

// The byte stream of a connection: plain TCP, or either side of TLS. Each
// direction is used by one task at a time. Plain TCP is read and written with
// the system calls themselves, outside the socket's own lock, so that a
// reader and a writer on different strands never wait for each other; TLS
// keeps both directions on one strand, since they share the TLS state.
class Socket {
public:
    explicit Socket(Tcp tcp);
    explicit Socket(std::unique_ptr<TlsStream> tls);
    // Only before either direction is in use.
    Socket(Socket&& other) noexcept : stream_(std::move(other.stream_)) {}

    bool plain() const { return std::holds_alternative<Tcp>(stream_); }
    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer into);
    // Writes every byte or fails (a write that accepts nothing fails too).
    asio::awaitable<std::error_code> write(asio::const_buffer bytes);
    asio::awaitable<std::error_code> write(const std::vector<asio::const_buffer>& bytes);
    // Plain TCP only: writes what the socket takes now, without waiting;
    // fails once the socket is closed. Any thread.
    std::expected<std::size_t, std::error_code> try_write(const std::vector<asio::const_buffer>& bytes);
    void shutdown_write();
    // Ends both directions from any thread: a pending read or write returns.
    // The descriptor stays open (and its number taken) until `close`.
    void shutdown();
    // Only once no read or write is in progress.
    void close();
    Tcp& tcp();
    // The TLS session, when the stream is TLS.
    const struct ssl_st* tls() const;

private:
    std::variant<Tcp, std::unique_ptr<TlsStream>> stream_;
    // Operations done without waiting in a row, per direction: past a few the
    // task lets others of its thread run.
    int read_streak_ = 0;
    int write_streak_ = 0;
    std::mutex closing_;  // orders `shutdown` and `try_write` against `close`
    bool closed_ = false;
};

// The pool's traffic counters, shared by its greetings and connections.
struct Counters {
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    // Payload bytes of received envelopes not yet taken by the node.
    std::atomic<std::uint64_t> waiting{0};
    // The most envelope bytes one connection has held queued, and the
    // connections ended because more would have been.
    std::atomic<std::uint64_t> most_queued{0};
    std::atomic<std::uint64_t> overflowed{0};
    // Envelope bytes queued on every connection and not yet in frames; with
    // `waiting`, what the connections hold together (`limits::holding_limit`).
    std::atomic<std::uint64_t> queued{0};
    // The most they held together, and the connections ended to keep it.
    std::atomic<std::uint64_t> most_held{0};
    std::atomic<std::uint64_t> shed{0};
    // Called (never under a connection's lock) when the connections hold
    // more than the limit: the pool ends the one with the most queued.
    std::function<void()> over;
    std::atomic<bool> shedding{false};

    std::uint64_t held() const { return queued.load() + waiting.load(); }
};

class Connection;

// What the endpoint's channel carries.
struct Local {
    std::string kind;
    core::bytes::Bytes payload;
};
struct Envelope {
    mux::Record record;
    std::shared_ptr<Connection> connection;
};
struct Notice {
    std::string text;
};
using Incoming = std::variant<Local, Envelope, Notice>;

// Why a handshake step failed.
struct Broken {
    enum Kind { Io, TimedOut, Closed, Protocol } kind;
    std::string text;
};

// The twelve bytes of a close frame.
inline constexpr std::uint8_t close_frame[12] = {2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class Greeting {
public:
    Greeting(Socket socket, const limits::Limits& limits, std::uint64_t min_bytes,
             std::shared_ptr<Counters> traffic);

    asio::awaitable<std::expected<void, std::error_code>> say(const handshake::Message& message);
    asio::awaitable<std::expected<handshake::Message, Broken>> hear();
    // Says the refusal, a close frame, shuts the write side; ignores failures.
    static asio::awaitable<void> reject(std::unique_ptr<Greeting> greeting, handshake::Message message);
    void codec(std::optional<compress::Name> codec);

    // Starts the reader and writer over the greeted stream. `known` is given
    // the connection before its reader starts, so whoever must be able to
    // answer over it (the pool's tables) knows it before anything it carries
    // is taken.
    static std::shared_ptr<Connection> run(std::unique_ptr<Greeting> greeting, NodeId peer,
                                           channel::Sender<Incoming> incoming,
                                           const std::function<void(const std::shared_ptr<Connection>&)>& known);

    Socket& socket() { return *socket_; }

private:
    friend class Connection;
    std::shared_ptr<Socket> socket_;
    mux::Mux mux_;
    frame::Decoder decoder_;
    limits::Limits limits_;
    std::shared_ptr<Counters> traffic_;
};

// Envelopes a sender gathers for one connection outside every lock, per
// stream (ordinary, replication) and actor traffic apart, until it hands
// them on (`Connection::push`).
struct Gathered {
    core::bytes::Bytes streams[3];
    // Appends an envelope ("replication" on its own stream, "actors" apart).
    void add(std::string_view kind, core::bytes::ByteView payload);
    bool empty() const { return streams[0].empty() && streams[1].empty() && streams[2].empty(); }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    const NodeId& peer() const { return peer_; }

    // Queues an envelope ("replication" on its own stream) and wakes the
    // writer. Never waits; lost if the connection has ended. An envelope
    // that would take the bytes queued past the connection's sending limit
    // ends the connection instead (the peer takes nothing it is sent).
    void send(std::string_view kind, core::bytes::ByteView payload);
    // The same without waking the writer: `push` hands what is queued on.
    // A task that sends many envelopes in a row pays one wake-up (or none).
    void queue(std::string_view kind, core::bytes::ByteView payload);
    // Writes what is queued as far as the socket takes it at once when
    // nobody is writing, and leaves the rest to the writer (woken).
    void push();
    // Queues what a sender gathered for this connection, in one step under
    // the lock the reader and writer share, then pushes; leaves it empty.
    void push(Gathered& gathered);
    // Gives a taken envelope's credit back.
    void consume(const mux::Record& record);
    // Gives back now what of an envelope's credit passes `most`, for an
    // envelope the node holds before it takes it; `consume` gives the rest.
    void give_back(mux::Record& record, std::uint64_t most);
    // Envelope bytes queued and not yet in frames.
    std::uint64_t queued();
    void end();
    bool ended() const { return ended_.is_set(); }
    asio::awaitable<void> over() const { co_await ended_.wait(); }
    // Whether the peer still answers: a ping goes out, and anything read
    // within `within` after it says so. A reader paused while the node
    // catches up counts as an answer: the link works, the node is behind.
    asio::awaitable<bool> probe(std::chrono::nanoseconds within);
    // Graceful close: the writer sends what credit allows, then a close frame.
    void close_gracefully();

    // Private to Greeting::run.
    struct Parts;
    explicit Connection(Parts parts);

private:
    friend class Greeting;
    asio::awaitable<void> write();
    asio::awaitable<void> read(std::unique_ptr<frame::Decoder> decoder, channel::Sender<Incoming> incoming);
    asio::awaitable<void> keep_alive();
    // Whether an envelope the peer had the credit to complete has stayed
    // incomplete for the ping time-out or longer (looked at by keep_alive).
    bool stuck(std::int64_t now);
    void finished();             // the reader or the writer has ended
    // The reader writes control frames and window updates (and with `data`
    // all output, as `push` does) itself when nobody is writing, as much as
    // the socket takes at once; the rest is left to the writer. False when
    // the writer has to.
    bool write_now(bool data);
    bool worth_writing() const;  // under mutex_
    void settle_owed();          // under mutex_
    // Under mutex_: whether `size` more bytes fit what may be queued (and
    // notes the most queued); false ends the connection once unlocked.
    bool room_for(std::uint64_t size);
    void overflow();
    // Under mutex_: brings `traffic_->queued` up to date with this
    // connection's queue (none once it has ended); true when the
    // connections together now hold more than the limit.
    bool recount();
    // Outside every lock: asks the pool to shed a connection.
    void crowded();

    NodeId peer_;
    watch::Flag ended_;
    std::shared_ptr<Counters> traffic_;
    std::mutex mutex_;  // guards mux_
    mux::Mux mux_;
    notify::Notify wake_;
    // Control frames the writer adds to its next output: at most one of each
    // waits, however many pings a peer sends.
    std::atomic<bool> pong_due_{false};
    std::atomic<bool> ping_due_{false};
    // Received bytes the node has not taken yet; past `untaken_limit` the
    // reader stops reading until the node catches up.
    std::atomic<std::uint64_t> untaken_{0};
    std::uint64_t untaken_limit_;
    notify::Notify drained_;
    std::atomic<bool> paused_{false};
    // Credit of taken envelopes, per stream, gathered without the mutex and
    // handed to the multiplexer when the writer next takes its output.
    struct Owed {
        std::atomic<std::uint64_t> credit{0};
        std::atomic<std::uint64_t> early{0};
    };
    Owed owed_[3];
    // Adds credit owed on one stream, waking the writer once a quarter
    // window is owed (true then).
    bool credit(Owed& owed, std::uint64_t credit);
    std::atomic<bool> closing_{false};
    limits::Limits limits_;
    std::uint64_t sending_limit_;
    std::uint64_t holding_limit_;
    std::uint64_t counted_ = 0;  // under mutex_: this queue's share of `traffic_->queued`
    std::shared_ptr<Socket> socket_;
    std::atomic<std::int64_t> last_read_;  // steady clock, nanoseconds
    // Per stream, the incomplete envelope keep_alive last saw (its number)
    // and since when; touched by keep_alive alone.
    struct Begun {
        std::uint64_t number = 0;
        std::int64_t since = 0;  // 0: none incomplete
    };
    Begun begun_[3];
    std::atomic<bool> pinged_{false};
    std::atomic<int> running_{2};  // reader and writer
    // Under mutex_: whether a task is writing to the socket (only that one
    // may), and whether the writer found it taken and waits to be woken.
    bool busy_ = false;
    bool rerun_ = false;
    // Output the reader began to write and the socket did not take whole:
    // the writer writes it from byte `carry_from_` before anything else.
    // Touched only by the holder of `busy_`.
    mux::Batch carry_;
    std::size_t carry_from_ = 0;
    std::vector<asio::const_buffer> reader_buffers_;
};

}  // namespace tavox::net::connection
