// The stream multiplexer of one connection: named envelopes on three
// credit-controlled streams (1 handshake, 3 ordinary, 5 replication), cut into
// data frames on the way out and parsed back on the way in. Plain data with no
// input or output; the connection guards it with a mutex, one call at a time.
//
// Envelope: L (u32 big-endian, = 1 + name length + payload length), the name
// length (u8), the name (UTF-8), the payload.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/net/compress.hpp"
#include "tavox/net/frame.hpp"
#include "tavox/net/limits.hpp"

namespace tavox::net::mux {

using core::bytes::Bytes;
using core::bytes::ByteView;

// The stream numbers, in the order of their states (and of output).
inline constexpr std::uint32_t numbers[3] = {1, 3, 5};
// The state index of a stream number: 1 → 0, 3 → 1, 5 → 2; none otherwise.
std::optional<std::size_t> index_of(std::uint32_t stream);

// Envelopes at least this large have a queue block of their own.
inline constexpr std::size_t block_size = 65'536;

// The channel of actor traffic, and the credit of stream 3 it leaves to the
// others there (pings, acks, membership, replies). A node whose event loop
// is crowded holds actor envelopes back without giving their credit back:
// the sender then holds its own back too, and keeps this much of the
// window for the rest, which so keeps flowing. A receiver keeps back at
// most this much of one envelope's credit, so that a large envelope leaves
// the rest of the window open as well.
inline constexpr std::string_view actors = "actors";
inline std::uint64_t reserve(const limits::Limits& limits) { return std::max<std::uint64_t>(1, limits.window / 4); }

// The bytes of one envelope as they go on a stream.
Bytes envelope(std::string_view name, ByteView payload);
// The same, appended to `into` (envelopes gathered for `Mux::send_gathered`).
void append(Bytes& into, std::string_view name, ByteView payload);

// One parsed envelope. `credit` is the receive credit still owed for it, given
// back by `Mux::consume` when the node takes it; `early` is the part of the
// envelope already given back while it was incomplete (kept so that consuming
// releases it whatever the holder did with the payload).
struct Record {
    std::string name;
    Bytes payload;
    std::uint64_t credit = 0;
    std::uint32_t stream = 0;
    std::uint64_t early = 0;
};

// The bytes of one write: frame headers and compressed frames in `bytes`,
// data sliced out of queued envelopes by reference. Blocks the slices point
// into are kept in `held` until the batch is cleared, after the write.
struct Batch {
    // A slice of a held block, or (`data` null) of `bytes` from `at`.
    struct Piece {
        const std::uint8_t* data;
        std::size_t at;
        std::size_t size;
    };
    Bytes bytes;
    std::vector<Piece> pieces;
    std::vector<Bytes> held;

    // Makes what was appended to `bytes` since the last piece the next one.
    void seal();
    void refer(const std::uint8_t* data, std::size_t size);
    void clear();
    bool empty() const { return pieces.empty() && bytes.size() == sealed_; }
    // Calls `f(data, size)` on each piece in order (after `seal`).
    template <class F>
    void each(F&& f) const {
        for (const auto& p : pieces) f(p.data ? p.data : bytes.data() + p.at, p.size);
    }
    // Appends every piece to `into`.
    void flatten(Bytes& into);

private:
    std::size_t sealed_ = 0;
};

struct Stream {
    // Sending side. Envelopes queue in blocks: small ones share a block,
    // large ones have their own, so a frame refers to its bytes where they
    // lie. Blocks move to the batch once in frames; only the first block
    // can be partly in frames, and is then not appended to.
    std::deque<Bytes> outgoing;
    std::uint64_t sent = 0;     // bytes at the front of the first block already in frames
    std::uint64_t queued = 0;   // bytes queued and not yet in frames
    std::uint64_t credit = 0;   // raw bytes the peer still accepts

    // Receiving side.
    Bytes partial;              // header bytes of the incomplete envelope, until its name is in
    std::uint64_t window = 0;   // bytes the peer may still send
    std::uint64_t granted = 0;  // bytes of the incomplete envelope already given back
    std::uint64_t pending = 0;  // credit owed, sent in the next window update
    // Bytes given back early for envelopes handed out and not yet consumed.
    std::uint64_t forgiven = 0;
    std::uint64_t held = 0;     // bytes of the incomplete envelope received so far
    std::uint64_t length = 0;   // its L, once known
    std::uint64_t need = 0;     // payload bytes it still lacks, while filling
    bool filling = false;       // header done, payload being filled into `current`
    std::size_t room = 0;       // bytes lent by `Mux::room` at the end of its payload
    Record current;
    std::uint64_t completed = 0;  // envelopes completed: the number of the incomplete one

