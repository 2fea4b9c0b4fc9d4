// The replication core in a simulated cluster of three replicas, under each
// write level: messages travel encoded, with delays, loss and crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "replication_cluster.hpp"

using namespace tavox::test::replication;
using own::Level;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs each test below once per write level in the instantiation list. settings() calls
// GetParam(), which works only while a parameterised test is running, so it is called from test
// bodies.
class Levels : public ::testing::TestWithParam<Level> {
protected:
    // With the default five nodes, the Levels tests read replicas 0 to 2 and activate on nodes 3
    // and 4, so crashing or wiping a replica does not take down the owner under test.
    Settings settings(std::size_t nodes = 5) {
        Settings s;
        s.level = GetParam();
        s.nodes = nodes;
        return s;
    }
};

std::string level_name(const ::testing::TestParamInfo<Level>& info) {
    switch (info.param) {
        case Level::one: return "one";
        case Level::majority: return "majority";
        case Level::all: return "all";
    }
    // Reached only by a value outside the three cases. GoogleTest takes letters, digits and
    // underscores in a parameter name, so a new level needs a case of its own here.
    return "?";
}

// Gives the pages a replica is expected to hold for an active key: the caller's pages plus an
// empty "@active" page. That page is seen in replica entries but not in the state an activation
// returns, so the two are compared differently.
PageMap active(PageMap pages) {
    pages.emplace("@active", Bytes{});
    return pages;
}

}  // namespace

TEST_P(Levels, CreateWriteAndTooFewReplicas) {
    Cluster c(settings());
    PageMap initial{{"x", text("1")}};
    auto a = c.activate(3, initial);
    ASSERT_TRUE(is<own::Activated>(a)) << show(a);
    EXPECT_TRUE(std::get<own::Activated>(*a).created);
    EXPECT_EQ(std::get<own::Activated>(*a).state, initial);

    auto s = c.save(3, {{"x", text("2")}});
    ASSERT_TRUE(is<own::Saved>(s)) << show(s);
    // A save may be confirmed before every replica has it, depending on the level. Running the
    // clock on lets the remaining messages arrive before all three replicas are compared.
    c.clock().run_until(c.clock().now() + 1.0);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(c.replica(r).entry("a", "k")->pages, active({{"x", text("2")}}));

    // Another node's activation finds the write.
    auto b = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(b)) << show(b);
    EXPECT_EQ(std::get<own::Activated>(*b).state, (PageMap{{"x", text("2")}}));
    EXPECT_FALSE(std::get<own::Activated>(*b).created);

    // Too few replicas: what each level cannot do without them.
    switch (GetParam()) {
        case Level::one:
            // Level one fails to activate once no replica is left, so all three go down.
            for (std::size_t r = 0; r < 3; ++r) c.crash(r);
            EXPECT_TRUE(is<own::Insufficient>(c.activate(3)));
            break;
        case Level::majority:
            // Two of three replicas down leaves one, short of the majority of two.
            c.crash(1);
            c.crash(2);
            EXPECT_TRUE(is<own::Insufficient>(c.activate(3)));
            break;
        case Level::all: {
            // Every write needs every replica, the write-back of an activation too.
            c.crash(2);
            // Node 4 is the current owner, so this save fails for want of replica 2 and not
            // because of a later owner. The check rejects Saved and accepts any other result.
            auto w = c.save(4, {{"x", text("3")}});
            EXPECT_FALSE(is<own::Saved>(w)) << show(w);
            EXPECT_FALSE(is<own::Activated>(c.activate(3)));
            break;
        }
    }
}

