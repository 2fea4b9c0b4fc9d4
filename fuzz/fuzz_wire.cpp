// The readers of outside bytes in the core's shared shapes: skip, nodes, targets.
#include <cstddef>
#include <cstdint>

#include "tavox/core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavox::core::bytes::ByteView in(data, size);
    {
        tavox::core::schema::msgpack::Reader r(in);
        (void)r.skip();
    }
    {
        tavox::core::wire::Reading r(in);
        (void)r.node();
    }
    {
        tavox::core::wire::Reading r(in);
        if (auto t = r.target()) {
            // What reads must write back to the same bytes.
            tavox::core::bytes::Bytes out;
            tavox::core::wire::Writer(out).target(*t);
            tavox::core::wire::Reading again(out);
            auto t2 = again.target();
            if (!t2 || !(*t2 == *t)) __builtin_trap();
        }
    }
    return 0;
}
