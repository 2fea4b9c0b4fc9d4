// The multiplexer's receive path with data frames taken in pieces as they
// arrive, as the connection's reader drives it, against the same bytes taken
// as whole frames. Input: a mode byte (codec, limits, how the rest reads), a
// length byte c, c control bytes (read sizes and what happens after each
// frame), then the bytes of the connection, or steps that write them (so that
// large envelopes in frames whose lengths agree are easy to come by).
//
// Both paths consume every waiting record and write output after the same
// frames; the piece path also sends window updates between pieces, and reads
// only the next header between the frames of a large envelope, as the reader
// does. What must hold:
// - the records of the whole-frame path are a prefix of those of the piece
//   path, and after every frame both have delivered the same records;
// - the piece path gives credit back no later than the whole-frame path (so
//   its window is never smaller and it never fails earlier), and exactly as
//   much once every record is consumed;
// - a failure that is not about the window fails both paths on the same
//   frame with the same text; a close ends both on the same frame;
// - the window never exceeds its limit, an incomplete envelope never holds
//   more than one largest envelope, a record's credit and what was given back
//   early add up to its size, and once everything is consumed the window is
//   full again but for the ungranted part of an incomplete envelope;
// - on both paths, data beyond what this side granted on a stream in total
//   (the window it started with and every update it wrote, counted from the
//   bytes it wrote, however the data is cut) ends the connection with
//   "stream {} exceeded its window", and no read straight into an envelope
//   takes more than was granted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavox/net/frame.hpp"
#include "tavox/net/mux.hpp"
#include "tavox/core/broken.hpp"

namespace net = tavox::net;
using tavox::core::bytes::ByteView;

namespace {

void check(bool ok, const char* what) {
    if (!ok) tavox::core::broken::invariant(what);
}

struct Input {
    std::uint8_t mode = 0;
    ByteView control;
    ByteView stream;
    std::vector<std::size_t> ends;  // where each frame of `stream` ends

    // Read size number `i`: from a single byte up to all that is left.
    std::size_t chunk(std::size_t i) const {
        if (control.empty()) return std::size_t(-1);
        std::uint8_t b = control[i % control.size()];
        std::size_t low = b & 63;
        switch (b >> 6) {
            case 0: return 1 + low;
            case 1: return 1 + low * 64;
            case 2: return 1 + low * 1024;
            default: return std::size_t(-1);
        }
    }
    // After frame `k`: whether to consume every waiting record, and whether
    // to write output.
    bool consume_after(std::size_t k) const {
        if (control.empty()) return k % 3 == 0;
        return (control[(k + control.size() / 2) % control.size()] & 0x10) != 0;
    }
    bool output_after(std::size_t k) const {
        if (control.empty()) return true;
        return (control[(k + control.size() / 2) % control.size()] & 0x20) == 0;
    }
    // Whether the piece path sends window updates before its step `i` (as the
    // reader or the writer of the connection may at any moment).
    bool updates_between(std::size_t i) const {
        if (control.empty()) return false;
        return (control[(i * 7 + 3) % control.size()] & 0x08) != 0;
    }
};

enum class End { Exhausted, Closed, Failed };

// Where one path stood after each frame.
struct Mark {
    std::size_t records;
    std::uint64_t returned[3];  // window + pending: credit given back so far, beyond what was received
};

struct Outcome {
    End end = End::Exhausted;
    std::string error;
    std::size_t frame = 0;  // the frame the path ended on (the count of frames done when exhausted)
    std::vector<net::mux::Record> records;
    std::vector<Mark> marks;  // one per frame done
};

net::limits::Limits limits_of(std::uint8_t mode) {
    net::limits::Limits limits;
    if ((mode >> 2) & 1) {
        // Large enough for a frame's rest to be read straight into an envelope.
        limits.frame = 20'000;
        limits.message = 30'000;
        limits.window = 24'000;
    } else {
        limits.frame = 4096;
        limits.message = 16'384;
        limits.window = 8192;
    }
    return limits;
}

net::mux::Mux make_mux(const Input& in, const net::limits::Limits& limits) {
    net::mux::Mux mux(limits, 64);
    if (in.mode % 4 != 3) mux.set_codec(net::compress::Name{std::uint8_t(in.mode % 4)});
    return mux;
}

// Checks that hold after any step of either path.
void check_state(const net::mux::Mux& mux, const net::limits::Limits& limits) {
    for (std::uint32_t s : net::mux::numbers) {
        const auto& st = mux.stream(s);
        check(st.window <= limits.window, "the window never exceeds its limit");
        check(st.held <= limits.message + 260, "an incomplete envelope holds at most one largest envelope");
        check(st.granted <= st.held, "only bytes held are given back early");
    }
}

void check_records(const std::vector<net::mux::Record>& records, std::size_t from) {
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto& r = records[i];
        check(r.credit + r.early == 5 + r.name.size() + r.payload.size(),
              "a record's credit and early credit add up to its size");
    }
}

