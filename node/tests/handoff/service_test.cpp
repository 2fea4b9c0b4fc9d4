// The handoff service: holding steps while their ranges are pulled, serving
// pulls, handing keys over until they are taken, and what it reports.
#include "tavox/node/handoff/service/handoff.hpp"

#include <gtest/gtest.h>

#include "tavox/core/replication/parts.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::handoff::service {
namespace {

namespace msg = core::replication::messages;
namespace wire = replication::wire;
using core::bytes::Bytes;
using core::placement::Range;
using core::placement::Token;
using core::placement::Ring;
using core::placement::token;
using Level = core::replication::owner::Level;
using std::chrono::milliseconds;
using std::chrono::seconds;

NodeId id(std::uint8_t tag) {
    NodeId n;
    n.address = "10.0.0." + std::to_string(tag) + ":1";
    n.incarnation.fill(tag);
    return n;
}

const core::backoff::Backoff backoff{2.0, {0, 100'000'000}, {10, 0}};
const Range all{7, 7};

msg::Stamp stamp(std::uint64_t version, const NodeId& by = id(9)) { return {{1, by}, version}; }

// Nodes 1..n, each with a handoff and a replica; messages go through the codec.
struct Rig {
    Instant now = Instant{} + std::chrono::hours(1);
    std::vector<NodeId> ids;
    std::vector<std::unique_ptr<Handoff>> handoffs;
    std::vector<std::unique_ptr<Replica>> replicas;
    std::vector<std::pair<std::size_t, Outgoing>> log;  // (from, message), in sending order
    std::set<std::size_t> silent;

    // The first `known` nodes are the live members every node knows.
    explicit Rig(std::size_t n, std::uint64_t budget = 1'000'000, std::optional<std::size_t> known = {}) {
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back(id(std::uint8_t(i + 1)));
            handoffs.push_back(std::make_unique<Handoff>(ids[i], budget, backoff, seconds(30), [this] { return now; }));
            replicas.push_back(std::make_unique<Replica>(ids[i], budget));
        }
        for (auto& h : handoffs) {
            h->knows(std::set<NodeId>(ids.begin(), ids.begin() + std::ptrdiff_t(known.value_or(n))));
            h->keeps("t", {all});
        }
    }
    Handoff& at(std::size_t i) { return *handoffs[i]; }
    std::size_t index(const NodeId& n) const { return std::size_t(std::find(ids.begin(), ids.end(), n) - ids.begin()); }

    // A whole write of the page "v", in parts within the budget.
    void put(std::size_t i, const std::string& key, std::string value, std::uint64_t version = 1) {
        msg::PageMap pages{{"v", Bytes(value.begin(), value.end())}};
        auto split = core::replication::parts::split(pages, replicas[i]->budget());
        for (std::size_t p = 0; p < split.size(); ++p) {
            msg::Accept a{"t", key, stamp(version), std::nullopt, std::uint32_t(p), p + 1 == split.size(), split[p], {}};
            replicas[i]->receive(a, false, stamp(version).epoch.node);
        }
    }
    std::optional<Bytes> value(std::size_t i, const std::string& key) const {
        auto* e = replicas[i]->entry("t", key);
        if (!e || !e->pages.contains("v")) return std::nullopt;
        return e->pages.at("v");
    }

    // Carries every queued message until none is left.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t from = 0; from < handoffs.size(); ++from) {
                for (auto& out : handoffs[from]->outgoing()) {
                    moved = true;
                    log.emplace_back(from, out);
                    std::size_t to = index(out.to);
                    if (silent.contains(to) || silent.contains(from)) continue;
                    auto decoded = wire::decode(wire::encode(out.message));
                    ASSERT_TRUE(decoded);
                    handoffs[to]->receive(std::get<core::handoff::messages::Pull>(*decoded), *replicas[to], ids[from]);
                }
            }
        }
    }
    void fire() {
        for (std::size_t i = 0; i < handoffs.size(); ++i) handoffs[i]->fired(now, *replicas[i]);
        pump();
    }
    template <class M>
    std::vector<M> sent() const {
        std::vector<M> out;
        for (const auto& [_, o] : log)
            if (auto* p = std::get_if<core::handoff::messages::Pull>(&o.message))
                if (auto* m = std::get_if<M>(p)) out.push_back(*m);
        return out;
    }
};

Step step_of(const std::vector<NodeId>& from, const std::vector<NodeId>& to, std::vector<Range> ranges = {all}) {
    return Step{"t", Ring::build(from), Ring::build(to), std::move(ranges)};
}

using pull::HandKeys;
using pull::PullRange;
using pull::RangeKeys;
using pull::TookKeys;

}  // namespace

TEST(Handoff, BeginReleasesWhatHasNothingToPull) {
    Rig r(3);
    auto& h = r.at(0);
    h.begin(step_of({r.ids[1]}, {r.ids[0], r.ids[1]}), Type{true, 3, Level::majority});
    EXPECT_EQ(h.released().size(), 1u);
    EXPECT_FALSE(h.moved());
    EXPECT_TRUE(h.holds().empty());
    // No live source: released, moved, the transfer number used.
    h.knows({r.ids[0]});
    h.begin(step_of({r.ids[1]}, {r.ids[0], r.ids[1]}), std::nullopt);
    EXPECT_EQ(h.released().size(), 1u);
    EXPECT_TRUE(h.moved());
    h.knows({r.ids.begin(), r.ids.end()});
    h.begin(step_of({r.ids[1]}, {r.ids[0], r.ids[1]}), std::nullopt);
    ASSERT_EQ(h.holds().size(), 1u);
    EXPECT_EQ(h.holds()[0].transfer.id, 2u);
}