    // Whether an envelope has begun to arrive and not yet completed.
    bool incomplete() const { return filling || !partial.empty(); }
};

class Mux {
public:
    Mux(const limits::Limits& limits, std::uint64_t min_bytes);

    // Queues one envelope; looks at neither credit nor size.
    void send(std::uint32_t stream, std::string_view name, ByteView payload);
    // The same for an envelope's bytes made by `envelope` (for a large one,
    // copied before taking the lock that guards the mux).
    void send(std::uint32_t stream, Bytes envelope);
    // Whole envelopes made by `append`, queued in order in one step and
    // left empty: copied into the blocks as `send` copies (the gatherer
    // keeps its buffer), or taken as a block of their own when as large as
    // one (the buffer with them).
    void send_gathered(std::uint32_t stream, Bytes& envelopes);
    // The same for envelopes named `actors` (on stream 3).
    void send_actors(Bytes& envelopes);
    // Envelopes named `actors` wait here, whole, until stream 3 has credit
    // for them and `reserve` more (or, for a large one, until nothing is
    // queued there and half the window is free); `output` moves them on.
    std::uint64_t held_back() const { return aside_bytes_; }

    // The bytes to write now (possibly none): control frames, then per stream
    // its window update and the data its credit allows.
    Bytes output();
    // The same, appended to `into` (a buffer the writer keeps).
    void output(Bytes& into);
    // The same, added to `batch` without copying stream data.
    void output(Batch& batch);
    // Only the control frames and window updates of `output`, appended to
    // `into`: what a reader can send on the writer's behalf.
    void updates(Bytes& into);

    // The envelopes completed by a frame, in order, or an error text that ends
    // the connection.
    std::expected<std::vector<Record>, std::string> receive(frame::Frame frame);
    // The same, appending to `records`; on error nothing is appended.
    std::expected<void, std::string> receive(frame::Frame&& frame, std::vector<Record>& records);
    // The same for a frame still in the decoder's buffer.
    std::expected<void, std::string> receive(const frame::View& frame, std::vector<Record>& records);

    // Room at the end of the envelope being filled on `stream` for up to
    // `most` bytes read straight from the connection (none when no envelope
    // is being filled, the window is closed or the room would be small).
    std::span<std::uint8_t> room(std::uint32_t stream, std::size_t most);
    // Whether some stream is filling an envelope with enough still to come
    // for reads straight into it.
    bool filling() const;
    // `n` bytes were read into that room: they count as data received.
    void filled(std::uint32_t stream, std::size_t n, std::vector<Record>& records);

    // Gives back the credit of a record the node took.
    void consume(const Record& record);

    // Queues a keep-alive ping ahead of any stream data.
    void ping();

    void set_codec(std::optional<compress::Name> codec) { codec_ = codec; }
    std::optional<compress::Name> codec() const { return codec_; }

    // Envelope bytes queued on every stream and not yet in frames.
    std::uint64_t queued() const {
        return streams_[0].queued + streams_[1].queued + streams_[2].queued + aside_bytes_;
    }

    const limits::Limits& limits() const { return limits_; }
    std::uint64_t min_bytes() const { return min_bytes_; }
    const Stream& stream(std::uint32_t number) const;
    // Whether a pong is owed (at most one, however many pings came).
    bool pong_owed() const { return pong_; }

private:
    std::expected<void, std::string> parse(Stream& st, std::uint32_t s, ByteView p,
                                           std::vector<Record>& records);
    void finish(Stream& st, std::vector<Record>& records);
    void settle(Stream& st);
    void control(Bytes& into);
    void give_back(Stream& st, std::uint32_t s, Bytes& into);
    void emit(Stream& st, std::uint32_t s, Batch& batch);
    // Whether actor envelopes of `size` bytes leave stream 3 `reserve` of
    // its credit; whether one envelope of that size may join it now.
    bool fits(std::uint64_t size) const;
    bool admits(std::uint64_t size) const;
    // Moves the actor envelopes held back onto stream 3 while it admits them.
    void admit();
    // Queues whole envelopes on stream 3 after what is there.
    void enqueue(Stream& st, const std::uint8_t* bytes, std::size_t size);

    Stream streams_[3];
    Bytes out_;
    bool pong_ = false;
    limits::Limits limits_;
    std::uint64_t min_bytes_;
    std::optional<compress::Name> codec_;
    // Most bytes given back early and still held, per stream: one largest envelope.
    std::uint64_t early_cap_;
    Bytes inflated_;  // scratch for decompressed payloads
    Bytes gathered_;  // scratch for a chunk to compress spanning blocks
    // Actor envelopes held back, whole, in blocks; the first block's first
    // `aside_at_` bytes have moved on already.
    std::deque<Bytes> aside_;
    std::size_t aside_at_ = 0;
    std::uint64_t aside_bytes_ = 0;
};

}  // namespace tavox::net::mux
