#include "tavox/net/mux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "hex.hpp"

using tavox::core::bytes::Bytes;
using tavox::core::bytes::ByteView;
using tavox::net::compress::Name;
using tavox::net::limits::Limits;
using tavox::net::mux::Mux;
using tavox::net::mux::Record;
using tavox::test::hex;
using tavox::test::to_hex;
namespace frame = tavox::net::frame;

namespace {

Limits sized(std::uint64_t frame, std::uint64_t message, std::uint64_t window) {
    Limits l;
    l.frame = frame;
    l.message = message;
    l.window = window;
    return l;
}

std::vector<frame::Frame> frames_of(const Bytes& bytes, std::uint64_t limit = 1u << 30) {
    frame::Decoder d(limit);
    d.feed(bytes);
    std::vector<frame::Frame> out;
    while (true) {
        auto r = d.frame();
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r || !*r) break;
        out.push_back(std::move(**r));
    }
    EXPECT_EQ(d.unparsed(), 0u);
    return out;
}

frame::Frame data(std::uint32_t stream, Bytes payload) {
    return frame::Data{stream, std::move(payload), false};
}

// The envelope bytes of (name, payload) as they lie in a stream.
Bytes envelope(std::string_view name, const Bytes& payload) {
    Bytes out;
    std::uint32_t length = std::uint32_t(1 + name.size() + payload.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(length >> s));
    out.push_back(std::uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes randomish(std::size_t n, std::mt19937_64& rng, bool compressible) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = compressible ? std::uint8_t("tavox!"[i % 6]) : std::uint8_t(rng());
    return b;
}

}  // namespace

TEST(Mux, SendQueuesEnvelopesOnTheirStream) {
    Mux m(Limits{}, 4096);
    Bytes payload = hex("00 01 02 03 04 05 06 07 08 09");
    m.send(3, "actors", payload);
    ASSERT_EQ(m.stream(3).outgoing.size(), 1u);
    EXPECT_EQ(to_hex(m.stream(3).outgoing[0]), "00 00 00 11 06 61 63 74 6F 72 73 00 01 02 03 04 05 06 07 08 09");
    m.send(5, "replication", payload);
    ASSERT_EQ(m.stream(5).outgoing.size(), 1u);
    EXPECT_EQ(to_hex(m.stream(5).outgoing[0]).substr(0, 14), "00 00 00 16 0B");
    EXPECT_TRUE(m.stream(1).outgoing.empty());
    // The first output is exactly the two data frames, stream 3 first.
    auto fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(std::get<frame::Data>(fs[0]).stream, 3u);
    EXPECT_EQ(std::get<frame::Data>(fs[1]).stream, 5u);
    EXPECT_TRUE(m.stream(3).outgoing.empty());
    EXPECT_EQ(m.stream(3).sent, 0u);
    EXPECT_TRUE(m.output().empty());
}

TEST(Mux, DataWaitsForCredit) {
    Mux m(sized(262'144, 4'194'304, 100), 4096);
    m.send(3, "actors", Bytes(250 - 11, 7));
    auto fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(std::get<frame::Data>(fs[0]).payload.size(), 100u);
    EXPECT_TRUE(m.output().empty());
    ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 200}));
    fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(std::get<frame::Data>(fs[0]).payload.size(), 150u);
    EXPECT_EQ(m.stream(3).credit, 50u);
}