TEST_P(Levels, LaterEpochFencesTheEarlierOwner) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("a")}})));
    ASSERT_TRUE(is<own::Saved>(c.save(3, {{"x", text("b")}})));
    auto b = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(b)) << show(b);
    EXPECT_EQ(std::get<own::Activated>(*b).state, (PageMap{{"x", text("b")}}));
    c.clock().run_until(c.clock().now() + 1.0);

    // The snapshot is taken after the clock has run on, so late deliveries of the earlier writes
    // are not mistaken for an effect of the stale save.
    std::vector<std::optional<msg::Stamp>> stamps;
    std::vector<PageMap> pages;
    for (std::size_t r = 0; r < 3; ++r) {
        stamps.push_back(c.replica(r).accepted("a", "k"));
        pages.push_back(c.replica(r).entry("a", "k")->pages);
    }
    // Node 3 activated before node 4 and still tries to write. The save must report Fenced, and
    // neither stamp nor pages may move on any replica.
    auto fenced = c.save(3, {{"x", text("stale")}});
    EXPECT_TRUE(is<own::Fenced>(fenced)) << show(fenced);
    // Without this wait the comparison could pass merely because messages of the refused save were
    // still on their way.
    c.clock().run_until(c.clock().now() + 1.0);
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(c.replica(r).accepted("a", "k"), stamps[r]);
        EXPECT_EQ(c.replica(r).entry("a", "k")->pages, pages[r]);
    }
    // The later owner goes on writing.
    EXPECT_TRUE(is<own::Saved>(c.save(4, {{"x", text("c")}})));
}

TEST_P(Levels, LargeStateTravelsByPartsAndChangesAlone) {
    Cluster c(settings());
    // One page is 1,126,400 bytes, so the ten pages make 11,264,000 bytes.
    constexpr std::size_t page = 1100 * 1024;
    PageMap big;
    // Each page is filled with its own index, so parts put together under the wrong page would
    // show up as a different state.
    for (int i = 0; i < 10; ++i) big.emplace("p" + std::to_string(i), Bytes(page, std::uint8_t(i)));
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{})));
    // The counter is a running total, so each phase is measured as a difference from a value read
    // just before it.
    auto before = c.net().counters().bytes_sent;
    ASSERT_TRUE(is<own::Saved>(c.save(3, big)));
    auto whole = c.net().counters().bytes_sent - before;
    // The key was created empty, so every page is new and goes to three replicas: more than
    // 33,792,000 bytes.
    EXPECT_GT(whole, 3 * 10 * page);

    // A new owner: promises are over budget, so one source is fetched part by part.
    before = c.net().counters().bytes_sent;
    auto a = c.activate(4);
    ASSERT_TRUE(is<own::Activated>(a)) << show(a);
    EXPECT_EQ(std::get<own::Activated>(*a).state, big);
    auto fetched = c.net().counters().bytes_sent - before;
    EXPECT_GT(fetched, 10 * page);
    // One copy of the state is ten pages, and the bound leaves less than one page for everything
    // else. Fetching the state from a second replica would exceed it.
    EXPECT_LT(fetched, 11 * page);

    // One changed page sends about that page to each replica.
    big["p4"] = Bytes(page, 0xee);
    before = c.net().counters().bytes_sent;
    ASSERT_TRUE(is<own::Saved>(c.save(4, big)));
    // Sends that follow the confirmation must be counted too, and all three replicas must be up to
    // date for the comparison at the end.
    c.clock().run_until(c.clock().now() + 1.0);
    auto delta = c.net().counters().bytes_sent - before;
    EXPECT_GT(delta, 3 * page);
    EXPECT_LT(delta, 3 * page + 3 * 4096);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(c.replica(r).entry("a", "k")->pages, active(big));
}

TEST_P(Levels, EmptyReplicaCatchesUp) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("1")}, {"y", text("2")}})));
    // The next save changes y and leaves x as it was. A replica that received just the changed
    // page would end without x, so equality with replica 0 shows that the whole state was
    // restored.
    c.wipe(1);
    ASSERT_TRUE(is<own::Saved>(c.save(3, {{"x", text("1")}, {"y", text("3")}})));
    c.clock().run_until(c.clock().now() + 1.0);
    EXPECT_EQ(c.replica(1).entry("a", "k")->pages, c.replica(0).entry("a", "k")->pages);
    EXPECT_EQ(c.replica(1).accepted("a", "k"), c.replica(0).accepted("a", "k"));
    EXPECT_EQ(c.replica(2).entry("a", "k")->pages, c.replica(0).entry("a", "k")->pages);
}

