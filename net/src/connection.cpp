#include "tavox/net/connection.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/select.hpp"

namespace tavox::net::connection {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;

constexpr std::size_t scratch_size = 262'144;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline::Clock::now().time_since_epoch()).count();
}

std::uint32_t stream_of(std::string_view kind) { return kind == "replication" ? 5 : 3; }

}  // namespace

// ---- Socket ----

asio::awaitable<std::pair<std::error_code, std::size_t>> Socket::read_some(asio::mutable_buffer into) {
    if (auto* tcp = std::get_if<Tcp>(&stream_)) {
        auto [ec, n] = co_await tcp->async_read_some(into, as_tuple(use_awaitable));
        co_return std::pair{ec, n};
    }
    auto& tls = *std::get<std::unique_ptr<TlsStream>>(stream_);
    auto [ec, n] = co_await tls.async_read_some(into, as_tuple(use_awaitable));
    co_return std::pair{ec, n};
}

asio::awaitable<std::error_code> Socket::write(asio::const_buffer bytes) {
    std::error_code ec;
    std::size_t n = 0;
    if (auto* tcp = std::get_if<Tcp>(&stream_))
        std::tie(ec, n) = co_await asio::async_write(*tcp, bytes, as_tuple(use_awaitable));
    else
        std::tie(ec, n) = co_await asio::async_write(*std::get<std::unique_ptr<TlsStream>>(stream_), bytes,
                                                     as_tuple(use_awaitable));
    if (!ec && n != bytes.size()) ec = asio::error::eof;
    co_return ec;
}

asio::awaitable<std::error_code> Socket::write(const std::vector<asio::const_buffer>& bytes) {
    std::error_code ec;
    std::size_t n = 0;
    if (auto* tcp = std::get_if<Tcp>(&stream_))
        std::tie(ec, n) = co_await asio::async_write(*tcp, bytes, as_tuple(use_awaitable));
    else
        std::tie(ec, n) = co_await asio::async_write(*std::get<std::unique_ptr<TlsStream>>(stream_), bytes,
                                                     as_tuple(use_awaitable));
    if (!ec && n != asio::buffer_size(bytes)) ec = asio::error::eof;
    co_return ec;
}

Tcp& Socket::tcp() {
    if (auto* tcp = std::get_if<Tcp>(&stream_)) return *tcp;
    return std::get<std::unique_ptr<TlsStream>>(stream_)->next_layer();
}

void Socket::shutdown_write() {
    // At the TCP level for TLS too: a TLS shutdown would wait for the peer's
    // own close while the reader still reads.
    std::error_code ignored;
    tcp().shutdown(Tcp::shutdown_send, ignored);
}

void Socket::close() {
    std::error_code ignored;
    tcp().close(ignored);
}

// ---- Greeting ----

Greeting::Greeting(Socket socket, const limits::Limits& limits, std::uint64_t min_bytes,
                   std::shared_ptr<Bytes> traffic)
    : socket_(std::make_shared<Socket>(std::move(socket))),
      mux_(limits, min_bytes),
      decoder_(limits.frame),
      limits_(limits),
      traffic_(std::move(traffic)) {}

void Greeting::codec(std::optional<compress::Name> codec) { mux_.set_codec(codec); }