// Actor envelopes take stream 3's credit only while a quarter of the window
// stays free for the rest: a receiver that holds them back (its loop is
// behind) still gets pings, membership and replies. A large one goes once
// the stream is idle with half its window free.
TEST(Mux, ActorsLeaveStreamThreeRoomForTheRest) {
    Mux m(sized(262'144, 4'194'304, 1000), 4096);
    for (int i = 0; i < 10; ++i) m.send(3, "actors", Bytes(100, std::uint8_t(i)));
    EXPECT_EQ(m.stream(3).queued, 6u * 111);
    EXPECT_EQ(m.held_back(), 4u * 111);
    EXPECT_EQ(m.queued(), 10u * 111);
    m.send(3, "membership", Bytes(100, 9));
    auto fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    const auto& sent = std::get<frame::Data>(fs[0]).payload;
    ASSERT_EQ(sent.size(), 6u * 111 + 115);
    EXPECT_EQ(std::string(sent.end() - 110, sent.end() - 100), "membership");
    EXPECT_EQ(m.stream(3).credit, 1000u - sent.size());
    // Credit back for the actors: the rest follow, in order.
    ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 6 * 111}));
    fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    const auto& rest = std::get<frame::Data>(fs[0]).payload;
    ASSERT_EQ(rest.size(), 4u * 111);
    EXPECT_EQ(rest[11], 6);
    EXPECT_EQ(m.held_back(), 0u);

    // Gathered actor envelopes are held back the same way; a large one goes
    // alone once nothing is queued and half the window is free.
    Mux big(sized(262'144, 4'194'304, 1000), 4096);
    Bytes gathered;
    tavox::net::mux::append(gathered, "actors", Bytes(700, 1));
    tavox::net::mux::append(gathered, "actors", Bytes(5000, 2));
    big.send_actors(gathered);
    EXPECT_EQ(big.stream(3).queued, 711u);
    EXPECT_EQ(big.held_back(), 5011u);
    fs = frames_of(big.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(std::get<frame::Data>(fs[0]).payload.size(), 711u);
    EXPECT_EQ(big.held_back(), 5011u);
    ASSERT_TRUE(big.receive(frame::WindowUpdate{3, 711}));
    fs = frames_of(big.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(std::get<frame::Data>(fs[0]).payload.size(), 1000u);
    EXPECT_EQ(big.held_back(), 0u);
    EXPECT_EQ(big.queued(), 4011u);
}

TEST(Mux, SentBytesDoNotPileUpBehindASlowPeer) {
    // The peer gives back a little less than is queued each time: the queue
    // never drains, yet what already went out is not kept.
    Mux m(sized(262'144, 4'194'304, 1000), 4096);
    std::uint64_t out = 0;
    for (int i = 0; i < 2000; ++i) {
        m.send(3, "a", Bytes(500, 1));
        for (auto& f : frames_of(m.output())) out += std::get<frame::Data>(f).payload.size();
        ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 500}));
    }
    EXPECT_GT(out, 900'000u);
    const auto& st = m.stream(3);
    std::uint64_t kept = 0;
    for (const auto& block : st.outgoing) kept += block.size();
    EXPECT_EQ(kept - st.sent, 2000u * 506 - out);
    EXPECT_EQ(st.queued, kept - st.sent);
    EXPECT_LT(kept, 200'000u);
}

TEST(Mux, DataIsCutAtTheFrameLimit) {
    Mux m(sized(262'144, 4'194'304, 1'000'000), 4096);
    m.send(3, "actors", Bytes(600'000 - 11, 1));
    auto fs = frames_of(m.output());
    std::vector<std::size_t> sizes;
    for (auto& f : fs) sizes.push_back(std::get<frame::Data>(f).payload.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
}

TEST(Mux, CompressesOnlyWhenLargeEnoughAndSmaller) {
    std::mt19937_64 rng(1);
    struct Case {
        std::size_t chunk;
        bool compressible;
        bool agreed;
        bool compressed;
    } cases[] = {
        {4095, true, true, false},    // below min_bytes
        {4096, true, true, true},     // at min_bytes
        {5000, false, true, false},   // does not shrink: raw with flags 0
        {5000, true, false, false},   // no codec agreed
        {100'000, true, true, true},
    };
    for (Name codec : {Name::zstd, Name::lz4, Name::zlib}) {
        for (auto c : cases) {
            Bytes env = randomish(c.chunk, rng, c.compressible);
            // An empty name: the stream holds exactly `chunk` bytes.
            Mux n(sized(262'144, 4'194'304, 262'144), 4096);
            if (c.agreed) n.set_codec(codec);
            n.send(3, "", ByteView(env).subspan(0, c.chunk - 5));
            Bytes out = n.output();
            auto fs = frames_of(out);
            ASSERT_EQ(fs.size(), 1u);
            auto& d = std::get<frame::Data>(fs[0]);
            EXPECT_EQ(d.compressed, c.compressed) << codec.name() << " " << c.chunk;
            if (d.compressed) {
                EXPECT_LT(d.payload.size(), c.chunk);
                EXPECT_EQ(to_hex(out).substr(6, 5), "00 10");
                auto back = codec.decompress(d.payload, 262'144);
                ASSERT_TRUE(back);
                EXPECT_EQ(back->size(), c.chunk);
            } else {
                EXPECT_EQ(d.payload.size(), c.chunk);
                EXPECT_EQ(to_hex(out).substr(6, 5), "00 00");
            }
        }
    }
}

TEST(Mux, LargeEnvelopeIsGrantedBackWhileIncomplete) {
    Mux m(Limits{}, 4096);
    Bytes env = envelope("actors", Bytes(100'000 - 7, 3));
    ASSERT_EQ(env.size(), 100'004u);
    std::size_t at = 0;
    std::uint64_t owed = 0;
    while (at < env.size()) {
        std::size_t n = std::min<std::size_t>(16'384, env.size() - at);
        auto r = m.receive(data(3, Bytes(env.begin() + std::ptrdiff_t(at), env.begin() + std::ptrdiff_t(at + n))));
        ASSERT_TRUE(r) << r.error();
        at += n;
        if (at < env.size()) {
            EXPECT_TRUE(r->empty());
            owed += n;
            EXPECT_EQ(m.stream(3).pending, owed);
            EXPECT_EQ(m.stream(3).granted, owed);
        } else {
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].credit, n);
            EXPECT_EQ((*r)[0].credit, 1'700u);
            EXPECT_EQ((*r)[0].payload.size(), 100'000u - 7);
            EXPECT_EQ((*r)[0].name, "actors");
            EXPECT_EQ((*r)[0].stream, 3u);
            EXPECT_EQ(m.stream(3).granted, 0u);
        }
    }
}

TEST(Mux, PartOfAThirdEnvelopeIsOwedAtOnce) {
    Mux m(Limits{}, 4096);
    Bytes a = envelope("membership", hex("01 02"));
    Bytes b = envelope("actors", Bytes{});
    Bytes c = envelope("actors", Bytes(40, 9));
    Bytes first = a;
    first.insert(first.end(), b.begin(), b.end());
    first.insert(first.end(), c.begin(), c.begin() + 3);
    auto r = m.receive(data(3, first));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, "membership");
    EXPECT_EQ(to_hex((*r)[0].payload), "01 02");
    EXPECT_EQ((*r)[0].credit, a.size());
    EXPECT_EQ((*r)[1].credit, b.size());
    EXPECT_TRUE((*r)[1].payload.empty());
    EXPECT_EQ(m.stream(3).pending, 3u);
    EXPECT_EQ(m.stream(3).granted, 3u);
    EXPECT_EQ(m.stream(3).window, 262'144u - first.size());
    r = m.receive(data(3, Bytes(c.begin() + 3, c.end())));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].credit, c.size() - 3);
    // The window update carries the 3 bytes and comes back into the window.
    auto fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_TRUE(fs[0] == frame::Frame(frame::WindowUpdate{3, 3}));
    m.consume((*r)[0]);
    fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_TRUE(fs[0] == frame::Frame(frame::WindowUpdate{3, std::uint32_t(c.size() - 3)}));
    EXPECT_EQ(m.stream(3).window, 262'144u - a.size() - b.size());
}

TEST(Mux, HeadersSplitAnywhereStillParse) {
    // Every cut of a stream of three envelopes, byte by byte and in pairs.
    Bytes all = envelope("a", hex("11"));
    Bytes e2 = envelope("replication", Bytes(300, 2));
    Bytes e3 = envelope("", Bytes{});
    all.insert(all.end(), e2.begin(), e2.end());
    all.insert(all.end(), e3.begin(), e3.end());
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 13u}) {
        Mux m(Limits{}, 4096);
        std::vector<Record> got;
        for (std::size_t at = 0; at < all.size(); at += piece) {
            std::size_t n = std::min(piece, all.size() - at);
            auto r = m.receive(data(5, Bytes(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + n))), got);
            ASSERT_TRUE(r) << r.error();
        }
        ASSERT_EQ(got.size(), 3u) << piece;
        EXPECT_EQ(got[0].name, "a");
        EXPECT_EQ(got[1].name, "replication");
        EXPECT_EQ(got[1].payload, Bytes(300, 2));
        EXPECT_EQ(got[2].name, "");
        std::uint64_t total = 0;
        for (auto& g : got) total += g.credit + g.early;
        EXPECT_EQ(total, all.size());
        // Every byte comes back exactly once.
        for (auto& g : got) m.consume(g);
        EXPECT_EQ(m.stream(5).window + m.stream(5).pending, 262'144u);
    }
}

TEST(Mux, RefusalsOfReceivedFrames) {
    const std::uint64_t message = 4'194'304;
    auto length = [](std::uint64_t l) {
        Bytes b;
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(l >> s));
        return b;
    };
    auto with = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        frame::Frame frame;
        const char* error;
    } cases[] = {
        {data(3, length(0)), "envelope of 0 bytes on stream 3"},
        {data(3, length(message + 257)), "envelope of 4194561 bytes on stream 3"},
        {data(5, length(0xFFFF'FFFF)), "envelope of 4294967295 bytes on stream 5"},
        {data(3, with(length(10), hex("14 61"))), "malformed envelope on stream 3"},
        {data(3, with(length(message + 256), hex("00"))), "malformed envelope on stream 3"},
        {data(1, with(length(3), hex("02 C3 28"))), "envelope name is not UTF-8 on stream 1"},
        {data(2, Bytes{}), "unknown stream 2"},
        {data(0, hex("00")), "unknown stream 0"},
        {frame::WindowUpdate{7, 1}, "unknown stream 7"},
        {frame::Data{3, hex("28 B5 2F FD"), true}, "compressed frame on a connection without compression"},
        {data(3, Bytes(262'145, 0)), "stream 3 exceeded its window"},
    };
    for (auto& c : cases) {
        Mux m(Limits{}, 4096);
        auto r = m.receive(c.frame);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // Envelopes completed earlier in the frame are dropped with the error.
    Mux m(Limits{}, 4096);
    std::vector<Record> records;
    auto r = m.receive(data(3, with(envelope("ok", hex("01")), length(0))), records);
    ASSERT_FALSE(r);
    EXPECT_TRUE(records.empty());
    // A decompression failure is the codec's text.
    Mux z(Limits{}, 4096);
    z.set_codec(Name::lz4);
    auto e = z.receive(frame::Data{3, hex("00 01 02 03 04 05"), true});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().rfind("corrupt lz4 frame: ", 0), 0u) << e.error();
    // The window counts the bytes after decompression.
    Mux small(sized(262'144, 4'194'304, 100), 4096);
    small.set_codec(Name::zstd);
    auto w = small.receive(frame::Data{3, Name::zstd.compress(Bytes(101, 0)), true});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "stream 3 exceeded its window");
    // A compressed payload that inflates past the frame limit.
    Mux big(sized(1000, 4'194'304, 262'144), 4096);
    big.set_codec(Name::zlib);
    auto f = big.receive(frame::Data{3, Name::zlib.compress(Bytes(1001, 0)), true});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "zlib frame truncated or larger than 1000 bytes");
}

TEST(Mux, PingsAreAnsweredByOnePongFirst) {
    Mux m(Limits{}, 4096);
    m.send(3, "actors", hex("01"));
    ASSERT_TRUE(m.receive(data(3, envelope("x", Bytes{}))));
    auto taken = m.receive(data(3, envelope("y", Bytes{})));
    m.consume((*taken)[0]);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(m.receive(frame::Ping{}));
    ASSERT_TRUE(m.pong_owed());
    auto fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_TRUE(fs[0] == frame::Frame(frame::Pong{}));
    EXPECT_TRUE(std::holds_alternative<frame::WindowUpdate>(fs[1]));
    EXPECT_TRUE(std::holds_alternative<frame::Data>(fs[2]));
    EXPECT_TRUE(m.output().empty());
    // Pongs and closes change nothing; our own pings go out ahead of data.
    ASSERT_TRUE(m.receive(frame::Pong{}));
    ASSERT_TRUE(m.receive(frame::Close{}));
    m.ping();
    m.send(5, "replication", hex("02"));
    fs = frames_of(m.output());
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_TRUE(fs[0] == frame::Frame(frame::Ping{}));
}

TEST(Mux, PeerCountersSaturate) {
    Mux m(sized(262'144, 4'194'304, ~std::uint64_t(0) - 5), 4096);
    ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 0xFFFF'FFFF}));
    EXPECT_EQ(m.stream(3).credit, ~std::uint64_t(0));
    // Credit owed beyond 32 bits goes out in several updates.
    Mux n(Limits{}, 4096);
    Record forged{"x", {}, 5'000'000'000, 3, 0};
    n.consume(forged);
    auto fs = frames_of(n.output());
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_TRUE(fs[0] == frame::Frame(frame::WindowUpdate{3, 0xFFFF'FFFF}));
    EXPECT_TRUE(fs[1] == frame::Frame(frame::WindowUpdate{3, std::uint32_t(5'000'000'000 - 0xFFFF'FFFF)}));
    EXPECT_EQ(n.stream(3).window, 262'144u + 5'000'000'000u);
}

// A peer that keeps every envelope one byte short of complete, while the node
// takes nothing, cannot make this side hold more than the window and one
// largest envelope.
TEST(Mux, EarlyCreditIsBoundedWhileRecordsWait) {
    const Limits limits = sized(16'384, 65'536, 32'768);
    Mux m(limits, 4096);
    std::uint64_t credit = limits.window;
    Bytes stream_bytes;  // the attacker's envelopes, each 65,541 bytes
    std::size_t written = 0;
    std::vector<Record> held;
    for (int round = 0; round < 2000; ++round) {
        while (stream_bytes.size() < written + 200'000) {
            Bytes e = envelope("a", Bytes(65'535, 1));
            stream_bytes.insert(stream_bytes.end(), e.begin(), e.end());
        }
        if (credit == 0) break;
        std::size_t n = std::size_t(std::min<std::uint64_t>({credit, 16'384}));
        auto r = m.receive(data(3, Bytes(stream_bytes.begin() + std::ptrdiff_t(written),
                                          stream_bytes.begin() + std::ptrdiff_t(written + n))),
                           held);
        ASSERT_TRUE(r) << r.error();
        written += n;
        credit -= n;
        for (auto& f : frames_of(m.output())) {
            if (auto* w = std::get_if<frame::WindowUpdate>(&f)) credit += w->increment;
        }
        std::uint64_t bytes = m.stream(3).held;
        for (auto& h : held) bytes += 5 + h.name.size() + h.payload.size();
        ASSERT_LE(bytes, limits.window + limits.message + 260);
    }
    EXPECT_EQ(credit, 0u);  // the peer stalled
    ASSERT_FALSE(held.empty());
    // Once the node takes what waits, the stalled envelope can complete.
    for (auto& h : held) m.consume(h);
    held.clear();
    for (auto& f : frames_of(m.output())) {
        if (auto* w = std::get_if<frame::WindowUpdate>(&f)) credit += w->increment;
    }
    EXPECT_GT(credit, 0u);
}

// Two multiplexers wired back to back through byte streams cut at random,
// with credit given back at random moments: every envelope arrives intact and
// in order on its channel (actor envelopes may pass the others of stream 3
// while they wait for its credit), bytes in flight never exceed the window,
// and a frame is compressed only when that is smaller.
class MuxPair : public ::testing::TestWithParam<int> {};

TEST_P(MuxPair, DeliversEverythingInOrder) {
    const int codec_code = GetParam();
    const std::optional<Name> codec = codec_code < 0 ? std::nullopt : Name::from_code(std::uint8_t(codec_code));
    const Limits limits = sized(16'384, 65'536, 32'768);
    const std::uint64_t min_bytes = 1024;
    const int per_side = 6000;
    std::mt19937_64 rng(1234 + std::uint64_t(codec_code));

    struct Side {
        Mux mux;
        frame::Decoder decoder;
        std::deque<Bytes> expected[4];   // what the peer must receive, per stream, actors apart
        std::vector<Record> waiting;      // received, not yet taken by the node
        std::uint64_t sent_raw[3] = {};   // raw stream bytes this side put in frames
        std::uint64_t received_raw[3] = {};
        Bytes wire;                       // bytes written, not yet read by the peer
        std::size_t wire_at = 0;
        int queued = 0;
        std::uint64_t compressed_frames = 0;
    };
    Side sides[2] = {{Mux(limits, min_bytes), frame::Decoder(limits.frame), {}, {}, {}, {}, {}, 0, 0, 0},
                     {Mux(limits, min_bytes), frame::Decoder(limits.frame), {}, {}, {}, {}, {}, 0, 0, 0}};
    for (auto& s : sides) s.mux.set_codec(codec);
    const char* names[3][2] = {{"hello", "hello-ack"}, {"actors", "membership"}, {"replication", "replication"}};

    auto size = [&]() -> std::size_t {
        auto roll = rng() % 100;
        if (roll < 60) return rng() % 200;
        if (roll < 90) return rng() % 8192;
        if (roll < 98) return rng() % limits.message;
        return limits.message;
    };
    auto enqueue = [&](Side& from, Side& to) {
        std::size_t i = rng() % 3;
        Bytes payload = randomish(size(), rng, rng() % 2 == 0);
        if (payload.size() >= 8) {
            std::uint64_t n = std::uint64_t(from.queued);
            std::memcpy(payload.data(), &n, 8);
        }
        std::string_view name = names[i][rng() % 2];
        from.mux.send(tavox::net::mux::numbers[i], name, payload);
        to.expected[name == "actors" ? 3 : i].push_back(std::move(payload));
        ++from.queued;
    };
    auto write = [&](Side& s) {
        std::uint64_t before[3];
        for (int i = 0; i < 3; ++i) before[i] = s.mux.stream(tavox::net::mux::numbers[i]).credit;
        Bytes out;
        s.mux.output(out);
        for (int i = 0; i < 3; ++i) {
            s.sent_raw[i] += before[i] - s.mux.stream(tavox::net::mux::numbers[i]).credit;
        }
        for (auto& f : frames_of(out)) {
            auto* d = std::get_if<frame::Data>(&f);
            if (!d) continue;
            ASSERT_LE(d->payload.size(), limits.frame);
            if (d->compressed) {
                ASSERT_TRUE(codec);
                auto raw = codec->decompress(d->payload, limits.frame);
                ASSERT_TRUE(raw);
                EXPECT_GE(raw->size(), min_bytes);
                EXPECT_LT(d->payload.size(), raw->size());
                ++s.compressed_frames;
            } else if (codec && d->payload.size() >= min_bytes) {
                EXPECT_GE(codec->compress(d->payload).size(), d->payload.size());
            }
        }
        s.wire.insert(s.wire.end(), out.begin(), out.end());
    };
    auto read = [&](Side& from, Side& to, bool all) {
        std::size_t left = from.wire.size() - from.wire_at;
        std::size_t n = all ? left : std::min<std::size_t>(left, rng() % 40'000 + 1);
        to.decoder.feed(ByteView(from.wire.data() + from.wire_at, n));
        from.wire_at += n;
        if (from.wire_at == from.wire.size()) {
            from.wire.clear();
            from.wire_at = 0;
        }
        std::vector<Record> got;
        while (true) {
            auto f = to.decoder.frame();
            ASSERT_TRUE(f) << f.error();
            if (!*f) break;
            std::uint64_t before[3];
            for (int i = 0; i < 3; ++i) before[i] = to.mux.stream(tavox::net::mux::numbers[i]).window;
            auto r = to.mux.receive(std::move(**f), got);
            ASSERT_TRUE(r) << r.error();
            for (int i = 0; i < 3; ++i) {
                to.received_raw[i] += before[i] - to.mux.stream(tavox::net::mux::numbers[i]).window;
                ASSERT_LE(from.sent_raw[i] - to.received_raw[i], limits.window);
            }
        }
        for (auto& g : got) {
            std::size_t i = g.name == "actors" ? 3 : *tavox::net::mux::index_of(g.stream);
            ASSERT_FALSE(to.expected[i].empty());
            ASSERT_EQ(g.payload, to.expected[i].front());
            to.expected[i].pop_front();
            to.waiting.push_back(std::move(g));
        }
    };
    auto take = [&](Side& s, bool all) {
        std::size_t n = all ? s.waiting.size() : rng() % (s.waiting.size() + 1);
        for (std::size_t k = 0; k < n; ++k) {
            std::size_t j = rng() % s.waiting.size();
            s.mux.consume(s.waiting[j]);
            s.waiting[j] = std::move(s.waiting.back());
            s.waiting.pop_back();
        }
    };

    auto pending = [&] {
        for (auto& s : sides) {
            for (auto& q : s.expected) {
                if (!q.empty()) return true;
            }
        }
        return false;
    };
    int quiet = 0;
    while (sides[0].queued < per_side || sides[1].queued < per_side || pending()) {
        int a = int(rng() % 2);
        Side& me = sides[a];
        Side& peer = sides[1 - a];
        switch (rng() % 6) {
            case 0:
            case 1:
                if (me.queued < per_side) enqueue(me, peer);
                break;
            case 2: write(me); break;
            case 3: read(me, peer, false); break;
            case 4: take(me, false); break;
            case 5:
                if (rng() % 50 == 0) me.mux.ping();
                break;
        }
        if (::testing::Test::HasFatalFailure()) return;
        if (me.queued >= per_side && peer.queued >= per_side && ++quiet % 64 == 0) {
            // Near the end, flush everything so the run cannot stall on chance.
            for (int k = 0; k < 2; ++k) {
                write(sides[k]);
                read(sides[k], sides[1 - k], true);
                take(sides[1 - k], true);
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    if (codec) {
        EXPECT_GT(sides[0].compressed_frames + sides[1].compressed_frames, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MuxPair, ::testing::Values(-1, 0, 1, 2),
                         [](const auto& info) {
                             return info.param < 0 ? std::string("none")
                                                   : std::string(Name{std::uint8_t(info.param)}.name());
                         });

TEST(Mux, LargeEnvelopeIsReadStraightIntoItsRecord) {
    Mux m(Limits{}, 4096);
    Bytes env = envelope("actors", Bytes(100'000 - 7, 3));
    // The header and 10,000 payload bytes come through a frame.
    ASSERT_TRUE(m.receive(data(3, Bytes(env.begin(), env.begin() + 10'011))));
    // No room on a stream not being filled, nor for a few bytes.
    EXPECT_TRUE(m.room(1, 100'000).empty());
    EXPECT_TRUE(m.room(3, 1000).empty());
    // Room up to what the envelope lacks; a short read gives back the rest.
    auto room = m.room(3, 200'000);
    ASSERT_EQ(room.size(), 89'993u);
    std::fill_n(room.data(), 50'000, 3);
    std::vector<Record> records;
    m.filled(3, 50'000, records);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(m.stream(3).granted, 60'011u);  // given back at once: incomplete
    EXPECT_EQ(m.stream(3).window, Limits{}.window - 60'011);
    room = m.room(3, 200'000);
    ASSERT_EQ(room.size(), 39'993u);
    std::fill_n(room.data(), room.size(), 3);
    m.filled(3, room.size(), records);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "actors");
    EXPECT_EQ(records[0].payload, Bytes(100'000 - 7, 3));
    EXPECT_EQ(records[0].credit + records[0].early, env.size());
    // The next envelope parses from frames as before.
    auto r = m.receive(data(3, envelope("x", Bytes(3, 1))));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].payload, Bytes(3, 1));
    m.consume(records[0]);
    m.consume((*r)[0]);
    (void)m.output();
    EXPECT_EQ(m.stream(3).window, Limits{}.window);
}

// An envelope's header claims its length; the memory held for it follows
// the bytes that arrive: a header of the largest envelope, alone or with
// less than a window of its payload, holds no more than a window's worth;
// only once a window's worth has come does it get the room of its length.
TEST(Mux, AnIncompleteEnvelopeHoldsAWindowUntilAWindowHasCome) {
    Limits limits;  // a largest envelope of 4 MiB, a window of 256 KiB
    Bytes env = envelope("actors", Bytes(limits.message, 5));
    Mux m(limits, 4096);
    std::size_t header_only;
    {
        tavox::test::Largest largest;
        if (!largest.seen()) GTEST_SKIP() << "allocations are seen only under a sanitizer";
        ASSERT_TRUE(m.receive(data(3, Bytes(env.begin(), env.begin() + 100))));
        header_only = largest.bytes();
    }
    EXPECT_LE(header_only, limits.window);
    // Filled by reads straight into the record, in pieces smaller than a window.
    std::size_t arrived = 100;
    std::vector<Record> records;
    while (records.empty()) {
        auto room = m.room(3, 50'000);
        ASSERT_FALSE(room.empty());
        std::fill_n(room.data(), room.size(), 5);
        arrived += room.size();
        m.filled(3, room.size(), records);
        (void)m.output();  // the credit goes back, as the writer sends it
        if (arrived < limits.window) {
            EXPECT_LE(m.stream(3).current.payload.capacity(), limits.window) << arrived;
        }
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, Bytes(limits.message, 5));
}

// A peer that sends more than this side granted in total fails on the window
// whatever the pieces: the first piece of data past the grant ends it, and a
// read straight into an envelope never takes more than the grant.
TEST(Mux, PiecesPastTheGrantExceedTheWindow) {
    for (bool update : {false, true}) {
        Mux m(sized(300'000, 4'194'304, 100'000), 4096);
        frame::Decoder decoder(300'000);
        Bytes env = envelope("actors", Bytes(300'000 - 7, 1));
        Bytes head;
        frame::header(head, frame::Kind::Data, 0, 3, 200'000);
        head.insert(head.end(), env.begin(), env.begin() + 50'000);
        decoder.feed(head);
        std::vector<Record> records;
        auto piece = decoder.next(true);
        ASSERT_TRUE(piece && *piece);
        ASSERT_TRUE(m.receive(**piece, records));
        // The rest of the frame: straight into the envelope, up to the window.
        auto rest = decoder.rest();
        ASSERT_TRUE(rest);
        auto room = m.room(3, rest->second);
        ASSERT_EQ(room.size(), 50'000u);
        decoder.skip(room.size());
        m.filled(3, room.size(), records);
        EXPECT_EQ(m.stream(3).window, 0u);
        EXPECT_TRUE(m.room(3, decoder.rest()->second).empty());
        // The early credit of the incomplete envelope, once written, grants more.
        Bytes written;
        if (update) m.updates(written);
        decoder.feed(Bytes(10, 1));
        piece = decoder.next(true);
        ASSERT_TRUE(piece && *piece);
        auto r = m.receive(**piece, records);
        if (update) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "stream 3 exceeded its window");
        }
    }
}

TEST(Mux, BatchKeepsWhatItRefersToWhileMoreIsQueued) {
    // The first output leaves a large envelope partly in frames; sending
    // more before that output is written must not move or change its bytes.
    Mux m(sized(262'144, 4'194'304, 300'000), 4096);
    Bytes big(400'000, 0);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    m.send(3, "a", big);
    tavox::net::mux::Batch first;
    m.output(first);
    for (int i = 0; i < 50; ++i) m.send(3, "b", Bytes(100'000, std::uint8_t(i)));
    Bytes wire;
    first.flatten(wire);
    ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 10'000'000}));
    tavox::net::mux::Batch second;
    m.output(second);
    second.flatten(wire);
    first.clear();
    second.clear();
    // Everything arrives intact, in order.
    Mux peer(sized(262'144, 4'194'304, 10'000'000), 4096);
    std::vector<Record> records;
    for (auto& f : frames_of(wire)) ASSERT_TRUE(peer.receive(std::move(f), records));
    ASSERT_EQ(records.size(), 51u);
    EXPECT_EQ(records[0].payload, big);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(records[std::size_t(i) + 1].payload, Bytes(100'000, std::uint8_t(i)));
}

TEST(Mux, GatheredEnvelopesGoOutInOrderWithTheOthers) {
    // Envelopes gathered outside the mux and queued in one step, between
    // lone sends and outputs that leave a block partly in frames: copied into
    // the blocks as lone sends are, or, as large as a block, made one.
    struct Case {
        const char* name;
        std::size_t most;   // largest payload gathered
        std::size_t count;  // most envelopes gathered at once
    };
    const Case cases[] = {{"a few small", 100, 3}, {"many small", 300, 400}, {"large", 70'000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(7);
        Mux m(sized(16'384, 1 << 20, 10'000), 4096);
        Mux peer(sized(16'384, 1 << 20, 1 << 30), 4096);
        std::vector<Bytes> expected;
        std::vector<Record> records;
        std::vector<tavox::net::mux::Batch> batches;
        Bytes gathered;
        std::uint32_t seq = 0;
        auto next = [&](std::size_t most) {
            Bytes p = randomish(rng() % (most + 1), rng, false);
            p.resize(std::max<std::size_t>(p.size(), 4));
            std::memcpy(p.data(), &seq, 4);
            ++seq;
            expected.push_back(p);
            return p;
        };
        for (int step = 0; step < 60; ++step) {
            switch (rng() % 3) {
                case 0: m.send(3, "lone", next(200)); break;
                case 1: {
                    for (std::size_t i = 0, n = 1 + rng() % c.count; i < n; ++i)
                        tavox::net::mux::append(gathered, "gathered", next(c.most));
                    m.send_gathered(3, gathered);
                    EXPECT_TRUE(gathered.empty());
                    break;
                }
                default: {
                    // Cut short by the peer's credit: the block in frames is
                    // referred to until this batch is written, below.
                    batches.emplace_back();
                    m.output(batches.back());
                    break;
                }
            }
            // Credit for a frame or two more at a time.
            ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 20'000}));
        }
        ASSERT_TRUE(m.receive(frame::WindowUpdate{3, 1 << 30}));
        batches.emplace_back();
        m.output(batches.back());
        Bytes wire;
        for (auto& b : batches) b.flatten(wire);
        for (auto& f : frames_of(wire)) ASSERT_TRUE(peer.receive(std::move(f), records));
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].payload, expected[i]) << i;
    }
}
