// The multiplexer's receive path over outside bytes: frames cut by the
// decoder go into a mux (with a codec the first byte picks); records are taken
// now and then. Credit must never be given back twice.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavox/net/frame.hpp"
#include "tavox/net/mux.hpp"

namespace net = tavox::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    net::limits::Limits limits;
    limits.frame = 4096;
    limits.message = 16'384;
    limits.window = 8192;
    net::mux::Mux mux(limits, 64);
    if (data[0] % 4 != 3) mux.set_codec(net::compress::Name{std::uint8_t(data[0] % 4)});
    net::frame::Decoder decoder(limits.frame);
    decoder.feed(tavox::core::bytes::ByteView(data + 1, size - 1));
    std::vector<net::mux::Record> waiting;
    for (int n = 0;; ++n) {
        auto f = decoder.frame();
        if (!f) return 0;
        if (!*f) break;
        // After an error the connection ends and the mux is not used again.
        if (!mux.receive(std::move(**f), waiting)) return 0;
        if (n % 3 == 0) {
            for (auto& w : waiting) mux.consume(w);
            waiting.clear();
        }
        (void)mux.output();
        for (std::uint32_t s : net::mux::numbers) {
            const auto& st = mux.stream(s);
            if (st.window > limits.window) __builtin_trap();
            if (st.held > limits.message + 260) __builtin_trap();
        }
    }
    for (auto& w : waiting) mux.consume(w);
    (void)mux.output();
    for (std::uint32_t s : net::mux::numbers) {
        const auto& st = mux.stream(s);
        // Everything received and taken is back in the window, except the
        // ungranted part of an incomplete envelope.
        if (st.window + (st.held - st.granted) != limits.window) __builtin_trap();
    }
    return 0;
}