TEST(Handoff, SourcesNeededByCountAndLevel) {
    struct Case {
        std::size_t members;
        std::optional<Type> type;
        std::size_t k, need;
    };
    const Case cases[] = {
        {5, Type{false, 3, Level::majority}, 3, 2}, {2, Type{false, 3, Level::majority}, 2, 2},
        {5, Type{false, 3, Level::one}, 3, 3},      {5, Type{false, 3, Level::all}, 3, 3},
        {4, std::nullopt, 4, 3},
    };
    for (const auto& c : cases) {
        Rig r(c.members + 1);
        std::vector<NodeId> from(r.ids.begin() + 1, r.ids.end());
        r.at(0).begin(step_of(from, r.ids), c.type);
        ASSERT_EQ(r.at(0).holds().size(), 1u);
        EXPECT_EQ(r.at(0).holds()[0].transfer.replicas, c.k) << c.members;
        EXPECT_EQ(r.at(0).holds()[0].transfer.need, c.need) << c.members;
    }
}

TEST(Handoff, APullInstallsTheRangesAndReleasesTheStep) {
    Rig r(3);
    for (int i = 0; i < 20; ++i) r.put(1, "k" + std::to_string(i), "one");
    for (int i = 0; i < 20; ++i) r.put(2, "k" + std::to_string(i), "two", 2);
    auto step = step_of({r.ids[1], r.ids[2]}, r.ids);
    r.at(0).begin(step, Type{false, 2, Level::majority});
    EXPECT_TRUE(r.at(0).receiving(step, "k1"));
    EXPECT_EQ(r.at(0).due(), r.now);
    r.fire();
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
    EXPECT_FALSE(r.at(0).receiving(step, "k1"));
    // The newer copy wins wherever it came from.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(r.value(0, "k" + std::to_string(i)), Bytes({'t', 'w', 'o'}));
    auto pulls = r.sent<PullRange>();
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].transfer, 1u);
}

TEST(Handoff, SilentSourcesAreAskedWithBackoffUntilTheyLeave) {
    Rig r(3);
    r.silent = {2};
    auto step = step_of({r.ids[1], r.ids[2]}, r.ids);
    r.at(0).begin(step, Type{false, 2, Level::majority});
    r.fire();
    EXPECT_EQ(r.sent<PullRange>().size(), 2u);
    // Not yet due: untouched.
    r.now += milliseconds(99);
    r.fire();
    EXPECT_EQ(r.sent<PullRange>().size(), 2u);
    r.now += milliseconds(1);
    r.fire();
    // Only the source that has not settled is asked again.
    EXPECT_EQ(r.sent<PullRange>().size(), 3u);
    EXPECT_EQ(r.at(0).due(), r.now + milliseconds(200));
    // It leaves the live set: the next due pass drops it and the hold ends.
    r.at(0).knows({r.ids[0], r.ids[1]});
    r.now += milliseconds(200);
    r.fire();
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
}

// A key whose replicas on the ring it leaves are mostly dead (perhaps only
// cut off, with what they kept) has not arrived from the one that delivered:
// the pull ends short and leaves the key unsettled here (this node's answers
// for it must not count). A dead source that is live again, before the pull
// ends or after, is pulled anew and what it kept arrives; once the dead
// sources are removed nothing is left.
TEST(Handoff, DeadSourcesLeaveTheirKeysUnsettledUntilTheyAreBackOrGone) {
    const auto t1 = core::placement::token("t", "k1");
    for (bool back : {true, false}) {
        Rig r(4);
        for (int i = 0; i < 10; ++i) r.put(2, "k" + std::to_string(i), "newest", 3);
        auto step = step_of({r.ids[1], r.ids[2], r.ids[3]}, r.ids);
        r.silent = {2, 3};
        r.at(0).knows({r.ids[0], r.ids[1]}, {r.ids[2], r.ids[3]});
        r.at(0).begin(step, Type{false, 3, Level::majority});
        r.fire();
        EXPECT_EQ(r.at(0).released(), std::vector<Step>{step}) << back;
        EXPECT_FALSE(r.value(0, "k1")) << back;
        EXPECT_TRUE(r.at(0).unsettled("t", "k1", t1)) << back;
        r.now += milliseconds(300);
        if (back) {
            // Node 2 is live again: pulled anew, and what it kept arrives with it.
            r.silent = {3};
            r.at(0).knows({r.ids[0], r.ids[1], r.ids[2]}, {r.ids[3]});
            r.fire();
            EXPECT_TRUE(r.at(0).holds().empty());
            EXPECT_EQ(r.value(0, "k1"), Bytes({'n', 'e', 'w', 'e', 's', 't'}));
            EXPECT_FALSE(r.at(0).unsettled("t", "k1", t1));
        } else {
            // Nodes 2 and 3 are removed: nobody holds more.
            r.at(0).knows({r.ids[0], r.ids[1]});
            EXPECT_EQ(r.at(0).short_pulls(), 0u);
            EXPECT_FALSE(r.at(0).unsettled("t", "k1", t1));
            EXPECT_FALSE(r.value(0, "k1"));
        }
    }

    // Node 2 is back while the pull still waits for node 1: no change of the
    // member list follows it, so the pull starts again as it ends.
    Rig r(4);
    r.put(2, "k1", "newest", 3);
    auto step = step_of({r.ids[1], r.ids[2], r.ids[3]}, r.ids);
    r.silent = {1, 2, 3};
    r.at(0).knows({r.ids[0], r.ids[1]}, {r.ids[2], r.ids[3]});
    r.at(0).begin(step, Type{false, 3, Level::majority});
    r.fire();
    r.at(0).knows({r.ids[0], r.ids[1], r.ids[2]}, {r.ids[3]});
    r.silent = {3};
    r.now += milliseconds(100);
    r.fire();
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
    ASSERT_EQ(r.at(0).holds().size(), 1u);
    EXPECT_TRUE(r.at(0).unsettled("t", "k1", t1));
    r.fire();
    EXPECT_TRUE(r.at(0).holds().empty());
    EXPECT_EQ(r.value(0, "k1"), Bytes({'n', 'e', 'w', 'e', 's', 't'}));
    EXPECT_FALSE(r.at(0).unsettled("t", "k1", t1));
}