asio::awaitable<std::expected<void, std::error_code>> Greeting::say(const handshake::Message& message) {
    auto [kind, body] = handshake::encode(message);
    mux_.send(1, kind, body);
    auto out = mux_.output();
    if (auto ec = co_await socket_->write(asio::buffer(out))) co_return std::unexpected(ec);
    traffic_->written += out.size();
    co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<handshake::Message, Broken>> Greeting::hear() {
    std::vector<std::uint8_t> scratch(scratch_size);
    for (;;) {
        auto next = decoder_.frame();
        if (!next) co_return std::unexpected(Broken{Broken::Protocol, next.error()});
        if (!*next) {
            auto [ec, n] = co_await socket_->read_some(asio::buffer(scratch));
            if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(Broken{Broken::Closed, "closed"});
            if (ec) co_return std::unexpected(Broken{Broken::Io, ec.message()});
            traffic_->read += n;
            decoder_.feed(core::ByteView(scratch.data(), n));
            continue;
        }
        auto& frame = **next;
        if (std::holds_alternative<frame::Close>(frame)) co_return std::unexpected(Broken{Broken::Closed, "closed"});
        auto records = mux_.receive(std::move(frame));
        if (!records) co_return std::unexpected(Broken{Broken::Protocol, records.error()});
        if (records->empty()) continue;
        auto& first = records->front();
        if (first.stream != 1)
            co_return std::unexpected(
                Broken{Broken::Protocol, fmt::format("envelope on stream {} before the handshake", first.stream)});
        mux_.consume(first);
        auto message = handshake::decode(first.name, first.payload);
        if (!message) co_return std::unexpected(Broken{Broken::Protocol, message.error()});
        co_return std::move(*message);
    }
}

asio::awaitable<void> Greeting::reject(std::unique_ptr<Greeting> greeting, handshake::Message message) {
    if (co_await greeting->say(message)) {
        auto socket = greeting->socket_;
        if (!co_await socket->write(asio::buffer(close_frame))) socket->shutdown_write();
    }
    greeting->socket_->close();
}

// ---- Connection ----

struct Connection::Parts {
    NodeId peer;
    std::shared_ptr<Bytes> traffic;
    mux::Mux mux;
    limits::Limits limits;
    spawn::Strand strand;
    std::shared_ptr<Socket> socket;
};

Connection::Connection(Parts parts)
    : peer_(std::move(parts.peer)),
      traffic_(std::move(parts.traffic)),
      mux_(std::move(parts.mux)),
      limits_(parts.limits),
      strand_(std::move(parts.strand)),
      socket_(std::move(parts.socket)),
      last_read_(now_ns()) {
    // The credit of an envelope that completes in a small last frame is
    // small, so credit alone does not bound what waits for the node: this
    // does, at what the windows of all three streams allow for whole
    // envelopes.
    untaken_limit_ = 3 * (limits_.window + limits_.message + 260);
}

std::shared_ptr<Connection> Greeting::run(std::unique_ptr<Greeting> greeting, NodeId peer,
                                          channel::Sender<Incoming> incoming) {
    auto strand = asio::make_strand(greeting->socket_->tcp().get_executor());
    auto decoder = std::make_unique<frame::Decoder>(std::move(greeting->decoder_));
    auto conn = std::make_shared<Connection>(Connection::Parts{
        std::move(peer), greeting->traffic_, std::move(greeting->mux_), greeting->limits_, strand,
        greeting->socket_});
    spawn::spawn(strand, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        co_await c->write();
    }(conn));
    spawn::spawn(strand, [](std::shared_ptr<Connection> c, std::unique_ptr<frame::Decoder> d,
                            channel::Sender<Incoming> in) -> asio::awaitable<void> {
        co_await c->read(std::move(d), std::move(in));
    }(conn, std::move(decoder), std::move(incoming)));
    spawn::spawn(strand, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        co_await c->keep_alive();
    }(conn));
    return conn;
}

void Connection::send(std::string_view kind, core::ByteView payload) {
    if (payload.size() >= mux::block_size) {
        // A large copy is made before the lock the reader and writer need.
        auto envelope = mux::envelope(kind, payload);
        std::lock_guard lock(mutex_);
        mux_.send(stream_of(kind), std::move(envelope));
    } else {
        std::lock_guard lock(mutex_);
        mux_.send(stream_of(kind), kind, payload);
    }
    wake_.notify();
}

void Connection::consume(const mux::Record& record) {
    auto i = mux::index_of(record.stream);
    if (!i) {
        std::fprintf(stderr, "tavox: a record comes from a stream of this mux\n");
        std::abort();
    }
    // Giving credit back is summed here and applied in one step by the
    // writer: the node does not contend with the reader for the mutex.
    auto& owed = owed_[*i];
    owed.early.fetch_add(record.early);
    const std::uint64_t enough = std::max<std::uint64_t>(1, limits_.window / 4);
    auto before = owed.credit.fetch_add(record.credit);
    // Early credit frees the multiplexer to grant more of an incomplete
    // envelope: always worth a wake-up (it comes only with large envelopes).
    if (record.early || (before < enough && before + record.credit >= enough)) wake_.notify();
    auto size = record.payload.size() + record.name.size();
    if (untaken_.fetch_sub(size) - size <= untaken_limit_ && paused_.load()) drained_.notify();
}

// Credit goes back in updates of at least a quarter window: one update per
// envelope would cost the peer a write, and this side one, per envelope.
// Whatever is owed reaches a quarter window once the node has taken what it
// was sent, so a sender waiting for credit always gets it.
void Connection::settle_owed() {
    for (std::size_t i = 0; i < 3; ++i) {
        auto credit = owed_[i].credit.exchange(0);
        auto early = owed_[i].early.exchange(0);
        if (credit || early) {
            mux::Record sum;
            sum.stream = mux::numbers[i];
            sum.credit = credit;
            sum.early = early;
            mux_.consume(sum);
        }
    }
}

bool Connection::worth_writing() const {
    const std::uint64_t enough = std::max<std::uint64_t>(1, limits_.window / 4);
    for (std::size_t i = 0; i < 3; ++i)
        if (mux_.stream(mux::numbers[i]).pending + owed_[i].credit.load() >= enough) return true;
    return false;
}

void Connection::end() {
    if (ended_.is_set()) return;
    ended_.set();
    wake_.notify();
    drained_.notify();
    // The socket belongs to the strand; closing it there stops a pending read.
    asio::post(strand_, [socket = socket_] { socket->close(); });
}

void Connection::close_gracefully() {
    closing_ = true;
    wake_.notify();
}