TEST_P(Levels, DeletedKeyIsMissingOrCreatedAgain) {
    Cluster c(settings());
    ASSERT_TRUE(is<own::Activated>(c.activate(3, PageMap{{"x", text("1")}})));
    auto d = c.remove(3);
    ASSERT_TRUE(is<own::Saved>(d)) << show(d);
    // An activation without an initial state reports the deleted key as missing. The one after it
    // brings an initial state and so creates the key anew.
    EXPECT_TRUE(is<own::Missing>(c.activate(4)));
    auto again = c.activate(3, PageMap{{"x", text("fresh")}});
    ASSERT_TRUE(is<own::Activated>(again)) << show(again);
    EXPECT_TRUE(std::get<own::Activated>(*again).created);
    EXPECT_EQ(std::get<own::Activated>(*again).state, (PageMap{{"x", text("fresh")}}));
}

INSTANTIATE_TEST_SUITE_P(Replication, Levels, ::testing::Values(Level::one, Level::majority, Level::all), level_name);

// --- random faults ---

namespace {

// Each write carries a number drawn from one counter, so a later write in the
// chain of decided states always has a higher number.
Bytes number(std::uint64_t n) {
    Bytes b(8);
    // The machine's own byte order is enough, since number_of reads the bytes back in the same
    // process.
    std::memcpy(b.data(), &n, 8);
    return b;
}
std::uint64_t number_of(const PageMap& pages) {
    auto it = pages.find("n");
    // The value returned for an absent or malformed page is not among the attempted numbers, so
    // check reports it as a state nobody wrote.
    if (it == pages.end() || it->second.size() != 8) return ~0ull;
    std::uint64_t n;
    std::memcpy(&n, it->second.data(), 8);
    return n;
}

// A client activates on a random owner, makes a chain of writes and then starts again through
// retry. All clients share these counters. The callbacks capture this, so the object must stay in
// place while the clock runs, and the test fills the members by position, so their order matters.
struct Chaos {
    Cluster& c;
    std::vector<std::size_t> owners;
    std::uint64_t next = 1;
    std::uint64_t confirmed = 0;  // the highest number whose write was confirmed
    // Zero is present from the start because an activation that creates the key stores state(0).
    std::set<std::uint64_t> attempted{0};
    std::uint64_t activations = 0, saved = 0;
    std::vector<std::string> faults;
    bool stopped = false;

    PageMap state(std::uint64_t n) {
        // Padding over the part budget makes promises leave their pages and writes go in parts.
        return {{"n", number(n)}, {"pad", Bytes(700, std::uint8_t(n))}};
    }

    // Records faults instead of asserting, as it runs inside callbacks. A number above the floor
    // is fine if it was attempted: with floor 7, reading 9 passes and reading 6 is a lost write.
    void check(const own::Activated& a, std::uint64_t floor, const char* when) {
        std::uint64_t n = number_of(a.state);
        if (!attempted.contains(n)) faults.push_back(std::string(when) + ": a state nobody wrote");
        if (n < floor) faults.push_back(std::string(when) + ": lost write " + std::to_string(floor) + ", read " +
                                        std::to_string(n));
        if (a.created && floor > 0) faults.push_back(std::string(when) + ": created over confirmed writes");
    }

    void client(std::size_t which) {
        std::size_t o = owners[c.clock().below(owners.size())];
        // Read before the activation begins. Writes confirmed by now must be in its state; one
        // confirmed while it runs need not be.
        std::uint64_t floor = confirmed;
        c.activate(o, state(0), [this, which, o, floor](Done d) {
            if (!is<own::Activated>(d)) return retry(which);
            ++activations;
            check(std::get<own::Activated>(*d), floor, "activation");
            write(which, o, 1 + c.clock().below(5));
        });
    }

