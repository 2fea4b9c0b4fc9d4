/*
 * Carries named envelopes over three numbered streams, each with its own flow control. `send` and
 * its variants queue envelope bytes in blocks, and `output` cuts those into data frames as far as
 * the peer's credit allows. `receive` takes frames, checks them against the window and reassembles
 * envelopes into records; `consume` must then be called for a record so that its bytes are given
 * back. Credit to return gathers in `pending` and becomes a window update at the next `output` or
 * `updates`. Stream 3 also has a waiting line, `aside_`, for `actors` envelopes that would use up
 * too much of its credit.
 */
#include "tavox/net/mux.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "tavox/core/broken.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::net::mux {

namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Counters fed by peers saturate rather than wrap.
// The least room worth lending for a read straight into an envelope.
constexpr std::size_t direct_least = 16'384;

// The test subtracts instead of adding, since the sum itself could wrap: `max64 - 5` plus 10 gives
// `max64`.
inline std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > max64 - a ? max64 : a + b; }

// The room an incomplete envelope's payload starts with: what the peer may
// send before more credit goes back, at least a few reads' worth.
std::uint64_t first_room(const limits::Limits& limits) { return std::max<std::uint64_t>(limits.window, 65'536); }

// Once that much has come, the envelope is being sent in earnest: its
// payload gets the room of its whole length at once (one move of what
// came, not one at every doubling). A peer pins a largest envelope only
// by sending a window's worth of it, and then only for the ping time-out.
void whole_room(Stream& st, std::size_t more) {
    auto& payload = st.current.payload;
    // Must run before `need` is reduced for the `more` bytes, because size plus `need` is then the
    // full payload length: 65,536 bytes in and 934,464 to come reserve 1,000,000.
    if (payload.size() + more > payload.capacity()) payload.reserve(std::size_t(payload.size() + st.need));
}

inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}


std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::optional<std::size_t> index_of(std::uint32_t stream) {
    switch (stream) {
        case 1: return 0;
        case 3: return 1;
        case 5: return 2;
        default: return std::nullopt;
    }
}

// `early_cap_` is the size of a largest envelope: 4 length bytes, 1 for the name length, up to 255
// of name, and a full message. That makes the 260.
Mux::Mux(const limits::Limits& limits, std::uint64_t min_bytes)
    : limits_(limits), min_bytes_(min_bytes), early_cap_(add(limits.message, 260)) {
    for (auto& st : streams_) {
        // `credit` is what this side may still send and `window` what the peer may still send.
        // Both start at the same figure, so the two ends need equal limits.
        st.credit = limits.window;
        st.window = limits.window;
    }
}

const Stream& Mux::stream(std::uint32_t number) const {
    auto i = index_of(number);
    if (!i) core::broken::invariant("a stream this side writes to is one of its own");
    return streams_[*i];
}

void Batch::seal() {
    if (bytes.size() == sealed_) return;
    // Bytes held in the batch itself are noted by offset, with a null pointer, because `bytes` may
    // still grow and move. Only bytes outside it are noted by address.
    pieces.push_back({nullptr, sealed_, bytes.size() - sealed_});
    sealed_ = bytes.size();
}

void Batch::refer(const std::uint8_t* data, std::size_t size) {
    // Closes off what was appended so far, so that a frame header in `bytes` comes before the
    // payload referred to here.
    seal();
    pieces.push_back({data, 0, size});
}

void Batch::clear() {
    bytes.clear();
    pieces.clear();
    held.clear();
    sealed_ = 0;
}

void Batch::flatten(Bytes& into) {
    seal();
    each([&](const std::uint8_t* p, std::size_t n) { into.insert(into.end(), p, p + n); });
}

namespace {

void check_envelope(std::size_t name, std::size_t payload) {
    if (name > 255) core::broken::invariant("an envelope name fits in one byte");
    // Summed in 64 bits, as this is the value the 32-bit length field must hold.
    if (1 + name + std::uint64_t(payload) > 0xFFFF'FFFFu)
        core::broken::invariant("an envelope is bounded well below four gigabytes");
}

void append_envelope(Bytes& b, std::string_view name, ByteView payload) {
    // The length counts everything after its own four bytes. A name of 2 and a payload of 3 give a
    // length of 6 and an envelope of 10 bytes, that is, `length + 4`.
    std::uint64_t length = 1 + name.size() + std::uint64_t(payload.size());
    std::uint8_t head[5] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                            std::uint8_t(length >> 8), std::uint8_t(length),
                            std::uint8_t(name.size())};
    b.insert(b.end(), head, head + 5);
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), payload.begin(), payload.end());
}

}  // namespace

