/*
 * Drives a save policy with hand-made instants and compares the effects it returns, so no clock,
 * timer or store is involved. The table test turns each event into one call on Policy through
 * run(): confirmed writes, timer firings, failed saves and forgets, releases and leaving. The
 * policy answers with Save, Forget and Arm effects as plain values, and the plans it still holds
 * carry over to the next step. The two tests after it call the policy directly, to look at due(),
 * waiting() and the pending plans, and to load it with many keys.
 */
#include "tavox/core/durability.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/overload.hpp"

namespace {

using namespace tavox::core::durability;
using tavox::core::bytes::Bytes;
using tavox::core::overload::Overload;
using tavox::core::store::Pages;
using std::chrono::milliseconds;

const Entity a{"acct", "a"};
const Entity b{"acct", "b"};
const Setting every = EveryWrite{};
// The same 100 ms is written out in later_save and in the expected Arm instants, so changing it
// means changing those too.
const Setting period = Duration(milliseconds(100));

Instant at(int ms) { return Instant(milliseconds(ms)); }

// Stamps built here differ in version alone, so the version decides which of two records is newer.
Stamp stamp(std::uint64_t version) { return Stamp{{1, {}}, version}; }

// The page's one byte repeats the version, so two records differ in content as well as in stamp.
// The cast keeps the low eight bits, so versions above 255 would share bytes with lower ones.
Stored kept(std::uint64_t version) {
    return Stored{Pages{{".", Bytes{std::uint8_t(version)}}}, stamp(version)};
}
// Having no pages marks a deletion; the stamp still orders it against writes.
Stored deleted(std::uint64_t version) { return Stored{std::nullopt, stamp(version)}; }

// The save expected for a key on a period: it is not waited for, and it carries the 100 ms after
// which a refused save is planned again.
effects::Save later_save(const Entity& key, Stored record) {
    return effects::Save{key, std::move(record), false, Duration(milliseconds(100))};
}
// The save expected under EveryWrite: it is waited for, and with no period in it a refusal leads
// to no new plan.
effects::Save waited(const Entity& key, Stored record) {
    return effects::Save{key, std::move(record), true, std::nullopt};
}

namespace event {
// The defaults describe a periodic write that is not the last of its activation; cases name
// setting and ending where they matter.
struct Confirm {
    Entity key;
    Stored record;
    Setting setting = period;
    bool ending = false;
};
struct Fire {};
// When held is false the key is gone from here, and the failed save is dropped instead of planned
// again.
struct Refuse {
    effects::Save save;
    bool held = true;
};
struct Unforget {
    effects::Forget forget;
};
// Giving up one key drops its waiting save without returning it, unlike Leave, which returns saves
// for what waits.
struct Release {
    Entity key;
};
struct Leave {};
}  // namespace event

using Event = std::variant<event::Confirm, event::Fire, event::Refuse, event::Unforget, event::Release, event::Leave>;

// ms counts from the start of the case, not from the step before.
struct Step {
    int ms;
    Event event;
    Effects expected;
};

// forget_after goes to the Policy constructor; without a value a deletion plans no Forget.
struct Case {
    const char* what;
    std::optional<Duration> forget_after;
    std::vector<Step> steps;
};

// Text for failure messages. It leaves out a save's period and the content of its pages, so two
// lists can print alike and still compare unequal.
std::string shown(const Effects& effects) {
    std::string out = "[";
    for (const auto& e : effects) {
        out += std::visit(Overload{
                              [](const effects::Save& s) {
                                  return fmt::format(" Save {} v{}{}{}", s.key.key, s.record.stamp.version,
                                                     s.record.pages ? "" : " deletion", s.waited ? " waited" : "");
                              },
                              [](const effects::Forget& f) {
                                  return fmt::format(" Forget {} v{}", f.key.key, f.stamp.version);
                              },
                              [](const effects::Arm& m) {
                                  return fmt::format(
                                      " Arm {}ms",
                                      std::chrono::duration_cast<milliseconds>(m.at.time_since_epoch()).count());
                              },
                          },
                          e);
    }
    return out + " ]";
}

// event is a copy, so its records can be moved into the policy while the step in the table stays
// whole.
Effects run(Policy& policy, Event event, Instant now) {
    return std::visit(Overload{
                          [&](event::Confirm& c) {
                              return policy.confirmed(c.key, std::move(c.record), c.setting, c.ending, now);
                          },
                          [&](event::Fire&) { return policy.fired(now); },
                          [&](event::Refuse& r) { return policy.refused(std::move(r.save), r.held, now); },
                          [&](event::Unforget& u) { return policy.unforgotten(std::move(u.forget), now); },
                          [&](event::Release& r) {
                              policy.released(r.key);
                              return Effects{};
                          },
                          [&](event::Leave&) { return policy.leaving(); },
                      },
                      event);
}

TEST(Durability, EventSequences) {
    // With this delay a deletion at 0 is forgotten at 1000, and a forget that fails at 1010 is
    // planned again for 2010.
    const Duration second = milliseconds(1000);
    // The period runs from the first unsaved write: a write at 0 arms 100, one at 50 replaces the
    // record without a new Arm, and firing at 100 saves version 2. A firing that leaves plans
    // behind returns no Arm for them: with two keys, b is due at 130 but saved by the firing at
    // 210, ahead of a. A refused save is planned from the refusal, 20 + 100 = 120, unless a record
    // already waits; then the newer of the two is kept and the instant stays.
    const Case cases[] = {
        {"every write is kept at once and waited for",
         std::nullopt,
         {{0, event::Confirm{a, kept(1), every}, {waited(a, kept(1))}},
          {5, event::Confirm{a, kept(2), every, true}, {waited(a, kept(2))}},
          {1000, event::Fire{}, {}}}},
        {"a period merges a key's writes into one save of the latest at its end",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {50, event::Confirm{a, kept(2)}, {}},
          {99, event::Fire{}, {}},
          {100, event::Fire{}, {later_save(a, kept(2))}},
          {300, event::Fire{}, {}}}},
        {"the keys wait apart",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {30, event::Confirm{b, kept(1)}, {effects::Arm{at(130)}}},
          {100, event::Fire{}, {later_save(a, kept(1))}},
          {110, event::Confirm{a, kept(2)}, {effects::Arm{at(210)}}},
          {210, event::Fire{}, {later_save(b, kept(1)), later_save(a, kept(2))}}}},
        {"the last write of an activation is kept at once, in place of what waits",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {10, event::Confirm{a, kept(2), period, true}, {later_save(a, kept(2))}},
          {100, event::Fire{}, {}}}},
        {"a deletion is kept at once",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {10, event::Confirm{a, deleted(2)}, {later_save(a, deleted(2))}},
          {100, event::Fire{}, {}}}},
        {"a failed save is planned again from the failure",
         std::nullopt,
         {{0, event::Confirm{a, kept(1), period, true}, {later_save(a, kept(1))}},
          {20, event::Refuse{later_save(a, kept(1))}, {effects::Arm{at(120)}}},
          {120, event::Fire{}, {later_save(a, kept(1))}}}},
        {"a failed save leaves a newer record waiting",
         std::nullopt,
         {{0, event::Confirm{a, kept(1), period, true}, {later_save(a, kept(1))}},
          {5, event::Confirm{a, kept(2)}, {effects::Arm{at(105)}}},
          {20, event::Refuse{later_save(a, kept(1))}, {}},
          {105, event::Fire{}, {later_save(a, kept(2))}}}},
        {"a failed save newer than the waiting record takes its place",
         std::nullopt,
         {{5, event::Confirm{a, kept(1)}, {effects::Arm{at(105)}}},
          {20, event::Refuse{later_save(a, kept(2))}, {}},
          {105, event::Fire{}, {later_save(a, kept(2))}}}},
        {"a failed save of every write, or of a key gone, is not planned again",
         std::nullopt,
         {{0, event::Refuse{waited(a, kept(1))}, {}},
          {0, event::Refuse{later_save(a, kept(1)), false}, {}},
          {1000, event::Fire{}, {}}}},
        {"a released key's waiting save is another owner's",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {10, event::Release{a}, {}},
          {100, event::Fire{}, {}},
          {110, event::Confirm{a, kept(2)}, {effects::Arm{at(210)}}},
          {210, event::Fire{}, {later_save(a, kept(2))}}}},
        {"leaving saves what waits, once",
         std::nullopt,
         {{0, event::Confirm{a, kept(1)}, {effects::Arm{at(100)}}},
          {10, event::Leave{}, {later_save(a, kept(1))}},
          {11, event::Leave{}, {}},
          {100, event::Fire{}, {}}}},
        {"a deletion's record is forgotten after the delay, and asked again after a failure",
         second,
         {{0, event::Confirm{a, deleted(1), every}, {waited(a, deleted(1)), effects::Arm{at(1000)}}},
          {999, event::Fire{}, {}},
          {1000, event::Fire{}, {effects::Forget{a, stamp(1)}}},
          {1010, event::Unforget{effects::Forget{a, stamp(1)}}, {effects::Arm{at(2010)}}},
          {2010, event::Fire{}, {effects::Forget{a, stamp(1)}}}}},
        {"a later deletion's forget wins over an earlier failed one",
         second,
         {{0, event::Confirm{a, deleted(1)}, {later_save(a, deleted(1)), effects::Arm{at(1000)}}},
          {1000, event::Fire{}, {effects::Forget{a, stamp(1)}}},
          {1001, event::Confirm{a, deleted(2)}, {later_save(a, deleted(2)), effects::Arm{at(2001)}}},
          {1002, event::Unforget{effects::Forget{a, stamp(1)}}, {}},
          {2001, event::Fire{}, {effects::Forget{a, stamp(2)}}},
          {5000, event::Fire{}, {}}}},
        {"a write leaves a deletion's forget alone: the store forgets only what is not newer",
         second,
         {{0, event::Confirm{a, deleted(1)}, {later_save(a, deleted(1)), effects::Arm{at(1000)}}},
          {10, event::Confirm{a, kept(2)}, {effects::Arm{at(110)}}},
          {110, event::Fire{}, {later_save(a, kept(2))}},
          {1000, event::Fire{}, {effects::Forget{a, stamp(1)}}}}},
        {"without a delay deletions are forgotten by the caller",
         std::nullopt,
         {{0, event::Confirm{a, deleted(1), every}, {waited(a, deleted(1))}},
          {10, event::Unforget{effects::Forget{a, stamp(1)}}, {}},
          {100000, event::Fire{}, {}}}},
        {"a period years long ends at the last instant",
         std::nullopt,
         {{0, event::Confirm{a, kept(1), Duration::max()}, {effects::Arm{Instant::max()}}},
          {100000, event::Fire{}, {}}}},
    };
    for (const auto& c : cases) {
        // Each case gets a new policy; within a case the plans stay from step to step, so the
        // order of the steps matters.
        Policy policy(c.forget_after);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            Effects got = run(policy, step.event, at(step.ms));
            EXPECT_EQ(got, step.expected) << c.what << ", step " << i << ": got " << shown(got) << ", expected "
                                          << shown(step.expected);
        }
    }
}

