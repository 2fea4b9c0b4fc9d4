// Replica look-ups on a ring of 100 nodes, against a plain binary search over
// the same sorted tokens: the part of a look-up no ring can avoid.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "tavox/core/placement.hpp"

namespace placement = tavox::core::placement;

namespace {

using Clock = std::chrono::steady_clock;

// Gives the highest rate of the five rounds, in operations per second. The body must perform
// exactly count operations per call, since nothing here checks it: 1,048,576 look-ups in 0.1 s
// count as about 10.5 M/s.
template <class F>
double per_second(std::size_t count, F&& body) {
    // Best of five rounds, so one noisy round does not decide the figure.
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, double(count) / seconds);
    }
    return best;
}

}  // namespace

int main() {
    // The fixed seed gives the same nodes and keys on each run, so figures from two runs compare
    // the same work.
    std::mt19937_64 rng(42);
    std::vector<placement::NodeId> nodes(100);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (auto& b : nodes[i].incarnation) b = std::uint8_t(rng());
        nodes[i].address = fmt::format("10.0.{}.{}:7000", i / 256, i % 256);
    }
    const auto ring = placement::Ring::build(nodes);
    // The keys are drawn before any timing starts, so the generator's cost is in none of the
    // rates.
    std::vector<placement::Token> keys(1 << 20);
    for (auto& k : keys) k = rng();

    // Each timed loop adds its results here and the sum is printed at the end, so the compiler
    // cannot drop the look-ups as unused.
    std::uint64_t sink = 0;
    const double baseline = per_second(keys.size(), [&] {
        for (auto k : keys) {
            auto at = std::lower_bound(ring.tokens.begin(), ring.tokens.end(), k);
            // A key above the last token wraps round to index 0, as on a ring.
            sink += at == ring.tokens.end() ? 0 : std::size_t(at - ring.tokens.begin());
        }
    });
    for (std::size_t n : {1, 3, 5}) {
        const double lookups = per_second(keys.size(), [&] {
            for (auto k : keys) sink += ring.replicas(k, n).size();
        });
        fmt::print("bench_ring: Ring::replicas n={} on {} nodes ({} tokens): {:.2f} M lookups/s, "
                   "{:.3f}x of a plain binary search ({:.2f} M/s)\n",
                   n, nodes.size(), ring.tokens.size(), lookups / 1e6, lookups / baseline, baseline / 1e6);
    }
    // Formatting the key and hashing it into a token are timed here too, yet the ratio is still
    // taken against the bare search.
    const double hashed = per_second(keys.size(), [&] {
        for (auto k : keys) sink += ring.replicas(placement::token("bench:Counter", fmt::format("{}", k)), 3).size();
    });
    fmt::print("bench_ring: token + Ring::replicas n=3: {:.2f} M lookups/s, {:.3f}x of a plain binary search\n",
               hashed / 1e6, hashed / baseline);
    fmt::print("bench_ring: checksum {}\n", sink);
    return 0;
}
