/*
 * Runs one node of a message network: it listens for inbound sockets, shakes hands over TLS when
 * an identity is set, and exchanges named payloads through a connection pool. Endpoint::start
 * builds the parts in order: identity, channel, listener, pool, accept loop, sender. Incoming
 * traffic from the pool and payloads a node sends to itself meet in one channel, which recv and
 * try_recv drain. The pool is shared by the accept loop, the handshakes and the copies of Sender.
 * Receiving and closing need the sender in place, so they belong before close and not on a
 * moved-from Endpoint.
 */
#include "tavox/net/endpoint.hpp"

#include <array>
#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/detail/host_port.hpp"
#include "tavox/net/select.hpp"
#include "tavox/core/broken.hpp"
#include "tavox/core/quote.hpp"

namespace tavox::net::endpoint {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::use_awaitable;
using detail::host_port;

core::node::Incarnation draw_incarnation() {
    core::node::Incarnation out{};
    if (RAND_bytes(out.data(), int(out.size())) != 1) {
        // The generator of the crypto library is seeded by the system; a
        // failure here leaves nothing sensible to fall back to.
        core::broken::invariant("the system's random source gives bytes");
    }
    return out;
}

// Errors of accept that a lack of resources explains: wait and try again
// rather than stop accepting for good. Asio reports them in its own system
// category, which maps to no portable condition, so the numbers are compared.
bool exhausted(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        // EMFILE is the descriptor limit of this process, ENFILE that of the whole system.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

// Takes its arguments by value because the loop outlives the frame of start that spawned it. An
// error that exhausted does not recognise, such as the cancellation caused by an abort, ends the
// loop.
asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<pool::Pool> pool,
                                  std::optional<tls::Identity> identity, std::chrono::nanoseconds timeout,
                                  std::shared_ptr<std::atomic<std::uint64_t>> starved) {
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(as_tuple(use_awaitable));
        if (ec) {
            if (!exhausted(ec)) break;
            ++*starved;
            // With no descriptor free, the waiting connection stays in the backlog and accept
            // would fail again at once, so without this pause the loop would spin.
            co_await deadline::sleep(std::chrono::milliseconds(100));
            continue;
        }
        std::error_code ignored;
        // Turns off Nagle's algorithm so small writes are not delayed. A failure costs only
        // latency, so the socket is used regardless.
        socket.set_option(tcp::no_delay(true), ignored);
        take(pool, std::move(socket), identity, timeout);
    }
}

}  // namespace

// Hands an accepted socket to the pool, at once when there is no identity, otherwise after a TLS
// handshake in its own coroutine, so a slow dialer does not hold up the accept loop. The greeting
// slot is claimed first and travels with the socket either way.
void take(const std::shared_ptr<pool::Pool>& pool, tcp::socket socket, const std::optional<tls::Identity>& identity,
          std::chrono::nanoseconds timeout) {
    auto slot = pool->greeting_slot();
    if (!identity) {
        pool->accept(connection::Socket(std::move(socket)), std::move(slot));
        return;
    }
    // Fetched before the call below, which moves the socket away.
    auto ex = socket.get_executor();
    // The lambda captures nothing and gets everything as parameters: those are kept in the
    // coroutine frame, whereas captures would die with the temporary lambda.
    spawn::spawn(ex, [](std::shared_ptr<pool::Pool> pool, tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                        std::chrono::nanoseconds timeout,
                        std::shared_ptr<pool::Pool::Greeting> slot) -> asio::awaitable<void> {
        std::unique_ptr<connection::TlsStream> stream;
        auto shaking = [&]() -> asio::awaitable<void> {
            // The deadline is fixed before the wait for the first bytes, so that wait counts
            // against the handshake timeout rather than adding to it.
            auto at = deadline::after(timeout);
            limits::Limits bounds;
            bounds.handshake_timeout = timeout;
            // A dialer's TLS greeting comes at once; silence only holds a slot.
            if (!co_await connection::spoke(socket, limits::quiet_timeout(bounds))) co_return;
            auto shaken = std::make_unique<connection::TlsStream>(std::move(socket), *ctx);
            if (co_await connection::shake(*shaken, asio::ssl::stream_base::server, at)) stream = std::move(shaken);
        };
        // A newer handshake may take this one's slot, which drops the socket.
        co_await select::first(shaking(), slot->ended.wait());
        // The stream is set only by a completed handshake. The slot is checked again because it
        // may have been taken just as the handshake finished.
        if (stream && !slot->ended.is_set()) pool->accept(connection::Socket(std::move(stream)), std::move(slot));
    }(pool, std::move(socket), identity->server, timeout, std::move(slot)));
}

Sender::Sender(NodeId node, std::shared_ptr<pool::Pool> pool, channel::Sender<connection::Incoming> incoming,
               std::uint64_t limit)
    : node_(std::move(node)), pool_(std::move(pool)), incoming_(std::move(incoming)), limit_(limit) {}

