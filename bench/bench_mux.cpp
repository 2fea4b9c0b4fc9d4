// Envelopes through two multiplexers wired back to back in memory (send,
// output, frame decoding, receive, credit back), against one plain memcpy of
// the same payload bytes: the copy no transport can avoid.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tavox/net/frame.hpp"
#include "tavox/net/mux.hpp"
#include "tavox/core/broken.hpp"

namespace net = tavox::net;
using tavox::core::bytes::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_seconds(F&& body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// `wire` and `records` are scratch space reused between turns; `wire` serves both directions and
// is cleared before each. `delivered` counts what reached `b` since the pair was built.
struct Pair {
    net::mux::Mux a, b;
    net::frame::Decoder to_b, to_a;
    Bytes wire;
    std::vector<net::mux::Record> records;
    std::uint64_t delivered = 0;

    Pair(const net::limits::Limits& l, std::optional<net::compress::Name> codec)
        : a(l, 4096), b(l, 4096), to_b(l.frame), to_a(l.frame) {
        a.set_codec(codec);
        b.set_codec(codec);
    }

    // Moves what `a` has queued to `b` until every envelope arrived.
    void pump(std::uint64_t want) {
        // `want` is a running total and not a number for this call, so it is compared with
        // everything delivered so far. A turn carries the output of `a` over and then the output
        // of `b` back, and turns repeat because one may not deliver everything queued.
        while (delivered < want) {
            wire.clear();
            a.output(wire);
            to_b.feed(wire);
            // Two levels are tested: an empty outer value ends the loop, and a failed inner one
            // leaves it before `**f` is moved from.
            while (auto f = to_b.frame()) {
                if (!*f) break;
                records.clear();
                if (!b.receive(std::move(**f), records)) tavox::core::broken::invariant("the mux takes its own frames");
                // Consuming each record is what gives `b` credit to send back in the second half
                // of the turn.
                for (auto& r : records) b.consume(r);
                delivered += records.size();
            }
            wire.clear();
            b.output(wire);
            to_a.feed(wire);
            while (auto f = to_a.frame()) {
                if (!*f) break;
                // Nothing is added to `delivered` here: only envelopes arriving at `b` count.
                if (!a.receive(std::move(**f), records)) tavox::core::broken::invariant("the mux takes its own frames");
            }
        }
    }
};

void run(std::size_t size, std::size_t count, std::optional<net::compress::Name> codec) {
    net::limits::Limits limits;
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = std::uint8_t(i * 131 + (i >> 9));
    // A batch is about 4 MiB of payload: 41,943 envelopes of 100 B, 1,024 of 4,096 B, one of 4
    // MiB. The lower bound of 1 matters for larger sizes, where the division gives 0 and the
    // sending loop would not advance.
    const std::size_t batch = std::max<std::size_t>(1, std::min<std::size_t>(count, (1u << 22) / size));

    const double mux = best_seconds([&] {
        // A new pair for each run starts `delivered` at 0, in step with `sent`; building it is
        // part of the measured time.
        Pair p(limits, codec);
        std::uint64_t sent = 0;
        while (sent < count) {
            for (std::size_t k = 0; k < batch && sent < count; ++k, ++sent) p.a.send(3, "actors", payload);
            p.pump(sent);
        }
    });
    // Room for one batch, so the copy cycles through as many payload bytes as the multiplexers
    // have queued at a time.
    Bytes target(size * batch);
    const double copy = best_seconds([&] {
        std::size_t done = 0;
        while (done < count) {
            for (std::size_t k = 0; k < batch && done < count; ++k, ++done) {
                std::memcpy(target.data() + k * size, payload.data(), size);
            }
            // Tells the compiler that the target's memory may be read here, so the copies cannot
            // be removed as unused.
            asm volatile("" : : "r"(target.data()) : "memory");
        }
    });
    // Payload bytes before any compression, so runs with and without a codec are on the same
    // scale.
    const double bytes = double(size) * double(count);
    fmt::print("bench_mux: {} envelopes of {} B{}: {:.2f} M envelopes/s, {:.2f} GB/s; "
               "{:.3f}x the speed of a plain memcpy of the payloads ({:.2f} GB/s)\n",
               count, size, codec ? fmt::format(" ({})", codec->name()) : std::string(),
               double(count) / mux / 1e6, bytes / mux / 1e9, copy / mux, bytes / copy / 1e9);
}

}  // namespace

int main() {
    run(100, 2'000'000, std::nullopt);
    run(4096, 200'000, std::nullopt);
    run(1 << 20, 400, std::nullopt);
    run(4'194'304, 100, std::nullopt);
    run(1 << 20, 100, net::compress::Name::lz4);
    run(1 << 20, 100, net::compress::Name::zstd);
}
