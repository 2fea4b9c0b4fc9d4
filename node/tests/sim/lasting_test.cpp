// Faults that last, in the simulated cluster of whole node tasks, while
// clients write and read: partitions longer than dead_after (two sides, one
// way, one node cut from one peer only), crashes with an immediate restart
// at the same address, crashes and leaves while a handoff is under way, a
// join while a node is dying, stalled nodes, and envelopes held across a
// reconnect that arrive late, out of order and some twice. A fault that
// loses a node's memory comes only once the cluster has settled since the
// last: three replicas survive one such loss at a time, not two.
#include <map>
#include <numeric>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "drive.hpp"
#include "scenario.hpp"
#include "seeded.hpp"

using namespace tavox::test::world;
using tavox::sim::network::Peer;

namespace {

struct Lasting {
    World& w;
    double until;
    Log log{w, {}};
    // When the cut that is on heals; one at a time.
    double cut_until = 0;
    // Since when and until when each node has been kept from the others
    // (a cut that may leave it on a smaller side, or a stall), faults one
    // after another counted as one until it has been back for dead_after (a
    // node found dead takes a while to be taken back): a chain of them as
    // long as remove_after would remove it with what it kept, as one long
    // cut would.
    std::map<std::size_t, std::pair<double, double>> dark = {};

    // How much longer the nodes may be kept from the others.
    double room(const std::vector<std::size_t>& nodes) const {
        if (!w.settings.remove_after) return 1e9;
        const double limit = 0.75 * *w.settings.remove_after, now = w.clock.now();
        double out = limit;
        for (auto n : nodes)
            if (auto it = dark.find(n); it != dark.end() && it->second.second + w.settings.dead_after > now)
                out = std::min(out, limit - (now - it->second.first));
        return out;
    }
    void darken(const std::vector<std::size_t>& nodes, double seconds) {
        const double now = w.clock.now();
        for (auto n : nodes) {
            auto& [since, until] = dark[n];
            if (until + w.settings.dead_after <= now) since = now;
            until = std::max(until, now + seconds);
        }
    }
    std::vector<std::size_t> all() const {
        std::vector<std::size_t> out(w.machines());
        std::iota(out.begin(), out.end(), std::size_t(0));
        return out;
    }
    // The shortest cut or stall worth making.
    double least() const { return 0.3 * w.settings.dead_after; }

    void start() { w.clock.after(0.5, [this] { step(); }); }

    // A node other than `but`, among the running ones.
    std::optional<std::size_t> any(std::optional<std::size_t> but = std::nullopt) {
        auto nodes = w.running();
        if (but) std::erase(nodes, *but);
        if (nodes.empty()) return std::nullopt;
        return nodes[w.clock.below(nodes.size())];
    }

    // Lasts from below half of dead_after to several times it, never as
    // long as remove_after: a member cut off that long would be removed and
    // its replica's keys given to others, a loss beyond what is promised.
    double lasting() { return w.clock.uniform(0.3, 4.0) * w.settings.dead_after; }

    void cut(std::string what, double seconds, const std::vector<std::size_t>& nodes) {
        darken(nodes, seconds);
        cut_until = w.clock.now() + seconds;
        log.add("{} for {:.2f} s", what, seconds);
        w.clock.after(seconds, [this] {
            log.add("heal");
            w.net().heal();
        });
    }

