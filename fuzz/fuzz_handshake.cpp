// The handshake decoder over outside bytes, under each wire kind (the first
// byte picks one); what decodes must encode and decode to the same message,
// and answering it must not fail in any other way than with a text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavox/net/handshake.hpp"

namespace hs = tavox::net::handshake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::string_view kinds[] = {hs::hello_kind, hs::ack_kind, hs::reject_kind,
                                                 hs::duplicate_kind, "other"};
    std::string_view kind = kinds[data[0] % 5];
    auto m = hs::decode(kind, tavox::core::bytes::ByteView(data + 1, size - 1));
    if (!m) return 0;
    auto e = hs::encode(*m);
    if (e.kind != kind) __builtin_trap();
    auto again = hs::decode(e.kind, e.body);
    if (!again || !(*again == *m)) __builtin_trap();
    if (auto* h = std::get_if<hs::Hello>(&*m)) {
        hs::Hello own{"tavox", "a:1", {}, {tavox::net::compress::Name::lz4}, 262'144, 4'194'304, 262'144};
        auto a = hs::answer(*h, own);
        if (a && a->codec && *a->codec != tavox::net::compress::Name::lz4) __builtin_trap();
    }
    if (auto* r = std::get_if<hs::HelloReject>(&*m)) {
        if (hs::shown(r->reason).size() > 2 + 4 * 200) __builtin_trap();
    }
    return 0;
}