TEST(Handoff, FinishedHoldsFillFromTheBack) {
    Rig r(2);
    std::vector<Step> steps;
    for (Token t : {10u, 20u, 30u, 40u}) steps.push_back(step_of({r.ids[1]}, r.ids, {Range{t, t + 5}}));
    for (const auto& s : steps) r.at(0).begin(s, std::nullopt);
    r.at(0).knows({r.ids[0]});
    r.fire();
    // The last finished hold is filled first, so that the earlier indexes hold.
    EXPECT_EQ(r.at(0).released(), std::vector<Step>(steps.rbegin(), steps.rend()));
}

TEST(Handoff, ServingPulls) {
    Rig r(2);
    // Keys with tokens on either side of a range's edges, and a pinned key.
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
    for (const auto& k : keys) r.put(1, k, "v");
    r.put(1, "@10.0.0.9:1/p", "v");
    auto t0 = token("t", keys[0]);
    auto served = [&](std::vector<Range> ranges) {
        r.log.clear();
        r.at(1).receive(PullRange{"t", r.ids[0], 5, ranges}, *r.replicas[1], r.ids[0]);
        std::set<std::string> got;
        auto out = r.at(1).outgoing();
        for (const auto& o : out) {
            auto& m = std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(o.message));
            EXPECT_EQ(o.to, r.ids[0]);
            EXPECT_EQ(m.transfer, 5u);
            for (const auto& c : m.keys) got.insert(c.key);
        }
        return got;
    };
    EXPECT_EQ(served({Range{t0, t0 + 1}}).count(keys[0]), 0u);
    EXPECT_EQ(served({Range{t0 - 1, t0}}).count(keys[0]), 1u);
    auto everything = served({all});
    EXPECT_EQ(everything.size(), keys.size());
    EXPECT_FALSE(everything.contains("@10.0.0.9:1/p"));

    // Nothing to serve: one empty final part, each answer with a new stream.
    r.at(1).receive(PullRange{"t", r.ids[0], 5, {}}, *r.replicas[1], r.ids[0]);
    r.at(1).receive(PullRange{"other", r.ids[0], 5, {all}}, *r.replicas[1], r.ids[0]);
    auto out = r.at(1).outgoing();
    ASSERT_EQ(out.size(), 2u);
    auto& a = std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out[0].message));
    auto& b = std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out[1].message));
    EXPECT_TRUE(a.final && a.keys.empty() && a.part == 0);
    EXPECT_EQ(b.stream, a.stream + 1);

    // A server still pulling overlapping ranges of the type marks its answer.
    r.at(1).begin(step_of({r.ids[0]}, r.ids, {Range{t0 - 10, t0 + 10}}), std::nullopt);
    r.at(1).receive(PullRange{"t", r.ids[0], 6, {Range{t0, t0 + 1}}}, *r.replicas[1], r.ids[0]);
    r.at(1).receive(PullRange{"t", r.ids[0], 6, {Range{t0 + 20, t0 + 30}}}, *r.replicas[1], r.ids[0]);
    out = r.at(1).outgoing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out[0].message)).receiving);
    EXPECT_FALSE(std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out[1].message)).receiving);
}

TEST(Handoff, LargeAnswersComeInNumberedParts) {
    Rig r(2, 1500);
    for (int i = 0; i < 5; ++i) r.put(1, "k" + std::to_string(i), std::string(700, 'x'));
    r.at(1).receive(PullRange{"t", r.ids[0], 1, {all}}, *r.replicas[1], r.ids[0]);
    auto out = r.at(1).outgoing();
    ASSERT_EQ(out.size(), 5u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& m = std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out[i].message));
        EXPECT_EQ(m.part, i);
        EXPECT_EQ(m.final, i + 1 == out.size());
    }
}

