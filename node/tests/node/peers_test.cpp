// A node task on 127.0.0.1 against a raw peer that speaks the protocol with
// the transport's own framing but misbehaves where it may: it takes the
// credit the node gives and gives none back.
#include "harness.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "tavox/core/replication/messages.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/frame.hpp"
#include "tavox/net/handshake.hpp"
#include "tavox/net/mux.hpp"
#include "tavox/node/membership/wire.hpp"
#include "tavox/node/replication/wire.hpp"

using namespace tavox;
using namespace tavox::test;
using asio::awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using core::bytes::Bytes;
using core::node::NodeId;

namespace {

const Kind kind{"t", std::nullopt, std::nullopt, 3, false, core::replication::owner::Level::majority};

// Membership timings long enough that the raw peer, which answers no
// probe, stays a member for the whole test.
Cluster config(std::vector<std::string> seeds = {}) { return on_loopback(std::move(seeds), 60s, 120s); }

std::uint16_t port_of(const std::string& address) {
    return std::uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The raw peer. What it sends goes out only within the credit the node
// gave; what the node sends it is read and thrown away, and never credited
// back: the node's data to it stops at its first window.
class Raw {
public:
    Raw(asio::any_io_executor ex, NodeId id, net::limits::Limits limits)
        : id_(std::move(id)), limits_(limits), socket_(ex), out_(limits, 1 << 30), decoder_(limits.frame) {}

    const NodeId& id() const { return id_; }
    bool closed() const { return closed_; }

    awaitable<bool> greet(std::uint16_t port) {
        co_await socket_.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
        net::handshake::Hello hello{"tavox", id_.address, id_.incarnation, {}, limits_.frame, limits_.message,
                                   limits_.window};
        auto [kind, body] = net::handshake::encode(hello);
        out_.send(1, kind, body);
        co_await flush();
        // The answer: one envelope on stream 1.
        net::mux::Mux in(limits_, 1 << 30);
        while (!closed_) {
            auto f = co_await next();
            if (!f) co_return false;
            if (auto* d = std::get_if<net::frame::Data>(&*f); d && d->stream == 1) {
                auto records = in.receive(std::move(*f));
                if (records && !records->empty())
                    co_return std::holds_alternative<net::handshake::HelloAck>(
                        net::handshake::decode(records->front().name, records->front().payload).value_or(
                            net::handshake::Message{net::handshake::HelloDuplicate{}}));
            }
        }
        co_return false;
    }

    // Sends one envelope, reading what the node sends until it has the
    // credit for it; false once the node closed the connection.
    awaitable<bool> say(std::string_view kind, const Bytes& payload) {
        out_.send(kind == "replication" ? 5 : 3, kind, payload);
        co_await flush();
        while (!closed_ && out_.stream(kind == "replication" ? 5 : 3).queued != 0) {
            auto f = co_await next();
            if (!f) break;
            co_await flush();
        }
        co_return !closed_;
    }

    // Reads until the node closes the connection; false when it does not
    // within `patience`.
    awaitable<bool> ends(std::chrono::seconds patience) {
        auto done = co_await net::deadline::within(patience, [](Raw& self) -> awaitable<void> {
            while (co_await self.next()) {
            }
        }(*this));
        co_return done && closed_;
    }

private:
    awaitable<void> flush() {
        auto bytes = out_.output();
        if (bytes.empty() || closed_) co_return;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), as_tuple(asio::use_awaitable));
        if (ec) closed_ = true;
    }

    // The next frame; window updates give credit, the rest is thrown away.
    awaitable<std::optional<net::frame::Frame>> next() {
        for (;;) {
            auto f = decoder_.frame();
            if (!f) {
                closed_ = true;
                co_return std::nullopt;
            }
            if (*f) {
                if (std::holds_alternative<net::frame::WindowUpdate>(**f)) (void)out_.receive(net::frame::Frame(**f));
                co_return std::move(**f);
            }
            std::array<std::uint8_t, 65536> buf;
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec || n == 0) {
                closed_ = true;
                co_return std::nullopt;
            }
            decoder_.feed(core::bytes::ByteView(buf.data(), n));
        }
    }

    NodeId id_;
    net::limits::Limits limits_;
    tcp::socket socket_;
    net::mux::Mux out_;
    net::frame::Decoder decoder_;
    bool closed_ = false;
};

}  // namespace

