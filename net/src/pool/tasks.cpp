// The tasks of the pool: dialling an address, greeting an accepted socket,
// and watching a registered connection until it ends.
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/detail/host_port.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/net/select.hpp"
#include "tavox/net/spawn.hpp"

namespace tavox::net::pool {

namespace {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::use_awaitable;
using detail::host_port;

// Resolves and connects, trying each resolved address in turn; else why not.
asio::awaitable<std::expected<tcp::socket, std::string>> connect(std::string target) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [host, port] = host_port(target);
    auto [ec, found] = co_await resolver.async_resolve(host, port, as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    if (found.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
    std::error_code last;
    for (auto& entry : found) {
        tcp::socket socket(ex);
        auto [err] = co_await socket.async_connect(entry.endpoint(), as_tuple(use_awaitable));
        if (!err) co_return std::move(socket);
        last = err;
    }
    co_return std::unexpected(last.message());
}

}  // namespace

std::unique_ptr<connection::Greeting> Pool::greeting(connection::Socket socket) {
    return std::make_unique<connection::Greeting>(std::move(socket), settings_.limits, settings_.min_bytes, counters_);
}

asio::awaitable<void> Pool::start(std::string address, notify::Notify wake) {
    auto self = shared_from_this();
    co_await select::first(wake.wait(), closed_.wait(), dial(std::move(address)));
}

asio::awaitable<void> Pool::dial(std::string address) {
    auto self = shared_from_this();
    auto& limits = settings_.limits;

    // The redial pause, cut short when a node the address never failed for
    // is queued meanwhile.
    std::optional<Clock::time_point> rest;
    std::optional<notify::Notify> hurry;
    {
        std::lock_guard lock(mutex_);
        if (auto b = state_.backoffs.find(address); b != state_.backoffs.end() && b->second.next > Clock::now())
            rest = b->second.next;
        if (auto d = state_.dials.find(address); d != state_.dials.end()) hurry = d->second.hurry;
    }
    if (rest && hurry) co_await select::first(deadline::sleep_until(*rest), hurry->wait());
    else if (rest) co_await deadline::sleep_until(*rest);

    // The address map.
    std::string target = address;
    if (settings_.address_map) {
        auto& map = *settings_.address_map;
        std::string asked = address;
        target = co_await map(std::move(asked));
    }

    // Resolve and connect.
    auto tcp_socket = co_await deadline::within(deadline::after(limits.connect_timeout), connect(target));
    if (!tcp_socket || !*tcp_socket) {
        failed(address, tcp_socket ? tcp_socket->error()
                                   : fmt::format("the connection was not made within {} ms",
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     limits.connect_timeout)
                                                     .count()));
        unreached(address);
        co_return;
    }
    auto socket = std::move(**tcp_socket);
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    // TLS.
    std::unique_ptr<connection::Greeting> greeting;
    if (settings_.tls) {
        auto stream = std::make_unique<connection::TlsStream>(std::move(socket), *settings_.tls->client);
        SSL_set_tlsext_host_name(stream->native_handle(), tls::server_name);
        auto shaken = co_await connection::shake(*stream, asio::ssl::stream_base::client,
                                                 deadline::after(limits.handshake_timeout));
        if (!shaken) {
            failed(address, shaken.error());
            unreached(address);
            co_return;
        }
        // Whoever accepts is a node: a client's certificate chains to the
        // same roots, and its use tells them apart.
        if (settings_.tls->checks_servers && !tls::names_a_node(stream->native_handle())) {
            failed(address, fmt::format("it is no node: {}", tls::not_a_node));
            unreached(address);
            co_return;
        }
        greeting = self->greeting(connection::Socket(std::move(stream)));
    } else {
        greeting = self->greeting(connection::Socket(std::move(socket)));
    }

