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

#include "seeded.hpp"
#include "world.hpp"

using namespace tavox::test::world;

namespace {

std::vector<Entity> keys_of(const Settings& s, std::size_t per_type) {
    std::vector<Entity> out;
    for (const auto& t : s.types)
        for (std::size_t i = 0; i < per_type; ++i) out.push_back(Entity{t.name, fmt::format("k{}", i)});
    return out;
}

// Faults until `until`, one at a time where losing a node's memory could
// lose what only it and one other replica held.
struct Chaos {
    World& w;
    double until;
    std::vector<std::string> log;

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
            log.push_back(fmt::format("{:.2f} partition for {:.2f} s", w.clock.now(), heal));
            w.clock.after(heal, [this] { w.net().heal(); });
        } else if (r < 0.55 && running.size() >= 4 && w.settled()) {
            auto slot = running[w.clock.below(running.size())];
            log.push_back(fmt::format("{:.2f} crash {}", w.clock.now(), slot));
            w.crash(slot);
            w.clock.after(w.clock.uniform(0.2, 1.5), [this, slot] {
                log.push_back(fmt::format("{:.2f} restart {}", w.clock.now(), slot));
                w.restart(slot);
            });
        } else if (r < 0.7 && running.size() >= 4 && w.settled()) {
            auto slot = running[w.clock.below(running.size())];
            log.push_back(fmt::format("{:.2f} leave {}", w.clock.now(), slot));
            w.leave(slot, [this, slot](std::vector<Entity> owed) {
                log.push_back(fmt::format("{:.2f} left {} owing {}", w.clock.now(), slot, owed.size()));
                w.clock.after(w.clock.uniform(0.5, 2), [this, slot] { w.restart(slot); });
            });
        } else if (r < 0.8 && running.size() < 5) {
            log.push_back(fmt::format("{:.2f} join", w.clock.now()));
            w.start();
        }
        w.clock.after(w.clock.uniform(0.3, 1.5), [this] { step(); });
    }

    std::string trace() const {
        std::string out;
        for (const auto& l : log) out += "\n  " + l;
        return out;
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

// The faults stop; the clients go on for a while; the cluster must settle,
// every key must read, and the whole history must check.
void finish(World& w, std::uint64_t seed, const std::vector<Entity>& keys, double start, const Chaos& chaos,
            std::size_t& stale) {
    w.clock.run_until(start + 16);
    w.net().heal();
    w.net().faults().loss = 0;
    w.settings.store_failure = 0;
    w.clock.run_while([&] { return w.clients_busy() > 0; }, start + 60);
    EXPECT_EQ(w.clients_busy(), 0u) << "seed " << seed;
    EXPECT_TRUE(w.settle(60)) << "seed " << seed << ": the cluster did not settle" << w.unsettled()
                              << "\nfaults:" << chaos.trace();
    // Whatever was confirmed is there to read.
    for (const auto& key : keys) {
        std::optional<Answer> a;
        for (int i = 0; i < 5 && !(a && a->kind == Answer::ok); ++i) a = w.run(Ask{Ask::read, key, {}, false, {}});
        EXPECT_TRUE(a && a->kind == Answer::ok) << "seed " << seed << ": the final read of " << key.actor << "/"
                                                << key.key << " failed: " << (a ? a->text : "no answer")
                                                << w.describe(key);
    }
    auto verdict = w.history.check();
    if (!verdict.violations.empty() && std::getenv("TAVOX_SIM_HISTORY")) {
        for (const auto& op : w.history.ops()) {
            if (op.key.actor + "/" + op.key.key != std::getenv("TAVOX_SIM_HISTORY")) continue;
            std::printf("%8llu %8llu [%.3f, %.3f] %s %s %s%s%s\n", (unsigned long long)op.call,
                        (unsigned long long)op.ret, op.call_time, op.ret_time, op.who.c_str(),
                        op.write ? "wrote" : "read", show(op.value).c_str(), op.failed ? " (failed)" : "",
                        op.as_of ? fmt::format(" as of ({}, {:.8}, {})", op.as_of->epoch.round,
                                               op.as_of->epoch.node.incarnation_text(), op.as_of->version)
                                         .c_str()
                                 : "");
        }
        for (const auto& e : w.history.ops())
            if (e.key.actor + "/" + e.key.key == std::getenv("TAVOX_SIM_HISTORY")) {
                for (const auto& c : w.history.confirmations(e.key))
                    std::printf("confirmed (%llu, %.8s, %llu) made %llu at %llu\n",
                                (unsigned long long)c.stamp.epoch.round, c.stamp.epoch.node.incarnation_text().c_str(),
                                (unsigned long long)c.stamp.version, (unsigned long long)c.call,
                                (unsigned long long)c.ret);
                break;
            }
    }
    EXPECT_TRUE(verdict.violations.empty()) << "seed " << seed << " (TAVOX_SEED=" << seed << "):\n"
                                            << (verdict.violations.empty() ? "" : verdict.violations[0])
                                            << "\nfaults:" << chaos.trace();
    stale += verdict.stale;
}

}  // namespace

// make test runs seeds 1-240 of it in shards (node/CMakeLists.txt), and
// scripts/soak.sh thousands.
TEST(ClusterSim, RandomFaultsKeepEveryKeyLinearizable) {
    std::size_t reads = 0, writes = 0, stale = 0;
    tavox::test::each_seed(1, 16, [&](std::uint64_t seed) {
        auto settings = random_settings(seed);
        World w(settings);
        for (int n = 0; n < 4; ++n) w.start();
        if (!w.settle(30)) {
            ADD_FAILURE() << "the cluster did not form" << w.unsettled();
            return;
        }
        const double start = w.clock.now();
        Chaos chaos{w, start + 15, {}};
        auto keys = keys_of(settings, 3);
        w.clients(4, keys, start + 20);
        chaos.start();
        finish(w, seed, keys, start, chaos, stale);
        reads += w.history.reads();
        writes += w.history.writes();
    });
    std::printf("stale reads: %zu\n", stale);
    RecordProperty("reads", int(reads));
    RecordProperty("writes", int(writes));
    RecordProperty("stale", int(stale));
}