TEST(Handoff, StreamsCountOnlyWhenWholeAndFromAnExpectedSource) {
    Rig r(3, 1500);
    for (int i = 0; i < 5; ++i) r.put(1, "k" + std::to_string(i), std::string(700, 'x'));
    auto step = step_of({r.ids[1], r.ids[2]}, r.ids);
    r.at(0).begin(step, Type{false, 2, Level::majority});
    r.at(1).receive(PullRange{"t", r.ids[0], 1, {all}}, *r.replicas[1], r.ids[0]);
    auto parts = r.at(1).outgoing();
    auto as_pull = [](const Outgoing& o) { return std::get<core::handoff::messages::Pull>(o.message); };
    // An unknown transfer, or a sender that is not an expected source: nothing.
    auto stray = std::get<RangeKeys>(as_pull(parts[0]));
    stray.transfer = 9;
    r.at(0).receive(stray, *r.replicas[0], r.ids[1]);
    EXPECT_FALSE(r.replicas[0]->entry("t", "k0"));
    // A middle part lost: the final part does not count the source.
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (i != 2) r.at(0).receive(as_pull(parts[i]), *r.replicas[0], r.ids[1]);
    EXPECT_FALSE(r.at(0).holds()[0].transfer.done.contains(r.ids[1]));
    // A whole stream counts it: done and settled, and the others move placement.
    r.at(1).receive(PullRange{"t", r.ids[0], 1, {all}}, *r.replicas[1], r.ids[0]);
    for (auto& o : r.at(1).outgoing()) r.at(0).receive(as_pull(o), *r.replicas[0], r.ids[1]);
    EXPECT_TRUE(r.at(0).holds()[0].transfer.settled.contains(r.ids[1]));
    EXPECT_TRUE(r.at(0).moved());
    // A receiving source is done but not settled, and moves nothing; as the
    // last pending source it completes the hold.
    r.at(0).receive(RangeKeys{"t", r.ids[2], 1, 1, 0, true, true, {}}, *r.replicas[0], r.ids[2]);
    EXPECT_TRUE(r.at(0).holds().empty());
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
}

TEST(Handoff, HandingOverUntilTaken) {
    Rig r(3);
    r.put(0, "k", "v");
    r.at(0).give({{"t", "k", {r.ids[1], r.ids[2]}}}, *r.replicas[0], r.now);
    r.silent = {2};
    r.fire();
    EXPECT_EQ(r.value(1, "k"), Bytes({'v'}));
    EXPECT_EQ(r.at(0).owed(), (std::vector<Entity>{{"t", "k"}}));
    EXPECT_TRUE(r.replicas[0]->entry("t", "k"));
    // The silent target leaves the live set: the handing ends at the next
    // TookKeys, and the key leaves the replica.
    r.silent.clear();
    r.at(0).knows({r.ids[0], r.ids[1]});
    EXPECT_TRUE(r.at(0).owed().empty());
    r.now += milliseconds(100);
    r.at(1).receive(HandKeys{"t", r.ids[0], 77, 0, true, r.replicas[0]->copies("t", "k")}, *r.replicas[1], r.ids[0]);
    r.pump();
    EXPECT_FALSE(r.replicas[0]->entry("t", "k"));
    EXPECT_TRUE(r.at(0).handing().empty());
}

TEST(Handoff, AKeyWrittenAgainIsHandedAgain) {
    Rig r(2);
    r.put(0, "k", "old");
    r.at(0).give({{"t", "k", {r.ids[1]}}}, *r.replicas[0], r.now);
    r.at(0).fired(r.now, *r.replicas[0]);
    r.put(0, "k", "new", 2);
    r.pump();
    // Taken, but the stamp moved: kept, taken emptied, sent again at once.
    EXPECT_TRUE(r.replicas[0]->entry("t", "k"));
    EXPECT_EQ(r.at(0).handing().at({"t", "k"}).stamp, stamp(2));
    EXPECT_EQ(r.at(0).due(), r.now);
    r.fire();
    EXPECT_EQ(r.value(1, "k"), Bytes({'n', 'e', 'w'}));
    EXPECT_FALSE(r.replicas[0]->entry("t", "k"));
}

TEST(Handoff, GiveKeepsWhatItCanAndEndsWhatIsGone) {
    Rig r(3);
    r.put(0, "k", "v");
    r.at(0).give({{"t", "k", {r.ids[1], r.ids[2]}}}, *r.replicas[0], r.now);
    r.silent = {2};
    r.fire();
    EXPECT_EQ(r.at(0).handing().at({"t", "k"}).taken, std::set<NodeId>{r.ids[1]});
    auto due = r.at(0).due();
    r.at(0).give({{"t", "k", {r.ids[2], r.ids[1]}}}, *r.replicas[0], r.now + seconds(1));
    EXPECT_EQ(r.at(0).handing().at({"t", "k"}).taken, std::set<NodeId>{r.ids[1]});
    EXPECT_EQ(r.at(0).due(), due) << "an existing schedule is left alone";
    r.at(0).give({{"t", "k", {r.ids[2]}}}, *r.replicas[0], r.now);
    EXPECT_TRUE(r.at(0).handing().at({"t", "k"}).taken.empty());
    r.at(0).give({}, *r.replicas[0], r.now);
    EXPECT_TRUE(r.at(0).handing().empty());
    EXPECT_TRUE(r.replicas[0]->entry("t", "k"));
}

TEST(Handoff, KeysStillArrivingAreNotHandedBack) {
    // While the pull runs, placement puts an arriving key on the ring it
    // leaves, so the sweep names its old replicas; handing it back and
    // dropping it would leave this node without it once the pull ends.
    Rig r(2);
    r.put(0, "k", "pulled");
    auto step = step_of({r.ids[1]}, r.ids);
    r.at(0).begin(step, std::nullopt);
    ASSERT_TRUE(r.at(0).receiving(step, "k"));
    r.at(0).give({{"t", "k", {r.ids[1]}}}, *r.replicas[0], r.now);
    EXPECT_TRUE(r.at(0).handing().empty());
    r.fire();
    EXPECT_TRUE(r.sent<HandKeys>().empty());
    EXPECT_TRUE(r.replicas[0]->entry("t", "k"));
}