// The instant the policy next wants, and what it holds, follow the plans:
// a replaced or released plan no longer counts.
TEST(Durability, DueFollowsThePlans) {
    Policy policy(Duration(milliseconds(1000)));
    EXPECT_EQ(policy.due(), std::nullopt);
    policy.confirmed(a, kept(1), period, false, at(0));
    policy.confirmed(b, kept(1), period, false, at(50));
    // a is due at 0 + 100 and b at 50 + 100; due() gives the earlier.
    EXPECT_EQ(policy.due(), at(100));
    policy.released(a);
    EXPECT_EQ(policy.due(), at(150)) << "a released key's instant is stale";
    ASSERT_NE(policy.unsaved(b), nullptr);
    EXPECT_EQ(policy.unsaved(b)->record, kept(1));
    // The deletion drops b's waiting save and plans a forget at 60 + 1000 = 1060, so the instant
    // 150 no longer counts.
    policy.confirmed(b, deleted(2), period, false, at(60));
    EXPECT_EQ(policy.unsaved(b), nullptr);
    ASSERT_NE(policy.forgetting(b), nullptr);
    EXPECT_EQ(policy.forgetting(b)->stamp, stamp(2));
    EXPECT_EQ(policy.due(), at(1060));
    // The planned forget counts as waiting, though no save is left.
    EXPECT_EQ(policy.waiting(), 1u);
    policy.fired(at(1060));
    EXPECT_EQ(policy.due(), std::nullopt);
    EXPECT_EQ(policy.waiting(), 0u);
}

// A key planned and released over and over leaves no pile of stale timers:
// the plans of many keys all come due once, each once.
TEST(Durability, ManyPlansEachComeDueOnce) {
    Policy policy;
    // Each round plans a save for 100 ms later and drops it at once. The dropped plans would have
    // come due between 100 and 1099, before the firing at 2100.
    for (int round = 0; round < 1000; ++round) {
        policy.confirmed(a, kept(1), period, false, at(round));
        policy.released(a);
    }
    std::vector<Entity> keys;
    for (int i = 0; i < 200; ++i) keys.push_back(Entity{"acct", std::to_string(i)});
    // Confirmed at 2000, these come due together at 2100, and a firing at that very instant
    // includes them.
    for (const auto& k : keys) policy.confirmed(k, kept(1), period, false, at(2000));
    Effects got = policy.fired(at(2100));
    // a is not among the keys, so a released plan that still counted would make the list longer
    // than 200.
    EXPECT_EQ(got.size(), keys.size());
    for (const auto& e : got) EXPECT_TRUE(std::holds_alternative<effects::Save>(e));
    EXPECT_EQ(policy.fired(at(5000)), Effects{});
}

}  // namespace
