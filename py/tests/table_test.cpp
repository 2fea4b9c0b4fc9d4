/*
 * Drives a hash table that is spread over segments, plus the coordinator that keeps the number of
 * segments, by sending packed messages and checking what comes back. A test sends to a `Key`, then
 * looks at the replies from `heard()`, the stored state and the question left in `asking`. Growth
 * is a chain: Grow makes the coordinator ask a segment to split, that segment asks a new one to
 * adopt the moving keys, and each asker finishes only when `answered()` brings it the reply.
 * `heard()` also empties the collected replies, so a bare call discards earlier ones before the
 * next check.
 */
#include <gtest/gtest.h>

#include <blake2.h>

#include <bit>
#include <map>

#include "collections/fields.hpp"
#include "collections/table.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;
using tavox::core::node::Entity;

namespace {

// Replies to this asker show up in `heard()` with the prefix "r1: ".
const auto me = asker(1);

Entity segment(int i) { return Entity{"tavox.collections:table_segment.actor", "t/" + std::to_string(i)}; }

// The first 4 bytes of the key's 8-byte BLAKE2b, big-endian.
std::uint32_t hash(std::string_view key) {
    // The digest length is mixed into BLAKE2b's starting state, so 8 bytes must be requested here:
    // cutting a longer digest down would give other values.
    std::uint8_t out[8];
    blake2b(out, key.data(), nullptr, 8, key.size(), 0);
    // Each byte is widened to unsigned before its shift, so a first byte of 0x80 or more never
    // lands in the sign bit of an int. Bytes 01 02 03 04 give 0x01020304.
    return std::uint32_t(out[0]) << 24 | std::uint32_t(out[1]) << 16 | std::uint32_t(out[2]) << 8 | out[3];
}

tavox::core::bytes::Bytes keyed(const char* op, std::string_view key, std::int64_t reply = 1) {
    return msg(op, {{"key", P::bin(key)}, {"reply_to", asker(reply)}});
}

tavox::core::bytes::Bytes add(std::string_view key, std::string_view value) {
    return msg("Add", {{"key", P::bin(key)}, {"value", P::bin(value)}, {"reply_to", me}});
}

// Coordinator state as it would be stored, so a test can start at a given count without growing to
// it.
c::Fields count(std::int64_t n) { return {{"segments", P(n).b}}; }

}  // namespace

TEST(Table, HashesAreTheFirstFourBytesOfAnEightByteDigest) {
    // The 300-byte key spans more than one 128-byte BLAKE2b block, and the empty key hashes no
    // input at all.
    for (const std::string& key : std::vector<std::string>{"", "a", "user:42", std::string(300, 'x')}) {
        auto h = hash(key);
        for (std::int64_t m : {1, 2, 3, 8, 1000}) {
            // Ten ids are enough for the large moduli; for the small ones this covers every id, so
            // exactly one of them must match.
            for (std::int64_t i = 0; i < m && i < 10; ++i)
                EXPECT_EQ(c::table::hashes(tavox::core::bytes::view(key), m, i), std::int64_t(h % m) == i) << key;
        }
        // A modulus of 2^32 or more leaves a 32-bit hash unchanged, so the id is the hash itself.
        // A modulus cut to 32 bits would become 0 here.
        EXPECT_TRUE(c::table::hashes(tavox::core::bytes::view(key), std::int64_t(1) << 32, h));
        EXPECT_TRUE(c::table::hashes(tavox::core::bytes::view(key), std::int64_t(1) << 40, h));
    }
}

