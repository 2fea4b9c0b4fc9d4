// The frame decoder over outside bytes, fed in pieces whose sizes the input
// picks; every frame it gives must write back to the bytes it came from.
#include <cstddef>
#include <cstdint>

#include "tavox/net/compress.hpp"
#include "tavox/net/frame.hpp"

namespace frame = tavox::net::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t piece = data[0] % 32 + 1;
    tavox::core::bytes::ByteView in(data + 1, size - 1);
    frame::Decoder d(4096);
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t n = std::min(piece, in.size() - at);
        d.feed(in.subspan(at, n));
        at += n;
        while (true) {
            auto r = d.frame();
            if (!r) return 0;  // final for the connection
            if (!*r) break;
            tavox::core::bytes::Bytes out;
            (*r)->write(out);
            frame::Decoder again(4096);
            again.feed(out);
            auto back = again.frame();
            if (!back || !*back || !(**back == **r)) __builtin_trap();
            // Compressed payloads go through every codec's bounded decoder.
            if (auto* f = std::get_if<frame::Data>(&**r); f && f->compressed) {
                for (std::uint8_t c = 0; c < 3; ++c) {
                    auto plain = tavox::net::compress::Name{c}.decompress(f->payload, 4096);
                    if (plain && plain->size() > 4096) __builtin_trap();
                }
            }
        }
    }
    return 0;
}