TEST(Handoff, ANodeOwedAgainGetsItsScheduleBack) {
    Rig r(2);
    r.put(0, "k", "v");
    r.at(0).give({{"t", "k", {r.ids[1]}}}, *r.replicas[0], r.now);
    // The target stops being live: its schedule goes at the next pass.
    r.at(0).knows({r.ids[0]});
    r.at(0).fired(r.now, *r.replicas[0]);
    EXPECT_FALSE(r.at(0).due());
    r.at(0).outgoing();
    // It is live again: the same hand-over makes the schedule again, and the key goes.
    r.at(0).knows({r.ids[0], r.ids[1]});
    r.now += seconds(1);
    r.at(0).give({{"t", "k", {r.ids[1]}}}, *r.replicas[0], r.now);
    EXPECT_EQ(r.at(0).due(), r.now);
    r.fire();
    EXPECT_EQ(r.value(1, "k"), Bytes({'v'}));
    EXPECT_FALSE(r.replicas[0]->entry("t", "k"));
}

TEST(Handoff, DueHandoversWithoutCopiesAndWithinTheBudget) {
    Rig r(2, 1500);
    r.at(0).give({{"t", "gone", {r.ids[1]}}}, *r.replicas[0], r.now);
    r.at(0).fired(r.now, *r.replicas[0]);
    auto out = r.at(0).outgoing();
    ASSERT_EQ(out.size(), 1u);
    auto& m = std::get<HandKeys>(std::get<core::handoff::messages::Pull>(out[0].message));
    EXPECT_TRUE(m.final && m.keys.empty() && m.part == 0);

    // A message that completes no key is not answered.
    r.put(0, "big", std::string(3000, 'x'));
    auto copies = r.replicas[0]->copies("t", "big");
    ASSERT_GT(copies.size(), 2u);
    r.at(1).receive(HandKeys{"t", r.ids[0], 5, 0, false, {copies[0]}}, *r.replicas[1], r.ids[0]);
    EXPECT_TRUE(r.at(1).outgoing().empty());
}

TEST(Handoff, TrafficIsCheckedAgainstItsSender) {
    // Node 4 is no member anyone knows.
    Rig r(4, 1'000'000, 3);
    r.put(1, "k", "v");
    // A PullRange from a node this one does not know gets no answer; the answer
    // goes to the envelope's sender, not to the node the message names.
    r.at(1).receive(PullRange{"t", r.ids[2], 1, {all}}, *r.replicas[1], r.ids[3]);
    EXPECT_TRUE(r.at(1).outgoing().empty());
    r.at(1).receive(PullRange{"t", r.ids[0], 1, {all}}, *r.replicas[1], r.ids[2]);
    auto out = r.at(1).outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, r.ids[2]);
    // HandKeys naming another node than its sender, or from a stranger, are dropped.
    auto copies = r.replicas[1]->copies("t", "k");
    r.at(0).receive(HandKeys{"t", r.ids[1], 1, 0, true, copies}, *r.replicas[0], r.ids[2]);
    r.at(0).receive(HandKeys{"t", r.ids[3], 1, 0, true, copies}, *r.replicas[0], r.ids[3]);
    EXPECT_FALSE(r.replicas[0]->entry("t", "k"));
    r.at(0).receive(HandKeys{"t", r.ids[1], 1, 0, true, copies}, *r.replicas[0], r.ids[1]);
    EXPECT_TRUE(r.replicas[0]->entry("t", "k"));
    // TookKeys and RangeKeys must come from the replica they name.
    r.put(0, "mine", "v");
    r.at(0).give({{"t", "mine", {r.ids[1]}}}, *r.replicas[0], r.now);
    r.at(0).receive(TookKeys{"t", r.ids[1], {"mine"}}, *r.replicas[0], r.ids[2]);
    EXPECT_TRUE(r.at(0).handing().at({"t", "mine"}).taken.empty());
}

TEST(Handoff, AGracefulLeaverStaysASourceWhileItLingers) {
    Rig r(3);
    r.put(2, "k", "kept by the leaver only");
    // Node 3 leaves: it is live no more, and the transition removes it.
    auto step = step_of(r.ids, {r.ids[0], r.ids[1]});
    r.at(0).knows({r.ids[0], r.ids[1]});
    r.at(0).begin(step, Type{false, 1, Level::majority});
    ASSERT_EQ(r.at(0).holds().size(), 1u);
    EXPECT_TRUE(r.at(0).holds()[0].transfer.expected.contains(r.ids[2]));
    r.fire();
    EXPECT_EQ(r.value(0, "k"), Bytes(std::string_view("kept by the leaver only").begin(),
                                     std::string_view("kept by the leaver only").end()));
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
    // It still hands its keys meanwhile.
    EXPECT_TRUE(r.at(0).known(r.ids[2]));
    // Once it has lingered long enough it is asked no more.
    r.at(0).begin(step_of(r.ids, {r.ids[0], r.ids[1]}, {Range{1, 2}}), Type{false, 1, Level::majority});
    r.silent = {2};
    r.now += seconds(31);
    r.fire();
    EXPECT_FALSE(r.at(0).known(r.ids[2]));
    EXPECT_EQ(r.at(0).released().size(), 1u);
}