asio::awaitable<void> Connection::write() {
    auto self = shared_from_this();
    // Queued envelope bytes go out where they lie, between the frame headers.
    mux::Batch batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        if (ended()) break;
        batch.clear();  // the last write is done: the blocks it referred to go
        if (pong_due_.exchange(false)) frame::header(batch.bytes, frame::Kind::Pong, 0, 0, 0);
        if (ping_due_.exchange(false)) frame::header(batch.bytes, frame::Kind::Ping, 0, 0, 0);
        {
            std::lock_guard lock(mutex_);
            settle_owed();
            mux_.output(batch);
        }
        buffers.clear();
        std::size_t total = 0;
        batch.each([&](const std::uint8_t* p, std::size_t n) {
            buffers.emplace_back(p, n);
            total += n;
        });
        if (total != 0) {
            if (co_await socket_->write(buffers)) {
                end();
                break;
            }
            traffic_->written += total;
            continue;
        }
        if (closing_) {
            if (!co_await socket_->write(asio::buffer(close_frame))) socket_->shutdown_write();
            break;
        }
        co_await wake_.wait();
    }
}

asio::awaitable<void> Connection::read(std::unique_ptr<frame::Decoder> decoder, channel::Sender<Incoming> incoming) {
    auto self = shared_from_this();
    std::vector<mux::Record> records;
    // Hands completed records to the node; false when the connection must end.
    auto deliver = [&] {
        // Counted once a read, before any record can be taken and counted
        // back (the counters are shared with the node's thread).
        std::uint64_t payloads = 0, held = 0;
        for (auto& record : records) {
            payloads += record.payload.size();
            held += record.payload.size() + record.name.size();
        }
        traffic_->waiting += payloads;
        untaken_ += held;
        for (auto& record : records) {
            auto size = record.payload.size(), mine = size + record.name.size();
            payloads -= size;
            held -= mine;
            if (record.stream == 1 || !incoming.send(Envelope{std::move(record), self})) {
                // A handshake message after the handshake, or nobody listens.
                traffic_->waiting -= payloads + size;
                untaken_ -= held + mine;
                return false;
            }
        }
        return true;
    };
    bool handled = false;
    bool credited = false;  // send credit arrived: the writer may go on
    for (;;) {
        // Data frames come in pieces as they arrive: a large envelope's
        // credit goes back while its frames are still coming.
        auto next = decoder->next(true);
        if (!next) break;
        if (!*next) {
            if (handled) {  // window updates and pongs of this batch
                bool worth;
                {
                    std::lock_guard lock(mutex_);
                    worth = worth_writing();
                }
                if (worth || credited || pong_due_) wake_.notify();
                credited = false;
            }
            handled = false;
            if (untaken_.load() > untaken_limit_) {
                paused_ = true;
                while (untaken_.load() > untaken_limit_ && !ended()) co_await drained_.wait();
                paused_ = false;
                last_read_ = now_ns();  // the pause is the node's, not the peer's silence
            }
            // The rest of a data frame inside a large envelope being filled is
            // read straight into it; anything else into the decoder, and
            // frames are parsed where they lie.
            std::span<std::uint8_t> room;
            auto rest = decoder->rest();
            if (rest) {
                std::lock_guard lock(mutex_);
                room = mux_.room(rest->first, rest->second);
            }
            bool direct = !room.empty();
            if (!direct) room = decoder->space(scratch_size);
            auto [ec, n] = co_await socket_->read_some(asio::buffer(room.data(), room.size()));
            if (ec || n == 0 || ended()) break;
            traffic_->read += n;
            last_read_ = now_ns();
            pinged_ = false;
            if (!direct) {
                decoder->commit(n);
                continue;
            }
            decoder->skip(n);
            records.clear();
            {
                std::lock_guard lock(mutex_);
                mux_.filled(rest->first, n, records);
            }
            handled = true;
            if (!deliver()) break;
            continue;
        }
        const frame::View& frame = **next;
        if (frame.kind == frame::Kind::Close) break;
        if (frame.kind == frame::Kind::Pong) continue;
        if (frame.kind == frame::Kind::Ping) {
            pong_due_ = true;  // however many arrive, one pong waits at most
            handled = true;
            continue;
        }
        credited = credited || frame.kind == frame::Kind::WindowUpdate;
        records.clear();
        std::expected<void, std::string> received;
        {
            std::lock_guard lock(mutex_);
            received = mux_.receive(frame, records);
        }
        handled = true;
        if (!received || !deliver()) break;
    }
    end();
}

asio::awaitable<void> Connection::keep_alive() {
    auto self = shared_from_this();
    const auto ping_after = limits_.ping_after.count();
    const auto ping_timeout = limits_.ping_timeout.count();
    while (!ended()) {
        auto silent = now_ns() - last_read_.load();
        std::int64_t wait;
        if (paused_) {
            // Not reading while the node catches up: an unasked pong keeps
            // the peer from taking this side for dead.
            pong_due_ = true;
            wake_.notify();
            wait = ping_after;
        } else if (silent < ping_after) {
            wait = ping_after - silent;
        } else if (!pinged_.exchange(true)) {
            ping_due_ = true;
            wake_.notify();
            wait = ping_timeout;
        } else if (silent >= ping_after + ping_timeout) {
            end();  // silent through the ping and its wait
            break;
        } else {
            wait = ping_after + ping_timeout - silent;
        }
        co_await select::first(deadline::sleep(std::chrono::nanoseconds(wait)), ended_.wait());
    }
}

}  // namespace tavox::net::connection
