// Two endpoints over real sockets on 127.0.0.1.
#include <mutex>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "certs.hpp"
#include "run.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/net/handshake.hpp"
#include "tavox/net/mux.hpp"
#include "tavox/net/spawn.hpp"

using namespace tavox::net;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;
using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;

namespace {

limits::Limits small_limits() {
    limits::Limits l;
    l.frame = 16384;
    l.message = 65536;
    l.window = 32768;
    l.handshake_timeout = 20s;  // bounds on waits that normally end at once
    return l;
}

endpoint::Config config(std::string name = "tavox") {
    endpoint::Config c;
    c.name = std::move(name);
    c.bind = "127.0.0.1:0";
    c.limits = small_limits();
    c.min_bytes = 512;
    return c;
}

awaitable<endpoint::Endpoint> start(endpoint::Config c) {
    auto e = co_await endpoint::Endpoint::start(std::move(c));
    if (!e) throw std::runtime_error(e.error().text);
    co_return std::move(*e);
}

// The address of a port nobody listens on.
// A port free now, for a node the test starts on it later: until then a
// dial there is refused, but another process may take it meanwhile.
std::string free_address(asio::any_io_executor ex) {
    tcp::acceptor probe(ex, {asio::ip::address_v4::loopback(), 0});
    auto address = fmt::format("127.0.0.1:{}", probe.local_endpoint().port());
    probe.close();
    return address;
}

// An address nobody listens on for as long as this lives: the port stays
// bound (without SO_REUSEADDR, never listening), so a dial there is refused
// and no other process's listener or outgoing connection can take it, as one
// run beside the others under ThreadSanitizer once did with a closed port.
struct Unheard {
    tcp::socket held;
    std::string address;
};

Unheard nobody_listens(asio::any_io_executor ex) {
    tcp::socket held(ex);
    held.open(tcp::v4());
    held.bind({asio::ip::address_v4::loopback(), 0});
    auto address = fmt::format("127.0.0.1:{}", held.local_endpoint().port());
    return {std::move(held), std::move(address)};
}

// Peer events collected from any transport thread.
struct Peers {
    std::pair<channel::Sender<pool::Peer>, channel::Receiver<pool::Peer>> ch = channel::make<pool::Peer>();
    pool::OnPeer callback() {
        return std::make_shared<std::function<void(pool::Peer)>>([tx = ch.first](pool::Peer p) { tx.send(p); });
    }
};

// What an endpoint's on_failure was told, each "address reason".
struct Failures {
    std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> said =
        std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    pool::OnFailure callback() const {
        return std::make_shared<std::function<void(const std::string&, const std::string&)>>(
            [said = said](const std::string& address, const std::string& reason) {
                std::lock_guard lock(said->first);
                said->second.push_back(address + " " + reason);
            });
    }
    // The first, once `peer` reported `to` unreached.
    std::string first(const std::optional<pool::Peer>& peer, const NodeId& to) const {
        std::lock_guard lock(said->first);
        if (peer != std::optional<pool::Peer>(pool::Unreached{to})) return "not unreached";
        return said->second.empty() ? std::string("nothing said") : said->second[0];
    }
};

// A payload that names its stream's sequence number and carries a hash of
// the rest, compressible enough for the codecs to take it.
std::uint64_t digest(const Bytes& p) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p.data()) + 16, p.size() - 16));
}

Bytes payload(std::mt19937_64& rng, std::uint64_t seq, std::size_t size) {
    Bytes out(std::max<std::size_t>(size, 16), std::uint8_t(rng()));
    for (std::size_t i = 16; i < out.size(); i += 61) out[i] = std::uint8_t(rng());
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(seq >> (8 * i));
    auto sum = digest(out);
    for (int i = 0; i < 8; ++i) out[8 + i] = std::uint8_t(sum >> (8 * i));
    return out;
}

std::optional<std::uint64_t> check(const Bytes& p) {
    if (p.size() < 16) return std::nullopt;
    std::uint64_t seq = 0, want = 0;
    for (int i = 0; i < 8; ++i) seq |= std::uint64_t(p[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) want |= std::uint64_t(p[8 + i]) << (8 * i);
    if (digest(p) != want) return std::nullopt;
    return seq;
}

struct Variant {
    const char* name;
    std::optional<std::vector<compress::Name>> codecs;
    bool tls;
    // A window far larger than what a socket takes at once, so that writes
    // are cut short and finished later; fewer envelopes then, being larger.
    bool wide = false;
    // Sent through a holding sender, pushed now and then and at the end.
    bool held = false;
};

class Exchange : public ::testing::TestWithParam<std::tuple<Variant, tavox::test::On>> {};

}  // namespace

TEST_P(Exchange, ManyEnvelopesArriveIntactInOrderAndTheCountersAgree) {
    auto [variant, on] = GetParam();
    tavox::test::Certs certs;
    if (variant.tls) {
        certs.ca("ca");
        certs.node("a", "ca");
        certs.node("b", "ca");
    }
    auto identity = [&](std::string n) {
        return tls::Tls{certs.path(n + ".pem"), certs.path(n + ".key"), certs.path("ca.pem"), true};
    };
    // On the threads the races are at the start, in the flow and at the
    // close, not in the length of the run: a quarter of the envelopes.
    const int count = (variant.wide ? 3000 : 20000) / (on == tavox::test::On::threads ? 4 : 1);
    auto result = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
        auto ca = config(), cb = config();
        ca.codecs = cb.codecs = variant.codecs;
        if (variant.wide) {
            ca.limits.frame = cb.limits.frame = 262144;
            ca.limits.message = cb.limits.message = 1 << 20;
            ca.limits.window = cb.limits.window = 4 << 20;
        }
        if (variant.tls) {
            ca.tls = identity("a");
            cb.tls = identity("b");
        }
        const auto live_before = spawn::live();
        auto a = co_await start(ca);
        auto b = co_await start(cb);
        const auto limit = ca.limits.message;
        std::mt19937_64 rng(42);
        const char* kinds[] = {"actors", "replies", "replication"};
        // Per channel: actor envelopes may pass the others of their stream
        // while they wait for its credit.
        std::map<std::string, std::uint64_t> sent;
        auto sender = variant.held ? a.sender().holding() : a.sender();
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < count; ++i) {
            std::string kind = kinds[rng() % 3];
            auto size = rng() % 20 == 0 ? rng() % (limit + 1) : rng() % 1024;
            auto p = payload(rng, sent[kind]++, i == 7 ? limit : size);  // one of exactly the limit
            EXPECT_TRUE(sender.send(pool::Node{b.sender().node()}, kind, p));
            if (variant.held && rng() % 16 == 0) sender.push();
            // The endpoints' tasks share this test's strand: a burst of
            // seconds (sanitized, under load) kept the dial from its own
            // steps past its connect timeout, which dropped what it queued.
            if (i % 16 == 15) co_await asio::post(ex, asio::use_awaitable);
        }
        sender.push();
        std::map<std::string, std::uint64_t> got;
        std::uint64_t bad = 0;
        for (int i = 0; i < count; ++i) {
            // Bounded: an envelope held back for good must fail the test. (A
            // sanitized build under load may take half a minute to dial and
            // compress what waited for the dial.)
            auto got_one = co_await deadline::within(deadline::after(300s), b.recv());
            if (!got_one) {
                ++bad;
                break;
            }
            auto& r = *got_one;
            if (!r || !*r) {
                ++bad;
                break;
            }
            auto& env = **r;
            if (!env.from || *env.from != a.sender().node()) ++bad;
            auto seq = check(env.payload);
            if (!seq || *seq != got[env.kind]++) ++bad;
        }
        // A closes; B's reader ends at the close frame, A's at B's end.
        auto ta_before = a.sender().pool();
        auto tb_before = b.sender().pool();
        co_await a.close(false);
        co_await b.close(false);
        // A closed pool is idle once its connections have ended; a writer
        // may still be between its last write and counting it (seen on the
        // threads: B's last window update read by A, not yet counted by B).
        // The counters are final once every task of the endpoints is done.
        // (Bounded by time, not by turns: a sanitized build under load may
        // take seconds to let its last tasks go.)
        const auto until = deadline::Clock::now() + 120s;
        while (spawn::live() > live_before && deadline::Clock::now() < until) co_await deadline::sleep(1ms);
        const std::uint64_t lingering = spawn::live() > live_before;
        auto ta = ta_before->traffic(), tb = tb_before->traffic();
        std::uint64_t all = 0;
        for (auto& [_, n] : got) all += n;
        co_return std::vector<std::uint64_t>{bad, all, ta.written + 12, tb.read, tb.written, ta.read, lingering};
    }, on);
    EXPECT_EQ(result[6], 0u) << "the endpoints' tasks ended after their close";
    EXPECT_EQ(result[0], 0u);
    EXPECT_EQ(result[1], std::uint64_t(count));
    EXPECT_EQ(result[2], result[3]) << "A wrote (and its close frame) what B read";
    EXPECT_EQ(result[4], result[5]) << "B wrote what A read";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, Exchange,
    ::testing::Combine(
        ::testing::Values(Variant{"plain", std::vector<compress::Name>{}, false},
                          Variant{"zstd", std::vector{compress::Name::zstd}, false},
                          Variant{"lz4", std::vector{compress::Name::lz4}, false},
                          Variant{"zlib", std::vector{compress::Name::zlib}, false},
                          Variant{"tls", std::nullopt, true},
                          Variant{"wide", std::vector<compress::Name>{}, false, true},
                          Variant{"held", std::vector<compress::Name>{}, false, false, true},
                          Variant{"held_zstd", std::vector{compress::Name::zstd}, false, false, true},
                          Variant{"held_tls", std::nullopt, true, false, true},
                          Variant{"held_wide", std::vector<compress::Name>{}, false, true, true}),
        ::testing::ValuesIn(tavox::test::places)),
    [](const auto& info) {
        auto on = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (on == tavox::test::On::threads ? "_threads" : "");
    });

