// The simulation's checker on histories written by hand: writes whose outcome
// is unknown, above all the many deletions of one state ("missing") a faulty
// run leaves unanswered, may each take effect once, any time after their
// call, or never; the search must judge such histories exactly and without
// running out of steps.
#include <gtest/gtest.h>

#include <string>

#include "history.hpp"

using namespace tavox::test::world;

namespace {

const Entity key{"t", "k"};

Value state(const std::string& name) { return PageMap{{"v", tavox::core::bytes::Bytes(name.begin(), name.end())}}; }

// Each op is called and answered at once, one after the other, unless it is
// left unanswered.
struct Ops {
    History h;
    void wrote(const Value& v) { h.done(h.call(key, true, v, "w")); }
    void read(const Value& v) { h.done(h.call(key, false, std::nullopt, "r"), v); }
    // A write whose caller heard nothing: it may take effect any time after now, or never.
    void unknown(const Value& v) { h.failed(h.call(key, true, v, "u")); }
    std::string verdict() const {
        auto v = h.check();
        return v.violations.empty() ? "linearizable" : v.violations[0];
    }
};

// A confirmed write, then thirty deletions whose callers heard nothing, all
// of which may take effect from then on in any order: tried one by one, they
// make a search of 2^30 steps.
void deletions(Ops& w) {
    w.wrote(state("a"));
    for (int i = 0; i < 30; ++i) w.unknown(std::nullopt);
}

struct Case {
    const char* name;
    void (*ops)(Ops&);
    const char* verdict;  // "linearizable", or a part of the violation's text
};

TEST(HistoryCheck, UnknownWritesTakeEffectOnceAnyTimeAfterTheirCallOrNever) {
    const Case cases[] = {
        {"many unknown deletions, one of them read",
         [](Ops& w) {
             deletions(w);
             w.read(std::nullopt);
             w.wrote(state("b"));
             w.read(state("b"));
         },
         "linearizable"},
        // No order explains the last read, and the search says so rather
        // than running out of steps.
        {"many unknown deletions, then a stale read",
         [](Ops& w) {
             deletions(w);
             w.wrote(state("b"));
             w.read(state("a"));
         },
         "is not linearizable"},
        {"one unknown deletion explains one read of missing, not two",
         [](Ops& w) {
             w.wrote(state("x"));
             w.unknown(std::nullopt);
             w.read(std::nullopt);
             w.wrote(state("y"));
             w.read(std::nullopt);
         },
         "is not linearizable"},
        {"a state read before the write that made it was called",
         [](Ops& w) {
             w.read(state("a"));
             w.unknown(state("a"));
         },
         "is not linearizable"},
        {"an unknown write taking effect after later confirmed ones",
         [](Ops& w) {
             w.unknown(state("a"));
             w.wrote(state("b"));
             w.read(state("b"));
             w.read(state("a"));
         },
         "linearizable"},
        {"an unknown write that never took effect",
         [](Ops& w) {
             w.wrote(state("b"));
             w.unknown(state("a"));
             w.read(state("b"));
         },
         "linearizable"},
    };
    for (const auto& c : cases) {
        Ops w;
        c.ops(w);
        const std::string verdict = w.verdict(), expected = c.verdict;
        if (expected == "linearizable")
            EXPECT_EQ(verdict, expected) << c.name;
        else
            EXPECT_NE(verdict.find(expected), std::string::npos) << c.name << ": " << verdict;
    }
}

}  // namespace
