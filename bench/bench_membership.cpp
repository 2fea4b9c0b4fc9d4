// The member table and the broadcast tree at 1,000 members, against the same
// work at 10 members: a ratio near 1 means the cost of one message does not
// grow with the cluster.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "tavox/core/membership/broadcast.hpp"
#include "tavox/core/membership/table.hpp"

namespace table = tavox::core::membership::table;
namespace broadcast = tavox::core::membership::broadcast;
using tavox::core::node::NodeId;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the highest rate of five runs. `body` has to do `count` operations each time it is
// called, and it is called five times over the same captured state, so whatever must stay fresh
// between runs belongs in a variable outside it.
template <class F>
double per_second(std::size_t count, F&& body) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, double(count) / seconds);
    }
    return best;
}

std::vector<NodeId> members(std::size_t n) {
    std::vector<NodeId> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].address = fmt::format("10.0.{}.{}:7000", i / 256, i % 256);
        for (std::size_t b = 0; b < 16; ++b) out[i].incarnation[b] = std::uint8_t((i * 131 + b * 7) >> (b % 3));
        out[i].incarnation[0] = std::uint8_t(i);
        out[i].incarnation[1] = std::uint8_t(i >> 8);
    }
    return out;
}

struct Figures {
    double merges, rounds, gossips;
};

// Needs at least four members: nodes 1, 2 and 3 are used as links, and `n - 1` is a divisor.
// `sink` collects results of the timed calls.
Figures run(std::size_t n, std::uint64_t& sink) {
    const auto nodes = members(n);
    table::MemberTable t(nodes[0], {"bench:A"}, 10.0, 60.0);
    for (const auto& node : nodes) t.merge({node, 0, {"bench:A"}, table::Status::alive}, 0.0);

    constexpr std::size_t merges = 200000;
    // Kept outside the timed body, so it climbs from 1 to 1,000,000 over the five runs and no
    // merge repeats an earlier number.
    std::uint64_t incarnation = 0;
    Figures f{};
    f.merges = per_second(merges, [&] {
        for (std::size_t i = 0; i < merges; ++i) {
            // Skips index 0, the table's own node. With 10 members `i % 9` gives 0 to 8, hence
            // nodes 1 to 9.
            const NodeId& node = nodes[1 + i % (n - 1)];
            sink += t.merge({node, ++incarnation, {"bench:A"}, table::Status::alive}, 1.0).has_value();
            sink += t.majority();
        }
    });
    // A quiet round: every member alive.
    constexpr std::size_t rounds = 200000;
    f.rounds = per_second(rounds, [&] {
        for (std::size_t i = 0; i < rounds; ++i) sink += t.expire(2.0 + double(i) * 1e-6).size();
    });

    broadcast::Broadcaster br(nodes[0], 0.5);
    // At most five neighbours, at either size: 10 and 1,000 members differ in the number of
    // origins, not in the number of links.
    for (std::size_t i = 1; i < 6 && i < n; ++i) br.neighbor_up(nodes[i]);
    constexpr std::size_t gossips = 100000;
    // Sequence and time also run on through all five runs, so every gossip id is new and time
    // moves on by 60 in each run.
    std::uint64_t sequence = 0;
    double now = 0;
    f.gossips = per_second(gossips, [&] {
        for (std::size_t i = 0; i < gossips; ++i) {
            const NodeId& origin = nodes[i % n];
            broadcast::Gossip g{{origin, ++sequence}, {origin, sequence, {"bench:A"}, table::Status::alive}};
            // One announcement, the gossip, and a duplicate over another link.
            br.receive(nodes[1], broadcast::IHave{g.id}, now);
            sink += br.receive(nodes[2], g, now).sends.size();
            sink += br.receive(nodes[3], g, now).sends.size();
            // One tick for 64 gossips, which is 64 * 0.0006 = 0.0384 s of the time passed in.
            if (i % 64 == 0) sink += br.tick(now).size();
            now += 60.0 / double(gossips);  // about one minute of events stays remembered
        }
    });
    return f;
}

}  // namespace

int main() {
    std::uint64_t sink = 0;
    const Figures small = run(10, sink);
    const Figures large = run(1000, sink);
    fmt::print("bench_membership: MemberTable::merge + majority at 1000 members: {:.2f} M/s, {:.3f}x of 10 members ({:.2f} M/s)\n",
               large.merges / 1e6, large.merges / small.merges, small.merges / 1e6);
    fmt::print("bench_membership: MemberTable::expire (quiet) at 1000 members: {:.2f} M rounds/s, {:.3f}x of 10 members ({:.2f} M/s)\n",
               large.rounds / 1e6, large.rounds / small.rounds, small.rounds / 1e6);
    fmt::print("bench_membership: Broadcaster IHave + gossip + duplicate at 1000 origins: {:.2f} M/s, {:.3f}x of 10 origins ({:.2f} M/s)\n",
               large.gossips / 1e6, large.gossips / small.gossips, small.gossips / 1e6);
    // Printing the sum makes the results observable, so the compiler cannot drop the timed calls.
    fmt::print("bench_membership: checksum {}\n", sink);
    return 0;
}