TEST(Endpoint, CrossingDialsEndWithOneConnectionAndLoseNothing) {
    constexpr int each = 300;
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::size_t>> {
            auto a = co_await start(config());
            auto b = co_await start(config());
            auto idb = b.sender().node(), ida = a.sender().node();
            Bytes p(100, 7);
            // Both sides send at once, so their dials cross.
            std::thread other([&] {
                for (int i = 0; i < each; ++i) b.sender().send(pool::Node{ida}, "actors", p);
            });
            for (int i = 0; i < each; ++i) a.sender().send(pool::Node{idb}, "actors", p);
            other.join();
            std::size_t at_a = 0, at_b = 0;
            for (int i = 0; i < each; ++i) at_b += (co_await b.recv()).value().has_value();
            for (int i = 0; i < each; ++i) at_a += (co_await a.recv()).value().has_value();
            // Whichever dial lost has ended by now or ends shortly; what stays
            // linked is one connection per side, the same one.
            auto links = [](endpoint::Endpoint& e) {
                auto& pool = *e.sender().pool();
                std::lock_guard lock(pool.mutex_for_tests());
                std::size_t n = 0;
                for (auto& [_, link] : pool.state_for_tests().links) n += !link.connection->ended();
                return n;
            };
            co_return std::vector<std::size_t>{at_a, at_b, links(a), links(b)};
        }, on);
        EXPECT_EQ(r, (std::vector<std::size_t>{each, each, 1, 1}));
    }
}

TEST(Endpoint, ClosedPortIsUnreachedWithAJitteredBackoff) {
    EXPECT_EQ(pool::jitter(0), 792u);
    EXPECT_EQ(pool::jitter(1), 1146u);
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<int> {
            auto unheard = nobody_listens(ex);
            const std::string& address = unheard.address;
            Peers peers;
            auto c = config();
            c.on_peer = peers.callback();
            auto a = co_await start(c);
            NodeId ghost{address, {1}};
            auto& pool = *a.sender().pool();
            auto first = c.limits.redial_first;
            for (int round = 1; round <= 3; ++round) {
                auto t0 = pool::Clock::now();
                a.sender().send(pool::Node{ghost}, "actors", Bytes{1});
                a.sender().send(pool::Node{ghost}, "actors", Bytes{2});  // one report for both
                auto peer = co_await peers.ch.second.recv();
                auto t1 = pool::Clock::now();
                EXPECT_EQ(*peer, pool::Peer(pool::Unreached{ghost}));
                std::lock_guard lock(pool.mutex_for_tests());
                auto& backoff = pool.state_for_tests().backoffs.at(address);
                auto delay = first * (1 << (round - 1));
                EXPECT_EQ(backoff.delay, delay);
                EXPECT_GE(backoff.next, t0 + delay * 750 / 1000);
                EXPECT_LE(backoff.next, t1 + delay * 1250 / 1000);
            }
            co_return int(peers.ch.second.size());
        }, on);
        EXPECT_EQ(r, 0);
    }
}

// Durations of the limits may be centuries long: the redial pause and the
// graceful close's wait saturate instead of wrapping (UBSan stops a wrap).
TEST(Endpoint, HugeDurationsSaturate) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<bool> {
            auto unheard = nobody_listens(ex);
            const std::string& address = unheard.address;
            Peers peers;
            auto c = config();
            c.on_peer = peers.callback();
            c.limits.redial_first = std::chrono::nanoseconds::max();
            c.limits.redial_limit = std::chrono::nanoseconds::max();
            c.limits.handshake_timeout = std::chrono::nanoseconds::max();
            auto a = co_await start(c);
            NodeId ghost{address, {1}};
            a.sender().send(pool::Node{ghost}, "actors", Bytes{1});
            auto peer = co_await peers.ch.second.recv();
            EXPECT_EQ(*peer, pool::Peer(pool::Unreached{ghost}));
            {
                auto& pool = *a.sender().pool();
                std::lock_guard lock(pool.mutex_for_tests());
                auto& backoff = pool.state_for_tests().backoffs.at(address);
                EXPECT_EQ(backoff.delay, std::chrono::nanoseconds::max());
                // Three quarters of the longest delay at the least: centuries away.
                EXPECT_GT(backoff.next - pool::Clock::now(), std::chrono::hours(24 * 365 * 200));
            }
            // Nothing connected: the graceful close ends at once.
            co_await a.close(false);
            co_return true;
        }, on);
        EXPECT_TRUE(r);
    }
}

namespace {

// The next peer event, or none within a few seconds.
awaitable<std::optional<pool::Peer>> next_peer(Peers& peers) {
    auto got = co_await deadline::within(deadline::after(5s), peers.ch.second.recv());
    if (!got || !*got) co_return std::nullopt;
    co_return **got;
}

}  // namespace

TEST(Endpoint, AnAddressLessNodeWithoutALinkIsUnreached) {
    // A client has no address to dial: with no connection from it, what is
    // sent to it is reported like a failed dial's, by either sender.
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        for (bool held : {false, true}) {
            auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
                Peers peers;
                auto c = config();
                c.on_peer = peers.callback();
                auto a = co_await start(c);
                NodeId client{std::nullopt, {9}};
                auto sender = held ? a.sender().holding() : a.sender();
                auto sent = sender.send(pool::Node{client}, "replies", Bytes{1});
                sender.push();
                auto peer = co_await next_peer(peers);
                std::uint64_t dials;
                {
                    auto& pool = *a.sender().pool();
                    std::lock_guard lock(pool.mutex_for_tests());
                    dials = pool.state_for_tests().dials.size();
                }
                co_await a.close(true);
                co_return std::vector<std::uint64_t>{sent.has_value(), peer == pool::Peer(pool::Unreached{client}),
                                                     dials};
            }, on);
            EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1, 0})) << (held ? "holding sender" : "sender");
        }
    }
}

