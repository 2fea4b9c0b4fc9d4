/*
 * Checks how a LocalStore numbers the states of a key and which state wins when a key is restored,
 * saved, purged or deleted. Each write returns a stamp, a round and a version, and the tests carry
 * such stamps on into restore, stored and purge to see whether an older event can undo a newer
 * one. The order of calls is therefore part of each test: an added or removed write shifts the
 * versions expected after it. Stores are built inside the tests, so no state passes from one test
 * to another.
 */
#include "tavox/core/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;
using tavox::core::versions::Epoch;
using tavox::core::versions::Stamp;
using tavox::core::store::Entry;
using tavox::core::store::Held;
using tavox::core::store::Kept;
using tavox::core::store::LocalStore;
using tavox::core::store::Pages;
using tavox::core::store::Stored;

namespace {

// The last round and version there is, used to show that the counters stop there and do not wrap
// to 0.
constexpr auto most = std::numeric_limits<std::uint64_t>::max();

// One page named "." holding the characters of the text, without the terminating zero.
Pages pages(const char* value) { return Pages{{".", Bytes(value, value + std::char_traits<char>::length(value))}}; }

// A stamp whose epoch names the default NodeId, which is what the store's own writes are expected
// to carry.
Stamp local(std::uint64_t round, std::uint64_t version) { return Stamp{Epoch{round, NodeId{}}, version}; }

// The version is fixed at 7 so that a test can tell whether it was carried over: normally a
// restore moves to the next round at version 0, and 7 shows up again only when the round cannot
// rise. For `p`, nullopt makes a deletion record, while an empty Pages is a live record that
// happens to have no pages.
Stored record(std::uint64_t round, std::optional<Pages> p, std::uint8_t incarnation = 0) {
    Stamp s = local(round, 7);
    s.epoch.node.incarnation.fill(incarnation);
    return Stored{std::move(p), s};
}

}  // namespace

TEST(LocalStore, Restore) {
    using Setup = std::function<void(LocalStore&)>;
    Setup nothing = [](LocalStore&) {};
    // Two writes bring the entry to version 2. They pass false for the active flag, so the true in
    // the expected entry comes from the restore.
    Setup live = [](LocalStore& s) {
        s.write("a", "k", pages("kept"), false, false);
        s.write("a", "k", pages("kept"), false, false);
    };
    // Leaves a deleted entry at round 1, version 2, with no pages.
    Setup deleted = [](LocalStore& s) {
        s.write("a", "k", pages("kept"), true, false);
        s.write("a", "k", {}, false, true);
    };
    struct Case {
        const char* what;
        Setup setup;
        std::optional<Stored> record;
        std::optional<Pages> fresh;
        std::optional<Held> held;
        std::optional<Entry> entry;  // afterwards; none: no entry
    };
    // In an Entry the numbers are round and version, then the active and deleted flags. The last
    // value of Held is true only where the fresh pages were taken. A deletion record still counts
    // when fresh pages come with it: record round 4 gives an entry at round 5, not 1, so later
    // stamps stay above the stored one.
    const Case cases[] = {
        {"nothing at all", nothing, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"fresh pages only", nothing, std::nullopt, pages("new"), Held{pages("new"), 0, true},
         Entry{pages("new"), 1, 0, true, false}},
        {"a record with pages wins over the fresh ones", nothing, record(4, pages("old")), pages("new"),
         Held{pages("old"), 0, false}, Entry{pages("old"), 5, 0, true, false}},
        {"a record of another node's epoch", nothing, record(4, pages("old"), 0xAB), std::nullopt,
         Held{pages("old"), 0, false}, Entry{pages("old"), 5, 0, true, false}},
        {"a record with no pages", nothing, record(4, Pages{}), std::nullopt, Held{Pages{}, 0, false},
         Entry{Pages{}, 5, 0, true, false}},
        {"a deletion record and fresh pages", nothing, record(4, std::nullopt), pages("new"),
         Held{pages("new"), 0, true}, Entry{pages("new"), 5, 0, true, false}},
        {"a deletion record alone", nothing, record(4, std::nullopt), std::nullopt, std::nullopt, std::nullopt},
        {"a live entry wins over record and fresh pages", live, record(9, pages("old")), pages("new"),
         Held{pages("kept"), 0, false}, Entry{pages("kept"), 1, 2, true, false}},
        {"a deleted entry without fresh pages", deleted, record(9, pages("old")), std::nullopt, std::nullopt,
         Entry{Pages{}, 1, 2, false, true}},
        {"a deleted entry revived by fresh pages, past the deletion's version", deleted, record(9, pages("old")),
         pages("new"), Held{pages("new"), 0, true}, Entry{pages("new"), 1, 3, true, false}},
        {"the last round stays the last, the writes go on after its version", nothing,
         record(most, pages("old")), std::nullopt, Held{pages("old"), 0, false},
         Entry{pages("old"), most, 7, true, false}},
    };
    for (const auto& c : cases) {
        LocalStore s;
        c.setup(s);
        EXPECT_EQ(s.restore("a", "k", c.record, c.fresh), c.held) << c.what;
        const Entry* e = s.find("a", "k");
        EXPECT_EQ(e != nullptr, c.entry.has_value()) << c.what;
        EXPECT_EQ(s.knows("a", "k"), c.entry.has_value()) << c.what;
        // The checks above do not stop the test on failure, so both sides are tested before they
        // are dereferenced.
        if (e && c.entry) {
            EXPECT_EQ(*e, *c.entry) << c.what;
        }
    }
}