struct Driver {
    const Input& in;
    net::limits::Limits limits;
    net::mux::Mux mux;
    Outcome out;
    std::vector<net::mux::Record> waiting;
    std::size_t done = 0;  // frames wholly received
    // Per stream, counted apart from the mux: what this side granted (the
    // first window and the increments of the updates it wrote) and what data
    // it took.
    std::uint64_t granted[3];
    std::uint64_t taken[3] = {0, 0, 0};

    Driver(const Input& in_)
        : in(in_), limits(limits_of(in_.mode)), mux(make_mux(in_, limits)) {
        for (auto& g : granted) g = limits.window;
    }

    // Bytes this side wrote: their window updates grant more.
    void wrote(ByteView bytes) {
        net::frame::Decoder decoder(std::uint64_t(-1));
        decoder.feed(bytes);
        for (;;) {
            auto f = decoder.frame();
            check(f.has_value(), "this side writes frames that read");
            if (!*f) break;
            if (auto* w = std::get_if<net::frame::WindowUpdate>(&**f)) {
                auto i = net::mux::index_of(w->stream);
                check(i.has_value(), "updates go to streams of this side");
                granted[*i] += w->increment;
            }
        }
        check(decoder.unparsed() == 0, "this side writes whole frames");
    }
    void output() { wrote(mux.output()); }

    // A data frame or piece about to be received: the bytes it counts
    // against the window, when its stream is known and it inflates.
    std::optional<std::pair<std::size_t, std::uint64_t>> counted(const net::frame::View& f) const {
        auto i = net::mux::index_of(f.stream);
        if (f.kind != net::frame::Kind::Data || !i) return std::nullopt;
        if (!f.compressed) return std::pair{*i, std::uint64_t(f.payload.size())};
        auto codec = mux.codec();
        if (!codec) return std::nullopt;
        auto inflated = codec->decompress(f.payload, limits.frame);
        if (!inflated) return std::nullopt;
        return std::pair{*i, std::uint64_t(inflated->size())};
    }

    // Receives one frame or piece; beyond the grant it must fail on the window.
    std::expected<void, std::string> receive(const net::frame::View& f, std::vector<net::mux::Record>& records) {
        auto n = counted(f);
        bool over = n && taken[n->first] + n->second > granted[n->first];
        auto r = mux.receive(f, records);
        if (over) {
            check(!r && r.error() == "stream " + std::to_string(f.stream) + " exceeded its window",
                  "data beyond the grant ends the connection on the window");
        } else if (r && n) {
            taken[n->first] += n->second;
        }
        return r;
    }

    // `n` bytes read straight into the envelope of `stream`.
    void filled(std::uint32_t stream, std::size_t n, std::vector<net::mux::Record>& records) {
        auto i = *net::mux::index_of(stream);
        check(taken[i] + n <= granted[i], "no read straight into an envelope takes more than was granted");
        taken[i] += n;
        mux.filled(stream, n, records);
    }