// Success means the payload was handed on, not that it arrived. The limit counts the payload
// alone, and a payload of exactly the limit passes, also for a send to this node itself.
std::expected<void, std::string> Sender::send(const pool::Target& target, std::string_view kind,
                                              core::bytes::ByteView payload) const {
    if (payload.size() > limit_)
        return std::unexpected(fmt::format("payload of {} bytes exceeds the limit of {}", payload.size(), limit_));
    // A message to this very node skips the pool. The payload is only a view of the caller's
    // memory, so it is copied before it enters the channel.
    if (auto* n = std::get_if<pool::Node>(&target); n && n->id == node_) {
        incoming_.send(connection::Local{std::string(kind), core::bytes::Bytes(payload.begin(), payload.end())});
        return {};
    }
    pool_->send(target, kind, payload, batch_.get());
    return {};
}

// The copy shares the pool and channel but has a fresh batch; further copies of it share that
// batch. A sender without one passes null to the pool, and its push does nothing.
Sender Sender::holding() const {
    Sender out = *this;
    out.batch_ = std::make_shared<pool::Batch>();
    return out;
}

void Sender::push() const {
    if (batch_) batch_->push();
}

// Each failure returns before the pool exists, and a listener already opened is closed as its
// local variable goes out of scope.
asio::awaitable<std::expected<Endpoint, Unstarted>> Endpoint::start(Config config) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<tls::Identity> identity;
    if (config.tls) {
        auto loaded = config.tls->identity();
        if (!loaded) co_return std::unexpected(Unstarted{loaded.error()});
        identity = std::move(*loaded);
    }
    auto [tx, rx] = channel::make<connection::Incoming>(config.ready);

    std::optional<tcp::acceptor> listener;
    std::optional<tcp::endpoint> bound;
    std::optional<std::string> advertised;
    if (config.bind) {
        auto [host, port] = host_port(*config.bind);
        tcp::resolver resolver(ex);
        auto [ec, found] = co_await resolver.async_resolve(host, port, tcp::resolver::passive, as_tuple(use_awaitable));
        if (ec) co_return std::unexpected(Unstarted{ec.message()});
        if (found.empty()) co_return std::unexpected(Unstarted{"could not resolve to any address"});
        std::error_code last;
        // The first address that opens, binds and listens wins, and the rest are not tried. If all
        // fail, the error of the last one is reported.
        for (auto& entry : found) {
            tcp::acceptor a(ex);
            std::error_code err;
            a.open(entry.endpoint().protocol(), err);
            if (!err) a.set_option(tcp::acceptor::reuse_address(true), err);
            if (!err) a.bind(entry.endpoint(), err);
            if (!err) a.listen(asio::socket_base::max_listen_connections, err);
            if (err) {
                last = err;
                continue;
            }
            listener.emplace(std::move(a));
            break;
        }
        if (!listener)
            co_return std::unexpected(
                Unstarted{fmt::format("could not listen on {}: {}", *config.bind, last.message()), last});
        std::error_code err;
        // Read back from the socket because a bind to port 0 lets the system choose the port.
        auto local = listener->local_endpoint(err);
        if (err) co_return std::unexpected(Unstarted{err.message()});
        bound = local;
        if (config.advertise) {
            advertised = config.advertise;
        } else {
            // The last colon is the one before the port, also for IPv6: "[::1]:0" gives the head
            // "[::1]", and if the system chose port 40000, "[::1]:40000" is advertised.
            auto colon = config.bind->rfind(':');
            auto head = colon == std::string::npos ? *config.bind : config.bind->substr(0, colon);
            advertised = fmt::format("{}:{}", head, local.port());
        }
    }

    if (advertised && advertised->size() > core::node::address_limit)
        co_return std::unexpected(Unstarted{fmt::format("the address {} is longer than the {} bytes an address may have",
                                                        core::quote::quote(core::quote::cut(*advertised, 64)),
                                                        core::node::address_limit)});
    // One value goes into both the greeting and the sender's own NodeId, so the identity told to
    // peers is the one that send compares targets with.
    auto incarnation = draw_incarnation();
    auto codecs = config.codecs.value_or(std::vector{compress::Name::zstd, compress::Name::lz4, compress::Name::zlib});
    handshake::Hello hello{config.name,          advertised,           incarnation,
                           codecs,               config.limits.frame, config.limits.message,
                           config.limits.window};
    auto pool = pool::Pool::make(pool::Settings{std::move(hello), config.limits, config.min_bytes, identity,
                                                config.address_map, config.on_peer, config.on_failure},
                                 tx, ex);
    Endpoint endpoint;
    endpoint.listening_ = bound;
    // The loop gets shared pointers and copies, never a reference to the endpoint, which is moved
    // on return while the loop may be running.
    if (listener)
        endpoint.accept_ = spawn::spawn(ex, accept_loop(std::move(*listener), pool, identity,
                                                        config.limits.handshake_timeout, endpoint.starved_accepts_));
    endpoint.sender_.emplace(NodeId{advertised, incarnation}, pool, tx, config.limits.message);
    endpoint.limits_ = config.limits;
    endpoint.receiver_ = std::move(rx);
    co_return std::move(endpoint);
}