    // The hello exchange.
    auto answer = co_await deadline::within(
        deadline::after(limits.handshake_timeout),
        [](connection::Greeting& g, const handshake::Hello& hello)
            -> asio::awaitable<std::expected<handshake::Message, std::string>> {
            handshake::Message message = hello;
            if (auto said = co_await g.say(message); !said) co_return std::unexpected(said.error().message());
            auto heard = co_await g.hear();
            if (!heard)
                co_return std::unexpected(heard.error().kind == connection::Broken::Closed
                                              ? std::string("the other side closed the connection")
                                              : std::move(heard.error().text));
            co_return std::move(*heard);
        }(*greeting, settings_.hello));
    if (!answer || !*answer) {
        // Without TLS on one side only, the other side's first bytes break the
        // exchange; with TLS 1.3, a refused certificate shows here too.
        failed(address, answer ? fmt::format("the handshake broke: {}", answer->error())
                               : std::string("the handshake did not end in time"));
        unreached(address);
        co_return;
    }

    // The answer.
    auto& message = **answer;
    if (auto* ack = std::get_if<handshake::HelloAck>(&message)) {
        greeting->codec(ack->codec);
        NodeId peer{ack->address, ack->incarnation};
        // An answer that names another address than the one dialled is a
        // claim like a hello's: it takes no working link's place.
        bool kept = false;
        if (ack->address != address) kept = !co_await displaces(peer);
        if (kept) {
            greeting.reset();
            unreached(address);
            co_return;
        }
        connection::Greeting::run(std::move(greeting), peer, incoming_,
                                  [&](const auto& conn) { register_(conn, peer, true, address); });
    } else if (auto* reject = std::get_if<handshake::HelloReject>(&message)) {
        // A node dialling its own address under another name (every node
        // given the whole seed list does) is no failure worth a notice.
        bool notice = false;
        if (reject->reason != "connection to itself") {
            std::lock_guard lock(mutex_);
            if (auto d = state_.dials.find(address); d != state_.dials.end())
                for (auto& q : d->second.queue)
                    if (std::holds_alternative<Address>(q.target)) notice = true;
        }
        if (notice)
            incoming_.send(connection::Notice{
                fmt::format("{} refused the connection: {}", address, handshake::shown(reject->reason))});
        if (reject->reason != "connection to itself")
            failed(address, fmt::format("it refused the connection: {}", handshake::shown(reject->reason)));
        unreached(address);
    } else if (std::holds_alternative<handshake::HelloDuplicate>(message)) {
        // The peer keeps its own dial to this node: its connection takes this
        // dial's queue when it registers, which ends this task. Should none
        // come, the queued messages are lost like on any failed dial.
        greeting.reset();
        co_await deadline::sleep(limits.handshake_timeout);
        unreached(address);
    } else {
        unreached(address);
    }
}

void Pool::accept(connection::Socket socket) {
    return accept(std::move(socket), nullptr);
}

void Pool::accept(connection::Socket socket, std::shared_ptr<Greeting> slot) {
    {
        std::lock_guard lock(mutex_);
        if (state_.closing) {
            socket.close();
            return;
        }
    }
    auto self = shared_from_this();
    auto greeting = self->greeting(std::move(socket));
    if (!slot) slot = std::make_shared<Greeting>();
    spawn::spawn(executor_, [](std::shared_ptr<Pool> pool, std::unique_ptr<connection::Greeting> g,
                               std::shared_ptr<Greeting> slot) -> asio::awaitable<void> {
        // Held until the handshake is over; a newer handshake may end it.
        co_await select::first(pool->greet(std::move(g)), pool->closed_.wait(), slot->ended.wait());
    }(self, std::move(greeting), std::move(slot)));
}

asio::awaitable<void> Pool::greet(std::unique_ptr<connection::Greeting> greeting) {
    auto self = shared_from_this();
    // A dialer speaks at once; a socket that stays silent only holds a slot.
    // (Over TLS the TLS accept has looked already, and bytes may wait inside
    // the TLS layer where the socket does not show them.)
    if (greeting->socket().plain() &&
        !co_await connection::spoke(greeting->socket().tcp(), limits::quiet_timeout(settings_.limits)))
        co_return;
    auto heard = co_await deadline::within(deadline::after(settings_.limits.handshake_timeout), greeting->hear());
    if (!heard || !*heard) co_return;
    auto* hello = std::get_if<handshake::Hello>(&**heard);
    if (!hello) co_return;
    auto ack = handshake::answer(*hello, settings_.hello);
    if (!ack) {
        // (Arguments built beforehand: gcc 12 mishandles temporaries made
        // inside an awaited call's arguments.)
        handshake::Message refusal = handshake::HelloReject{ack.error()};
        co_await connection::Greeting::reject(std::move(greeting), std::move(refusal));
        co_return;
    }
    // Under mutual TLS a peer that says it is a node (it names an address
    // to be reached at) holds a node's certificate: a client's may not.
    if (settings_.tls && settings_.tls->checks_clients && hello->address &&
        !tls::names_a_node(greeting->socket().tls())) {
        handshake::Message refusal = handshake::HelloReject{std::string(tls::not_a_node)};
        co_await connection::Greeting::reject(std::move(greeting), std::move(refusal));
        co_return;
    }
    NodeId peer{hello->address, hello->incarnation};
    if (crowded(peer)) {
        handshake::Message refusal = handshake::HelloReject{fmt::format(
            "the address {} has {} connections here already", handshake::shown(*peer.address), per_address)};
        co_await connection::Greeting::reject(std::move(greeting), std::move(refusal));
        co_return;
    }
    bool duplicate = keeps_own(peer);
    if (!duplicate) duplicate = !co_await displaces(peer);
    if (duplicate) {
        handshake::Message duplicate = handshake::HelloDuplicate{};
        co_await connection::Greeting::reject(std::move(greeting), std::move(duplicate));
        co_return;
    }
    handshake::Message acknowledgement = *ack;
    if (!co_await greeting->say(acknowledgement)) co_return;
    greeting->codec(ack->codec);
    // Known to the pool before its reader starts: an answer to what it
    // carries first (from a client, which has no address to dial) goes back
    // over it.
    connection::Greeting::run(std::move(greeting), peer, incoming_,
                              [&](const auto& conn) { register_(conn, peer, false, std::nullopt); });
}

asio::awaitable<bool> Pool::displaces(const NodeId& peer) {
    auto self = shared_from_this();
    // A client's id is known only to the members it asked, which are trusted
    // as far as it is: only a member's, public in every member list, is worth
    // posing as. (And a client's greeting never waits for the pool's lock.)
    if (!peer.address) co_return true;
    std::shared_ptr<connection::Connection> held;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.links.find(peer); it != state_.links.end() && !it->second.connection->ended())
            held = it->second.connection;
    }
    // One that is silent (its peer went, and the newcomer may be that peer
    // come back over a new connection) gives way; `register_` ends it.
    if (!held) co_return true;
    const auto within = limits::probe_timeout(settings_.limits);
    const bool answered = co_await held->probe(within);
    co_return !answered;
}

// Ends with the connection; the hook it was spawned with lets go of it.
asio::awaitable<void> Pool::watch(std::shared_ptr<connection::Connection> conn) { co_await conn->over(); }

void Pool::forget(const NodeId& peer, const std::shared_ptr<connection::Connection>& conn) {
    bool removed = false;
    bool closing;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.links.find(peer); it != state_.links.end() && it->second.connection == conn) {
            state_.links.erase(it);
            epoch_.fetch_add(1, std::memory_order_release);
            removed = true;
        }
        std::erase_if(state_.connections, [&](auto& entry) { return entry.second.connection == conn; });
        closing = state_.closing;
    }
    if (removed && !closing && settings_.on_peer) (*settings_.on_peer)(Lost{peer});
}

}  // namespace tavox::net::pool
