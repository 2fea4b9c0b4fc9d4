/*
 * Pins the wire format of frames and how a Decoder turns a byte stream back into them. The first
 * tests check exact bytes and verdicts through small text helpers, and the later ones check what
 * the decoder keeps between reads. Bytes go in by feed, or by space followed by commit. They come
 * out by calling frame or next until the result is empty, since one read can complete several
 * frames. Between reads, rest tells how much of a started data frame is still to come, and skip
 * accounts for bytes that bypass the decoder.
 */
#include "tavox/net/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.hpp"

using tavox::core::bytes::Bytes;
using tavox::core::bytes::ByteView;
using tavox::test::hex;
using tavox::test::to_hex;
namespace frame = tavox::net::frame;
using frame::Decoder;
using frame::Frame;

namespace {

// Every outcome of one decoder call, as a short text for tables.
std::string step(Decoder& d) {
    auto r = d.frame();
    if (!r) return "error: " + r.error();
    if (!*r) return "incomplete";
    return std::visit(
        [](const auto& f) -> std::string {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, frame::Data>) {
                // The space before the payload is written even when the payload is empty, so an
                // empty frame on stream 7 reads "data 7 " and the tables must keep that trailing
                // space.
                return "data " + std::to_string(f.stream) + (f.compressed ? " compressed " : " ") +
                       to_hex(f.payload);
            } else if constexpr (std::is_same_v<F, frame::WindowUpdate>) {
                return "window " + std::to_string(f.stream) + " " + std::to_string(f.increment);
            } else if constexpr (std::is_same_v<F, frame::Ping>) {
                return "ping";
            } else if constexpr (std::is_same_v<F, frame::Pong>) {
                return "pong";
            } else {
                // Whatever is not matched above prints as "close", so a new frame kind needs its
                // own branch or its rows would be misleading.
                return "close";
            }
        },
        static_cast<const Frame::variant&>(**r));
}

Bytes written(const Frame& f) {
    Bytes out;
    f.write(out);
    return out;
}

}  // namespace