// A moved-from optional still holds a value, so the sender and accept task of the source are
// reset; otherwise its destructor would abort the loop and close the pool now owned here.
Endpoint::Endpoint(Endpoint&& other) noexcept
    : sender_(std::move(other.sender_)),
      held_(std::move(other.held_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)),
      limits_(other.limits_),
      receiver_(std::move(other.receiver_)),
      accept_(std::move(other.accept_)),
      listening_(other.listening_),
      starved_accepts_(other.starved_accepts_) {
    other.sender_.reset();
    other.accept_.reset();
}

Endpoint::~Endpoint() { drop(); }

bool Endpoint::exposed() const {
    if (!listening_) return false;
    auto address = listening_->address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return !address.is_loopback();
}

// Stops everything without waiting, which a destructor needs as it cannot await. After close or a
// move both members are empty and this does nothing.
void Endpoint::drop() {
    if (accept_) accept_->abort();
    if (sender_) sender_->pool()->close(true);
}

std::uint64_t Endpoint::waiting() const { return sender_->pool()->counters()->waiting.load(); }

// Turns a channel item into the caller's result: a notice becomes the error text, and a local
// message has no peer.
std::expected<Received, std::string> Endpoint::taken(connection::Incoming next) {
    if (auto* local = std::get_if<connection::Local>(&next))
        return Received{std::move(local->kind), std::move(local->payload), std::nullopt};
    if (auto* notice = std::get_if<connection::Notice>(&next)) return std::unexpected(std::move(notice->text));
    auto& envelope = std::get<connection::Envelope>(next);
    envelope.connection->consume(envelope.record);
    // The size must be read before the next line moves the payload out. Local messages do not
    // touch this counter.
    sender_->pool()->counters()->waiting -= envelope.record.payload.size();
    return Received{std::move(envelope.record.name), std::move(envelope.record.payload), envelope.connection->peer()};
}

asio::awaitable<std::optional<std::expected<Received, std::string>>> Endpoint::recv() {
    if (auto back = try_recv()) co_return back;
    // Waiting on the channel alone would miss held items, so try_recv goes first. An empty result
    // here comes after a wait, while in try_recv it only means nothing is ready yet.
    auto next = co_await receiver_.recv();
    if (!next) co_return std::nullopt;
    co_return taken(std::move(*next));
}

namespace {

// Zero means "not actor traffic", so an empty actor payload counts as 1: sizes 300 and 0 give 300
// and 1.
std::uint64_t actor_bytes(const connection::Incoming& item) {
    if (auto* local = std::get_if<connection::Local>(&item))
        return local->kind == mux::actors ? std::max<std::size_t>(local->payload.size(), 1) : 0;
    if (auto* envelope = std::get_if<connection::Envelope>(&item))
        return envelope->record.name == mux::actors ? std::max<std::size_t>(envelope->record.payload.size(), 1) : 0;
    return 0;
}

}  // namespace

// With hold_actors set, actor messages are put aside in order of arrival and the first other item
// is returned. Without it, held ones come out first. For example, actor payloads of 300 and 0
// bytes followed by a notice leave held_bytes_ at 301 and return the notice; the next call without
// holding returns the 300 bytes and leaves 1.
std::optional<std::expected<Received, std::string>> Endpoint::try_recv(bool hold_actors) {
    if (!hold_actors && !held_.empty()) {
        auto next = std::move(held_.front());
        held_.pop_front();
        held_bytes_ -= actor_bytes(next);
        return taken(std::move(next));
    }
    for (;;) {
        auto next = receiver_.try_recv();
        if (!next) return std::nullopt;
        const auto bytes = hold_actors ? actor_bytes(*next) : 0;
        if (bytes == 0) return taken(std::move(*next));
        // Held with its credit: the peer's flow control holds back the
        // rest of its actor traffic, within one window of the connection.
        if (auto* envelope = std::get_if<connection::Envelope>(&*next))
            envelope->connection->give_back(envelope->record, mux::reserve(limits_));
        held_bytes_ += bytes;
        held_.push_back(std::move(*next));
    }
}

// Shuts down in order, and must find the sender still set, so it runs once per endpoint. Unless
// aborting, it gives the pool up to the handshake timeout to become idle.
asio::awaitable<void> Endpoint::close(bool abort) {
    if (accept_) {
        accept_->abort();
        // Waits for the loop to end, so that it hands no further socket to a pool that is closing.
        co_await accept_->done();
    }
    auto pool = sender_->pool();
    pool->close(abort);
    if (!abort) {
        auto until = deadline::later(deadline::Clock::now(), limits_.handshake_timeout);
        while (!pool->idle() && deadline::Clock::now() < until) co_await deadline::sleep(std::chrono::milliseconds(5));
    }
    // Cuts off whatever the grace period left open. It reaches the pool through the sender, so it
    // must come before the resets.
    drop();
    accept_.reset();
    sender_.reset();
    held_.clear();
    held_bytes_ = 0;
    receiver_.close();
}

}  // namespace tavox::net::endpoint