// A member taken for dead, or one whose address a new node holds (it was
// restarted), lingers as no source: a transition that removes it does not
// wait for an answer that will never come.
TEST(Handoff, ANodeThatDidNotLeaveIsNoSourceOnceItIsGone) {
    for (bool restarted : {false, true}) {
        Rig r(4);
        r.silent = {2};
        NodeId again = r.ids[3];
        again.address = r.ids[2].address;
        r.ids[3] = again;  // node 4 runs on node 3's address
        auto step = step_of({r.ids[0], r.ids[1], r.ids[2]}, {r.ids[0], r.ids[1]});
        if (restarted) {
            r.at(0).knows({r.ids[0], r.ids[1], r.ids[3]});
        } else {
            r.at(0).knows({r.ids[0], r.ids[1]}, {r.ids[2]});
            r.at(0).knows({r.ids[0], r.ids[1]});  // then removed from the list
        }
        EXPECT_FALSE(r.at(0).known(r.ids[2])) << restarted;
        r.at(0).begin(step, Type{false, 1, Level::majority});
        ASSERT_EQ(r.at(0).holds().size(), 1u) << restarted;
        EXPECT_FALSE(r.at(0).holds()[0].transfer.expected.contains(r.ids[2])) << restarted;
        // Node 2 answers at once: the step is released without waiting.
        r.fire();
        EXPECT_EQ(r.at(0).released(), std::vector<Step>{step}) << restarted;
    }
}

const auto anyone = [](const NodeId&) { return true; };

// A node that joins may pull before a source has heard of it: the source
// keeps the pull and serves it as soon as it knows the puller, which then
// holds its keys without asking again. A pull kept past the linger is
// dropped, and no more than the limit are kept.
TEST(Handoff, APullFromANodeNotYetKnownIsServedOnceItIs) {
    Rig r(2, 1'000'000, 0);
    for (int i = 0; i < 5; ++i) r.put(1, "k" + std::to_string(i), "v");
    r.at(0).knows({r.ids[0], r.ids[1]});
    r.at(1).knows({r.ids[1]});
    auto step = step_of({r.ids[1]}, r.ids);
    r.at(0).begin(step, Type{false, 2, Level::majority});
    r.fire();
    EXPECT_EQ(r.sent<PullRange>().size(), 1u);
    EXPECT_TRUE(r.sent<RangeKeys>().empty());
    EXPECT_EQ(r.at(1).deferred(), 1u);
    EXPECT_FALSE(r.at(1).welcome(*r.replicas[1], anyone));  // still a stranger
    r.pump();
    EXPECT_TRUE(r.sent<RangeKeys>().empty());
    // The source learns of the joiner: answered, with no second pull.
    r.at(1).knows({r.ids[0], r.ids[1]});
    EXPECT_TRUE(r.at(1).welcome(*r.replicas[1], anyone));
    r.pump();
    EXPECT_EQ(r.sent<PullRange>().size(), 1u);
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.value(0, "k" + std::to_string(i)), Bytes({'v'}));
    EXPECT_EQ(r.at(1).deferred(), 0u);

    Rig late(2, 1'000'000, 0);
    late.at(1).knows({late.ids[1]});
    for (std::uint64_t t = 1; t <= Handoff::deferred_limit + 10; ++t)
        late.at(1).receive(PullRange{"t", late.ids[0], t, {all}}, *late.replicas[1], late.ids[0]);
    EXPECT_EQ(late.at(1).deferred(), Handoff::deferred_limit);
    late.now += seconds(31);
    late.at(1).knows({late.ids[0], late.ids[1]});
    EXPECT_FALSE(late.at(1).welcome(*late.replicas[1], anyone));
    late.pump();
    EXPECT_TRUE(late.sent<RangeKeys>().empty());
    EXPECT_EQ(late.at(1).deferred(), 0u);

    // Their ranges together take at most the budget: a pull larger than it
    // is not kept, and the oldest give way to newer ones.
    Rig small(2, 1'000, 0);
    small.at(1).knows({small.ids[1]});
    small.at(1).receive(PullRange{"t", small.ids[0], 1, std::vector<Range>(100, all)}, *small.replicas[1],
                        small.ids[0]);
    EXPECT_EQ(small.at(1).deferred(), 0u);
    for (std::uint64_t t = 2; t <= 4; ++t) {
        small.at(1).receive(PullRange{"t", small.ids[0], t, std::vector<Range>(25, all)}, *small.replicas[1],
                            small.ids[0]);
        small.now += seconds(1);
    }
    EXPECT_EQ(small.at(1).deferred(), 2u);
    small.at(1).knows({small.ids[0], small.ids[1]});
    // One pull of a node at a time: the next once the node has room for it.
    EXPECT_TRUE(small.at(1).welcome(*small.replicas[1], anyone));
    small.pump();
    auto served = [&] {
        std::set<std::uint64_t> out;
        for (const auto& k : small.sent<RangeKeys>()) out.insert(k.transfer);
        return out;
    };
    EXPECT_EQ(served(), (std::set<std::uint64_t>{3}));
    EXPECT_FALSE(small.at(1).welcome(*small.replicas[1], [](const NodeId&) { return false; }));
    EXPECT_EQ(small.at(1).deferred(), 1u);
    EXPECT_TRUE(small.at(1).welcome(*small.replicas[1], anyone));
    small.pump();
    EXPECT_EQ(served(), (std::set<std::uint64_t>{3, 4}));
    EXPECT_FALSE(small.at(1).welcome(*small.replicas[1], anyone));
    EXPECT_EQ(small.at(1).deferred_bytes(), 0u);
}