void append(Bytes& into, std::string_view name, ByteView payload) {
    check_envelope(name.size(), payload.size());
    append_envelope(into, name, payload);
}

Bytes envelope(std::string_view name, ByteView payload) {
    check_envelope(name.size(), payload.size());
    Bytes b;
    b.reserve(5 + name.size() + payload.size());
    append_envelope(b, name, payload);
    return b;
}

namespace {

// Whether `size` more bytes go at the end of the last block: not when that
// block is partly in frames (the batch being written refers into it).
bool shares(const Stream& st, std::size_t size) {
    const auto& q = st.outgoing;
    return !q.empty() && !(q.size() == 1 && st.sent != 0) && q.back().size() + size <= block_size;
}

}  // namespace

void Mux::send(std::uint32_t stream, std::string_view name, ByteView payload) {
    auto i = index_of(stream);
    if (!i) core::broken::invariant("a stream this side writes to is one of its own");
    check_envelope(name.size(), payload.size());
    Stream& st = streams_[*i];
    auto& q = st.outgoing;
    const std::size_t size = 5 + name.size() + payload.size();
    // Once something waits in `aside_`, later `actors` envelopes must join it even if they would
    // fit, or they would overtake earlier ones. Other names on stream 3 do not wait there and may
    // pass them.
    if (stream == 3 && name == actors && (!aside_.empty() || !admits(size))) {
        if (aside_.empty() || aside_.back().size() + size > block_size) {
            aside_.emplace_back();
            aside_.back().reserve(std::max(size, block_size));
        }
        append_envelope(aside_.back(), name, payload);
        aside_bytes_ += size;
        return;
    }
    bool shared = shares(st, size);
    if (!shared) {
        q.emplace_back();
        q.back().reserve(std::max(size, block_size));
    }
    append_envelope(q.back(), name, payload);
    // Counts envelope bytes only. Frame headers are charged to neither `queued` nor `credit`.
    st.queued += size;
}

// Takes a finished envelope and queues it as a block of its own, without copying. The length field
// must match the size exactly: 10 bytes must start with 6.
void Mux::send(std::uint32_t stream, Bytes envelope) {
    auto i = index_of(stream);
    if (!i) core::broken::invariant("a stream this side writes to is one of its own");
    if (envelope.size() < 5 || get32(envelope.data()) != envelope.size() - 4)
        core::broken::invariant("an envelope's bytes start with its length");
    Stream& st = streams_[*i];
    const std::size_t named = envelope[4];
    // The size test comes before the name is viewed, so a name length that runs past the end is
    // not followed.
    if (stream == 3 && envelope.size() >= 5 + named &&
        std::string_view(reinterpret_cast<const char*>(envelope.data() + 5), named) == actors &&
        (!aside_.empty() || !admits(envelope.size()))) {
        aside_bytes_ += envelope.size();
        aside_.push_back(std::move(envelope));
        return;
    }
    st.queued += envelope.size();
    st.outgoing.push_back(std::move(envelope));
}

// Takes a run of whole envelopes, but checks only the first; the caller answers for the rest.
// Either way `envelopes` ends up empty.
void Mux::send_actors(Bytes& envelopes) {
    if (envelopes.empty()) return;
    if (envelopes.size() < 5 || get32(envelopes.data()) > envelopes.size() - 4)
        core::broken::invariant("gathered bytes start with a whole envelope");
    // The run goes straight out only if all of it fits. Otherwise it waits, and `admit` releases
    // as many single envelopes from the front as the credit allows.
    if (aside_.empty() && fits(envelopes.size())) {
        send_gathered(3, envelopes);
        return;
    }
    aside_bytes_ += envelopes.size();
    aside_.push_back(std::move(envelopes));
    envelopes = Bytes();
    admit();
}