TEST(Table, TheCoordinatorGrowsOnceTheSplitIsDone) {
    c::table::Table table;
    Key key(table, {});
    // With no stored state the table counts as having one segment.
    key.send(msg("Segments", {{"reply_to", me}}));
    EXPECT_EQ(key.heard(), "r1: 1");

    const auto grow = msg("Grow", {{"seen", 1}, {"split", segment(0)}, {"into", segment(1)}, {"reply_to", me}});
    auto t = key.send(grow);
    ASSERT_TRUE(t.asking);
    EXPECT_EQ(t.asking->target, tavox::core::node::Target(segment(0)));
    EXPECT_EQ(show(t.asking->message(asker(9))),
              "[\"table_segment.Split\", {\"reply_to\": [\"r\", \"127.0.0.1:7000\", "
              "b<abababababababababababababababab>, 9], \"into\": [\"e\", \"tavox.collections:table_segment.actor\", "
              "\"t/1\"], \"modulus\": 2}]");
    // The asker hears nothing until the split is confirmed, since the new count must not be used
    // for routing before the keys have moved.
    EXPECT_EQ(key.heard(), "");
    // The original message is passed again with the answer, and only now does the count go from 1
    // to 2.
    t = key.answered(grow, P(nullptr).b);
    EXPECT_EQ(key.heard(), "r1: 2");
    EXPECT_EQ(show(key.state), "{segments: 2}");

    // A stale count answers the count and asks nothing; a current one splits by 2^(w+1).
    Key four(table, count(4));
    t = four.send(msg("Grow", {{"seen", 3}, {"split", segment(0)}, {"into", segment(4)}, {"reply_to", me}}));
    EXPECT_FALSE(t.asking);
    EXPECT_EQ(four.heard(), "r1: 4");
    // For a count of 4, w is 2 and the modulus 2^3 = 8: keys of segment 0 with hash mod 8 equal to
    // 4 belong to the new segment 4.
    t = four.send(msg("Grow", {{"seen", 4}, {"split", segment(0)}, {"into", segment(4)}, {"reply_to", me}}));
    ASSERT_TRUE(t.asking);
    EXPECT_NE(show(t.asking->message(me)).find("\"modulus\": 8"), std::string::npos);

    // At 2^32 segments a current count is answered like a stale one. Hashes have 32 bits, so a
    // further segment could receive no key.
    Key full(table, count(std::int64_t(1) << 32));
    t = full.send(msg("Grow", {{"seen", std::int64_t(1) << 32}, {"split", segment(0)}, {"into", segment(1)},
                              {"reply_to", me}}));
    EXPECT_FALSE(t.asking);
    EXPECT_EQ(full.heard(), "r1: 4294967296");

    // A stored count below 1 is read as 1.
    Key damaged(table, count(-3));
    damaged.send(msg("Segments", {{"reply_to", me}}));
    EXPECT_EQ(damaged.heard(), "r1: 1");
    // A count of 1 equals what missing state means, so dropping it loses nothing; dropping 2 would
    // misroute keys.
    EXPECT_TRUE(table.disposable(count(1)));
    EXPECT_FALSE(table.disposable(count(2)));
}

TEST(Table, ASegmentSplitsByHandingTheMovingKeysOver) {
    c::table::Segment seg;
    Key old(seg, {});
    std::vector<std::string> odd, even;
    for (int i = 0; i < 20; ++i) {
        std::string k = "k" + std::to_string(i);
        old.send(add(k, "v" + std::to_string(i)));
        (hash(k) % 2 ? odd : even).push_back(k);
    }
    old.heard();
    // Both halves need keys, or the checks on the moved and the kept ones would prove nothing.
    ASSERT_FALSE(odd.empty());
    ASSERT_FALSE(even.empty());
    // Every one of the 20 adds wrote, and each write raises the version by one.
    EXPECT_EQ(c::table::Bucket::of(old.state).version, 20);

    const auto split = msg("Split", {{"into", segment(1)}, {"modulus", 2}, {"reply_to", me}});
    auto t = old.send(split);
    ASSERT_TRUE(t.asking);
    EXPECT_EQ(t.asking->target, tavox::core::node::Target(segment(1)));
    EXPECT_EQ(c::table::Bucket::of(old.state).entries.size(), 20u);  // nothing moves before the adoption

    Key fresh(seg, {});
    // The adoption is addressed to asker 5, so its reply is told apart from those to `me`.
    auto adopt = t.asking->message(asker(5));
    fresh.send(adopt);
    EXPECT_EQ(fresh.heard(), "r5: nil");
    auto adopted = c::table::Bucket::of(fresh.state);
    EXPECT_EQ(adopted.modulus, 2);
    EXPECT_EQ(adopted.id, 1);
    EXPECT_EQ(adopted.version, 20);  // the adopted version, not one more
    ASSERT_EQ(adopted.entries.size(), odd.size());
    for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(tavox::core::bytes::text(adopted.entries[i].first), odd[i]);
    // Adopting the same again changes nothing.
    EXPECT_FALSE(fresh.send(adopt).state);

    // The answer lets the old segment drop the odd keys and double its modulus. That is one more
    // write, hence version 21.
    old.answered(split, P(nullptr).b);
    EXPECT_EQ(old.heard(), "r1: nil");
    auto kept = c::table::Bucket::of(old.state);
    EXPECT_EQ(kept.modulus, 2);
    EXPECT_EQ(kept.id, 0);
    EXPECT_EQ(kept.version, 21);
    ASSERT_EQ(kept.entries.size(), even.size());
    for (std::size_t i = 0; i < even.size(); ++i) EXPECT_EQ(tavox::core::bytes::text(kept.entries[i].first), even[i]);

    // A repeated split answers nil without asking; keys of the other half are not here.
    t = old.send(split);
    EXPECT_FALSE(t.asking);
    EXPECT_EQ(old.heard(), "r1: nil");
    // A key of another segment gets nil, while an absent key of this one gets an empty list, so a
    // caller can tell stale routing from a missing key.
    old.send(keyed("Get", odd[0]));
    EXPECT_EQ(old.heard(), "r1: nil");
    old.send(keyed("Get", even[0]));
    EXPECT_EQ(old.heard(), "r1: [b\"v" + even[0].substr(1) + "\"]");
    // Scan answers only at positions congruent to the segment's id.
    old.send(msg("Scan", {{"position", 3}, {"reply_to", me}}));
    EXPECT_EQ(old.heard(), "r1: nil");
    // 4 mod 2 is 0, this segment's id, while 3 mod 2 is 1. The `rfind` from position 0 tests only
    // how the reply starts.
    old.send(msg("Scan", {{"position", 4}, {"reply_to", me}}));
    EXPECT_EQ(old.heard().rfind("r1: [2, [[b\"" + even[0] + "\", [b\"v", 0), 0u);
}