TEST(LocalStore, WriteStamps) {
    LocalStore s;
    EXPECT_EQ(s.write("a", "k", pages("1"), true, false), local(1, 1));
    EXPECT_EQ(s.write("a", "k", pages("2"), true, false), local(1, 2));
    // A deletion takes a version like any other write, here 3, and leaves an entry behind without
    // pages.
    EXPECT_EQ(s.write("a", "k", {}, false, true), local(1, 3));
    const Entry* e = s.find("a", "k");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->deleted);
    EXPECT_FALSE(e->active);
    EXPECT_TRUE(e->pages.empty());
    // Keys are the pair: another actor with the same key is another entry.
    EXPECT_EQ(s.write("b", "k", pages("x"), true, false), local(1, 1));
    EXPECT_EQ(s.write("a", "k2", pages("x"), true, false), local(1, 1));

    // A restored key counts in the round after the stored one.
    LocalStore r;
    // The stored stamp is round 4, version 7. The restore opens round 5 at version 0, so the first
    // write gets version 1 and still comes after the stored state.
    r.restore("a", "k", record(4, pages("old")), std::nullopt);
    EXPECT_EQ(r.write("a", "k", pages("1"), true, false), local(5, 1));
    LocalStore n;
    n.restore("a", "k", std::nullopt, pages("new"));
    EXPECT_EQ(n.write("a", "k", pages("1"), true, false), local(1, 1));

    // Versions from outside never wrap: at the last round and version the
    // stamp stays the last one.
    LocalStore m;
    // With the round already at its end the version is carried over, and here it has no room
    // either, so two different writes return the same stamp.
    Stored last{pages("old"), local(most, most)};
    m.restore("a", "k", last, std::nullopt);
    EXPECT_EQ(m.write("a", "k", pages("1"), true, false), local(most, most));
    EXPECT_EQ(m.write("a", "k", pages("2"), true, false), local(most, most));
}

// What a save of the key takes when it runs: the latest state, whenever
// it was planned (when a save runs is the durability policy's).
TEST(LocalStore, Stored) {
    LocalStore s;
    EXPECT_FALSE(s.stored("a", "k")) << "no entry";
    s.write("a", "k", pages("1"), true, false);
    EXPECT_EQ(s.stored("a", "k"), (Stored{pages("1"), local(1, 1)}));
    s.write("a", "k", pages("2"), true, false);
    EXPECT_EQ(s.stored("a", "k"), (Stored{pages("2"), local(1, 2)})) << "the latest state";

    s.write("a", "k", pages("ignored"), false, true);
    EXPECT_EQ(s.stored("a", "k"), (Stored{std::nullopt, local(1, 3)})) << "a deletion saves no pages";
    // The revival itself takes version 4, one past the deletion's 3, with no write in between.
    s.restore("a", "k", std::nullopt, pages("new"));
    EXPECT_EQ(s.stored("a", "k"), (Stored{pages("new"), local(1, 4)})) << "the revived state";
    s.purge("a", "k", local(1, 3));
    EXPECT_TRUE(s.stored("a", "k")) << "the revived key stays";
}