    void take(std::vector<net::mux::Record>& records) {
        std::size_t from = out.records.size();
        for (auto& r : records) {
            out.records.push_back(r);
            waiting.push_back(std::move(r));
        }
        records.clear();
        check_records(out.records, from);
        check_state(mux, limits);
    }

    // Called once `consumed` bytes of the stream are parsed: acts after each
    // frame that is now complete.
    void reached(std::size_t consumed) {
        while (done < in.ends.size() && in.ends[done] <= consumed) {
            check(in.ends[done] == consumed, "no step reaches past the end of a frame");
            if (in.consume_after(done)) {
                for (auto& w : waiting) mux.consume(w);
                waiting.clear();
            }
            if (in.output_after(done)) output();
            check_state(mux, limits);
            Mark m{out.records.size(), {}};
            for (std::size_t i = 0; i < 3; ++i) {
                const auto& st = mux.stream(net::mux::numbers[i]);
                m.returned[i] = st.window + st.pending;
            }
            out.marks.push_back(m);
            ++done;
        }
    }

    void fail(std::string error) {
        out.end = End::Failed;
        out.error = std::move(error);
        out.frame = done;
    }

    // After the input ran out: every record consumed, the window is whole
    // again but for the ungranted bytes of an incomplete envelope.
    void finish() {
        out.frame = done;
        for (auto& w : waiting) mux.consume(w);
        waiting.clear();
        output();
        for (std::uint32_t s : net::mux::numbers) {
            const auto& st = mux.stream(s);
            check(st.window + (st.held - st.granted) == limits.window,
                  "credit comes back exactly once");
        }
    }
};

// Whole frames cut from all the bytes at once.
Outcome whole(const Input& in) {
    Driver d(in);
    net::frame::Decoder decoder(d.limits.frame);
    decoder.feed(in.stream);
    std::vector<net::mux::Record> records;
    for (;;) {
        auto f = decoder.frame();
        if (!f) {
            d.fail(std::move(f.error()));
            return std::move(d.out);
        }
        if (!*f) break;
        if (std::holds_alternative<net::frame::Close>(**f)) {
            d.out.end = End::Closed;
            d.out.frame = d.done;
            return std::move(d.out);
        }
        std::expected<void, std::string> r;
        if (auto* data = std::get_if<net::frame::Data>(&**f)) {
            r = d.receive(net::frame::View{net::frame::Kind::Data, data->stream, 0, data->compressed, data->payload},
                          records);
        } else {
            r = d.mux.receive(std::move(**f), records);
        }
        if (!r) {
            check(records.empty(), "a failed frame delivers nothing");
            d.fail(std::move(r.error()));
            return std::move(d.out);
        }
        d.take(records);
        d.reached(in.stream.size() - decoder.unparsed());
    }
    d.finish();
    return std::move(d.out);
}

