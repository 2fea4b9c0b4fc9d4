// The decoder of the channel "membership": whatever reads must write and read
// back to the same message, and writing it again gives the same bytes.
#include <cstddef>
#include <cstdint>

#include "tavox/node/membership/wire.hpp"

namespace wire = tavox::node::membership::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavox::core::bytes::ByteView in(data, size);
    if (auto m = wire::decode(in)) {
        tavox::core::bytes::Bytes out = wire::encode(*m);
        auto again = wire::decode(out);
        if (!again || !(*again == *m)) __builtin_trap();
        if (wire::encode(*again) != out) __builtin_trap();
        (void)m->from();
    }
    {
        tavox::core::schema::msgpack::Reader r(in);
        if (auto rec = wire::read_record(r)) {
            if (r.pos() > size) __builtin_trap();
            tavox::core::bytes::Bytes out;
            wire::record(out, *rec);
            tavox::core::schema::msgpack::Reader back(out);
            auto again = wire::read_record(back);
            if (!again || !(*again == *rec) || !back.at_end()) __builtin_trap();
        }
    }
    return 0;
}
