#include "tavox/net/connection.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/select.hpp"
#include "tavox/core/broken.hpp"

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

namespace {

// After this many reads or writes done at once in a row, a task yields.
constexpr int streak_limit = 4;

asio::awaitable<void> yield_if_long(int& streak, bool waited) {
    streak = waited ? 0 : streak + 1;
    if (streak >= streak_limit) {
        streak = 0;
        co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    }
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::error_code last_error() { return {errno, std::system_category()}; }

std::vector<iovec> iovecs(const std::vector<asio::const_buffer>& bytes) {
    std::vector<iovec> iov;
    iov.reserve(bytes.size());
    for (const auto& b : bytes) iov.push_back({const_cast<void*>(b.data()), b.size()});
    return iov;
}

// Writes every byte of `iov` to a non-blocking socket, waiting for room when
// the socket has none.
asio::awaitable<std::error_code> send_all(Tcp& tcp, std::vector<iovec>& iov, int& streak) {
    std::size_t first = 0;
    bool waited = false;
    while (first < iov.size()) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = iov.data() + first;
        message.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        auto n = ::sendmsg(tcp.native_handle(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block(errno)) co_return last_error();
            auto [ec] = co_await tcp.async_wait(Tcp::wait_write, as_tuple(use_awaitable));
            if (ec) co_return ec;
            waited = true;
            continue;
        }
        if (n == 0) co_return asio::error::eof;
        for (auto left = std::size_t(n); left != 0;) {
            auto& v = iov[first];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                ++first;
            } else {
                v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
    }
    co_await yield_if_long(streak, waited);
    co_return std::error_code{};
}

}  // namespace

Socket::Socket(Tcp tcp) : stream_(std::move(tcp)) {
    // Set once here, so that no later operation changes the socket's mode
    // while the other direction is in use.
    std::error_code ignored;
    this->tcp().non_blocking(true, ignored);
}

Socket::Socket(std::unique_ptr<TlsStream> tls) : stream_(std::move(tls)) {
    std::error_code ignored;
    tcp().non_blocking(true, ignored);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Socket::read_some(asio::mutable_buffer into) {
    if (auto* tcp = std::get_if<Tcp>(&stream_)) {
        bool waited = false;
        for (;;) {
            auto n = ::recv(tcp->native_handle(), into.data(), into.size(), 0);
            if (n >= 0) {
                co_await yield_if_long(read_streak_, waited);
                co_return std::pair{std::error_code{}, std::size_t(n)};
            }
            if (errno == EINTR) continue;
            if (!would_block(errno)) co_return std::pair{last_error(), std::size_t{0}};
            auto [ec] = co_await tcp->async_wait(Tcp::wait_read, as_tuple(use_awaitable));
            if (ec) co_return std::pair{ec, std::size_t{0}};
            waited = true;
        }
    }
    auto& tls = *std::get<std::unique_ptr<TlsStream>>(stream_);
    auto [ec, n] = co_await tls.async_read_some(into, as_tuple(use_awaitable));
    co_return std::pair{ec, n};
}

asio::awaitable<std::error_code> Socket::write(asio::const_buffer bytes) {
    std::vector<asio::const_buffer> one(1, bytes);
    co_return co_await write(one);
}

asio::awaitable<std::error_code> Socket::write(const std::vector<asio::const_buffer>& bytes) {
    if (auto* tcp = std::get_if<Tcp>(&stream_)) {
        auto iov = iovecs(bytes);
        co_return co_await send_all(*tcp, iov, write_streak_);
    }
    auto [ec, n] = co_await asio::async_write(*std::get<std::unique_ptr<TlsStream>>(stream_), bytes,
                                              as_tuple(use_awaitable));
    if (!ec && n != asio::buffer_size(bytes)) ec = asio::error::eof;
    co_return ec;
}

std::expected<std::size_t, std::error_code> Socket::try_write(const std::vector<asio::const_buffer>& bytes) {
    // A task other than the reader and the writer may write here (a push),
    // and the descriptor is closed once those two are done: once closed,
    // its number may already name another socket.
    std::lock_guard lock(closing_);
    if (closed_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    auto& tcp = std::get<Tcp>(stream_);
    auto iov = iovecs(bytes);
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
    for (;;) {
        auto n = ::sendmsg(tcp.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        if (would_block(errno)) return 0;
        return std::unexpected(last_error());
    }
}

Tcp& Socket::tcp() {
    if (auto* tcp = std::get_if<Tcp>(&stream_)) return *tcp;
    return std::get<std::unique_ptr<TlsStream>>(stream_)->next_layer();
}

const ssl_st* Socket::tls() const {
    auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&stream_);
    return tls ? (*tls)->native_handle() : nullptr;
}

void Socket::shutdown_write() {
    // At the TCP level for TLS too: a TLS shutdown would wait for the peer's
    // own close while the reader still reads.
    std::error_code ignored;
    tcp().shutdown(Tcp::shutdown_send, ignored);
}

void Socket::shutdown() {
    std::lock_guard lock(closing_);
    if (!closed_) ::shutdown(tcp().native_handle(), SHUT_RDWR);
}

void Socket::close() {
    std::lock_guard lock(closing_);
    closed_ = true;
    std::error_code ignored;
    tcp().close(ignored);
}

// ---- Greeting ----

Greeting::Greeting(Socket socket, const limits::Limits& limits, std::uint64_t min_bytes,
                   std::shared_ptr<Counters> traffic)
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
            decoder_.feed(core::bytes::ByteView(scratch.data(), n));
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
    std::shared_ptr<Counters> traffic;
    mux::Mux mux;
    limits::Limits limits;
    std::shared_ptr<Socket> socket;
};

Connection::Connection(Parts parts)
    : peer_(std::move(parts.peer)),
      traffic_(std::move(parts.traffic)),
      mux_(std::move(parts.mux)),
      limits_(parts.limits),
      sending_limit_(limits::sending_limit(parts.limits)),
      holding_limit_(limits::holding_limit(parts.limits)),
      socket_(std::move(parts.socket)),
      last_read_(now_ns()) {
    // The credit of an envelope that completes in a small last frame is
    // small, so credit alone does not bound what waits for the node: this
    // does, at what the windows of all three streams allow for whole
    // envelopes.
    untaken_limit_ = 3 * (limits_.window + limits_.message + 260);
}

std::shared_ptr<Connection> Greeting::run(std::unique_ptr<Greeting> greeting, NodeId peer,
                                          channel::Sender<Incoming> incoming,
                                          const std::function<void(const std::shared_ptr<Connection>&)>& known) {
    auto strand = asio::make_strand(greeting->socket_->tcp().get_executor());
    auto decoder = std::make_unique<frame::Decoder>(std::move(greeting->decoder_));
    auto conn = std::make_shared<Connection>(Connection::Parts{
        std::move(peer), greeting->traffic_, std::move(greeting->mux_), greeting->limits_, greeting->socket_});
    // Over plain TCP the writer has a strand of its own: a large write and a
    // large read of one connection go on at once.
    auto writer = conn->socket_->plain() ? asio::make_strand(strand.get_inner_executor()) : strand;
    if (known) known(conn);
    // However the reader or the writer ends, the connection learns it: one
    // that threw (a failed allocation, say) ends the connection as a failed
    // read or write does, and the socket is closed once both are done.
    auto ended = [conn](std::exception_ptr thrown) {
        if (thrown) conn->end();
        conn->finished();
    };
    spawn::spawn(writer, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        co_await c->write();
    }(conn), ended);
    spawn::spawn(strand, [](std::shared_ptr<Connection> c, std::unique_ptr<frame::Decoder> d,
                            channel::Sender<Incoming> in) -> asio::awaitable<void> {
        co_await c->read(std::move(d), std::move(in));
    }(conn, std::move(decoder), std::move(incoming)), ended);
    spawn::spawn(strand, [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        co_await c->keep_alive();
    }(conn));
    return conn;
}

void Connection::send(std::string_view kind, core::bytes::ByteView payload) {
    queue(kind, payload);
    wake_.notify();
}

void Connection::push() {
    if (ended()) return;
    // Written here, the envelopes cost no other thread's wake-up.
    if (!write_now(true)) wake_.notify();
}

void Gathered::add(std::string_view kind, core::bytes::ByteView payload) {
    mux::append(streams[stream_of(kind) == 5 ? 1 : kind == mux::actors ? 2 : 0], kind, payload);
}

void Connection::push(Gathered& gathered) {
    if (ended()) {
        // Lost, as an envelope queued on an ended connection is.
        for (auto& s : gathered.streams) s.clear();
        return;
    }
    bool fits, over = false;
    {
        std::lock_guard lock(mutex_);
        fits = room_for(gathered.streams[0].size() + gathered.streams[1].size() + gathered.streams[2].size());
        if (fits) {
            mux_.send_gathered(3, gathered.streams[0]);
            mux_.send_gathered(5, gathered.streams[1]);
            mux_.send_actors(gathered.streams[2]);
            over = recount();
        }
    }
    if (!fits) {
        for (auto& s : gathered.streams) s.clear();
        overflow();
        return;
    }
    if (over) crowded();
    push();
}

void Connection::queue(std::string_view kind, core::bytes::ByteView payload) {
    if (ended()) return;  // lost with the connection
    const std::uint64_t size = 5 + kind.size() + payload.size();
    bool fits, over = false;
    if (payload.size() >= mux::block_size) {
        // A large copy is made before the lock the reader and writer need.
        auto envelope = mux::envelope(kind, payload);
        std::lock_guard lock(mutex_);
        fits = room_for(size);
        if (fits) mux_.send(stream_of(kind), std::move(envelope));
        if (fits) over = recount();
    } else {
        std::lock_guard lock(mutex_);
        fits = room_for(size);
        if (fits) mux_.send(stream_of(kind), kind, payload);
        if (fits) over = recount();
    }
    if (!fits) overflow();
    if (over) crowded();
}

bool Connection::recount() {
    const std::uint64_t now = ended() ? 0 : mux_.queued();
    if (now >= counted_)
        traffic_->queued += now - counted_;
    else
        traffic_->queued -= counted_ - now;
    counted_ = now;
    const std::uint64_t held = traffic_->held();
    auto most = traffic_->most_held.load(std::memory_order_relaxed);
    while (held > most && !traffic_->most_held.compare_exchange_weak(most, held, std::memory_order_relaxed)) {
    }
    return held > holding_limit_;
}

void Connection::crowded() {
    // One shedding at a time: the pool clears the flag when it is done.
    if (traffic_->over && !traffic_->shedding.exchange(true)) traffic_->over();
}

bool Connection::room_for(std::uint64_t size) {
    const std::uint64_t queued = mux_.queued();
    if (size > sending_limit_ || queued > sending_limit_ - size) return false;
    const std::uint64_t now = queued + size;
    auto most = traffic_->most_queued.load(std::memory_order_relaxed);
    while (now > most && !traffic_->most_queued.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
    return true;
}

void Connection::overflow() {
    // Ended as any lost connection is: the pool reports it, and what was
    // queued goes with it.
    if (!ended()) ++traffic_->overflowed;
    end();
}

std::uint64_t Connection::queued() {
    std::lock_guard lock(mutex_);
    return mux_.queued();
}

void Connection::consume(const mux::Record& record) {
    auto i = mux::index_of(record.stream);
    if (!i) core::broken::invariant("a record comes from a stream of this mux");
    // Giving credit back is summed here and applied in one step by the
    // writer: the node does not contend with the reader for the mutex.
    auto& owed = owed_[*i];
    // Early credit comes only with large envelopes: most records skip it.
    if (record.early) owed.early.fetch_add(record.early);
    // Early credit frees the multiplexer to grant more of an incomplete
    // envelope: always worth a wake-up (it comes only with large envelopes).
    if (!credit(owed, record.credit) && record.early) wake_.notify();
    untaken_.fetch_sub(record.payload.size() + record.name.size());
    // A paused reader looks again whether it may read.
    if (paused_.load()) drained_.notify();
}

bool Connection::credit(Owed& owed, std::uint64_t credit) {
    const std::uint64_t enough = std::max<std::uint64_t>(1, limits_.window / 4);
    auto before = owed.credit.fetch_add(credit);
    if (before < enough && before + credit >= enough) {
        wake_.notify();
        return true;
    }
    return false;
}

void Connection::give_back(mux::Record& record, std::uint64_t most) {
    if (record.credit <= most) return;
    auto i = mux::index_of(record.stream);
    if (!i) core::broken::invariant("a record comes from a stream of this mux");
    (void)credit(owed_[*i], record.credit - most);
    record.credit = most;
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
    {
        // What it queued is held no more (never called under this lock).
        std::lock_guard lock(mutex_);
        (void)recount();
    }
    wake_.notify();
    drained_.notify();
    // Stops a pending read or write; the reader and writer may be on two
    // threads, so the descriptor is closed only once both have finished.
    socket_->shutdown();
}

void Connection::finished() {
    if (running_.fetch_sub(1) != 1) return;
    socket_->close();
    // What it queued is held no more.
    std::lock_guard lock(mutex_);
    (void)recount();
}

void Connection::close_gracefully() {
    closing_ = true;
    wake_.notify();
}

namespace {

// The buffers of a sealed batch from byte `skip` on.
std::size_t buffers_of(const mux::Batch& batch, std::size_t skip, std::vector<asio::const_buffer>& into) {
    into.clear();
    std::size_t total = 0;
    batch.each([&](const std::uint8_t* p, std::size_t n) {
        if (skip >= n) {
            skip -= n;
            return;
        }
        into.emplace_back(p + skip, n - skip);
        total += n - skip;
        skip = 0;
    });
    return total;
}

}  // namespace

asio::awaitable<void> Connection::write() {
    auto self = shared_from_this();
    // Queued envelope bytes go out where they lie, between the frame headers.
    mux::Batch batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        if (ended()) break;
        batch.clear();  // the last write is done: the blocks it referred to go
        bool mine;
        std::size_t skip = 0;
        {
            std::lock_guard lock(mutex_);
            mine = !busy_;
            if (mine) {
                busy_ = true;
                // What the reader began to write goes on first, on its own.
                std::swap(batch, carry_);
                skip = std::exchange(carry_from_, 0);
                if (batch.empty()) {
                    if (pong_due_.exchange(false)) frame::header(batch.bytes, frame::Kind::Pong, 0, 0, 0);
                    if (ping_due_.exchange(false)) frame::header(batch.bytes, frame::Kind::Ping, 0, 0, 0);
                    settle_owed();
                    mux_.output(batch);
                    (void)recount();
                }
            } else {
                rerun_ = true;  // the reader is writing; it wakes this task when done
            }
        }
        if (!mine) {
            co_await wake_.wait();
            continue;
        }
        auto total = buffers_of(batch, skip, buffers);
        if (total == 0 && closing_) {
            if (!co_await socket_->write(asio::buffer(close_frame))) socket_->shutdown_write();
            break;  // still busy: nothing more is written
        }
        if (total != 0) {
            if (co_await socket_->write(buffers)) {
                end();
                break;
            }
            traffic_->written += total;
        }
        {
            // `rerun_` is the writer's own flag, cleared by the reader when it
            // gave `busy_` back: nothing to clear here.
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        if (total == 0) co_await wake_.wait();
    }
}

bool Connection::write_now(bool data) {
    if (!socket_->plain()) return false;
    {
        std::lock_guard lock(mutex_);
        // A rest left for the writer must go first: the writer's turn.
        if (busy_ || !carry_.empty()) return false;
        busy_ = true;
        if (pong_due_.exchange(false)) frame::header(carry_.bytes, frame::Kind::Pong, 0, 0, 0);
        settle_owed();
        if (data) {
            mux_.output(carry_);
            (void)recount();
        } else {
            mux_.updates(carry_.bytes);
            carry_.seal();
        }
    }
    // Only this task touches `carry_` until it gives up `busy_`.
    auto total = buffers_of(carry_, 0, reader_buffers_);
    std::size_t sent = 0;
    bool failed = false;
    if (total != 0) {
        auto n = socket_->try_write(reader_buffers_);
        failed = !n;
        if (n) sent = *n;
    }
    if (failed || sent == total) carry_.clear();
    bool again;
    {
        std::lock_guard lock(mutex_);
        carry_from_ = carry_.empty() ? 0 : sent;
        busy_ = false;
        again = rerun_ || !carry_.empty();
        rerun_ = false;
    }
    traffic_->written += sent;
    if (failed) end();
    if (again) wake_.notify();
    return true;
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
        // Handed on together, under the channel's lock once; up to a
        // handshake message after the handshake, which ends the connection.
        std::size_t good = 0;
        while (good < records.size() && records[good].stream != 1) ++good;
        bool sent = good == 0 || incoming.send_each(good, [&](std::size_t i) {
            return Incoming{Envelope{std::move(records[i]), self}};
        });
        if (sent && good == records.size()) return true;
        // What was not handed on (nobody listens, or that message and what
        // follows it) is not waiting.
        for (std::size_t i = sent ? good : 0; i < records.size(); ++i) {
            traffic_->waiting -= records[i].payload.size();
            untaken_ -= records[i].payload.size() + records[i].name.size();
        }
        return false;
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
                // When nobody is writing, this task writes what the frames
                // just handled made possible (as much as the socket takes at
                // once): waking the writer would cost another thread's wake.
                if ((credited || worth || pong_due_) && !write_now(credited)) wake_.notify();
                credited = false;
            }
            handled = false;
            // Past its own limit, or past what the connections may hold
            // together while it holds envelopes the node has not taken.
            auto full = [&] {
                auto untaken = untaken_.load();
                return untaken > untaken_limit_ || (untaken != 0 && traffic_->held() > holding_limit_);
            };
            if (full()) {
                paused_ = true;
                while (full() && !ended()) co_await drained_.wait();
                paused_ = false;
                last_read_ = now_ns();  // the pause is the node's, not the peer's silence
            }
            // The rest of a data frame inside a large envelope being filled is
            // read straight into it; anything else into the decoder, and
            // frames are parsed where they lie.
            std::span<std::uint8_t> room;
            auto rest = decoder->rest();
            bool header_only = false;
            if (rest || decoder->unparsed() < frame::header_size) {
                std::lock_guard lock(mutex_);
                if (rest) room = mux_.room(rest->first, rest->second);
                else header_only = mux_.filling();
            }
            bool direct = !room.empty();
            // Between the frames of a large envelope only the next header is
            // read into the decoder, so that its payload goes straight into
            // the envelope rather than through the decoder's buffer.
            if (!direct) {
                auto want = header_only ? frame::header_size - decoder->unparsed() : scratch_size;
                room = decoder->space(scratch_size).first(want);
            }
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

asio::awaitable<bool> Connection::probe(std::chrono::nanoseconds within) {
    auto self = shared_from_this();
    const auto asked = now_ns();
    const auto until = deadline::after(within);
    ping_due_ = true;
    wake_.notify();
    while (!ended()) {
        if (paused_ || last_read_.load() > asked) co_return true;
        if (until && deadline::Clock::now() >= *until) break;
        co_await select::first(deadline::sleep(std::chrono::milliseconds(2)), ended_.wait());
    }
    co_return false;
}

bool Connection::stuck(std::int64_t now) {
    std::lock_guard lock(mutex_);
    bool out = false;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& st = mux_.stream(mux::numbers[i]);
        auto& b = begun_[i];
        // Only an envelope the peer could have sent on counts: not one
        // whose window this side has not given back (its node is slow).
        if (!st.incomplete() || st.window == 0 || paused_) {
            b.since = 0;
            continue;
        }
        if (b.since == 0 || b.number != st.completed) {
            b.number = st.completed;
            b.since = now;
            continue;
        }
        if (now - b.since >= limits_.ping_timeout.count()) out = true;
    }
    return out;
}

asio::awaitable<void> Connection::keep_alive() {
    auto self = shared_from_this();
    const auto ping_after = limits_.ping_after.count();
    const auto ping_timeout = limits_.ping_timeout.count();
    while (!ended()) {
        auto now = now_ns();
        // An envelope begun and not completed within the ping time-out
        // ends the connection: a peer that keeps the connection alive but
        // never completes one would pin what it sent of it for good.
        if (stuck(now)) {
            end();
            break;
        }
        auto silent = now - last_read_.load();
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
        // Incomplete envelopes are looked at at least once a ping time-out.
        wait = std::min(wait, std::max<std::int64_t>(ping_timeout, 1));
        co_await select::first(deadline::sleep(std::chrono::nanoseconds(wait)), ended_.wait());
    }
}

asio::awaitable<bool> spoke(Tcp& tcp, std::chrono::nanoseconds within) {
    auto readable = co_await deadline::within(within, [](Tcp& tcp) -> asio::awaitable<bool> {
        // Readable also when the peer closed or failed: the read that follows
        // tells. Cut off by the deadline, the wait ends as aborted.
        auto [ec] = co_await tcp.async_wait(Tcp::wait_read, as_tuple(use_awaitable));
        co_return !ec;
    }(tcp));
    co_return readable.value_or(false);
}

asio::awaitable<std::expected<void, std::string>> shake(TlsStream& stream,
                                                        asio::ssl::stream_base::handshake_type side,
                                                        std::optional<std::chrono::steady_clock::time_point> at) {
    auto shaken = co_await deadline::within(at, [](TlsStream& s, asio::ssl::stream_base::handshake_type side)
                                                    -> asio::awaitable<std::error_code> {
        auto [ec] = co_await s.async_handshake(side, as_tuple(use_awaitable));
        co_return ec;
    }(stream, side));
    // Cut off by the deadline, the handshake may still end, as aborted.
    if (!shaken || (at && *shaken == asio::error::operation_aborted))
        co_return std::unexpected(std::string("the TLS handshake did not end in time"));
    if (*shaken) co_return std::unexpected(fmt::format("the TLS handshake failed: {}", shaken->message()));
    co_return std::expected<void, std::string>();
}

}  // namespace tavox::net::connection
