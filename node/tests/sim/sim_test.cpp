// Whole node tasks in a simulated cluster under faults: loss, delay,
// partitions, crashes and restarts, joins and graceful leaves moving keys
// while clients write and read through the nodes' own routing. Every key's
// history must be linearizable, reads an activation answered from a memory
// that a write confirmed elsewhere had overtaken aside (counted), and no
// stale owner may confirm a write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "drive.hpp"
#include "scenario.hpp"
#include "seeded.hpp"

using namespace tavox::test::world;

namespace {

// Faults until `until`, one at a time where losing a node's memory could
// lose what only it and one other replica held.
struct Chaos {
    World& w;
    double until;
    Log log{w, {}};

    void start() { w.clock.after(0.5, [this] { step(); }); }

    void step() {
        if (w.clock.now() >= until) return;
        auto running = w.running();
        const double r = w.clock.uniform(0, 1);
        if (r < 0.3 && running.size() >= 3) {
            std::vector<std::vector<tavox::sim::network::Peer>> groups(2);
            for (std::size_t i = 0; i < w.machines(); ++i) groups[w.clock.below(2)].push_back(tavox::sim::network::Peer(i));
            w.net().partition(groups);
            // Shorter than `dead_after`: a partitioned node is suspected, never
            // taken for crashed (a pull gives up sources it takes for dead).
            const double heal = w.clock.uniform(0.1, 0.8 * w.settings.dead_after);
            log.add("partition for {:.2f} s", heal);
            w.clock.after(heal, [this] { w.net().heal(); });
        } else if (r < 0.55 && running.size() >= 4 && w.settled()) {
            auto slot = running[w.clock.below(running.size())];
            log.add("crash {}", slot);
            w.crash(slot);
            w.clock.after(w.clock.uniform(0.2, 1.5), [this, slot] {
                log.add("restart {}", slot);
                w.restart(slot);
            });
        } else if (r < 0.7 && running.size() >= 4 && w.settled()) {
            auto slot = running[w.clock.below(running.size())];
            log.add("leave {}", slot);
            w.leave(slot, [this, slot](std::vector<Entity> owed) {
                log.add("left {} owing {}", slot, owed.size());
                w.clock.after(w.clock.uniform(0.5, 2), [this, slot] { w.restart(slot); });
            });
        } else if (r < 0.8 && running.size() < 5) {
            log.add("join");
            w.start();
        }
        w.clock.after(w.clock.uniform(0.3, 1.5), [this] { step(); });
    }
};

Settings random_settings(std::uint64_t seed) {
    Settings s;
    s.seed = seed;
    tavox::sim::clock::Clock dice(seed * 7919 + 1);
    s.faults.delay_min = 0.0005;
    s.faults.delay_max = dice.uniform(0.002, 0.03);
    s.faults.loss = dice.chance(0.5) ? dice.uniform(0, 0.05) : 0.0;
    // Messages between two nodes keep their order, as over one connection;
    // those of different pairs overtake each other freely.
    s.faults.ordered = true;
    s.budget = dice.chance(0.5) ? 600 : 1 << 14;
    s.types = {Type{"reg", 3, own::Level::majority, {}}};
    if (dice.chance(0.5)) s.types.push_back(Type{"all", 3, own::Level::all, {}});
    if (dice.chance(0.5)) s.types.push_back(Type{"dur", 3, own::Level::majority, own::EveryWrite{}});
    if (dice.chance(0.3))
        s.types.push_back(Type{"lazy", 3, own::Level::majority, std::chrono::nanoseconds(300'000'000)});
    s.store_failure = dice.chance(0.3) ? 0.05 : 0.0;
    return s;
}

void random_faults(std::uint64_t seed, Figures& figures) {
    drive<Chaos>(random_settings(seed), Course{.nodes = 4, .faults = 15, .clients = 20, .concluded = 16}, figures);
}

}  // namespace

// make test runs seeds 1-240 of it in shards (node/CMakeLists.txt), and
// scripts/soak.sh thousands.
TEST(ClusterSim, RandomFaultsKeepEveryKeyLinearizable) {
    Figures figures;
    tavox::test::each_seed(1, 16, [&](std::uint64_t seed) { random_faults(seed, figures); });
    figures.print("ClusterSim.RandomFaultsKeepEveryKeyLinearizable");
}

// The seeds past those make test runs that found a fault in the product,
// each named by what it was.
TEST(ClusterSim, SeedsThatFoundFaults) {
    const std::vector<std::pair<std::uint64_t, const char*>> found = {
        // What a node held aside for a key it did not keep moved into its
        // replica part by part, each part replacing the one before.
        {500, "a state held aside moved in parts"},
        // A node that joined while members it never saw alive were held
        // suspect by the rest owned keys over a ring without them, and a
        // key was read in an older state than one confirmed.
        {658, "a node whose list lacked members the others held owned keys"},
        // Members held each other suspect after a cut shorter than
        // dead_after healed, and none told the other: what each side had
        // learned meanwhile (a node that joined it) never crossed, the two
        // sides' lists and rings stayed apart, and two owners each took a
        // key with a majority of their own replica set. (It passes with
        // either mend: suspects told, or placement held until a whole list.)
        {1853, "members held suspect through a healed cut were never told"},
        // A node that lost a key to a joiner while taking it went on taking
        // it: fenced by the new owner, it took the key over it and wrote its
        // initial state after the new owner had deleted the key.
        {4201, "a take went on after its key moved to another node"},
        // The world's own fault: a deletion that reached every replica of a
        // write="all" key, though its caller never heard so, let the key be
        // buried; the final check took the replicas that forgot it for ones
        // that lost the write confirmed before the deletion.
        {6626, "a key buried after a deletion its caller never heard of"},
    };
    Figures figures;
    for (const auto& [seed, what] : found) {
        SCOPED_TRACE(what);
        random_faults(seed, figures);
    }
}