// Tests whether `size` more bytes leave the reserve untouched after what is already queued. With
// credit 100, 20 queued and a reserve of 25, 50 bytes fit as 30 remain, but 60 do not. Each
// comparison guards the unsigned subtraction in the next one.
bool Mux::fits(std::uint64_t size) const {
    const Stream& st = streams_[1];
    const std::uint64_t keep = reserve(limits_);
    return st.credit >= st.queued && st.credit - st.queued >= size && st.credit - st.queued - size >= keep;
}

// Without the second case, an envelope too large for `fits` even with a full window would block
// everything behind it in `aside_`.
bool Mux::admits(std::uint64_t size) const {
    // One larger than the window allows that way goes once stream 3 is idle
    // with half of its window free: it takes at most `reserve` more of it
    // held back at the receiver (which gives the rest back while it holds it).
    return fits(size) || (streams_[1].queued == 0 && streams_[1].credit >= 2 * reserve(limits_));
}

void Mux::enqueue(Stream& st, const std::uint8_t* bytes, std::size_t size) {
    if (!shares(st, size)) {
        st.outgoing.emplace_back();
        st.outgoing.back().reserve(std::max(size, block_size));
    }
    st.outgoing.back().insert(st.outgoing.back().end(), bytes, bytes + size);
    st.queued += size;
}

// Moves waiting envelopes to stream 3 in order and stops at the first that is not admitted.
// `aside_at_` marks where that one starts in the front block.
void Mux::admit() {
    Stream& st = streams_[1];
    while (!aside_.empty()) {
        Bytes& front = aside_.front();
        const std::uint8_t* at = front.data() + aside_at_;
        // The length prefix is how envelopes are told apart within a block, so `aside_at_` must
        // lie on an envelope's first byte.
        const std::size_t size = 4 + std::size_t(get32(at));
        if (!admits(size)) break;
        if (aside_at_ == 0 && size == front.size()) {
            // A block of one envelope moves whole.
            st.queued += size;
            st.outgoing.push_back(std::move(front));
        } else {
            enqueue(st, at, size);
            aside_at_ += size;
        }
        aside_bytes_ -= size;
        // Zero here means the block was moved away whole, and its size must no longer be
        // consulted. Otherwise the offset advances until the block is used up: envelopes of 10 and
        // 20 bytes take it to 10, then to 30, where the block is dropped.
        if (aside_at_ == 0 || aside_at_ == front.size()) {
            aside_.pop_front();
            aside_at_ = 0;
        }
    }
}

void Mux::send_gathered(std::uint32_t stream, Bytes& envelopes) {
    auto i = index_of(stream);
    if (!i) core::broken::invariant("a stream this side writes to is one of its own");
    if (envelopes.empty()) return;
    if (envelopes.size() < 5 || get32(envelopes.data()) > envelopes.size() - 4)
        core::broken::invariant("gathered bytes start with a whole envelope");
    Stream& st = streams_[*i];
    auto& q = st.outgoing;
    st.queued += envelopes.size();
    // A large run is moved instead of copied, which costs the gatherer its buffer.
    if (envelopes.size() >= block_size) {
        q.push_back(std::move(envelopes));
        envelopes = Bytes();
        return;
    }
    // Copied as `send` copies, so that the gatherer keeps its buffer.
    if (!shares(st, envelopes.size())) {
        q.emplace_back();
        q.back().reserve(block_size);
    }
    q.back().insert(q.back().end(), envelopes.begin(), envelopes.end());
    envelopes.clear();
}

void Mux::ping() { frame::header(out_, frame::Kind::Ping, 0, 0, 0); }

Bytes Mux::output() {
    Bytes into;
    output(into);
    return into;
}

void Mux::output(Bytes& into) {
    Batch batch;
    output(batch);
    batch.flatten(into);
}

void Mux::output(Batch& batch) {
    // Comes first so that envelopes admitted now are framed in this same output, and so that
    // credit received since the last one is put to use.
    admit();
    control(batch.bytes);
    // Each stream is emitted until its credit or queue runs out before the next gets its turn, so
    // the order of `numbers` is the order of precedence within one output.
    for (std::size_t i = 0; i < 3; ++i) emit(streams_[i], numbers[i], batch);
    batch.seal();
}