// The connection's reader: pieces of data frames as they arrive, reads of the
// sizes the control bytes pick, and the rest of a frame inside an envelope
// being filled read straight into the envelope when the mux lends room.
Outcome pieces(const Input& in) {
    Driver d(in);
    net::frame::Decoder decoder(d.limits.frame);
    std::vector<net::mux::Record> records;
    std::size_t fed = 0, reads = 0, steps = 0;
    tavox::core::bytes::Bytes updates;
    auto consumed = [&] { return fed - decoder.unparsed(); };
    for (;; ++steps) {
        if (in.updates_between(steps)) {
            // The reader sends window updates on the writer's behalf.
            updates.clear();
            d.mux.updates(updates);
            d.wrote(updates);
        }
        auto next = decoder.next(true);
        if (!next) {
            d.fail(std::move(next.error()));
            return std::move(d.out);
        }
        if (!*next) {
            std::size_t left = in.stream.size() - fed;
            if (left == 0) break;
            // Tiny reads only where they are few: runs stay quick.
            std::size_t want = std::min(left, std::max(in.chunk(reads++), in.stream.size() / 2048));
            std::span<std::uint8_t> room;
            auto rest = decoder.rest();
            if (rest) {
                room = d.mux.room(rest->first, rest->second);
            } else if (decoder.unparsed() < net::frame::header_size && d.mux.filling()) {
                // Between the frames of a large envelope only the next header.
                want = std::min(want, net::frame::header_size - decoder.unparsed());
            }
            if (!room.empty()) {
                check(room.size() <= rest->second, "room lies within the frame being read");
                std::size_t n = std::min(want, room.size());
                std::memcpy(room.data(), in.stream.data() + fed, n);
                fed += n;
                decoder.skip(n);
                d.filled(rest->first, n, records);
                d.take(records);
                d.reached(consumed());
                continue;
            }
            auto space = decoder.space(want);
            std::size_t n = std::min(want, space.size());
            std::memcpy(space.data(), in.stream.data() + fed, n);
            decoder.commit(n);
            fed += n;
            continue;
        }
        const net::frame::View& f = **next;
        if (f.kind == net::frame::Kind::Close) {
            d.out.end = End::Closed;
            d.out.frame = d.done;
            return std::move(d.out);
        }
        if (f.kind != net::frame::Kind::Pong) {
            if (auto r = d.receive(f, records); !r) {
                check(records.empty(), "a failed piece delivers nothing");
                d.fail(std::move(r.error()));
                return std::move(d.out);
            }
            d.take(records);
        }
        d.reached(consumed());
    }
    d.finish();
    return std::move(d.out);
}

// The bytes of a connection written by steps: envelopes queued per stream,
// data frames cut from them (raw or compressed), control frames and raw bytes.
tavox::core::bytes::Bytes written(const Input& in, ByteView steps) {
    using tavox::core::bytes::Bytes;
    const auto limits = limits_of(in.mode);
    auto codec = net::compress::Name::from_code(in.mode % 4);
    Bytes out, queued[3];
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < steps.size() ? steps[at++] : 0; };
    auto u16 = [&] { return std::size_t(byte()) << 8 | byte(); };
    static constexpr std::string_view names[8] = {"actors", "replication", "membership", "hello",
                                                  "",       "replies",     "\xff\xfe", "x"};
    while (at < steps.size()) {
        std::uint8_t b = byte();
        std::size_t s = (b >> 3) % 3;
        switch (b & 7) {
            case 0: {  // an envelope of up to 64 KiB
                std::string_view name = names[b >> 5];
                std::size_t size = u16();
                if (out.size() + queued[s].size() + size > 72'000) break;  // keep runs quick
                Bytes payload(size);
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::uint8_t(i * 31 + b);
                auto e = net::mux::envelope(name, payload);
                queued[s].insert(queued[s].end(), e.begin(), e.end());
                break;
            }
            case 1:    // a data frame of what is queued
            case 2: {  // the same compressed, when a codec is agreed
                // Now and then one byte over the largest frame.
                std::size_t n = std::min(u16() % (limits.frame + 2), queued[s].size());
                if ((b & 7) == 2 && codec) {
                    Bytes packed = codec->compress(ByteView(queued[s].data(), n));
                    net::frame::Frame(net::frame::Data{net::mux::numbers[s], std::move(packed), true}).write(out);
                } else {
                    net::frame::header(out, net::frame::Kind::Data, 0, net::mux::numbers[s], std::uint32_t(n));
                    out.insert(out.end(), queued[s].begin(), queued[s].begin() + std::ptrdiff_t(n));
                }
                queued[s].erase(queued[s].begin(), queued[s].begin() + std::ptrdiff_t(n));
                break;
            }
            case 3:  // all that is queued, in frames of the largest size
                while (!queued[s].empty()) {
                    std::size_t n = std::min<std::size_t>(limits.frame, queued[s].size());
                    net::frame::header(out, net::frame::Kind::Data, 0, net::mux::numbers[s], std::uint32_t(n));
                    out.insert(out.end(), queued[s].begin(), queued[s].begin() + std::ptrdiff_t(n));
                    queued[s].erase(queued[s].begin(), queued[s].begin() + std::ptrdiff_t(n));
                }
                break;
            case 4:
                net::frame::header(out, net::frame::Kind::WindowUpdate, 0, net::mux::numbers[s],
                                   std::uint32_t(u16() + 1));
                break;
            case 5:
                net::frame::header(out, b & 8 ? net::frame::Kind::Pong : net::frame::Kind::Ping, 0, 0, 0);
                break;
            case 6: {  // raw bytes
                std::size_t n = std::min<std::size_t>(b >> 3, steps.size() - at);
                out.insert(out.end(), steps.data() + at, steps.data() + at + n);
                at += n;
                break;
            }
            default:
                if (b == 0xFF) net::frame::header(out, net::frame::Kind::Close, 0, 0, 0);
                break;
        }
    }
    return out;
}

