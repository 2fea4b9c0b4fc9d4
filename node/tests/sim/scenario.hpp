// What the seeded scenarios of the simulated cluster share: their keys, the
// log of the faults they made, and their end: the faults stop, the clients
// go on for a while, the cluster must settle, every key must read, and the
// whole history must check.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "world.hpp"

namespace tavox::test::world {

// The settings of a directed scenario: a network that loses nothing, with
// delays of 1 to 5 ms, and one type "t" of three replicas written by a
// majority unless other types are named.
inline Settings calm(std::uint64_t seed, std::vector<Type> types = {Type{"t", 3, own::Level::majority, {}}}) {
    Settings s;
    s.seed = seed;
    s.faults = {0.001, 0.005, 0.0, true};
    s.types = std::move(types);
    return s;
}

// A page's bytes from text.
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline bool among(const std::vector<NodeId>& nodes, const NodeId& node) {
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

inline std::vector<Entity> keys_of(const Settings& s, std::size_t per_type) {
    std::vector<Entity> out;
    for (const auto& t : s.types)
        for (std::size_t i = 0; i < per_type; ++i) out.push_back(Entity{t.name, fmt::format("k{}", i)});
    return out;
}

// The faults a scenario made, for a failure's message.
struct Log {
    World& w;
    std::vector<std::string> lines;
    template <class... A>
    void add(fmt::format_string<A...> text, A&&... args) {
        lines.push_back(fmt::format("{:.2f} ", w.clock.now()) + fmt::format(text, std::forward<A>(args)...));
    }
    std::string trace() const {
        std::string out;
        for (const auto& l : lines) out += "\n  " + l;
        return out;
    }
};

// The reads a scenario's seeds answered, and those of them that were stale;
// printed by each scenario, and summed by scripts/soak.sh.
struct Figures {
    std::size_t reads = 0, stale = 0;
    void print(const char* name) const { std::printf("tavox: stale reads %zu of %zu in %s\n", stale, reads, name); }
};

// TAVOX_SIM_WATCH=actor/key and TAVOX_SIM_FROM=seconds print what every node
// holds of the key every 5 ms for a second from then, to follow a failure.
inline void watch(World& w) {
    const char* watched = std::getenv("TAVOX_SIM_WATCH");
    if (!watched) return;
    std::string text = watched;
    auto slash = text.find('/');
    Entity key{text.substr(0, slash), text.substr(slash + 1)};
    const char* from_text = std::getenv("TAVOX_SIM_FROM");
    double from = from_text ? std::atof(from_text) : 0.0;
    const bool holds = std::getenv("TAVOX_SIM_HOLDS") != nullptr;
    for (double t = from; t < from + 1.0; t += 0.005)
        w.clock.at(t, [&w, key, holds] { std::printf("%s\n", (holds ? w.unsettled() : w.describe(key)).c_str()); });
}

// Runs the faults until `faults_end`, then heals every link, lets the
// clients go on until they stop, and checks.
inline void conclude(World& w, std::uint64_t seed, const std::vector<Entity>& keys, double faults_end, const Log& log,
                     Figures& figures) {
    w.clock.run_until(faults_end);
    w.net().heal();
    w.net().faults().loss = 0;
    w.settings.store_failure = 0;
    w.clock.run_while([&] { return w.clients_busy() > 0; }, faults_end + 60);
    EXPECT_EQ(w.clients_busy(), 0u) << "seed " << seed;
    EXPECT_TRUE(w.settle(60)) << "seed " << seed << ": the cluster did not settle" << w.unsettled()
                              << "\nfaults:" << log.trace();
    // Whatever was confirmed is there to read.
    for (const auto& key : keys) {
        std::optional<Answer> a;
        for (int i = 0; i < 5 && !(a && a->kind == Answer::ok); ++i) a = w.run(Ask{Ask::read, key, {}, false, {}});
        EXPECT_TRUE(a && a->kind == Answer::ok) << "seed " << seed << ": the final read of " << key.actor << "/"
                                                << key.key << " failed: " << (a ? a->text : "no answer")
                                                << w.describe(key);
    }
    // A write every replica confirmed is on every replica the key has once
    // the cluster settled (those that came since took it by a handoff): no
    // replica holds a state older than the write last confirmed to its caller.
    for (const auto& key : keys) {
        const Type* type = nullptr;
        for (const auto& t : w.settings.types)
            if (t.name == key.actor) type = &t;
        if (!type || type->write != own::Level::all) continue;
        for (auto slot : w.running()) {
            auto& held = w.node(slot)->held();
            if (!held.placement.keeps(key.actor, key.key, held.counts, held.handoff)) continue;
            const auto* entry = held.replication.replica().entry(key.actor, key.key);
            Value kept;
            // An entry that only promised (a take that found the key missing
            // after its deletion was buried) holds no state either.
            if (entry && entry->accepted &&
                !core::replication::messages::holds(entry->pages, core::replication::messages::deleted_page)) {
                kept = entry->pages;
                kept->erase(std::string(core::replication::messages::active_page));
            }
            auto fault = w.history.behind(key, kept);
            EXPECT_FALSE(fault) << "seed " << seed << ": node " << slot << ": " << fault.value_or("")
                                << w.describe(key) << "\nfaults:" << log.trace();
        }
    }
    auto verdict = w.history.check();
    if (!verdict.violations.empty() && std::getenv("TAVOX_SIM_HISTORY")) {
        const std::string watched = std::getenv("TAVOX_SIM_HISTORY");
        for (const auto& op : w.history.ops()) {
            if (op.key.actor + "/" + op.key.key != watched) continue;
            std::printf("%8llu %8llu [%.3f, %.3f] %s %s %s%s\n", (unsigned long long)op.call,
                        (unsigned long long)op.ret, op.call_time, op.ret_time, op.who.c_str(),
                        op.write ? "wrote" : "read", show(op.value).c_str(), op.failed ? " (failed)" : "");
        }
    }
    EXPECT_TRUE(verdict.violations.empty()) << "seed " << seed << " (TAVOX_SEED=" << seed << "):\n"
                                            << (verdict.violations.empty() ? "" : verdict.violations[0])
                                            << "\nfaults:" << log.trace();
    figures.reads += w.history.reads();
    figures.stale += verdict.stale;
}

// The instants at which a directed scenario's asks were made and answered
// with success.
struct Answered {
    std::vector<std::pair<double, double>> times;
};

// Asks through `via` every `every` seconds until `until`, one at a time: a
// read, or a write of a state of its own; each in the history.
inline void keep_asking(World& w, std::size_t via, Entity key, Ask::Kind kind, double every, double until,
                        std::string who, std::shared_ptr<Answered> answered = std::make_shared<Answered>(),
                        int n = 0) {
    if (w.clock.now() >= until) return;
    Ask a{kind, key, {}, false, {}};
    if (kind == Ask::write) {
        const auto tag = fmt::format("{}-{}", who, n);
        a.pages = {{"v", Bytes(tag.begin(), tag.end())}};
    }
    const double asked = w.clock.now();
    w.ask(a, via, [&w, via, key, kind, every, until, who, answered, n, asked](std::optional<Answer> r) {
        if (r && r->kind == Answer::ok) answered->times.emplace_back(asked, w.clock.now());
        w.clock.after(every, [&w, via, key, kind, every, until, who, answered, n] {
            keep_asking(w, via, key, kind, every, until, who, answered, n + 1);
        });
    }, who);
}

// A directed scenario's end: as `conclude` from now, and no read stale.
inline void checked(World& w, std::uint64_t seed, const std::vector<Entity>& keys, const Log& log) {
    Figures figures;
    conclude(w, seed, keys, w.clock.now(), log, figures);
    EXPECT_EQ(figures.stale, 0u) << "seed " << seed;
}

}  // namespace tavox::test::world
