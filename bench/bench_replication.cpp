// Majority writes of a 1 KiB state to 3 replicas in the simulated network
// (pure CPU: every message is encoded, carried by the simulation, decoded and
// handled by the owner or a replica), against encoding and decoding the same
// messages alone: the part of a write no protocol can avoid.
#include <cstdint>
#include <vector>

#include "replication_cluster.hpp"
#include "tavox/core/broken.hpp"

using namespace tavox::bench::replication;

int main() {
    constexpr std::size_t writes = 20000;
    Cluster c;
    c.send_all(c.owner.activate(state(0), 3).value());
    if (!c.wait()) return 1;
    std::uint64_t n = 0;
    const double protocol = per_second(writes, 5, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            c.send_all(c.owner.save(state(++n)).value());
            if (!c.wait()) tavox::core::broken::invariant("a write is acknowledged");
        }
    });
    // Let the late answers of the last write drain.
    while (c.clock.step()) {
    }

    // The same messages of one write, only written and read back.
    msg::Stamp stamp = c.owner.last->stamp;
    std::vector<wire::Message> one_write;
    for (int r = 1; r <= 3; ++r) {
        one_write.push_back(msg::Request{msg::Accept{"bench", "k", stamp, stamp, 0, true, state(n), {}}});
        one_write.push_back(msg::Reply{msg::Accepted{"bench", "k", stamp, c.ids[r], false}});
    }
    std::uint64_t sink = 0;
    const double codec = per_second(writes, 5, [&] {
        for (std::size_t i = 0; i < writes; ++i) {
            for (const auto& m : one_write) {
                auto bytes = wire::encode(m);
                sink += wire::decode(bytes).has_value();
            }
        }
    });
    fmt::print("bench_replication: majority writes of a 1 KiB state to 3 replicas: {:.0f} writes/s, "
               "{:.3f}x of encoding and decoding their 6 messages alone ({:.0f} writes/s); {} bytes a write\n",
               protocol, protocol / codec, codec,
               c.net.counters().bytes_sent / (n + 1));
    return sink == 0;
}