// A holding sender's envelope waits in its connection until `push`, which
// must hand it on by itself: on an idle connection whose keep-alive is far
// off nothing else carries it (plain TCP writes it at once, TLS wakes the
// writer).
TEST(Endpoint, PushHandsAHeldEnvelopeToAnIdleConnection) {
    tavox::test::Certs certs;
    certs.ca("ca");
    certs.node("a", "ca");
    certs.node("b", "ca");
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        for (bool tls : {false, true}) {
            auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
                auto ca = config(), cb = config();
                ca.limits.ping_after = cb.limits.ping_after = 24h;
                if (tls) {
                    ca.tls = tls::Tls{certs.path("a.pem"), certs.path("a.key"), certs.path("ca.pem"), true};
                    cb.tls = tls::Tls{certs.path("b.pem"), certs.path("b.key"), certs.path("ca.pem"), true};
                }
                auto a = co_await start(ca);
                auto b = co_await start(cb);
                const auto to_a = pool::Node{a.sender().node()}, to_b = pool::Node{b.sender().node()};
                // One round trip: the connection is established, and idle once
                // each side has taken what it was sent.
                auto within = [](endpoint::Endpoint& e) { return deadline::within(deadline::after(60s), e.recv()); };
                a.sender().send(to_b, "actors", Bytes{1});
                auto first = co_await within(b);
                b.sender().send(to_a, "replies", Bytes{2});
                auto back = co_await within(a);
                auto written = a.sender().pool()->traffic().written;
                auto held = a.sender().holding();
                held.send(to_b, "actors", Bytes{3});
                // Less than the held envelope's frame: on the threads the
                // writer, woken by the peer's window update, may still hand
                // back the reply's credit (a 12-byte update) meanwhile.
                const std::uint64_t held_frame = frame::header_size + 5 + std::string_view("actors").size() + 1;
                auto unpushed = a.sender().pool()->traffic().written - written >= held_frame;
                held.push();
                auto got = co_await within(b);
                std::uint64_t arrived = got && *got && **got && (***got).payload == Bytes{3};
                co_await a.close(true);
                co_await b.close(true);
                co_return std::vector<std::uint64_t>{first && *first && **first, back && *back && **back, unpushed,
                                                     arrived};
            }, on);
            EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1, 0, 1})) << (tls ? "tls" : "plain");
        }
    }
}

// A holding sender keeps the connection it found for a node until the
// pool's links change: once that connection has ended and the pool has let
// go of it, what the sender sends next goes over a new dial and arrives.
TEST(Endpoint, AHoldingSenderLeavesAnEndedConnectionForANewOne) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
            auto a = co_await start(config());
            auto b = co_await start(config());
            const auto idb = b.sender().node();
            auto& pool = *a.sender().pool();
            auto within = [](endpoint::Endpoint& e) { return deadline::within(deadline::after(10s), e.recv()); };
            auto arrived = [](const auto& got, const Bytes& payload) -> std::uint64_t {
                return got && *got && **got && (***got).payload == payload;
            };
            auto held = a.sender().holding();
            std::vector<std::uint64_t> out;
            for (std::uint8_t round = 1; round <= 3; ++round) {
                // Three sends a round, each taken before the next: the first
                // dials, the second finds the link and the third the
                // connection kept.
                for (std::uint8_t i = 1; i <= 3; ++i) {
                    held.send(pool::Node{idb}, "actors", Bytes{round, i});
                    held.push();
                    auto got = co_await within(b);
                    out.push_back(arrived(got, Bytes{round, i}));
                }
                // The connection ends; the pool forgets it.
                std::shared_ptr<connection::Connection> linked;
                {
                    std::lock_guard lock(pool.mutex_for_tests());
                    if (auto it = pool.state_for_tests().links.find(idb); it != pool.state_for_tests().links.end())
                        linked = it->second.connection;
                }
                if (!linked) co_return std::vector<std::uint64_t>{};
                linked->end();
                for (bool linked_still = true; linked_still;) {
                    co_await deadline::sleep(2ms);
                    std::lock_guard lock(pool.mutex_for_tests());
                    linked_still = pool.state_for_tests().links.contains(idb);
                }
            }
            co_await a.close(true);
            co_await b.close(true);
            co_return out;
        }, on);
        EXPECT_EQ(r, (std::vector<std::uint64_t>(9, 1)));
    }
}

// What a holding sender sends to a node arrives in order however the sender
// found the connection: here the pool's links change between two sends (a
// third node connects), so the second finds the same connection the long way
// while the first still waits for the push.
TEST(Endpoint, AHoldingSenderKeepsItsOrderWhenTheLinksChangeBetweenSends) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
            auto a = co_await start(config());
            auto b = co_await start(config());
            auto c = co_await start(config());
            const auto to_a = pool::Node{a.sender().node()}, to_b = pool::Node{b.sender().node()};
            auto within = [](endpoint::Endpoint& e) { return deadline::within(deadline::after(10s), e.recv()); };
            auto byte_of = [](const auto& got) -> std::uint64_t {
                return got && *got && **got && (***got).payload.size() == 1 ? (***got).payload[0] : 0;
            };
            auto held = a.sender().holding();
            std::vector<std::uint64_t> out;
            held.send(to_b, "actors", Bytes{1});  // dials
            held.push();
            out.push_back(byte_of(co_await within(b)));
            held.send(to_b, "actors", Bytes{2});  // finds the link; the batch keeps the connection
            held.send(to_b, "actors", Bytes{3});  // through the connection kept
            c.sender().send(to_a, "actors", Bytes{9});  // a new link: the links' epoch moves on
            out.push_back(byte_of(co_await within(a)));
            held.send(to_b, "actors", Bytes{4});  // the long way again, to the same connection
            held.push();
            for (int i = 0; i < 3; ++i) out.push_back(byte_of(co_await within(b)));
            co_await a.close(true);
            co_await b.close(true);
            co_await c.close(true);
            co_return out;
        }, on);
        EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 9, 2, 3, 4}));
    }
}

TEST(Endpoint, ADialQueueKeepsItsBoundThroughTheRedialPause) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<std::uint64_t>> {
            const auto before = spawn::live();
            auto unheard = nobody_listens(ex);
            const std::string& address = unheard.address;
            Peers peers;
            auto c = config();
            c.limits.redial_first = 30s;  // the second dial waits out its pause
            c.on_peer = peers.callback();
            auto a = co_await start(c);
            NodeId ghost{address, {1}};
            auto& pool = *a.sender().pool();
            a.sender().send(pool::Node{ghost}, "actors", Bytes{1});
            auto failed = co_await next_peer(peers);
            // Queued while the next dial sleeps: past the limit the sender hears
            // at once that the node is unreached.
            const auto limit = pool::dial_queue_limit(c.limits);
            Bytes payload(10'000, 5);
            std::uint64_t sent = 0;
            for (; sent <= limit; sent += payload.size()) a.sender().send(pool::Node{ghost}, "actors", payload);
            auto refused = co_await next_peer(peers);
            std::uint64_t queued;
            {
                std::lock_guard lock(pool.mutex_for_tests());
                queued = pool.state_for_tests().dials.at(address).queued;
            }
            // The dial still waits out its pause: it ends on the close, before
            // the threads stop (a wait left behind would outlive them).
            co_await a.close(false);
            for (int i = 0; i < 5000 && spawn::live() > before; ++i) co_await deadline::sleep(1ms);
            co_return std::vector<std::uint64_t>{failed == pool::Peer(pool::Unreached{ghost}),
                                                 refused == pool::Peer(pool::Unreached{ghost}), queued <= limit,
                                                 queued + 2 * payload.size() > limit};
        }, on);
        EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1, 1, 1}));
    }
}