// Steps run in order on one segment, each building on the state left by the one before. Listing
// generations only move forward: after 7, a List with 5 is refused, 7 again is accepted without a
// write, and 8 replaces it. Unlist with 6 leaves the newer 7 in place.
TEST(Table, KeysValuesAndListings) {
    c::table::Segment seg;
    Key key(seg, {});
    // (message, reply, whether it writes)
    const std::tuple<tavox::core::bytes::Bytes, const char*, bool> steps[] = {
        {keyed("Get", "a"), "r1: []", false},
        {add("a", "1"), "r1: [true, false]", true},
        {add("a", "1"), "r1: [false, false]", false},
        {add("a", "2"), "r1: [true, false]", true},
        {add("a", "3"), "r1: [true, false]", true},
        {keyed("Get", "a"), "r1: [b\"1\", b\"2\", b\"3\"]", false},
        {msg("Size", {{"reply_to", me}}), "r1: [1, 3]", false},
        {msg("Remove", {{"key", P::bin("a")}, {"value", P::bin("9")}, {"reply_to", me}}), "r1: 0", false},
        {msg("Remove", {{"key", P::bin("a")}, {"value", P::bin("2")}, {"reply_to", me}}), "r1: 1", true},
        {msg("Remove", {{"key", P::bin("a")}, {"value", nullptr}, {"reply_to", me}}), "r1: 2", true},
        {keyed("Remove", "a"), "r1: 0", false},
        {msg("List", {{"key", P::bin("l")}, {"generation", 7}, {"reply_to", me}}), "r1: [true, false]", true},
        {msg("List", {{"key", P::bin("l")}, {"generation", 5}, {"reply_to", me}}), "r1: [false, false]", false},
        {msg("List", {{"key", P::bin("l")}, {"generation", 7}, {"reply_to", me}}), "r1: [true, false]", false},
        {msg("Unlist", {{"key", P::bin("l")}, {"generation", 6}, {"reply_to", me}}), "r1: false", false},
        {msg("List", {{"key", P::bin("l")}, {"generation", 8}, {"reply_to", me}}), "r1: [true, false]", true},
        {msg("Unlist", {{"key", P::bin("l")}, {"generation", 8}, {"reply_to", me}}), "r1: true", true},
        {msg("Unlist", {{"key", P::bin("l")}, {"generation", 8}, {"reply_to", me}}), "r1: false", false},
        {msg("Clear", {{"reply_to", me}}), "r1: [1, 0]", false},
        {add("b", "1"), "r1: [true, false]", true},
        {msg("Clear", {{"reply_to", me}}), "r1: [1, 1]", true},
    };
    std::int64_t version = 0;
    for (const auto& [message, reply, writes] : steps) {
        auto t = key.send(message);
        EXPECT_EQ(key.heard(), reply) << show(message);
        EXPECT_EQ(t.state.has_value(), writes) << show(message);
        if (writes) ++version;
        // The version must stand still on steps that write nothing, and must not restart when keys
        // are removed or the segment is cleared.
        EXPECT_EQ(c::table::Bucket::of(key.state).version, version) << show(message);
    }
    // After the final Clear the segment holds no keys but has a version of 10, so it is not
    // disposable, unlike a bucket that was never written.
    EXPECT_TRUE(seg.disposable(c::table::Bucket{}.pages()));
    EXPECT_FALSE(seg.disposable(key.state));
}