bool same(const net::mux::Record& a, const net::mux::Record& b) {
    return a.name == b.name && a.payload == b.payload && a.stream == b.stream;
}

bool about_window(const std::string& error) { return error.find("exceeded its window") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Input in;
    in.mode = data[0];
    std::size_t c = std::min<std::size_t>(data[1], size - 2);
    in.control = ByteView(data + 2, c);
    in.stream = ByteView(data + 2 + c, size - 2 - c);
    tavox::core::bytes::Bytes stream;
    if (in.mode & 8) {
        stream = written(in, in.stream);
        in.stream = stream;
    }
    for (std::size_t at = 0; in.stream.size() - at >= net::frame::header_size;) {
        const std::uint8_t* h = in.stream.data() + at;
        std::uint32_t length = (std::uint32_t(h[8]) << 24) | (std::uint32_t(h[9]) << 16) |
                               (std::uint32_t(h[10]) << 8) | std::uint32_t(h[11]);
        std::size_t end = at + net::frame::header_size + (h[1] == 1 ? 0 : length);
        if (end > in.stream.size()) break;
        in.ends.push_back(end);
        at = end;
    }

    Outcome w = whole(in);
    Outcome p = pieces(in);

    // Whatever either path delivered is the same envelopes in the same order.
    std::size_t common = std::min(w.records.size(), p.records.size());
    for (std::size_t i = 0; i < common; ++i) check(same(w.records[i], p.records[i]), "both paths deliver the same records");
    check(w.records.size() <= p.records.size(), "the piece path delivers at least what whole frames do");

    // After each frame both were through, the same records and no less credit
    // back on the piece path; as much once nothing waits.
    std::size_t frames = std::min(w.marks.size(), p.marks.size());
    for (std::size_t k = 0; k < frames; ++k) {
        check(w.marks[k].records == p.marks[k].records, "after a frame both paths delivered the same records");
        for (std::size_t i = 0; i < 3; ++i) {
            check(p.marks[k].returned[i] >= w.marks[k].returned[i], "pieces give credit back no later");
            if (in.consume_after(k)) {
                check(p.marks[k].returned[i] == w.marks[k].returned[i],
                      "with nothing waiting, both gave back the same credit");
            }
        }
    }

    switch (w.end) {
        case End::Closed:
            check(p.end == End::Closed && p.frame == w.frame, "a close ends both paths on the same frame");
            check(p.records.size() == w.records.size(), "a close ends both with the same records");
            break;
        case End::Exhausted:
            // Only a frame cut short by the end of the input is seen
            // differently: in part by the piece path.
            check(p.end != End::Closed, "no close unseen by whole frames");
            check(p.frame == w.frame, "the piece path ends on the frame cut short");
            break;
        case End::Failed:
            if (about_window(w.error)) {
                // More credit came back on the piece path: it may go on.
                check(p.end != End::Failed || p.frame >= w.frame, "the piece path fails no earlier");
                check(p.end != End::Closed || p.frame > w.frame, "no close within a failed frame");
                if (p.end == End::Exhausted) check(p.frame >= w.frame, "the piece path got past the frame");
            } else {
                check(p.end == End::Failed && p.frame == w.frame, "a bad frame fails both paths on that frame");
                check(p.error == w.error, "a bad frame fails both paths the same way");
            }
            break;
    }
    return 0;
}
