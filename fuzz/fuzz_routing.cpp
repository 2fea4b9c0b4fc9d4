// The decoders of the channels "actors" and "replies": whatever decodes must
// decode alike from a payload given up to the decoder, encode and decode back
// to the same message, and the sizes the node handle
// checks must be those of the largest form. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tavox/node/routing/wire.hpp"

namespace wire = tavox::node::routing::wire;

namespace {

// A routed delivery may name no entity as its reply target: a decoded one
// never does.
void actors(tavox::core::bytes::ByteView bytes) {
    auto message = wire::decode(bytes);
    // Read from a payload given up, the same message or the same refusal.
    auto owned = wire::decode(tavox::core::bytes::Bytes(bytes.begin(), bytes.end()));
    if (owned.has_value() != message.has_value()) __builtin_trap();
    if (!message) return;
    if (!(*owned == *message)) __builtin_trap();
    auto encoded = wire::encode(*message);
    auto again = wire::decode(encoded);
    if (!again || !(*again == *message)) __builtin_trap();
    if (wire::encode(*again) != encoded) __builtin_trap();
    const wire::Routed* routed = nullptr;
    if (auto* r = std::get_if<wire::Routed>(&*message)) routed = r;
    if (auto* w = std::get_if<wire::WrongOwner>(&*message)) routed = &w->routed;
    if (!routed) return;
    auto widest = wire::encode(wire::WrongOwner{
        wire::Routed{routed->command, routed->origin, std::numeric_limits<std::uint32_t>::max()}});
    if (wire::routed_size(routed->command, routed->origin) != widest.size()) __builtin_trap();
    if (encoded.size() > widest.size()) __builtin_trap();
}

void replies(tavox::core::bytes::ByteView bytes) {
    auto answer = wire::decode_answer(bytes);
    auto owned = wire::decode_answer(tavox::core::bytes::Bytes(bytes.begin(), bytes.end()));
    if (owned.has_value() != answer.has_value()) __builtin_trap();
    if (!answer) return;
    if (!(*owned == *answer)) __builtin_trap();
    auto encoded = wire::encode_answer(answer->first, answer->second);
    if (wire::answer_size(answer->first, answer->second) != encoded.size()) __builtin_trap();
    auto again = wire::decode_answer(encoded);
    if (!again || !(*again == *answer)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    tavox::core::bytes::ByteView bytes(data + 1, size - 1);
    if (data[0] & 1) replies(bytes);
    else actors(bytes);
    return 0;
}