// A node started again on the address of one that died (a new incarnation)
// is dialled at once, whatever pause the dead one's failures earned the
// address; a dial already sleeping out that pause for a seed is cut short.
TEST(Endpoint, ANewNodeOnARestingAddressIsDialledAtOnce) {
    for (bool seed_first : {false, true}) {
        for (auto on : tavox::test::places) {
            SCOPED_TRACE(tavox::test::shown(on));
            SCOPED_TRACE(seed_first ? "a seed's dial sleeps" : "no dial sleeps");
            auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<std::uint64_t>> {
                auto address = free_address(ex);
                Peers peers;
                auto c = config();
                c.limits.redial_first = 1h;  // a pause that would outlast the test
                c.on_peer = peers.callback();
                auto a = co_await start(c);
                NodeId dead{address, {1}};
                a.sender().send(pool::Node{dead}, "actors", Bytes{1});
                auto failed = co_await next_peer(peers);
                std::vector<std::uint64_t> out{failed == pool::Peer(pool::Unreached{dead})};
                // A seed's dial now sleeps out the pause.
                if (seed_first) a.sender().send(pool::Address{address}, "membership", Bytes{7});
                auto cb = config();
                cb.bind = address;
                auto b = co_await start(cb);
                const NodeId fresh = b.sender().node();
                a.sender().send(pool::Node{fresh}, "actors", Bytes{2});
                auto got = co_await deadline::within(deadline::after(60s), b.recv());
                std::vector<std::uint8_t> payloads;
                if (got && *got && **got) payloads.push_back((***got).payload.at(0));
                if (seed_first) {
                    got = co_await deadline::within(deadline::after(60s), b.recv());
                    if (got && *got && **got) payloads.push_back((***got).payload.at(0));
                }
                std::sort(payloads.begin(), payloads.end());
                out.push_back(payloads == (seed_first ? std::vector<std::uint8_t>{2, 7} : std::vector<std::uint8_t>{2}));
                co_await a.close(false);
                co_await b.close(false);
                co_return out;
            }, on);
            EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1}));
        }
    }
}

TEST(Endpoint, PausesOfAddressesThatFailedLongAgoAreForgotten) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<std::uint64_t>> {
            auto old_held = nobody_listens(ex), recent_held = nobody_listens(ex);
            const std::string &old = old_held.address, &recent = recent_held.address;
            Peers peers;
            auto c = config();
            c.limits.redial_first = 10ms;
            c.limits.redial_limit = 20ms;
            c.on_peer = peers.callback();
            auto a = co_await start(c);
            auto& pool = *a.sender().pool();
            auto fails = [&](const std::string& address) -> awaitable<bool> {
                NodeId ghost{address, {1}};
                a.sender().send(pool::Node{ghost}, "actors", Bytes{1});
                // (No temporaries beside the co_await: gcc 12 mishandles them.)
                auto got = co_await next_peer(peers);
                const pool::Peer unreached = pool::Unreached{ghost};
                co_return got == unreached;
            };
            std::vector<std::uint64_t> out;
            bool failed = co_await fails(old);
            out.push_back(failed);
            co_await deadline::sleep(200ms);  // its pause and `redial_limit` are long over
            failed = co_await fails(recent);
            out.push_back(failed);
            {
                std::lock_guard lock(pool.mutex_for_tests());
                auto& backoffs = pool.state_for_tests().backoffs;
                out.push_back(backoffs.contains(old));
                out.push_back(backoffs.contains(recent));
            }
            // Failing again, the old address starts over from the first pause.
            failed = co_await fails(old);
            out.push_back(failed);
            {
                std::lock_guard lock(pool.mutex_for_tests());
                out.push_back(pool.state_for_tests().backoffs.at(old).delay == c.limits.redial_first);
            }
            co_await a.close(false);
            co_return out;
        }, on);
        EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1, 0, 1, 1, 1}));
    }
}

TEST(Endpoint, APeerThatKeepsItsOwnDialButNeverConnectsLeavesTheQueueUnreached) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<bool> {
        // A peer that answers every hello with HelloDuplicate, then stays silent.
        tcp::acceptor listener(ex, {asio::ip::address_v4::loopback(), 0});
        auto address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
        std::optional<tcp::socket> kept;
        spawn::spawn(ex, [](tcp::acceptor& listener, std::optional<tcp::socket>& kept) -> awaitable<void> {
            kept.emplace(co_await listener.async_accept(asio::use_awaitable));
            std::array<std::uint8_t, 512> hello;
            co_await kept->async_read_some(asio::buffer(hello), asio::use_awaitable);
            mux::Mux mux{small_limits(), 512};
            auto [kind, body] = handshake::encode(handshake::HelloDuplicate{});
            mux.send(1, kind, body);
            auto out = mux.output();
            co_await asio::async_write(*kept, asio::buffer(out), asio::use_awaitable);
        }(listener, kept));
        Peers peers;
        auto c = config();
        c.limits.handshake_timeout = 200ms;
        c.on_peer = peers.callback();
        auto a = co_await start(c);
        NodeId peer{address, {1}};
        a.sender().send(pool::Node{peer}, "actors", Bytes{1});
        auto got = co_await next_peer(peers);
        listener.close();
        co_await a.close(false);
        co_return got == pool::Peer(pool::Unreached{peer});
    });
    EXPECT_TRUE(r);
}

// A dial that throws (here its address map) is a failed dial: its queue is
// reported unreached and the address is dialled again after its pause.
TEST(Endpoint, ADialThatThrowsLeavesItsQueueUnreachedAndTheAddressDialable) {
    auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<bool>> {
        Peers peers;
        auto ca = config();
        ca.limits.redial_first = 1ms;
        ca.on_peer = peers.callback();
        auto maps = std::make_shared<std::atomic<int>>(0);
        ca.address_map = std::make_shared<std::function<awaitable<std::string>(std::string)>>(
            [maps](std::string address) -> awaitable<std::string> {
                if (maps->fetch_add(1) == 0) throw std::runtime_error("the first mapping fails");
                co_return address;
            });
        auto a = co_await start(ca);
        auto b = co_await start(config());
        auto peer = b.sender().node();
        a.sender().send(pool::Node{peer}, "actors", Bytes{1});
        auto first = co_await next_peer(peers);
        // The next dial of the address maps it and gets through.
        a.sender().send(pool::Node{peer}, "actors", Bytes{2});
        auto arrived = co_await deadline::within(deadline::after(5s), b.recv());
        bool second = arrived && *arrived && **arrived && (***arrived).payload == Bytes{2};
        co_await a.close(false);
        co_await b.close(false);
        co_return std::vector<bool>{first == pool::Peer(pool::Unreached{peer}), second};
    });
    EXPECT_EQ(r, (std::vector<bool>{true, true}));
}

TEST(Endpoint, RefusalsGiveTheirTextsAsNotices) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            auto b = co_await start(config("b"));
            auto address = *b.sender().node().address;
            {
                auto a = co_await start(config("a"));
                a.sender().send(pool::Address{address}, "membership", Bytes{1});
                out.push_back((co_await a.recv()).value().error());
            }
            {
                auto c = config("b");
                c.limits.window = 16384;
                auto a = co_await start(c);
                a.sender().send(pool::Address{address}, "membership", Bytes{1});
                out.push_back((co_await a.recv()).value().error());
            }
            {
                // A node dialling its own address under another name learns it
                // without a notice: "localhost" instead of 127.0.0.1.
                Peers peers;
                auto c = config("b");
                c.on_peer = peers.callback();
                auto self = co_await start(c);
                auto port = self.sender().node().address->substr(10);
                auto alias = "localhost:" + port;
                self.sender().send(pool::Address{alias}, "membership", Bytes{1});
                self.sender().send(pool::Node{NodeId{alias, self.sender().node().incarnation}}, "membership", Bytes{1});
                auto peer = co_await peers.ch.second.recv();
                EXPECT_TRUE(std::holds_alternative<pool::Unreached>(*peer));
                bool dialling;
                {
                    auto& pool = *self.sender().pool();
                    std::lock_guard lock(pool.mutex_for_tests());
                    dialling = !pool.state_for_tests().dials.empty();
                }
                out.push_back(dialling ? "dial" : "no dial");
                // Nothing reached its channel: a local message is the first thing there.
                self.sender().send(pool::Node{self.sender().node()}, "actors", Bytes{9});
                auto first = co_await self.recv();
                out.push_back(first.value().has_value() ? first.value()->kind : first.value().error());
            }
            co_return out;
        }, on);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_TRUE(r[0].ends_with(" refused the connection: \"cluster \\\"a\\\" is not \\\"b\\\"\"")) << r[0];
        EXPECT_TRUE(r[1].ends_with(" refused the connection: \"limits (frame, message, window) [16384, 65536, 16384] "
                                   "are not [16384, 65536, 32768]\""))
            << r[1];
        EXPECT_EQ(r[2], "no dial");
        EXPECT_EQ(r[3], "actors");
    }
}

namespace {

// A raw client speaking the protocol by hand.
struct Raw {
    tcp::socket socket;
    mux::Mux mux{small_limits(), 512};