// A kept pull weighs all of itself: the addresses it names count, so pulls
// naming long ones keep no more bytes than the budget, however many come.
TEST(Handoff, KeptPullsWeighTheirAddresses) {
    Rig r(2, 4'000, 0);
    r.at(1).knows({r.ids[1]});
    for (std::uint64_t t = 1; t <= Handoff::deferred_limit; ++t) {
        NodeId named = r.ids[0];
        named.address = std::string(200, 'a');
        r.at(1).receive(PullRange{"t", named, t, {all}}, *r.replicas[1], r.ids[0]);
        EXPECT_LE(r.at(1).deferred_bytes(), 4'000u);
    }
    EXPECT_GE(r.at(1).deferred(), 4'000u / 300);
    EXPECT_LT(r.at(1).deferred(), 4'000u / 200);
}

// A pull that ends before every source delivered (one died) leaves the keys
// that too few sources delivered unsettled here: this node's answers for them
// must not count until a write reaches it. Served, their ranges settle no
// puller. A pull every source delivered leaves nothing behind.
TEST(Handoff, APullThatEndedShortLeavesItsKeysUnsettledUntilWritten) {
    Rig r(3);
    r.put(1, "k", "v");
    r.silent = {2};
    auto step = step_of({r.ids[1], r.ids[2]}, r.ids);
    r.at(0).begin(step, Type{false, 2, Level::majority});
    r.fire();
    const auto t = core::placement::token("t", "k");
    EXPECT_TRUE(r.at(0).unsettled("t", "k", t));
    // Node 3 dies: the pull ends with node 2's keys alone.
    r.at(0).knows({r.ids[0], r.ids[1]}, {r.ids[2]});
    r.now += milliseconds(100);
    r.fire();
    EXPECT_EQ(r.at(0).released(), std::vector<Step>{step});
    EXPECT_FALSE(r.at(0).arriving("t", t));
    EXPECT_EQ(r.value(0, "k"), Bytes({'v'}));
    EXPECT_TRUE(r.at(0).unsettled("t", "k", t));
    EXPECT_TRUE(r.at(0).unsettled("t", "never-seen", core::placement::token("t", "never-seen")));
    r.at(0).receive(PullRange{"t", r.ids[1], 7, {all}}, *r.replicas[0], r.ids[1]);
    auto served = r.at(0).outgoing();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(served[0].message)).receiving);
    r.at(0).written("t", "k");
    EXPECT_FALSE(r.at(0).unsettled("t", "k", t));
    EXPECT_TRUE(r.at(0).unsettled("t", "never-seen", core::placement::token("t", "never-seen")));
    // The dead source is live again: the step is pulled anew, and this time
    // every source delivers.
    EXPECT_EQ(r.at(0).short_pulls(), 1u);
    r.silent = {};
    r.at(0).knows({r.ids[0], r.ids[1], r.ids[2]});
    ASSERT_EQ(r.at(0).holds().size(), 1u);
    EXPECT_EQ(r.at(0).short_pulls(), 0u);
    r.fire();
    EXPECT_TRUE(r.at(0).holds().empty());
    EXPECT_EQ(r.at(0).short_pulls(), 0u);
    EXPECT_FALSE(r.at(0).unsettled("t", "never-seen", core::placement::token("t", "never-seen")));

    // A source that did not deliver and left the cluster holds nothing more:
    // the short pull is forgotten.
    Rig gone(3);
    gone.silent = {2};
    gone.at(0).begin(step, Type{false, 2, Level::majority});
    gone.fire();
    gone.at(0).knows({gone.ids[0], gone.ids[1]}, {gone.ids[2]});
    gone.now += milliseconds(100);
    gone.fire();
    EXPECT_EQ(gone.at(0).short_pulls(), 1u);
    gone.at(0).knows({gone.ids[0], gone.ids[1]});
    EXPECT_EQ(gone.at(0).short_pulls(), 0u);
    EXPECT_TRUE(gone.at(0).holds().empty());
    EXPECT_FALSE(gone.at(0).unsettled("t", "k", t));

    // A source that is no member at all when the pull ends (it left, or a
    // restart took its address) holds nothing more: no short pull is kept.
    Rig left(3);
    left.put(1, "k", "v");
    left.at(0).knows({left.ids[0], left.ids[1]});
    left.at(0).begin(step, Type{false, 2, Level::majority});
    left.fire();
    EXPECT_EQ(left.at(0).released(), std::vector<Step>{step});
    EXPECT_EQ(left.at(0).short_pulls(), 0u);
    EXPECT_FALSE(left.at(0).unsettled("t", "k", t));

    Rig whole(3);
    whole.put(1, "k", "v");
    whole.at(0).begin(step, Type{false, 2, Level::majority});
    whole.fire();
    EXPECT_EQ(whole.at(0).released(), std::vector<Step>{step});
    EXPECT_FALSE(whole.at(0).unsettled("t", "k", t));
    EXPECT_EQ(whole.at(0).short_pulls(), 0u);
}

// A node restarted on its address gets a ring without its old run, where
// another node stands in that run's place for some tokens: that node never
// held them, and its empty or older copy must not count as a replica's.
TEST(Handoff, ASourceThatDoesNotKeepTheTokensSettlesNone) {
    const auto t = core::placement::token("t", "k");
    for (bool keeps : {true, false}) {
        Rig r(4);
        r.put(1, "k", "older");
        r.at(2).keeps("t", keeps ? std::vector<Range>{all} : std::vector<Range>{});
        auto step = step_of({r.ids[1], r.ids[2], r.ids[3]}, r.ids);
        r.silent = {3};
        r.at(0).knows({r.ids[0], r.ids[1], r.ids[2]}, {r.ids[3]});
        r.at(0).begin(step, Type{false, 3, Level::majority});
        r.fire();
        EXPECT_EQ(r.at(0).released(), std::vector<Step>{step}) << keeps;
        EXPECT_EQ(r.value(0, "k"), Bytes({'o', 'l', 'd', 'e', 'r'})) << keeps;
        // Two of three replicas are needed; node 3 is dead.
        EXPECT_EQ(r.at(0).unsettled("t", "k", t), !keeps) << keeps;
        auto streams = r.sent<RangeKeys>();
        ASSERT_EQ(streams.size(), 2u);
        for (const auto& m : streams) EXPECT_EQ(m.keeps, m.replica != r.ids[2] || keeps) << keeps;
    }

    // What the server keeps is held against every asked token.
    Rig r(2);
    r.at(1).keeps("t", {Range{100, 200}});
    auto keeps = [&](std::string actor, Range asked) {
        r.at(1).receive(PullRange{std::move(actor), r.ids[0], 5, {asked}}, *r.replicas[1], r.ids[0]);
        auto out = r.at(1).outgoing();
        EXPECT_EQ(out.size(), 1u);
        return std::get<RangeKeys>(std::get<core::handoff::messages::Pull>(out.at(0).message)).keeps;
    };
    EXPECT_TRUE(keeps("t", Range{120, 180}));
    EXPECT_TRUE(keeps("t", Range{100, 200}));
    EXPECT_FALSE(keeps("t", Range{99, 150}));
    EXPECT_FALSE(keeps("t", Range{150, 201}));
    EXPECT_FALSE(keeps("t", all));
    EXPECT_FALSE(keeps("other", Range{120, 180}));
}

TEST(Handoff, AnUnfinishedSeriesPerSender) {
    Rig r(2, 1500);
    r.put(0, "big", std::string(3000, 'x'));
    auto copies = r.replicas[0]->copies("t", "big");
    ASSERT_GT(copies.size(), 2u);
    // Series of many types from one sender do not pile up: a series of
    // another type ends the unfinished one.
    for (int i = 0; i < 100; ++i) {
        auto c = copies[0];
        r.at(1).receive(HandKeys{"t" + std::to_string(i), r.ids[0], std::uint64_t(i), 0, false, {c}}, *r.replicas[1],
                        r.ids[0]);
    }
    EXPECT_EQ(r.at(1).assembling(), 1u);
    r.at(1).receive(HandKeys{"t", r.ids[0], 200, 0, false, {copies[0]}}, *r.replicas[1], r.ids[0]);
    r.at(1).receive(HandKeys{"t", r.ids[0], 200, 1, false, {copies[1]}}, *r.replicas[1], r.ids[0]);
    std::vector<msg::Copy> rest(copies.begin() + 2, copies.end());
    r.at(1).receive(HandKeys{"t", r.ids[0], 200, 2, true, rest}, *r.replicas[1], r.ids[0]);
    EXPECT_EQ(r.value(1, "big"), Bytes(3000, 'x'));
}

TEST(Handoff, EventsAndOwedKeys) {
    Rig r(3);
    auto& h = r.at(0);
    EXPECT_TRUE(h.observed().empty());
    h.begin(Step{"b", Ring::build({r.ids[1]}), Ring::build(r.ids), {all}}, std::nullopt);
    h.begin(Step{"a", Ring::build({r.ids[1]}), Ring::build(r.ids), {all}}, std::nullopt);
    h.begin(Step{"a", Ring::build({r.ids[2]}), Ring::build(r.ids), {all}}, std::nullopt);
    r.put(0, "k2", "v");
    r.put(0, "k10", "v");
    h.give({{"t", "k2", {r.ids[1]}}, {"t", "k10", {r.ids[1]}}}, *r.replicas[0], r.now);
    std::vector<events::Event> expected{
        events::HandoffStarted{"a", events::Direction::in}, events::HandoffStarted{"b", events::Direction::in},
        events::HandoffStarted{"t", events::Direction::out}};
    EXPECT_EQ(h.observed(), expected);
    EXPECT_TRUE(h.observed().empty());
    EXPECT_EQ(h.owed(), (std::vector<Entity>{{"t", "k10"}, {"t", "k2"}}));
    // The target leaves: nothing is owed, the outgoing handoff ends.
    h.knows({r.ids[0], r.ids[2]});
    EXPECT_EQ(h.observed(), (std::vector<events::Event>{events::HandoffEnded{"t", events::Direction::out}}));
    EXPECT_TRUE(h.owed().empty());
    EXPECT_FALSE(h.owing());
    r.fire();
    EXPECT_EQ(h.observed(), (std::vector<events::Event>{events::HandoffEnded{"a", events::Direction::in},
                                                         events::HandoffEnded{"b", events::Direction::in}}));
}

}  // namespace tavox::node::handoff::service