    void step() {
        if (w.clock.now() >= until) return;
        auto running = w.running();
        const bool cutting = w.clock.now() < cut_until;
        const bool settled = !cutting && w.settled();
        const double r = w.clock.uniform(0, 1);
        if (r < 0.12 && !cutting && running.size() >= 3 && room(all()) >= least()) {
            // Two sides.
            std::vector<std::vector<Peer>> sides(2);
            for (std::size_t i = 0; i < w.machines(); ++i) sides[w.clock.below(2)].push_back(Peer(i));
            w.net().partition(sides);
            cut("partition", std::min(lasting(), room(all())), all());
        } else if (r < 0.22 && !cutting && running.size() >= 3) {
            // One way: one node or two no longer reach the others, which still reach them.
            std::vector<std::size_t> few{*any()};
            if (w.clock.chance(0.4))
                if (auto b = any(few[0])) few.push_back(*b);
            const bool out = w.clock.chance(0.5);
            if (room(few) < least()) {
                w.clock.after(w.clock.uniform(0.3, 1.5), [this] { step(); });
                return;
            }
            for (auto a : few)
                for (std::size_t b = 0; b < w.machines(); ++b)
                    if (std::find(few.begin(), few.end(), b) == few.end()) {
                        if (out)
                            w.net().cut(Peer(a), Peer(b));
                        else
                            w.net().cut(Peer(b), Peer(a));
                    }
            cut(fmt::format("one-way cut of {} {}", fmt::join(few, ","), out ? "out" : "in"),
                std::min(lasting(), room(few)), few);
        } else if (r < 0.32 && !cutting && running.size() >= 3) {
            // One node cut from one peer only, both ways.
            auto a = *any();
            auto b = *any(a);
            const std::vector<std::size_t> ends{a, b};
            if (room(ends) < least()) {
                w.clock.after(w.clock.uniform(0.3, 1.5), [this] { step(); });
                return;
            }
            w.net().cut(Peer(a), Peer(b));
            w.net().cut(Peer(b), Peer(a));
            cut(fmt::format("link {}-{} cut", a, b), std::min(lasting(), room(ends)), ends);
        } else if (r < 0.42 && settled && running.size() >= 4) {
            // A crash, and the process started again at once.
            auto slot = *any();
            log.add("crash and restart {}", slot);
            w.restart(slot);
        } else if (r < 0.52 && settled && running.size() >= 3 && w.machines() < 7) {
            // A join, and a crash while its handoff runs.
            const std::size_t joiner = w.start();
            auto victim = *any(joiner);
            const double after = w.clock.uniform(0.02, 0.4);
            log.add("join {}, crash {} {:.2f} s later", joiner, victim, after);
            w.clock.after(after, [this, victim] { w.crash(victim); });
            w.clock.after(after + w.clock.uniform(0.2, 2), [this, victim] {
                log.add("restart {}", victim);
                w.restart(victim);
            });
        } else if (r < 0.6 && settled && running.size() >= 4 && w.machines() < 7) {
            // A join, and a leave while its handoff runs.
            const std::size_t joiner = w.start();
            auto leaver = *any(joiner);
            const double after = w.clock.uniform(0.02, 0.4);
            log.add("join {}, leave {} {:.2f} s later", joiner, leaver, after);
            w.clock.after(after, [this, leaver] {
                w.leave(leaver, [this, leaver](std::vector<Entity> owed) {
                    log.add("left {} owing {}", leaver, owed.size());
                    w.clock.after(w.clock.uniform(0.5, 2), [this, leaver] { w.restart(leaver); });
                });
            });
        } else if (r < 0.68 && settled && running.size() >= 4 && w.machines() < 7) {
            // A node dies, and another joins before it is found dead.
            auto victim = *any();
            log.add("crash {} and a join", victim);
            w.crash(victim);
            w.start();
            w.clock.after(w.clock.uniform(1, 3), [this, victim] {
                log.add("restart {}", victim);
                w.restart(victim);
            });
        } else if (r < 0.74 && settled && running.size() >= 5) {
            // A crash for good: the others must find it dead and remove it.
            auto victim = *any();
            log.add("crash {} for good", victim);
            w.crash(victim);
        } else if (r < 0.8 && settled && running.size() >= 3 && room(all()) >= least()) {
            // A partition, and a node of its smaller side started again in it:
            // the new node joins that side alone, at once or once that side
            // may have taken the other for dead.
            std::vector<std::vector<Peer>> sides(2);
            auto restarted = *any();
            sides[0].push_back(Peer(restarted));
            for (std::size_t i = 0; i < w.machines(); ++i)
                if (i != restarted) sides[w.clock.chance(0.25) ? 0 : 1].push_back(Peer(i));
            w.net().partition(sides);
            const double length = std::min(lasting(), room(all()));
            const double into = w.clock.chance(0.5) ? 0.0 : w.clock.uniform(0, length);
            log.add("restart {} in its side of {} {:.2f} s into it", restarted, sides[0].size(), into);
            w.clock.after(into, [this, restarted] { w.restart(restarted); });
            cut("partition", length, all());
        } else if (r < 0.9 && running.size() >= 3) {
            // A stopped process: no event for longer than half of dead_after.
            auto slot = *any();
            const double seconds = std::min(w.clock.uniform(0.6, 3.0) * w.settings.dead_after, room({slot}));
            if (seconds >= least()) {
                log.add("stall {} for {:.2f} s", slot, seconds);
                darken({slot}, seconds);
                w.stall(slot, seconds);
            }
        }
        w.clock.after(w.clock.uniform(0.3, 1.5), [this] { step(); });
    }
};

Settings lasting_settings(std::uint64_t seed) {
    Settings s;
    s.seed = seed;
    tavox::sim::clock::Clock dice(seed * 6151 + 3);
    s.faults.delay_min = 0.0005;
    s.faults.delay_max = dice.uniform(0.002, 0.03);
    s.faults.loss = dice.chance(0.5) ? dice.uniform(0, 0.03) : 0.0;
    // What a cut drops is held and delivered after it, out of order and some
    // of it twice, as a connection that outlived the cut retransmits.
    s.faults.hold = dice.chance(0.5) ? dice.uniform(0.3, 1.0) : 0.0;
    s.faults.duplicate = s.faults.hold > 0 ? dice.uniform(0, 0.3) : 0.0;
    s.budget = dice.chance(0.5) ? 600 : 1 << 14;
    s.types = {Type{"reg", 3, own::Level::majority, {}}};
    if (dice.chance(0.6)) s.types.push_back(Type{"all", 3, own::Level::all, {}});
    if (dice.chance(0.4)) s.types.push_back(Type{"dur", 3, own::Level::majority, own::EveryWrite{}});
    return s;
}

void lasting(std::uint64_t seed, Figures& figures, bool all_only = false) {
    auto settings = lasting_settings(seed);
    // Every key of one type under write "all": its takes and its writes alone.
    if (all_only) settings.types = {Type{"all", 3, own::Level::all, {}}};
    drive<Lasting>(settings, Course{.nodes = 5, .faults = 15, .clients = 22, .concluded = 18}, figures);
}

}  // namespace