    awaitable<void> write(const Bytes& bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes), as_tuple(asio::use_awaitable));
    }
    awaitable<void> hello(const endpoint::Endpoint& to, std::vector<compress::Name> codecs,
                          tavox::core::node::Incarnation incarnation = {9, 9}) {
        auto l = small_limits();
        handshake::Hello h{"tavox", std::nullopt, incarnation, std::move(codecs), l.frame, l.message, l.window};
        auto [kind, body] = handshake::encode(h);
        mux.send(1, kind, body);
        auto out = mux.output();
        co_await write(out);
        (void)to;
    }
    // Reads until the peer closes; true when it did, and the bytes read.
    awaitable<std::pair<bool, Bytes>> drain() {
        Bytes all;
        std::array<std::uint8_t, 4096> buf;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            all.insert(all.end(), buf.begin(), buf.begin() + n);
            if (ec) co_return std::pair{ec == asio::error::eof || ec == asio::error::connection_reset, all};
        }
    }
};

awaitable<Raw> raw(const endpoint::Endpoint& to) {
    auto ex = co_await asio::this_coro::executor;
    Raw r{tcp::socket(ex)};
    auto text = *to.sender().node().address;
    auto port = std::stoi(text.substr(text.rfind(':') + 1));
    co_await r.socket.async_connect({asio::ip::address_v4::loopback(), std::uint16_t(port)}, asio::use_awaitable);
    co_return r;
}

Bytes frame_bytes(frame::Frame f) {
    Bytes out;
    f.write(out);
    return out;
}

Bytes envelope(std::string_view name, const Bytes& payload) {
    Bytes out;
    std::uint32_t l = std::uint32_t(1 + name.size() + payload.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(l >> s));
    out.push_back(std::uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

TEST(Endpoint, MisbehavingPeersAreDroppedAndOthersGoOn) {
    // Each misbehaviour on a raw connection of its own: true when the
    // endpoint answers it as it should.
    using Misbehaviour = std::function<awaitable<bool>(Raw&, const endpoint::Endpoint&)>;
    const std::vector<std::pair<std::string, Misbehaviour>> cases = {
        {"garbage instead of a hello is dropped",
         [](Raw& r, const endpoint::Endpoint&) -> awaitable<bool> {
             const Bytes garbage(64, 0xEE);
             co_await r.write(garbage);
             auto drained = co_await r.drain();
             co_return drained.first;
         }},
        {"an envelope on stream 3 before the hello is dropped",
         [](Raw& r, const endpoint::Endpoint&) -> awaitable<bool> {
             const Bytes early = frame_bytes(frame::Data{3, envelope("actors", Bytes(1, 1)), false});
             co_await r.write(early);
             auto drained = co_await r.drain();
             co_return drained.first;
         }},
        {"a frame header announcing more than the limit is dropped",
         [](Raw& r, const endpoint::Endpoint& to) -> awaitable<bool> {
             const std::vector<compress::Name> codecs;
             co_await r.hello(to, codecs);
             Bytes header;
             frame::header(header, frame::Kind::Data, 0, 3, 16385);
             co_await r.write(header);
             auto drained = co_await r.drain();
             co_return drained.first;
         }},
        {"a compressed frame where no codec was agreed is dropped",
         [](Raw& r, const endpoint::Endpoint& to) -> awaitable<bool> {
             const std::vector<compress::Name> codecs;
             co_await r.hello(to, codecs);
             const Bytes packed =
                 frame_bytes(frame::Data{3, compress::Name::zstd.compress(envelope("actors", Bytes(600, 1))), true});
             co_await r.write(packed);
             auto drained = co_await r.drain();
             co_return drained.first;
         }},
        {"a silent peer is pinged, then dropped",
         [](Raw& r, const endpoint::Endpoint& to) -> awaitable<bool> {
             const std::vector<compress::Name> codecs;
             co_await r.hello(to, codecs);
             auto drained = co_await r.drain();
             auto& [closed, bytes] = drained;
             auto ping = frame_bytes(frame::Ping{});
             co_return closed && std::search(bytes.begin(), bytes.end(), ping.begin(), ping.end()) != bytes.end();
         }},
        {"a burst of pings gets pongs that never pile up",
         [](Raw& r, const endpoint::Endpoint& to) -> awaitable<bool> {
             const std::vector<compress::Name> codecs;
             co_await r.hello(to, codecs);
             Bytes burst;
             for (int i = 0; i < 5000; ++i) frame::Frame(frame::Ping{}).write(burst);
             co_await r.write(burst);
             auto pong = frame_bytes(frame::Pong{});
             Bytes bytes;
             std::array<std::uint8_t, 4096> buf;
             while (std::search(bytes.begin(), bytes.end(), pong.begin(), pong.end()) == bytes.end()) {
                 auto [ec, n] = co_await r.socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                 if (ec) break;
                 bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
             }
             Bytes bad;
             frame::header(bad, frame::Kind::Data, 0, 9, 0);  // a protocol error ends it
             co_await r.write(bad);
             auto drained = co_await r.drain();
             bytes.insert(bytes.end(), drained.second.begin(), drained.second.end());
             std::size_t pongs = 0;
             for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), pong.begin(), pong.end())) != bytes.end();
                  ++it)
                 ++pongs;
             co_return drained.first && pongs >= 1 && pongs < 5000;
         }},
    };
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        using Results = std::vector<std::pair<std::string, bool>>;
        auto results = tavox::test::run([&](asio::any_io_executor) -> awaitable<Results> {
            auto c = config();
            c.limits.ping_after = 300ms;  // keep-alive of the silent peer
            c.limits.ping_timeout = 300ms;
            auto b = co_await start(c);
            auto a = co_await start(c);
            auto works = [&]() -> awaitable<bool> {
                a.sender().send(pool::Node{b.sender().node()}, "actors", Bytes{42});
                auto got = co_await b.recv();
                co_return got && *got && (*got)->payload == Bytes{42};
            };
            std::vector<std::pair<std::string, bool>> out;
            out.emplace_back("a good peer is heard before", co_await works());
            for (const auto& [name, misbehave] : cases) {
                auto r = co_await raw(b);
                out.emplace_back(name, co_await misbehave(r, b));
            }
            out.emplace_back("a good peer is heard after", co_await works());
            co_return out;
        }, on);
        EXPECT_EQ(results.size(), cases.size() + 2);
        for (const auto& [name, held] : results) EXPECT_TRUE(held) << name;
    }
}

