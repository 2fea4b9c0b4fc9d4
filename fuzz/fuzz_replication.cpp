// The decoder of the channel "replication": whatever decodes must encode and
// decode back to the same message.
#include <cstddef>
#include <cstdint>

#include "tavox/node/replication/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace wire = tavox::node::replication::wire;
    auto message = wire::decode(tavox::core::bytes::ByteView(data, size));
    if (!message) return 0;
    auto bytes = wire::encode(*message);
    auto again = wire::decode(bytes);
    if (!again || !(*again == *message)) __builtin_trap();
    if (wire::encode(*again) != bytes) __builtin_trap();
    return 0;
}
