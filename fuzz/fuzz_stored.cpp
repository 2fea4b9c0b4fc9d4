// The readers of stored bytes: a record the durable store gives back and a
// key's "@schedules" page. What reads must write and read back the same.
#include <cstddef>
#include <cstdint>

#include "tavox/core/schedule.hpp"
#include "tavox/core/store.hpp"

using namespace tavox::core;
using bytes::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    {
        // The first 32 bytes as the version, the rest as the state, or no state.
        ByteView version = in.first(size < 32 ? size : 32);
        ByteView rest = in.subspan(version.size());
        for (auto state : {std::optional<ByteView>(rest), std::optional<ByteView>()}) {
            auto stored = store::Stored::read(version, state);
            if (!stored) continue;
            auto v = stored->version();
            if (!std::equal(v.begin(), v.end(), version.begin(), version.end())) __builtin_trap();
            auto bytes = stored->state();
            if (bytes.has_value() != state.has_value()) __builtin_trap();
            std::optional<ByteView> again_state;
            if (bytes) again_state = ByteView(*bytes);
            auto again = store::Stored::read(v, again_state);
            if (!again || !(*again == *stored) || again->state() != bytes) __builtin_trap();
        }
    }
    {
        auto schedules = schedule::decode(in);
        if (schedules) {
            auto bytes = schedule::encode(*schedules);
            auto again = schedule::decode(bytes);
            if (!again || *again != *schedules || schedule::encode(*again) != bytes) __builtin_trap();
        }
    }
    return 0;
}