TEST(Table, ASegmentOfMoreThan512KeysIsCrowded) {
    c::table::Segment seg;
    Key key(seg, {});
    // The 512th key still replies false; the flag turns true with the 513th and counts the key
    // just added.
    for (int i = 0; i < 512; ++i) key.send(add("k" + std::to_string(i), "v"));
    EXPECT_EQ(key.replies.back(), "r1: [true, false]");
    key.send(add("k512", "v"));
    EXPECT_EQ(key.replies.back(), "r1: [true, true]");
    // Adding a pair that is already there writes nothing, yet still reports the crowding.
    key.send(add("k512", "v"));
    EXPECT_EQ(key.replies.back(), "r1: [false, true]");
}

TEST(Table, Refusals) {
    c::table::Segment seg;
    Key key(seg, {});
    key.send(add("a", "1"));
    key.heard();
    const auto before = key.state;
    // Each message lacks a field, carries one of the wrong kind, such as a text key instead of
    // bytes, or names an unknown operation. All must leave neither reply, question nor write.
    const tavox::core::bytes::Bytes refused[] = {
        msg("Get", {{"key", P::bin("a")}}),
        msg("Get", {{"reply_to", me}}),
        msg("Add", {{"key", P::bin("a")}, {"reply_to", me}}),
        msg("Add", {{"key", P::bin("a")}, {"value", nullptr}, {"reply_to", me}}),
        msg("Add", {{"key", P("a")}, {"value", P::bin("1")}, {"reply_to", me}}),
        msg("List", {{"key", P::bin("a")}, {"reply_to", me}}),
        msg("Unlist", {{"key", P::bin("a")}, {"reply_to", me}}),
        msg("Scan", {{"reply_to", me}}),
        msg("Split", {{"modulus", 2}, {"reply_to", me}}),
        msg("Split", {{"into", nullptr}, {"modulus", 2}, {"reply_to", me}}),
        msg("Adopt", {{"entries", arr({})}, {"modulus", 2}, {"id", 1}, {"reply_to", me}}),
        msg("Adopt", {{"entries", arr({arr({P::bin("k")})})}, {"modulus", 2}, {"id", 1}, {"version", 1},
                      {"reply_to", me}}),
        msg("Drop", {{"reply_to", me}}),
    };
    for (const auto& message : refused) {
        EXPECT_TRUE(key.send(message).empty()) << show(message);
        EXPECT_EQ(key.state, before) << show(message);
    }
    // Size, Scan and Clear refuse a key of this segment; a key of another one is answered nil.
    c::Fields half = c::table::Bucket(2, 0, 0).pages();
    std::string mine, theirs;
    // Runs until each half has a key; later ones may overwrite earlier ones, as any key of the
    // right half will do.
    for (int i = 0; mine.empty() || theirs.empty(); ++i) {
        std::string k = "k" + std::to_string(i);
        (hash(k) % 2 == 0 ? mine : theirs) = k;
    }
    for (const char* op : {"Size", "Scan", "Clear"}) {
        Key k(seg, half);
        EXPECT_TRUE(k.send(msg(op, {{"key", P::bin(mine)}, {"position", 0}, {"reply_to", me}})).empty()) << op;
        k.send(msg(op, {{"key", P::bin(theirs)}, {"position", 0}, {"reply_to", me}}));
        EXPECT_EQ(k.heard(), "r1: nil") << op;
    }
    // The key is checked before the operation name: an unknown operation with another segment's
    // key gets nil, where Drop without a key was refused.
    Key k(seg, half);
    k.send(msg("Whatever", {{"key", P::bin(theirs)}, {"reply_to", me}}));
    EXPECT_EQ(k.heard(), "r1: nil");
    // Split and Adopt look at no key: one of another segment stops neither.
    Key splitting(seg, half);
    auto split = msg("Split", {{"into", segment(1)}, {"modulus", 4}, {"key", P::bin(theirs)}, {"reply_to", me}});
    EXPECT_TRUE(splitting.send(split).asking);
    Key adopting(seg, half);
    adopting.send(msg("Adopt", {{"entries", arr({})}, {"modulus", 4}, {"id", 2}, {"version", 3},
                                {"key", P::bin(theirs)}, {"reply_to", me}}));
    EXPECT_EQ(c::table::Bucket::of(adopting.state).version, 3);
}