// A peer that begins an envelope and never completes it, though it has the
// credit to, while it keeps the connection alive: the node ends the
// connection once the envelope has been incomplete for the ping time-out,
// long before silence would end it; an envelope that completes in time, in
// pieces, is taken.
TEST(Endpoint, AnEnvelopeThatNeverCompletesEndsItsConnection) {
    for (bool completes : {false, true}) {
        SCOPED_TRACE(completes ? "completed in time" : "never completed");
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            auto c = config();
            c.limits.ping_after = 60s;  // silence ends nothing within the test
            c.limits.ping_timeout = 300ms;
            auto b = co_await start(c);
            auto r = co_await raw(b);
            const std::vector<compress::Name> codecs;
            co_await r.hello(b, codecs);
            const Bytes whole = envelope("actors", Bytes(20'000, 4));
            // Its first half, well within the window; pings keep it alive.
            const Bytes half = frame_bytes(frame::Data{3, Bytes(whole.begin(), whole.begin() + 10'000), false});
            co_await r.write(half);
            const Bytes ping = frame_bytes(frame::Ping{});
            for (int i = 0; i < 3; ++i) {
                co_await deadline::sleep(10ms);
                co_await r.write(ping);
            }
            if (completes) {
                const Bytes rest = frame_bytes(frame::Data{3, Bytes(whole.begin() + 10'000, whole.end()), false});
                co_await r.write(rest);
                auto got = co_await deadline::within(deadline::after(20s), b.recv());
                out.push_back(got && *got && **got && (**got)->payload == Bytes(20'000, 4) ? "taken" : "lost");
                co_return out;
            }
            auto ended = co_await deadline::within(deadline::after(10s), r.drain());
            out.push_back(ended && ended->first ? "ended" : "kept");
            co_return out;
        });
        EXPECT_EQ(r, (std::vector<std::string>{completes ? "taken" : "ended"}));
    }
}

// A peer that completes the handshake and then takes nothing (it reads
// nothing and gives no credit back) while the node keeps sending to it: the
// node queues at most its sending limit for it, then ends the connection
// and reports it lost, and goes on serving its other peers.
TEST(Endpoint, APeerThatTakesNothingIsCutOffAtTheSendingLimit) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        struct Seen {
            bool lost = false;
            std::uint64_t most = 0, overflowed = 0;
            bool others = false;
        };
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<Seen> {
            Seen seen;
            Peers peers;
            auto ca = config();
            ca.on_peer = peers.callback();
            auto a = co_await start(ca);
            auto b = co_await start(config());
            auto r = co_await raw(a);
            const std::vector<compress::Name> codecs;
            co_await r.hello(a, codecs);
            NodeId raw_id{std::nullopt, {9, 9}};
            // Its connection is known once the hello was acknowledged.
            while (a.sender().backlog(raw_id) == 0 && !a.sender().pool()->traffic().connections) {
                co_await deadline::sleep(1ms);
            }
            const Bytes big(ca.limits.message, 1);
            const auto limit = limits::sending_limit(ca.limits);
            for (std::uint64_t sent = 0, n = 1; sent < limit + limit / 2; sent += big.size(), ++n) {
                a.sender().send(pool::Node{raw_id}, n % 2 ? "actors" : "replication", big);
                if (n % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
            }
            for (;;) {
                auto peer = co_await next_peer(peers);
                if (!peer) break;
                if (auto* lost = std::get_if<pool::Lost>(&*peer); lost && lost->node == raw_id) {
                    seen.lost = true;
                    break;
                }
            }
            seen.most = a.sender().pool()->counters()->most_queued.load();
            seen.overflowed = a.sender().pool()->counters()->overflowed.load();
            a.sender().send(pool::Node{b.sender().node()}, "actors", Bytes{42});
            auto got = co_await deadline::within(deadline::after(20s), b.recv());
            seen.others = got && *got && **got && (**got)->payload == Bytes{42};
            co_return seen;
        }, on);
        EXPECT_TRUE(r.lost);
        EXPECT_LE(r.most, limits::sending_limit(small_limits()));
        EXPECT_GT(r.most, limits::sending_limit(small_limits()) / 2);
        EXPECT_EQ(r.overflowed, 1u);
        EXPECT_TRUE(r.others);
    }
}

// Peers that each take nothing, however many connect, make the node hold no
// more than the connections may hold together: past it the connection with
// the most queued is ended (no single one reached its own sending limit),
// and the node goes on serving the others.
TEST(Endpoint, WhatConnectionsHoldTogetherIsBounded) {
    struct Seen {
        std::uint64_t most = 0, shed = 0, overflowed = 0, queued = 0;
        bool lost = false, others = false;
    };
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<Seen> {
        Seen seen;
        Peers peers;
        auto ca = config();
        ca.on_peer = peers.callback();
        auto a = co_await start(ca);
        auto b = co_await start(config());
        std::vector<Raw> raws;
        std::vector<NodeId> ids;
        for (std::uint8_t i = 1; i <= 3; ++i) {
            raws.push_back(co_await raw(a));
            co_await raws.back().hello(a, {}, {i, 7});
            ids.push_back(NodeId{std::nullopt, {i, 7}});
        }
        for (auto& id : ids)
            while (!a.sender().pool()->linked(id)) co_await deadline::sleep(1ms);
        auto& counters = *a.sender().pool()->counters();
        const Bytes big(ca.limits.message, 1);
        const auto limit = limits::sending_limit(ca.limits);
        for (std::uint64_t sent = 0, n = 0; sent < 3 * limit && counters.shed.load() == 0; sent += big.size(), ++n) {
            a.sender().send(pool::Node{ids[n % ids.size()]}, "replies", big);
            if (n % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
        }
        for (;;) {
            auto peer = co_await next_peer(peers);
            if (!peer) break;
            if (std::holds_alternative<pool::Lost>(*peer)) {
                seen.lost = true;
                break;
            }
        }
        seen.most = counters.most_held.load();
        seen.shed = counters.shed.load();
        seen.overflowed = counters.overflowed.load();
        a.sender().send(pool::Node{b.sender().node()}, "actors", Bytes{42});
        auto got = co_await deadline::within(deadline::after(20s), b.recv());
        seen.others = got && *got && **got && (**got)->payload == Bytes{42};
        // What the ended connection queued is counted no more.
        std::uint64_t left = a.sender().backlog(b.sender().node());
        for (auto& id : ids) left += a.sender().backlog(id);
        seen.queued = counters.queued.load() - left;
        co_return seen;
    });
    const auto bound = limits::holding_limit(small_limits());
    EXPECT_GE(r.shed, 1u);
    EXPECT_TRUE(r.lost);
    EXPECT_EQ(r.overflowed, 0u);
    EXPECT_GT(r.most, bound / 2);
    EXPECT_LE(r.most, bound + small_limits().message + 260);
    EXPECT_TRUE(r.others);
    EXPECT_EQ(r.queued, 0u);
}

// However many incarnations claim one address, two live links of it at
// most: the third to say hello with it is refused, and the two keep theirs.
TEST(Endpoint, LinksOfOneAddressAreBounded) {
    auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto a = co_await start(config());
        const auto to = *a.sender().node().address;
        const std::string claimed = "127.0.0.1:1";
        std::vector<endpoint::Endpoint> claimers;
        for (int i = 0; i < 3; ++i) {
            auto c = config();
            c.advertise = claimed;
            claimers.push_back(co_await start(c));
            claimers.back().sender().send(pool::Address{to}, "membership", Bytes{std::uint8_t(i)});
            if (i < 2) {
                auto got = co_await deadline::within(deadline::after(20s), a.recv());
                out.push_back(got && *got && **got ? "taken" : "not taken");
            } else {
                auto notice = co_await deadline::within(deadline::after(20s), claimers.back().recv());
                out.push_back(notice && *notice && !**notice ? (**notice).error() : "no notice");
            }
        }
        std::size_t links = 0;
        {
            auto& pool = *a.sender().pool();
            std::lock_guard lock(pool.mutex_for_tests());
            for (auto& [node, _] : pool.state_for_tests().links) links += node.address == claimed;
        }
        out.push_back(std::to_string(links));
        co_return out;
    });
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "taken");
    EXPECT_EQ(r[1], "taken");
    EXPECT_TRUE(r[2].ends_with("refused the connection: \"the address \\\"127.0.0.1:1\\\" has 2 connections here "
                               "already\"")) << r[2];
    EXPECT_EQ(r[3], "2");
}

// What waits for a dial under way is bounded too: to a listener that
// accepts and never answers, past the sending limit a message is not queued
// and its node is reported unreached at once, while the dial still waits.
TEST(Endpoint, WhatWaitsForADialIsBounded) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        Peers peers;
        auto ca = config();
        ca.on_peer = peers.callback();
        auto a = co_await start(ca);
        tcp::acceptor silent(ex, {asio::ip::address_v4::loopback(), 0});
        auto address = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
        NodeId to{address, {7}};
        const Bytes big(ca.limits.message, 1);
        const auto limit = limits::sending_limit(ca.limits);
        std::uint64_t sent = 0;
        for (; sent + 5 + 6 + big.size() <= limit; sent += 5 + 6 + big.size())
            a.sender().send(pool::Node{to}, "actors", big);
        out.push_back(peers.ch.second.try_recv() ? "reported early" : "all queued");
        a.sender().send(pool::Node{to}, "actors", big);
        auto peer = peers.ch.second.try_recv();
        out.push_back(peer && std::holds_alternative<pool::Unreached>(*peer) ? "past it unreached" : "past it queued");
        {
            auto& pool = *a.sender().pool();
            std::lock_guard lock(pool.mutex_for_tests());
            out.push_back(pool.state_for_tests().dials.contains(address) ? "still dialling" : "dial ended");
        }
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"all queued", "past it unreached", "still dialling"}));
}