// A member that keeps asking for a large page (each answer about a mebibyte)
// and takes none of the answers: the node queues for it no more than its
// sending limit, then ends the connection, and goes on serving others (a
// new member joins, an ask is answered).
TEST(RawPeer, ThatTakesNothingWhileItKeepsAskingIsCutOff) {
    Threads threads;
    auto a = std::make_unique<Started>();
    auto started = threads.wait(Running::start(config(), {kind}, a->host, true));
    ASSERT_TRUE(started) << started.error().text;
    a->running.emplace(std::move(*started));
    const auto& node = a->running->node();
    const auto limits = config().limits;
    const auto address = *node.id().address;

    NodeId raw_id{"127.0.0.1:1", {}};
    raw_id.incarnation.fill(0x5a);
    struct Seen {
        bool greeted = false, member = false, ended = false;
        int asked = 0;
    };
    auto seen = threads.wait([&]() -> awaitable<Seen> {
        Seen out;
        Raw raw(co_await asio::this_coro::executor, raw_id, limits);
        out.greeted = co_await raw.greet(port_of(address));
        if (!out.greeted) co_return out;
        // It joins the cluster as any node would.
        namespace mw = node::membership::wire;
        // (Arguments made beforehand: gcc 12 mishandles temporaries made
        // inside an awaited call's arguments.)
        core::membership::table::Record own{raw_id, 0, {"t"}, core::membership::table::Status::alive};
        const auto join = mw::encode(mw::Message{own, mw::Body{core::membership::views::View{
                                                          core::membership::views::Join{}}}});
        co_await raw.say("membership", join);
        for (int i = 0; i < 2000 && !out.member; ++i) {
            for (const auto& m : node.members())
                if (m.node == raw_id) out.member = true;
            if (!out.member) co_await net::deadline::sleep(5ms);
        }
        // A state of one large page, written at this node as at any replica.
        namespace msg = core::replication::messages;
        const msg::Epoch epoch{1, raw_id};
        msg::PageMap pages;
        pages["p"] = Bytes(1 << 20, 7);
        const auto accept = node::replication::wire::encode(
            msg::Request{msg::Accept{"t", "k", msg::Stamp{epoch, 1}, std::nullopt, 0, true, std::move(pages), {}}});
        co_await raw.say("replication", accept);
        // Then asks for it over and over: small requests, large answers.
        const auto fetch = node::replication::wire::encode(msg::Request{msg::FetchPages{"t", "k", epoch, {"p"}, 0}});
        const int most = int(net::limits::sending_limit(limits) >> 20) + 64;
        for (; out.asked < most && !raw.closed(); ++out.asked)
            if (!co_await raw.say("replication", fetch)) break;
        out.ended = co_await raw.ends(60s);
        co_return out;
    }());
    EXPECT_TRUE(seen.greeted);
    EXPECT_TRUE(seen.member);
    EXPECT_TRUE(seen.ended);
    auto& counters = *node.reach()->pool->counters();
    EXPECT_LE(counters.most_queued.load(), net::limits::sending_limit(limits));
    EXPECT_EQ(counters.overflowed.load(), 1u);

    // Others are served as before.
    auto b = std::make_unique<Started>();
    auto joined = threads.wait(net::deadline::within(60s, Running::start(config({address}), {kind}, b->host, true)));
    ASSERT_TRUE(joined && *joined);
    b->running.emplace(std::move(**joined));
    const auto& bn = b->running->node();
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : bn.members())
            if (m.node == node.id()) return true;
        return false;
    }));
    // A key the first node owns (the raw peer, still a member, owns others).
    std::string key;
    for (int i = 0; key.empty() && i < 1000; ++i) {
        auto placed = threads.wait(bn.placed("t", "k" + std::to_string(i)));
        if (placed.owner == node.id()) key = "k" + std::to_string(i);
    }
    ASSERT_FALSE(key.empty());
    ASSERT_TRUE(bn.deliver("t", key, Bytes{1}, core::node::Reply{bn.id(), 1}, {}));
    EXPECT_TRUE(eventually([&] { return b->host->settled(1).has_value(); }));
    threads.wait(Running::crash(std::move(*b->running)));
    threads.wait(Running::crash(std::move(*a->running)));
}