TEST(LocalStore, ARevivalIsNeverSavedOrForgottenAsItsDeletion) {
    LocalStore s;
    s.write("a", "k", pages("1"), true, false);
    Stamp deletion = s.write("a", "k", {}, false, true);
    // A flush planned before the revival (a failed save of the deletion,
    // retried) runs after it.
    s.restore("a", "k", std::nullopt, pages("again"));
    // The save reads the entry as it is now, so the retried flush gets the revived pages at
    // version 3 and not the deletion at version 2.
    auto saved = s.stored("a", "k");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pages, pages("again"));
    EXPECT_TRUE(Stamp::before(deletion, saved->stamp)) << "the store would keep the deletion over the revived pages";
    // The deletion's drop, when it lands, leaves the revived key alone.
    s.purge("a", "k", deletion);
    EXPECT_TRUE(s.knows("a", "k"));
}

// A purge drops an entry only if it is deleted and its stamp matches in full: round, version and
// the epoch's node. The live entry's row shows that a matching stamp alone is not enough.
TEST(LocalStore, Purge) {
    struct Case {
        const char* what;
        Stamp stamp;
        bool write_after;
        bool delete_;
        bool kept;
    };
    // Both stamps have the round and version of the deletion, so only the node's address or
    // incarnation can keep the entry from being purged.
    Stamp elsewhere = local(1, 2);
    elsewhere.epoch.node.address = "h:1";
    Stamp incarnation = local(1, 2);
    incarnation.epoch.node.incarnation[15] = 1;
    const Case cases[] = {
        {"the deletion's stamp", local(1, 2), false, true, false},
        {"an older version: a write came after", local(1, 2), true, false, true},
        {"a live entry", local(1, 1), false, false, true},
        {"another round", local(2, 2), false, true, true},
        {"another version", local(1, 3), false, true, true},
        {"an epoch node with an address", elsewhere, false, true, true},
        {"an epoch node with an incarnation", incarnation, false, true, true},
    };
    for (const auto& c : cases) {
        LocalStore s;
        s.write("a", "k", pages("1"), true, false);
        // A later write implies the deletion before it, so that row runs write, delete, write: the
        // purge names version 2 while the entry is live at version 3.
        if (c.delete_ || c.write_after) s.write("a", "k", {}, false, true);
        if (c.write_after) s.write("a", "k", pages("3"), true, false);
        s.purge("a", "k", c.stamp);
        EXPECT_EQ(s.knows("a", "k"), c.kept) << c.what;
    }
    // Purging a key the store does not know must not create an entry for it.
    LocalStore empty;
    empty.purge("a", "k", local(1, 1));
    EXPECT_FALSE(empty.knows("a", "k"));
}

TEST(LocalStore, DeleteAndKept) {
    LocalStore s;
    s.write("a", "1", pages("x"), true, false);
    // Deleting a key that was never written still makes an entry, which kept() lists with its
    // deleted flag set.
    s.write("a", "2", {}, false, true);
    s.write("b", "1", pages("y"), true, false);
    s.restore("c", "9", std::nullopt, pages("z"));
    auto kept = s.kept();
    // Sorted by actor and key, so the comparison does not depend on the order in which kept()
    // lists the entries.
    std::sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) {
        return std::tie(x.actor, x.key) < std::tie(y.actor, y.key);
    });
    EXPECT_EQ(kept, (std::vector<Kept>{{"a", "1", false}, {"a", "2", true}, {"b", "1", false}, {"c", "9", false}}));

    // Unlike a write marked as a deletion, delete_ removes the entry together with its counters.
    // For an unknown key such as "404" it changes nothing.
    s.delete_("a", "2");
    s.delete_("a", "404");
    EXPECT_FALSE(s.knows("a", "2"));
    EXPECT_TRUE(s.knows("a", "1"));
    EXPECT_EQ(s.kept().size(), 3u);
    // A deleted key starts over at round 1.
    EXPECT_EQ(s.write("a", "2", pages("again"), true, false), local(1, 1));
}