TEST(Endpoint, AReceiverThatNeverReadsKeepsBoundedMemory) {
    for (auto on : tavox::test::places) {
        SCOPED_TRACE(tavox::test::shown(on));
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::vector<std::uint64_t>> {
            auto c = config();
            // A dial given up on drops what waited for it, and says so here.
            Peers peers;
            auto ca = c;
            ca.on_peer = peers.callback();
            auto a = co_await start(ca);
            auto b = co_await start(c);
            const std::uint64_t total = 64ull << 20;
            Bytes big(c.limits.message, 3);
            auto ex = co_await asio::this_coro::executor;
            for (std::uint64_t sent = 0, n = 1; sent < total; sent += big.size(), ++n) {
                a.sender().send(pool::Node{b.sender().node()}, sent % 2 ? "actors" : "replication", big);
                // The endpoints' tasks run on this test's strand: behind a burst
                // of seconds (a sanitized build under load) the dial outlasted its
                // connect timeout and dropped everything queued for it.
                if (n % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
            }
            // Sample while the sender pushes and the receiver reads nothing.
            // What one connection may hold for the node, and one read beyond it.
            const std::uint64_t bound = 3 * (c.limits.window + c.limits.message + 260) + 262144 + c.limits.message;
            std::uint64_t most = 0;
            for (int i = 0; i < 20; ++i) {
                co_await deadline::sleep(20ms);
                most = std::max(most, b.waiting());
            }
            auto written = a.sender().pool()->traffic().written;
            // Then read it all: nothing was lost while it waited.
            // Each wait is bounded: an envelope held back for good fails the test.
            std::uint64_t got = 0;
            while (got < total) {
                auto e = co_await deadline::within(deadline::after(20s), b.recv());
                if (!e || !*e || !**e) break;
                got += (**e)->payload.size();
            }
            bool quiet = !peers.ch.second.try_recv();  // b was neither unreached nor lost
            co_return std::vector<std::uint64_t>{most <= bound, written < total / 4, got == total, quiet};
        }, on);
        EXPECT_EQ(r, (std::vector<std::uint64_t>{1, 1, 1, 1}));
    }
}

// A dial whose connection is not made tells the dialling side why, before
// the node is reported unreached, as one that breaks later does.
TEST(Endpoint, ADialThatConnectsNowhereTellsWhy) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::string> {
        Peers peers;
        Failures failures;
        auto ca = config();
        ca.on_peer = peers.callback();
        ca.on_failure = failures.callback();
        auto a = co_await start(ca);
        std::uint16_t port;
        {
            tcp::acceptor closed(ex, {asio::ip::address_v4::loopback(), 0});
            port = closed.local_endpoint().port();
        }
        NodeId to{fmt::format("127.0.0.1:{}", port), {}};
        a.sender().send(pool::Node{to}, "actors", Bytes{1});
        auto out = failures.first(co_await next_peer(peers), to);
        co_await a.close(true);
        co_return out.starts_with(*to.address + " ") ? out.substr(to.address->size() + 1) : out;
    });
    EXPECT_EQ(r, "Connection refused");
}

// Under mutual TLS a certificate says whether its holder may be a node: a
// hello that names an address (a node's) is taken only over a certificate
// whose extended key usage names serverAuth. A client's certificate
// (clientAuth alone) connects as a client, and one that says nothing of
// its use is no node's either; a dialling node gives up a peer whose
// certificate is no node's.
TEST(Endpoint, ACertificateTellsANodeFromAClient) {
    tavox::test::Certs certs;
    certs.ca("ca");
    certs.node("a", "ca");
    certs.node("node", "ca");
    certs.client("client", "ca");
    certs.client("silent", "ca", "");
    struct Case {
        std::string dialler;   // the dialling side's certificate (it checks the other's against the CA)
        bool node;             // the dialler names an address in its hello
        std::string acceptor;  // the accepting side's certificate
        bool mutual;           // the acceptor checks the dialler's against the CA
        std::string heard;     // "arrived", or what the dialler's on_failure says
    };
    const std::string refused = fmt::format("it refused the connection: \"{}\"", tls::not_a_node);
    const std::vector<Case> cases = {
        {"node", true, "a", true, "arrived"},
        {"node", false, "a", true, "arrived"},
        {"client", false, "a", true, "arrived"},
        {"client", true, "a", true, refused},
        {"silent", true, "a", true, refused},
        // A listener with a client's certificate fails the TLS handshake;
        // one that says nothing of its use passes it and is given up.
        {"a", true, "client", false, "the TLS handshake failed: "},
        {"a", true, "silent", false, fmt::format("it is no node: {}", tls::not_a_node)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialler + (c.node ? " as a node to " : " as a client to ") + c.acceptor);
        auto r = tavox::test::run([&](asio::any_io_executor) -> awaitable<std::string> {
            auto ca = config(), cb = config();
            auto roots = c.mutual ? std::optional(certs.path("ca.pem")) : std::nullopt;
            ca.tls = tls::Tls{certs.path(c.acceptor + ".pem"), certs.path(c.acceptor + ".key"), roots, c.mutual};
            cb.tls = tls::Tls{certs.path(c.dialler + ".pem"), certs.path(c.dialler + ".key"), certs.path("ca.pem"),
                              false};
            if (!c.node) cb.bind.reset();
            Peers peers;
            Failures failures;
            cb.on_peer = peers.callback();
            cb.on_failure = failures.callback();
            auto a = co_await start(ca);
            auto b = co_await start(cb);
            b.sender().send(pool::Node{a.sender().node()}, "actors", Bytes{1});
            std::string out = "nothing arrived";
            if (c.heard == "arrived") {
                auto got = co_await deadline::within(deadline::after(10s), a.recv());
                if (got && *got && **got) out = "arrived";
            } else {
                out = failures.first(co_await next_peer(peers), a.sender().node());
            }
            co_await a.close(true);
            co_await b.close(true);
            co_return out;
        });
        if (c.heard == "arrived") {
            EXPECT_EQ(r, c.heard);
        } else {
            EXPECT_NE(r.find(" " + c.heard), std::string::npos) << r;
        }
    }
}

// A TLS dial that does not get through its handshake tells the dialling side
// why, before the node is reported unreached.
TEST(Endpoint, ATlsDialTellsWhyItsHandshakeDidNotEnd) {
    tavox::test::Certs certs;
    certs.ca("ca1");
    certs.ca("ca2");
    certs.node("a", "ca1");
    certs.node("b", "ca2");
    struct Case {
        std::string name;
        bool silent;  // a listener that never answers, instead of a node of another CA
        std::chrono::milliseconds wait;  // the dialling side's handshake time-out
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a server of another CA", false, 20s, "the TLS handshake failed: "},
        {"a listener that never answers", true, 500ms, "the TLS handshake did not end in time"},
    };
    for (auto on : tavox::test::places) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + tavox::test::shown(on));
            auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::string> {
                Peers peers;
                auto ca = config(), cb = config();
                ca.tls = tls::Tls{certs.path("a.pem"), certs.path("a.key"), certs.path("ca1.pem"), false};
                ca.limits.handshake_timeout = c.wait;
                cb.tls = tls::Tls{certs.path("b.pem"), certs.path("b.key"), std::nullopt, false};
                ca.on_peer = peers.callback();
                Failures failures;
                ca.on_failure = failures.callback();
                auto a = co_await start(ca);
                // The kernel completes the silent listener's connections; nobody reads them.
                tcp::acceptor silent(ex, {asio::ip::address_v4::loopback(), 0});
                std::optional<endpoint::Endpoint> b;
                NodeId to;
                if (c.silent) {
                    to = NodeId{fmt::format("127.0.0.1:{}", silent.local_endpoint().port()), {}};
                } else {
                    b.emplace(co_await start(cb));
                    to = b->sender().node();
                }
                a.sender().send(pool::Node{to}, "actors", Bytes{1});
                auto out = failures.first(co_await next_peer(peers), to);
                co_await a.close(true);
                if (b) co_await b->close(true);
                co_return out;
            }, on);
            EXPECT_TRUE(r.starts_with(fmt::format("127.0.0.1:")) && r.find(" " + c.reason) != std::string::npos) << r;
        }
    }
}