// The twelve header bytes are version, type, two of flags, four of stream and four of length,
// big-endian. Flag 0x10 marks compressed data. A window update carries its increment in the length
// field: 65,536 is written as 00 01 00 00 and no payload follows.
TEST(Frame, WrittenBytes) {
    struct Case {
        Frame frame;
        const char* bytes;
    } cases[] = {
        {frame::Data{3, Bytes{'a', 'b', 'c'}, true}, "02 00 00 10 00 00 00 03 00 00 00 03 61 62 63"},
        {frame::Data{5, Bytes{}, false}, "02 00 00 00 00 00 00 05 00 00 00 00"},
        {frame::WindowUpdate{5, 65'536}, "02 01 00 00 00 00 00 05 00 01 00 00"},
        {frame::Ping{}, "02 02 00 00 00 00 00 00 00 00 00 00"},
        {frame::Close{}, "02 03 00 00 00 00 00 00 00 00 00 00"},
        {frame::Pong{}, "02 04 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(written(c.frame)), c.bytes);
}

TEST(Frame, DecodedFromHeaders) {
    // Each row is fed whole to a fresh decoder (limit 262,144).
    struct Case {
        // Rows ending in 00 04 93 E0 announce 300,000 bytes and fail on the header alone, even for
        // a ping, so the size check precedes the type check. The increment 4,000,000,000 passes
        // because the limit does not apply to window updates. A ping announcing four bytes stays
        // incomplete with three of them and is rejected only once the fourth is there.
        const char* bytes;
        const char* first;
    } cases[] = {
        {"02 02 00 00 00 00 00 00 00 00 00", "incomplete"},
        {"02 02 00 00 00 00 00 00 00 00 00 00", "ping"},
        {"02 04 00 00 00 00 00 00 00 00 00 00", "pong"},
        {"02 00 00 10 00 00 00 03 00 00 00 03 61 62 63", "data 3 compressed 61 62 63"},
        {"02 00 00 00 00 00 00 07 00 00 00 00", "data 7 "},
        {"02 00 00 00 00 00 00 03 00 00 00 03 61 62", "incomplete"},
        {"02 00 00 00 00 04 93 E0", "incomplete"},
        {"02 00 00 00 00 00 00 03 00 04 93 E0", "error: frame of 300000 bytes exceeds 262144"},
        {"02 02 00 00 00 00 00 00 00 04 93 E0", "error: frame of 300000 bytes exceeds 262144"},
        {"02 01 00 00 00 00 00 05 00 00 00 00", "error: malformed window update"},
        {"02 01 00 01 00 00 00 05 00 00 00 01", "error: malformed window update"},
        {"02 01 00 00 00 00 00 05 EE 6B 28 00", "window 5 4000000000"},
        {"02 00 00 01 00 00 00 03 00 00 00 00", "error: unknown frame type 0 with flags 0x1"},
        {"02 00 00 20 00 00 00 03 00 00 00 00", "error: unknown frame type 0 with flags 0x20"},
        {"02 07 00 00 00 00 00 00 00 00 00 00", "error: unknown frame type 7 with flags 0x0"},
        {"02 02 00 00 00 00 00 00 00 00 00 04 01 02 03", "incomplete"},
        {"02 02 00 00 00 00 00 00 00 00 00 04 01 02 03 04", "error: unknown frame type 2 with flags 0x0"},
        {"02 04 00 00 00 00 00 01 00 00 00 00", "pong"},
        {"02 04 00 00 00 00 00 00 00 00 00 01 FF", "error: unknown frame type 4 with flags 0x0"},
        {"02 03 00 00 00 00 00 00 00 00 00 0A 00 01 02 03 04 05 06 07 08 09", "close"},
        {"02 03 00 08 00 00 00 00 00 00 00 00", "error: unknown frame type 3 with flags 0x8"},
        {"01 02 00 00 00 00 00 00 00 00 00 00", "error: unknown frame version 1"},
        {"FF", "incomplete"},
    };
    for (const auto& c : cases) {
        // A new decoder per row keeps leftover bytes or an earlier error from affecting the next
        // one.
        Decoder d(262'144);
        d.feed(hex(c.bytes));
        EXPECT_EQ(step(d), c.first) << c.bytes;
    }
}

TEST(Frame, ByteByByteThenSeveralInOneRead) {
    Decoder d(262'144);
    Bytes ping = hex("02 02 00 00 00 00 00 00 00 00 00 00");
    // Stops one short of the end: eleven header bytes must all give "incomplete", and the twelfth
    // completes the ping.
    for (std::size_t i = 0; i + 1 < ping.size(); ++i) {
        d.feed(tavox::core::bytes::ByteView(&ping[i], 1));
        EXPECT_EQ(step(d), "incomplete");
    }
    d.feed(tavox::core::bytes::ByteView(&ping.back(), 1));
    EXPECT_EQ(step(d), "ping");
    EXPECT_EQ(step(d), "incomplete");
    // A close drops its payload and the next frame still reads.
    d.feed(hex("02 03 00 00 00 00 00 00 00 00 00 02 AA BB 02 00 00 00 00 00 00 05 00 00 00 01 7F"));
    EXPECT_EQ(d.position(), 0u);  // fully parsed before, so the buffer started again
    EXPECT_EQ(step(d), "close");
    EXPECT_EQ(step(d), "data 5 7F");
    EXPECT_EQ(step(d), "incomplete");
}

TEST(Frame, CompactsOnlyPastHalfAndSixtyFourKiB) {
    // 100,000 bytes buffered; one data frame ends at `end`, the rest is filler.
    for (std::size_t end : {70'000u, 40'000u}) {
        Decoder d(262'144);
        Bytes bytes;
        // The payload is shortened by the header size so that the whole frame ends exactly at
        // `end`.
        frame::Data data{3, Bytes(end - frame::header_size, 0x5A), false};
        Frame(data).write(bytes);
        bytes.resize(100'000, 0x02);
        d.feed(bytes);
        ASSERT_EQ(step(d).substr(0, 6), "data 3");
        // 70,000 is past both half of 100,000 and 65,536, so the parsed bytes are dropped and
        // 30,000 remain at position 0. 40,000 is past neither, so the buffer stays whole and only
        // the position moves.
        if (end == 70'000) {
            EXPECT_EQ(d.position(), 0u);
            EXPECT_EQ(d.buffer().size(), 30'000u);
        } else {
            EXPECT_EQ(d.position(), 40'000u);
            EXPECT_EQ(d.buffer().size(), 100'000u);
        }
        EXPECT_EQ(d.unparsed(), 100'000u - end);
    }
}

TEST(Frame, RoundTripsThroughRandomCuts) {
    std::vector<Frame> frames;
    Bytes wire;
    for (std::uint32_t i = 0; i < 200; ++i) {
        // The increment is i + 1 because zero would be refused as malformed. Data payloads stay
        // below 5,000 bytes, under the decoder's limit of 8,192.
        Frame f = i % 5 == 0   ? Frame(frame::Ping{})
                  : i % 5 == 1 ? Frame(frame::WindowUpdate{5, i + 1})
                  : i % 5 == 2 ? Frame(frame::Pong{})
                               : Frame(frame::Data{3, Bytes(i * 37 % 5000, std::uint8_t(i)), i % 2 == 0});
        // write appends, so `wire` grows into one stream. It has to run before the frame is moved
        // into the list.
        f.write(wire);
        frames.push_back(std::move(f));
    }
    Decoder d(8192);
    std::size_t at = 0, got = 0, cut = 1;
    while (at < wire.size()) {
        std::size_t n = std::min(wire.size() - at, cut);
        d.feed(tavox::core::bytes::ByteView(wire.data() + at, n));
        at += n;
        // Gives repeatable cut sizes from 1 to 9,973: 1, 8, 57, 400, 2801, 9635 and so on. Some
        // split a header, others hold several frames. A cut above 8,192 is fine, as the limit is
        // on a single frame and not on a read.
        cut = cut * 7 % 9973 + 1;
        while (true) {
            auto r = d.frame();
            ASSERT_TRUE(r.has_value()) << r.error();
            if (!*r) break;
            ASSERT_LT(got, frames.size());
            EXPECT_TRUE(**r == frames[got]);
            ++got;
        }
    }
    EXPECT_EQ(got, frames.size());
}

TEST(Frame, DataComesInPiecesAsItArrives) {
    // A data frame of 6 bytes on stream 3, a compressed one, then a ping.
    Bytes wire = hex("02 00 00 00 00 00 00 03 00 00 00 06 A1 A2 A3 A4 A5 A6"
                     "02 00 00 10 00 00 00 05 00 00 00 02 C1 C2"
                     "02 02 00 00 00 00 00 00 00 00 00 00");
    Decoder d(4096);
    std::vector<std::string> got;
    // A failed ASSERT here leaves only the lambda, not the test. Each payload is turned into text
    // at once because it is a view into the decoder's buffer.
    auto drain = [&] {
        while (true) {
            auto v = d.next(true);
            ASSERT_TRUE(v);
            if (!*v) break;
            const auto& f = **v;
            got.push_back(f.kind == frame::Kind::Ping ? "ping"
                                                      : std::to_string(f.stream) + (f.compressed ? "c" : "") + ":" +
                                                            to_hex(Bytes(f.payload.begin(), f.payload.end())));
        }
    };
    // The header with two bytes: handed out; nothing buffered, 4 to come.
    d.feed(ByteView(wire.data(), 14));
    drain();
    ASSERT_TRUE(d.rest());
    EXPECT_EQ(*d.rest(), (std::pair<std::uint32_t, std::size_t>{3, 4}));
    // One byte read elsewhere, one fed: the fed one is the next piece.
    d.skip(1);
    d.feed(ByteView(wire.data() + 15, 1));
    EXPECT_FALSE(d.rest());  // buffered bytes first
    drain();
    ASSERT_TRUE(d.rest());
    EXPECT_EQ(d.rest()->second, 2u);
    // The end of the frame, and half the compressed one: it waits whole.
    d.feed(ByteView(wire.data() + 16, 15));
    drain();
    EXPECT_FALSE(d.rest());
    d.feed(ByteView(wire.data() + 31, wire.size() - 31));
    drain();
    EXPECT_EQ(got, (std::vector<std::string>{"3:A1 A2", "3:A4", "3:A5 A6", "5c:C1 C2", "ping"}));
    EXPECT_EQ(d.unparsed(), 0u);
}

TEST(Frame, ReadsStraightIntoTheBuffer) {
    // Bytes read into `space` and committed decode like fed ones; the payload
    // view lies in the buffer and the room never shrinks what was read.
    Bytes wire;
    Frame(frame::Data{3, Bytes(5000, 0x11), false}).write(wire);
    Frame(frame::WindowUpdate{5, 9}).write(wire);
    Decoder d(8192);
    std::size_t at = 0;
    std::vector<std::string> got;
    while (at < wire.size()) {
        // Asks for more than is used: at most 777 bytes are copied, and commit tells the decoder
        // how many of them count. The room is requested anew for every read.
        auto room = d.space(1000);
        ASSERT_GE(room.size(), 1000u);
        std::size_t n = std::min<std::size_t>(777, wire.size() - at);
        std::copy_n(wire.data() + at, n, room.data());
        d.commit(n);
        at += n;
        while (true) {
            // Without the argument, data comes only as a whole frame. The 5,024 wire bytes take
            // seven reads; the first six yield nothing, and the last 362 bytes complete both
            // frames.
            auto v = d.next();
            ASSERT_TRUE(v);
            if (!*v) break;
            if ((*v)->kind == frame::Kind::Data) {
                EXPECT_EQ((*v)->payload.size(), 5000u);
                EXPECT_EQ(Bytes((*v)->payload.begin(), (*v)->payload.end()), Bytes(5000, 0x11));
                got.push_back("data");
            } else {
                EXPECT_EQ((*v)->kind, frame::Kind::WindowUpdate);
                EXPECT_EQ((*v)->value, 9u);
                got.push_back("window");
            }
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"data", "window"}));
    EXPECT_EQ(d.unparsed(), 0u);
}