void Mux::control(Bytes& into) {
    if (pong_) {
        frame::header(into, frame::Kind::Pong, 0, 0, 0);
        pong_ = false;
    }
    into.insert(into.end(), out_.begin(), out_.end());
    out_.clear();
}

// Writes pongs, pings and returned credit but no data, and leaves the send queues alone.
void Mux::updates(Bytes& into) {
    control(into);
    for (std::size_t i = 0; i < 3; ++i) give_back(streams_[i], numbers[i], into);
}

void Mux::give_back(Stream& st, std::uint32_t s, Bytes& into) {
    while (st.pending != 0) {
        // An increment travels in 32 bits; a larger debt goes in several updates.
        std::uint32_t inc = std::uint32_t(std::min<std::uint64_t>(st.pending, 0xFFFF'FFFFu));
        frame::header(into, frame::Kind::WindowUpdate, 0, s, inc);
        // The window widens only when the update is written, and by the same amount, so that it
        // never allows more than the peer has been told. A debt of 5,000,000,000 goes as
        // 4,294,967,295 and then 705,032,705.
        st.window = add(st.window, inc);
        st.pending -= inc;
    }
}

void Mux::emit(Stream& st, std::uint32_t s, Batch& batch) {
    Bytes& into = batch.bytes;
    give_back(st, s, into);
    const std::uint64_t most = std::min<std::uint64_t>(limits_.frame, 0xFFFF'FFFFu);
    // With a limit of zero each chunk would be empty, and the loop below would never end.
    if (most == 0) return;
    // Takes `n` queued bytes, calling `f(data, size)` on each slice.
    auto take = [&](std::size_t n, auto&& f) {
        while (n != 0) {
            Bytes& front = st.outgoing.front();
            std::size_t k = std::min<std::size_t>(n, front.size() - std::size_t(st.sent));
            f(front.data() + st.sent, k);
            st.sent += k;
            st.queued -= k;
            n -= k;
            if (st.sent == front.size()) {
                // The batch may hold pieces that point into this block, so it is kept alive in
                // `held`. The pointers rely on a move leaving the block's storage in place.
                batch.held.push_back(std::move(front));
                st.outgoing.pop_front();
                st.sent = 0;
            }
        }
    };
    while (st.credit != 0 && st.queued != 0) {
        // With credit 100,000, 50,000 queued and a frame limit of 16,384, three full frames go out
        // and then one of 848.
        std::size_t chunk = std::size_t(std::min({st.credit, st.queued, most}));
        // Credit is charged for the uncompressed size, whatever travels in the end; `receive`
        // likewise charges its window after decompressing.
        st.credit -= chunk;
        if (codec_ && chunk >= min_bytes_) {
            const Bytes& front = st.outgoing.front();
            ByteView raw(front.data() + st.sent, std::min<std::size_t>(chunk, front.size() - st.sent));
            if (raw.size() < chunk) {
                // The chunk spans blocks: gathered for the compressor.
                gathered_.clear();
                std::size_t off = std::size_t(st.sent);
                // `off` applies to the first block only, as later ones are unsent from their
                // start. With 100 of 300 bytes sent, a chunk of 500 takes 200 here and 300 from
                // the next block. The blocks cannot run out, because `chunk` is at most `queued`.
                for (std::size_t b = 0; gathered_.size() < chunk; ++b, off = 0) {
                    const Bytes& blk = st.outgoing[b];
                    std::size_t k = std::min(chunk - gathered_.size(), blk.size() - off);
                    gathered_.insert(gathered_.end(), blk.data() + off, blk.data() + off + k);
                }
                raw = gathered_;
            }
            // Compress straight after a header slot; keep it only when smaller.
            std::size_t at = into.size();
            into.resize(at + frame::header_size);
            codec_->compress_into(raw, into);
            std::size_t n = into.size() - at - frame::header_size;
            if (n < chunk) {
                frame::header_at(into.data() + at, frame::Kind::Data, frame::compressed_flag, s,
                                 std::uint32_t(n));
                // The compressed form is already in `into`; this only moves the queue past the
                // bytes it stands for.
                take(chunk, [](const std::uint8_t*, std::size_t) {});
                continue;
            }
            // Removes the header slot and the compressed bytes, and the chunk then goes out raw
            // below.
            into.resize(at);
        }
        frame::header(into, frame::Kind::Data, 0, s, std::uint32_t(chunk));
        take(chunk, [&](const std::uint8_t* p, std::size_t k) {
            // Small slices are cheaper copied than referred to.
            if (k < 4096) into.insert(into.end(), p, p + k);
            else batch.refer(p, k);
        });
    }
}

std::expected<std::vector<Record>, std::string> Mux::receive(frame::Frame frame) {
    std::vector<Record> records;
    auto r = receive(std::move(frame), records);
    if (!r) return std::unexpected(std::move(r.error()));
    return records;
}

std::expected<void, std::string> Mux::receive(frame::Frame&& frame, std::vector<Record>& records) {
    frame::View v;
    if (auto* d = std::get_if<frame::Data>(&frame)) {
        v = frame::View{frame::Kind::Data, d->stream, 0, d->compressed, d->payload};
    } else if (auto* w = std::get_if<frame::WindowUpdate>(&frame)) {
        v = frame::View{frame::Kind::WindowUpdate, w->stream, w->increment, false, ByteView()};
    } else if (std::holds_alternative<frame::Ping>(frame)) {
        v.kind = frame::Kind::Ping;
    } else {
        // Pong and close change nothing in the streams.
        return {};
    }
    return receive(v, records);
}

std::expected<void, std::string> Mux::receive(const frame::View& frame, std::vector<Record>& records) {
    if (frame.kind == frame::Kind::Data) {
        auto i = index_of(frame.stream);
        if (!i) return std::unexpected(fmt::format("unknown stream {}", frame.stream));
        Stream& st = streams_[*i];
        ByteView p = frame.payload;
        if (frame.compressed) {
            if (!codec_) {
                return std::unexpected(
                    std::string("compressed frame on a connection without compression"));
            }
            inflated_.clear();
            auto r = codec_->decompress_into(frame.payload, limits_.frame, inflated_);
            if (!r) return std::unexpected(std::move(r.error()));
            p = inflated_;
        }
        // Compared with the size after decompression, as the sender charged its credit, and before
        // any byte is parsed.
        if (p.size() > st.window) {
            return std::unexpected(fmt::format("stream {} exceeded its window", frame.stream));
        }
        st.window -= p.size();
        // `records` may already hold results of earlier frames, so a failure drops only what this
        // frame added. The stream's own state is not rolled back.
        std::size_t mark = records.size();
        auto r = parse(st, frame.stream, p, records);
        if (!r) {
            records.resize(mark);
            return r;
        }
        settle(st);
        return {};
    }
    if (frame.kind == frame::Kind::WindowUpdate) {
        auto i = index_of(frame.stream);
        if (!i) return std::unexpected(fmt::format("unknown stream {}", frame.stream));
        streams_[*i].credit = add(streams_[*i].credit, frame.value);
        return {};
    }
    // However many pings arrive before the next output, one pong answers them.
    if (frame.kind == frame::Kind::Ping) pong_ = true;
    return {};
}

// Frames and envelopes need not line up: one frame may hold many envelopes, and one envelope may
// span many frames. Each pass continues an open payload, takes an envelope or header lying within
// this frame, or gathers a split header in `partial`. What is unfinished stays in `st` for the
// next call.
std::expected<void, std::string> Mux::parse(Stream& st, std::uint32_t s, ByteView p,
                                            std::vector<Record>& records) {
    const std::uint64_t message = limits_.message;
    auto length_ok = [&](std::uint64_t length) -> std::expected<void, std::string> {
        // The greatest length is one byte for the name length, 255 of name and a full message: 256
        // more than the message limit. Zero would leave no room for the name length byte.
        if (length == 0 || length > add(message, 256)) {
            return std::unexpected(fmt::format("envelope of {} bytes on stream {}", length, s));
        }
        return {};
    };
    auto name_length_ok = [&](std::uint64_t length,
                              std::uint64_t k) -> std::expected<void, std::string> {
        // The first test keeps the subtraction in the second from wrapping. A length of 10 allows
        // a name of 9 with an empty payload, but not one of 10.
        if (1 + k > length || length - 1 - k > message) {
            return std::unexpected(fmt::format("malformed envelope on stream {}", s));
        }
        return {};
    };
    auto name_ok = [&](std::string_view name) -> std::expected<void, std::string> {
        if (!core::schema::msgpack::is_utf8(name)) {
            return std::unexpected(fmt::format("envelope name is not UTF-8 on stream {}", s));
        }
        return {};
    };
    // Header read: the payload of `need` bytes goes straight into the record.
    // Its room grows with what arrives, not with what the header claims: a
    // header alone does not pin a largest envelope's worth of memory.
    auto start = [&](std::string_view name, std::uint64_t length, std::uint64_t header) {
        st.current.name.assign(name);
        st.current.stream = s;
        st.length = length;
        // What remains after the header. A length of 6 with a 2-byte name has a header of 7, so 6
        // + 4 - 7 = 3 payload bytes are needed.
        st.need = length + 4 - header;
        st.current.payload.reserve(std::size_t(std::min(st.need, first_room(limits_))));
        st.filling = true;
    };

    std::size_t at = 0;
    while (at < p.size()) {
        std::size_t left = p.size() - at;
        const std::uint8_t* q = p.data() + at;
        if (st.filling) {
            std::size_t take = std::size_t(std::min<std::uint64_t>(st.need, left));
            whole_room(st, take);
            st.current.payload.insert(st.current.payload.end(), q, q + take);
            at += take;
            st.need -= take;
            st.held += take;
            if (st.need == 0) finish(st, records);
            continue;
        }
        if (st.partial.empty() && left >= 5) {
            // The header lies within this frame: no gathering.
            std::uint64_t length = get32(q);
            if (auto r = length_ok(length); !r) return r;
            std::uint64_t k = q[4];
            if (auto r = name_length_ok(length, k); !r) return r;
            if (left >= 5 + k) {
                std::string_view name = as_text(ByteView(q + 5, std::size_t(k)));
                if (auto r = name_ok(name); !r) return r;
                if (left >= 4 + length) {
                    Record rec;
                    rec.name.assign(name);
                    rec.payload.assign(q + 5 + k, q + 4 + length);
                    // An envelope complete within one frame never passes through `held` or
                    // `granted`, so all its bytes are credited when the record is consumed.
                    rec.credit = 4 + length;
                    rec.stream = s;
                    records.push_back(std::move(rec));
                    ++st.completed;
                    at += std::size_t(4 + length);
                    continue;
                }
                // At least one payload byte is still missing here, since a complete envelope was
                // taken above, so `need` cannot be zero.
                start(name, length, 5 + k);
                st.held = 5 + k;
                at += std::size_t(5 + k);
                continue;
            }
        }
        // Gather the header across frames.
        std::size_t have = st.partial.size();
        // The header is gathered in steps, because the name's size is known only from the fifth
        // byte: 4 bytes, then 5, then 5 plus the name. Stopping at 4 and 5 lets each length be
        // checked before more is stored.
        std::size_t target = have < 4 ? 4 : have < 5 ? 5 : 5 + st.partial[4];
        std::size_t take = std::min(target - have, left);
        st.partial.insert(st.partial.end(), q, q + take);
        at += take;
        st.held += take;
        have += take;
        if (have == 4) {
            st.length = get32(st.partial.data());
            if (auto r = length_ok(st.length); !r) return r;
        }
        if (have == 5) {
            if (auto r = name_length_ok(st.length, st.partial[4]); !r) return r;
        }
        // Also true right at the fifth byte when the name is empty, so a target never equals what
        // is already there and every pass makes progress.
        if (have >= 5 && have == 5u + st.partial[4]) {
            std::string_view name = as_text(ByteView(st.partial.data() + 5, have - 5));
            if (auto r = name_ok(name); !r) return r;
            start(name, st.length, have);
            // `name` points into `partial`, so it may be cleared only after `start` has copied the
            // name.
            st.partial.clear();
            // An envelope with an empty payload is complete with its header; no later byte would
            // finish it.
            if (st.need == 0) finish(st, records);
        }
    }
    return {};
}

void Mux::finish(Stream& st, std::vector<Record>& records) {
    Record rec = std::move(st.current);
    st.current = Record{};
    // Only what was not yet given back is left to credit. If 60,000 of 100,000 bytes were granted
    // early, the record carries 40,000 as `credit` and 60,000 as `early`.
    rec.credit = 4 + st.length - st.granted;
    rec.early = st.granted;
    // The early grant keeps counting against the stream's allowance until `consume` takes the
    // record's `early` off again.
    st.forgiven = add(st.forgiven, st.granted);
    st.granted = 0;
    st.held = 0;
    st.length = 0;
    st.filling = false;
    records.push_back(std::move(rec));
    ++st.completed;
}

// Bytes of an incomplete envelope are given back at once, so that an envelope
// larger than the window can complete; but only up to one largest envelope
// per stream is forgiven while its records wait for the node, or a peer that
// keeps every envelope one byte short of complete could make this side hold
// any amount.
void Mux::settle(Stream& st) {
    if (st.held <= st.granted) return;
    std::uint64_t used = add(st.granted, st.forgiven);
    // With a cap of 1,000, 300 granted, 500 forgiven and 600 held, 200 of allowance is left, so
    // 200 of the 300 outstanding bytes go to `pending`.
    std::uint64_t allowance = early_cap_ > used ? early_cap_ - used : 0;
    std::uint64_t more = std::min(st.held - st.granted, allowance);
    st.pending = add(st.pending, more);
    st.granted += more;
}

// Lends the end of an open payload so that bytes can be read into it without passing through the
// decoder. An empty span means the ordinary path must be used. After a loan, `filled` has to come
// before any other data for this stream, since the payload already counts bytes that have not
// arrived.
std::span<std::uint8_t> Mux::room(std::uint32_t stream, std::size_t most) {
    auto i = index_of(stream);
    if (!i) return {};
    Stream& st = streams_[*i];
    if (!st.filling || st.room != 0) return {};
    // Within the window: a peer sending past it is caught by the frame path.
    std::size_t n = std::size_t(std::min<std::uint64_t>({st.need, most, st.window}));
    // A read of its own pays only for many bytes; fewer go through the decoder.
    if (n < direct_least) return {};
    auto& payload = st.current.payload;
    std::size_t at = payload.size();
    whole_room(st, n);
    // `whole_room` comes first so that this does not reallocate again; the address is taken only
    // afterwards.
    payload.resize(at + n);
    st.room = n;
    return {payload.data() + at, n};
}

// Says whether some stream could lend room by its need and window. `room` may still refuse, as it
// also looks at `most` and at a loan already out.
bool Mux::filling() const {
    for (const auto& st : streams_)
        if (st.filling && std::min(st.need, st.window) >= direct_least) return true;
    return false;
}

void Mux::filled(std::uint32_t stream, std::size_t n, std::vector<Record>& records) {
    auto i = index_of(stream);
    if (!i) core::broken::invariant("bytes are read into a stream of this mux");
    Stream& st = streams_[*i];
    if (n > st.room) core::broken::invariant("a read fits the room it was lent");
    // Cuts off the lent bytes that were not filled. Of 40,000 lent and 30,000 read, the last
    // 10,000 go; `n` of zero returns the whole loan.
    st.current.payload.resize(st.current.payload.size() - (st.room - n));
    st.room = 0;
    st.window -= n;
    st.need -= n;
    st.held += n;
    if (st.need == 0) finish(st, records);
    // After `finish` nothing is held, so this has an effect only while the envelope is still
    // incomplete.
    settle(st);
}

// To be called once for each record: without it the peer's window stays short by `credit`, and a
// second call would give the same bytes back twice.
void Mux::consume(const Record& record) {
    auto i = index_of(record.stream);
    if (!i) core::broken::invariant("a record comes from a stream of this mux");
    Stream& st = streams_[*i];
    st.pending = add(st.pending, record.credit);
    st.forgiven -= std::min(st.forgiven, record.early);
    // Lowering `forgiven` frees allowance, which may let a waiting incomplete envelope get more
    // credit right away.
    settle(st);
}

}  // namespace tavox::net::mux