namespace {

// Holds a mutex on a thread of its own from its construction to its end.
class Hold {
public:
    explicit Hold(std::mutex& mutex) : thread_([this, &mutex] {
        std::lock_guard lock(mutex);
        locked_.set_value();
        release_.get_future().wait();
    }) {
        locked_.get_future().wait();
    }
    ~Hold() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> locked_, release_;
    std::thread thread_;
};

// A client: no address, and the lowest incarnation, so that the pool never
// asks itself (under its lock) whether to keep a connection of its own
// instead. (A function: gcc 12 cannot copy a node kept in a coroutine frame.)
NodeId addressless() { return NodeId{}; }

// A client's hello, framed by `mux`.
Bytes hello_of(mux::Mux& mux, const NodeId& node) {
    auto l = small_limits();
    handshake::Hello h{"tavox", node.address, node.incarnation, {}, l.frame, l.message, l.window};
    auto [kind, body] = handshake::encode(h);
    mux.send(1, kind, body);
    return mux.output();
}

}  // namespace

// A client has no address to dial: an answer to what it sent goes back over
// the connection it sent it on, so the pool knows that connection before
// anything it carries is taken. The accepting pool is held at the moment it
// would learn the connection; what the client sends meanwhile waits.
TEST(Endpoint, NothingFromAPeerIsTakenBeforeThePoolKnowsItsConnection) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<int>> {
        // Started off this test's strand: the pool's tasks must not wait
        // behind the test while it holds the pool.
        auto started = co_await asio::co_spawn(
            ex, []() -> awaitable<std::optional<endpoint::Endpoint>> { co_return co_await start(config()); },
            asio::use_awaitable);
        auto a = std::move(*started);
        auto& pool = *a.sender().pool();
        auto client = co_await raw(a);
        auto hello = hello_of(client.mux, addressless());
        // All but the last byte of the hello: the greeting has begun.
        Bytes most(hello.begin(), hello.end() - 1), last(hello.end() - 1, hello.end());
        co_await client.write(most);
        while (pool.counters()->read.load() == 0) co_await deadline::sleep(1ms);
        auto hold = std::make_unique<Hold>(pool.mutex_for_tests());
        co_await client.write(last);
        Bytes buf(4096);
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        int acked = !ec && n > 0;
        // (Built beforehand: gcc 12 mishandles temporaries made inside an
        // awaited call's arguments.)
        auto message = frame_bytes(frame::Data{3, envelope("actors", Bytes{7}), false});
        co_await client.write(message);
        // Whatever is taken while the pool is held must come over a known link.
        for (int i = 0; i < 1000 && a.waiting() == 0; ++i) co_await deadline::sleep(1ms);
        int early_unknown = a.waiting() > 0 && !pool.state_for_tests().links.contains(addressless());
        hold.reset();
        auto got = co_await a.recv();
        int from_client = got && *got && (*got)->from == addressless();
        // The answer goes back over that connection.
        a.sender().send(pool::Node{addressless()}, "replies", Bytes{8});
        auto answer = envelope("replies", Bytes{8});
        Bytes bytes;
        while (std::search(bytes.begin(), bytes.end(), answer.begin(), answer.end()) == bytes.end()) {
            auto [e, m] = co_await client.socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (e) break;
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + m);
        }
        int answered = std::search(bytes.begin(), bytes.end(), answer.begin(), answer.end()) != bytes.end();
        co_return std::vector<int>{acked, early_unknown, from_client, answered};
    });
    EXPECT_EQ(r, (std::vector<int>{1, 0, 1, 1}));
}

namespace {

// Reads until `text` shows in what the peer sent, the peer closes, or 10 s pass.
awaitable<bool> said(Raw& r, std::string_view text) {
    auto reading = [](Raw& r, std::string_view text) -> awaitable<bool> {
        Bytes all;
        std::array<std::uint8_t, 4096> buf;
        for (;;) {
            if (std::search(all.begin(), all.end(), text.begin(), text.end()) != all.end()) co_return true;
            auto [ec, n] = co_await r.socket.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        }
    };
    auto got = co_await deadline::within(deadline::after(10s), reading(r, text));
    co_return got.value_or(false);
}

}  // namespace

// A second connection that says it is a linked node takes the link only when
// the link stays silent when asked: the node it holds answers, and the
// newcomer is told it keeps its own (hello-duplicate); a link whose peer no
// longer answers (the newcomer may be that peer come back) gives way.
TEST(Endpoint, ASecondHelloTakesALinkOnlyFromASilentPeer) {
    for (bool answering : {true, false}) {
        SCOPED_TRACE(answering ? "the linked peer answers" : "the linked peer is silent");
        auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<int>> {
            auto c = config();
            c.limits.handshake_timeout = 2s;  // the probe waits half of it
            auto a = co_await start(c);
            auto& pool = *a.sender().pool();
            // The lowest incarnation: this node never keeps its own dial instead.
            const NodeId x{"127.0.0.1:9", {}};
            auto linked = [&]() -> std::shared_ptr<connection::Connection> {
                std::lock_guard lock(pool.mutex_for_tests());
                auto& links = pool.state_for_tests().links;
                auto it = links.find(x);
                return it == links.end() || it->second.connection->ended() ? nullptr : it->second.connection;
            };
            // The first connection: a pool of its own, which answers pings, or
            // a raw socket that reads nothing after its hello.
            std::shared_ptr<pool::Pool> first;
            std::optional<Raw> silent;
            auto [tx, rx] = channel::make<connection::Incoming>();
            if (answering) {
                auto l = c.limits;
                handshake::Hello h{"tavox", x.address, x.incarnation, {}, l.frame, l.message, l.window};
                first = pool::Pool::make(pool::Settings{h, l, 512, std::nullopt, {}, {}, {}}, tx, ex);
                first->send(pool::Address{*a.sender().node().address}, "actors", Bytes{1});
            } else {
                silent.emplace(co_await raw(a));
                auto hello = hello_of(silent->mux, x);
                co_await silent->write(hello);
            }
            while (!linked()) co_await deadline::sleep(5ms);
            auto held = linked();
            auto second = co_await raw(a);
            auto hello = hello_of(second.mux, x);
            co_await second.write(hello);
            std::vector<int> out;
            out.push_back(co_await said(second, answering ? "hello-duplicate" : "hello-ack"));
            while (!linked()) co_await deadline::sleep(5ms);
            out.push_back(linked() == held);
            if (first) first->close(true);
            co_await a.close(true);
            co_return out;
        });
        EXPECT_EQ(r, (std::vector<int>{1, answering ? 1 : 0}));
    }
}

// The address a hello names is the peer's claim: a message for another node
// at that address is not given up on that claim (as it is once a dial there
// found another node), the address is dialled, and what answers there tells.
TEST(Endpoint, AnAddressAHelloNamesIsDialledNotTakenOnTrust) {
    auto r = tavox::test::run([&](asio::any_io_executor ex) -> awaitable<std::vector<int>> {
        Peers peers;
        auto c = config();
        c.on_peer = peers.callback();
        auto a = co_await start(c);
        auto& pool = *a.sender().pool();
        auto nobody = nobody_listens(ex);
        // The lowest incarnation: this node never keeps its own dial instead.
        const NodeId claimant{nobody.address, {}};
        NodeId other{nobody.address, {}};
        other.incarnation.fill(7);
        auto peer = co_await raw(a);
        auto hello = hello_of(peer.mux, claimant);
        co_await peer.write(hello);
        auto linked = [&] {
            std::lock_guard lock(pool.mutex_for_tests());
            return pool.state_for_tests().links.contains(claimant);
        };
        while (!linked()) co_await deadline::sleep(5ms);
        a.sender().send(pool::Node{other}, "actors", Bytes{1});
        auto got = co_await next_peer(peers);
        std::vector<int> out{got == std::optional<pool::Peer>(pool::Unreached{other})};
        {
            std::lock_guard lock(pool.mutex_for_tests());
            out.push_back(pool.state_for_tests().backoffs.contains(nobody.address));
        }
        co_await a.close(true);
        co_return out;
    });
    EXPECT_EQ(r, (std::vector<int>{1, 1}));
}