TEST(Table, AGrowingTableKeepsEveryKeyWhereItsHashSays) {
    // Coordinator and segments stepped together, the package's side played by
    // hand: a key goes to segment h mod 2^(w+1) when that is below the count,
    // else to h mod 2^w.
    c::table::Table table;
    c::table::Segment seg;
    Key coordinator(table, {});
    std::map<std::string, Key> segments;
    // Creates a segment with empty state on first use. References into a `std::map` survive later
    // inserts, which `splitting` relies on below when the new segment is added.
    auto at = [&](const std::string& name) -> Key& { return segments.try_emplace(name, seg, c::Fields{}).first->second; };
    auto name_of = [](const tavox::core::node::Target& t) { return std::get<Entity>(t).key; };
    auto route = [&](std::string_view key, std::int64_t n) {
        // `bit_width` less one is the rounded-down base-2 logarithm. With n = 5, w is 2: hash 12
        // gives 12 mod 8 = 4, which exists, while hash 13 gives 5, which does not, and falls back
        // to 13 mod 4 = 1.
        int w = std::bit_width(std::uint64_t(n)) - 1;
        std::uint64_t h = hash(key), i = h % (std::uint64_t(2) << w);
        return "t/" + std::to_string(i < std::uint64_t(n) ? i : h % (std::uint64_t(1) << w));
    };
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) {
        auto segments_now = std::int64_t(tavox::py::collections::fields::integer_in(coordinator.state, "segments", 1));
        std::string k = "key" + std::to_string(i);
        at(route(k, segments_now)).send(add(k, "v"));
        expected[k] = "v";
        if (i % 25 == 24) {
            // Grow: split segment (count - 2^w) into segment count.
            int w = std::bit_width(std::uint64_t(segments_now)) - 1;
            // With 5 segments this splits 5 - 4 = 1 into 5, the very segment that hashes fell back
            // to while 5 was missing.
            auto split = segment(int(segments_now - (std::int64_t(1) << w)));
            auto grow = msg("Grow", {{"seen", segments_now}, {"split", split}, {"into", segment(int(segments_now))},
                                     {"reply_to", me}});
            auto t = coordinator.send(grow);
            ASSERT_TRUE(t.asking);
            auto split_msg = t.asking->message(asker(2));
            Key& splitting = at(name_of(t.asking->target));
            auto t2 = splitting.send(split_msg);
            ASSERT_TRUE(t2.asking);
            // The new segment adopts before the old one is answered and lets go, and the
            // coordinator is answered last, so no key is ever without a holder.
            at(name_of(t2.asking->target)).send(t2.asking->message(asker(3)));
            splitting.answered(split_msg, P(nullptr).b);
            coordinator.answered(grow, P(nullptr).b);
        }
    }
    auto n = tavox::py::collections::fields::integer_in(coordinator.state, "segments", 1);
    // 300 keys with a growth after every 25 make 12 growths on top of the first segment.
    EXPECT_EQ(n, 13);
    // Discards the replies to the adds and splits, so that each Get below hears only its own.
    for (auto& [name, s] : segments) s.heard();
    for (const auto& [k, v] : expected) {
        Key& s = at(route(k, n));
        s.send(keyed("Get", k));
        EXPECT_EQ(s.heard(), "r1: [b\"v\"]") << k;
    }
}