// make test runs a few hundred seeds of it in shards (node/CMakeLists.txt),
// and scripts/soak.sh thousands.
TEST(LastingFaults, KeepEveryKeyLinearizable) {
    Figures figures;
    tavox::test::each_seed(1, 16, [&](std::uint64_t seed) { lasting(seed, figures); });
    figures.print("LastingFaults.KeepEveryKeyLinearizable");
}

// The same faults with every key written under "all": a take hears every
// replica and writes what it read back to all of them.
TEST(LastingFaults, KeepEveryKeyOfWriteAllLinearizable) {
    Figures figures;
    tavox::test::each_seed(1, 16, [&](std::uint64_t seed) { lasting(seed, figures, true); });
    figures.print("LastingFaults.KeepEveryKeyOfWriteAllLinearizable");
}

// The seeds that found a fault in the product, each named by what it was.
TEST(LastingFaults, SeedsThatFoundFaults) {
    const std::vector<std::pair<std::uint64_t, const char*>> found = {
        // A node that joined a partition's smaller side owned keys for its
        // grace, while the larger side, which had taken that side for dead,
        // owned them too: two owners confirmed writes in one round.
        {1480, "a joiner without a majority owned keys"},
        // A replica whose view of the ring lagged its owner's refused the
        // owner's prepares and writes for a key it did not keep yet, and
        // answered nothing: it took the key later without the promise and the
        // write, and a read found the key missing after a confirmed write.
        {750, "a lagging replica refused an owner's prepare and write"},
        // A node started again while members it never saw alive were held
        // suspect or dead by the others left them out of its list, and so
        // of its ring: it owned keys over replicas that lacked their
        // confirmed writes, took a key as missing (474), and wrote an older
        // state over one confirmed later (456).
        {456, "a node whose list lacked members the others held owned keys"},
        {474, "a node whose list lacked members the others held owned keys"},
        {567, "a node whose list lacked members the others held owned keys"},
        // A source that was down when a pull asked came back before the pull
        // ended without it; with no later change of the member list nothing
        // pulled again, so the key stayed unsettled on most of its replicas,
        // whose answers did not count: its owner prepared round after round
        // and never decided.
        {1134, "a pull that ended short with its source back was never pulled again"},
        // A node started again on a cut's larger side pulled its keys over
        // the ring of its first list, which lacked the members of the other
        // side (held suspect there); when it listed them, it was a replica
        // already, settled by sources that missed the writes the other side
        // had confirmed, and the next owner took the key without them.
        {710, "a node placed keys before its list held every member"},
        {871, "a node placed keys before its list held every member"},
        // The world's own fault: a take that found a deletion on one
        // replica only wrote it again, to every replica, yet the world did
        // not count that write confirmed, and took the reads the old owner
        // answered from its memory after it for a violation, not stale.
        {1686, "a deletion a take wrote again counted as confirmed"},
        // A node restarted on its address while the replicas that held a
        // key's confirmed writes were its old run, lost, and a stalled node:
        // its ring, without the old run, named a node that had never kept the
        // key as the third source, and that node's empty answer settled the
        // key. Counted a replica, the restarted node let the next owner take
        // the key without the writes.
        {3878, "a source that never kept a key settled a restarted node's pull"},
        // A node restarted on a cut's larger side counted itself joined on
        // the records of the two members that reached it first (three of
        // five), before any member's list told it of the other two, and
        // placed its keys over that ring: its pull asked only those two,
        // which lacked the write the old replicas on the other side had
        // confirmed, and the next owner took the key without it.
        {8278, "a node joined and placed keys before any member's list reached it"},
        // The world's own fault: a key of level all deleted and buried, then
        // taken again and found missing, left its replicas only a promise,
        // which the check of every replica's copy read as an empty state
        // rather than none.
        {927, "a replica that only promised a buried key counted as holding a state"},
        // A node cut from a key's owner missed its deletion, lost the key
        // from its ring to a joiner, and went on handing its older copy to a
        // replica it could not reach (a cut, then stalls on both sides); it
        // reached it just after that replica buried the deletion, and the
        // copy brought the key back under its old value.
        {5212, "a copy handed after the deletion was buried brought the key back"},
    };
    Figures figures;
    for (const auto& [seed, what] : found) {
        SCOPED_TRACE(what);
        lasting(seed, figures);
    }
}