    void write(std::size_t which, std::size_t o, std::uint64_t left) {
        std::uint64_t n = next++;
        // Noted before the save, because a write that is never confirmed may still have reached
        // replicas and be read later.
        attempted.insert(n);
        bool ending = left == 1;
        PageMap pages = state(n);
        c.save(
            o, pages,
            [this, which, o, left, n](Done d) {
                // A failed save is not repeated under the same number. The client activates again
                // and draws a new one.
                if (!is<own::Saved>(d)) return retry(which);
                ++saved;
                // Confirmations of two clients can arrive out of number order: 9 and then 8 must
                // leave 9.
                confirmed = std::max(confirmed, n);
                if (left == 1) return retry(which);
                write(which, o, left - 1);
            },
            !ending);
    }

    // Successful chains come here too, so this is where a client goes on or, once stopped is set,
    // ends.
    void retry(std::size_t which) {
        if (stopped) return;
        c.clock().after(c.clock().uniform(0.0, 0.2), [this, which] { client(which); });
    }
};

}  // namespace

TEST(ReplicationChaos, ConfirmedWritesSurvive) {
    for (Level level : {Level::majority, Level::all}) {
        std::uint64_t activations = 0, saved = 0;
        for (std::uint64_t seed = 1; seed <= 40; ++seed) {
            Settings s;
            s.seed = seed;
            s.level = level;
            s.nodes = 5;
            s.budget = 600;
            s.faults = {.delay_min = 0.001, .delay_max = 0.03, .loss = 0.05};
            s.decide_window = 0.15;
            s.deadline = 0.8;
            Cluster c(s);
            // Node 2 is both a replica and an owner, so one crash can hit both roles. Two clients
            // share the three owners and take the key from each other.
            Chaos chaos{c, {2, 3, 4}, 1, 0, {0}, 0, 0, {}, false};
            chaos.client(0);
            chaos.client(1);
            // Crashes of replicas and owners, each for a while.
            auto crashes = c.clock().every(
                0.25,
                [&] {
                    if (!c.clock().chance(0.2)) return;
                    std::size_t n = c.clock().below(5);
                    // A node already down has a restart pending, so it is left alone.
                    if (!c.up(n)) return;
                    c.crash(n);
                    // n is copied because the restart runs after this callback has returned.
                    c.clock().after(c.clock().uniform(0.1, 1.0), [&c, n] { c.restart(n); });
                },
                0.25);
            c.clock().run_until(20.0);
            // Clients stop first, then the crashes. Restarts already planned lie at most 1.0
            // ahead, so running to 22.0 covers them and lets open chains finish.
            chaos.stopped = true;
            c.clock().cancel(crashes);
            c.clock().run_until(22.0);
            for (std::size_t n = 0; n < 5; ++n)
                if (!c.up(n)) c.restart(n);
            c.net().faults().loss = 0.0;
            // Whatever was confirmed is still there for a last activation.
            std::uint64_t floor = chaos.confirmed;
            c.crash(2);
            c.restart(2);
            Done last;
            // An empty result does not count as activated, so at least one attempt is made. No
            // initial state is given, so a lost key cannot be hidden by creating it again.
            for (int attempt = 0; attempt < 5 && !is<own::Activated>(last); ++attempt) last = c.activate(2);
            ASSERT_TRUE(is<own::Activated>(last)) << show(last) << " seed " << seed << " level " << int(level);
            chaos.check(std::get<own::Activated>(*last), floor, "last activation");
            // The streamed text is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(chaos.faults.empty()) << "seed " << seed << " level " << int(level) << ": " << chaos.faults.front();
            activations += chaos.activations;
            saved += chaos.saved;
        }
        // The faults leave room for work to be done.
        EXPECT_GT(activations, 40u) << int(level);
        EXPECT_GT(saved, 40u) << int(level);
        std::printf("level %d: %llu activations, %llu confirmed writes over 40 seeds\n", int(level),
                    (unsigned long long)activations, (unsigned long long)saved);
    }
}
