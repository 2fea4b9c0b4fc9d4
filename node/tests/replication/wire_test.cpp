/*
 * Checks the replication wire format from both sides: messages encoded and read back, and payloads
 * built by hand so that they can hold what the encoder would not write. The helpers at the top
 * build node ids, epochs and stamps from small numbers, and payload() joins named fields into one
 * message of a chosen kind. The tests then fix exact bytes, field order, defaults, refusals, the
 * cost of false counts and the shapes of lists. A refused payload shows as an empty result of
 * wire::decode, which drops() turns into a bool.
 */
#include "tavox/node/replication/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "allocations.hpp"
#include "hex.hpp"

namespace wire = tavox::node::replication::wire;
namespace msg = tavox::core::replication::messages;
namespace ho = tavox::core::handoff::messages;
using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;
using tavox::core::wire::Malformed;
using tavox::core::wire::Writer;
using tavox::test::hex;
using tavox::test::to_hex;

namespace {

// Every byte of the incarnation gets the fill value, so two ids with the same address and
// different fills are different nodes.
NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

// The address is fixed, so epochs made here differ by round, and by node only when a fill is
// given.
msg::Epoch epoch(std::uint64_t round, std::uint8_t fill = 1) { return {round, id("10.0.0.1:7000", fill)}; }
msg::Stamp stamp(std::uint64_t round, std::uint64_t version) { return {epoch(round), version}; }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A hand-written payload: [kind, {name: value, ...}] with each value written by a function.
using Field = std::pair<std::string, std::function<void(Writer&)>>;
// Writes the fields in the order given and counts them as given. Nothing is sorted, merged or
// checked, so a test can repeat a name, leave out a required field or add an unknown one.
Bytes payload(std::string_view kind, const std::vector<Field>& fields) {
    Bytes out;
    Writer w(out);
    w.tagged(kind, fields.size());
    for (const auto& [name, value] : fields) {
        w.str(name);
        value(w);
    }
    return out;
}

Field str(std::string name, std::string v) {
    return {std::move(name), [v](Writer& w) { w.str(v); }};
}
Field epoch_field(std::string name, msg::Epoch e) {
    return {std::move(name), [e](Writer& w) { msg::write_epoch(w, e); }};
}
// The bytes go straight into the writer's output, past its own type handling, which is how wrong
// types get into a payload. They should form one complete value, or the fields after them are read
// from the wrong place.
Field raw(std::string name, std::string hex_text) {
    return {std::move(name), [h = hex(hex_text)](Writer& w) { w.out().insert(w.out().end(), h.begin(), h.end()); }};
}

// A failed decode is reported here with the kind, and a default message is returned so that the
// caller's comparison still runs instead of reading an empty optional.
wire::Message round_trip(const wire::Message& m) {
    auto decoded = wire::decode(wire::encode(m));
    EXPECT_TRUE(decoded) << wire::kind_of(m);
    return decoded ? *decoded : wire::Message{};
}

bool drops(const Bytes& b) { return !wire::decode(b).has_value(); }

// std::get throws if the message is not a Request or the request is not a Prepare, which fails the
// test that asked.
const msg::Prepare& prepare_of(const wire::Message& m) { return std::get<msg::Prepare>(std::get<msg::Request>(m)); }

}  // namespace

TEST(ReplicationWire, PrepareBytes) {
    msg::Prepare p{"a", "k", {7, id(std::nullopt, 0)}};
    // Written out by hand rather than taken from the encoder, so that an encoder and decoder
    // changed together still fail here.
    Bytes expected = hex(
        "92 a7 50 72 65 70 61 72 65 83 a5 61 63 74 6f 72 a1 61 a3 6b 65 79 a1 6b a5 65 70 6f 63 68 82 a5 72 6f 75 6e "
        "64 07 a4 6e 6f 64 65 82 a7 61 64 64 72 65 73 73 c0 ab 69 6e 63 61 72 6e 61 74 69 6f 6e c4 10"
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Guards the literal itself: a byte lost while editing the hex would otherwise look like an
    // encoder fault.
    ASSERT_EQ(expected.size(), 83u);
    wire::Message m{msg::Request{p}};
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(to_hex(wire::encode(m)), to_hex(expected));
    auto back = wire::decode(expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(prepare_of(*back), p);
}

TEST(ReplicationWire, TombstoneAndBaseBytes) {
    Bytes out;
    Writer w(out);
    // pages_of is called directly, without a message around it, so the expected bytes are the page
    // list alone.
    wire::pages_of(w, msg::tombstone());
    EXPECT_EQ(to_hex(out), to_hex(hex("91 92 a8 40 64 65 6c 65 74 65 64 c4 00")));

    // "base" followed by nil without a base, by ["Stamp", stamp map] with one.
    auto after_base = [](const Bytes& b) {
        // The search matches the name with its length byte. The actor and key used below are one
        // letter each, so they cannot match before the field itself.
        Bytes name = hex("a4 62 61 73 65");
        auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
        return Bytes(at + name.size(), b.end());
    };
    msg::Accept a{"a", "k", stamp(1, 2), std::nullopt, 0, true, {}, {}};
    EXPECT_EQ(after_base(wire::encode(msg::Request{a}))[0], 0xc0);

    // The same message, now with a base: its version 1 precedes the stamp's version 2 in the same
    // round.
    a.base = stamp(1, 1);
    // Starts with the tag bytes. The writer then appends the stamp map to the same buffer, which
    // gives the whole expected value.
    Bytes expected = hex("92 a5 53 74 61 6d 70");
    Writer sw(expected);
    msg::write_stamp(sw, *a.base);
    auto rest = after_base(wire::encode(msg::Request{a}));
    ASSERT_GE(rest.size(), expected.size());
    // Only the front is compared, since the fields after the base follow in the payload.
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + expected.size()), expected);
}

TEST(ReplicationWire, EveryKindRoundTrips) {
    // Covers a page with bytes, an empty page, and one of 70000 bytes, whose length does not fit
    // in 16 bits (at most 65535).
    msg::PageMap pages{{"a", bytes("xyz")}, {"@active", {}}, {"big", Bytes(70000, 7)}};
    msg::Copy empty_copy{};
    msg::Copy full_copy{"k1", stamp(3, 4), epoch(5, 9), pages, 2, true};
    // Pairs most kinds in a bare and a filled form: empty strings, a missing address, absent
    // optionals and empty lists on one side, and the largest values, such as part 4294967295 and a
    // bound of ~0ull, on the other.
    std::vector<wire::Message> cases = {
        msg::Request{msg::Prepare{"a", "k", epoch(1)}},
        msg::Request{msg::Prepare{"", "", {0, id(std::nullopt, 0)}}},
        msg::Request{msg::Accept{"a", "k", stamp(1, 2), std::nullopt, 0, false, {}, {}}},
        msg::Request{msg::Accept{"a", "k", stamp(1, 2), stamp(1, 1), 4294967295u, true, pages, {"x", "y"}}},
        msg::Request{msg::FetchPages{"a", "k", epoch(2), {}, 0}},
        msg::Request{msg::FetchPages{"a", "k", epoch(2), {"a", "b"}, 3}},
        msg::Request{msg::Bury{"a", "k", stamp(9, 9), id(std::nullopt, 3)}},
        msg::Reply{msg::Promise{"a", "k", epoch(1), id("h:1", 2), std::nullopt, {}, {}, false}},
        msg::Reply{msg::Promise{"a", "k", epoch(1), id("h:1", 2), stamp(1, 5), {{"a", 3}, {"b", 0}}, pages, true}},
        msg::Reply{msg::Rejected{"a", "k", id("h:1", 2), epoch(8)}},
        msg::Reply{msg::Pages{"a", "k", epoch(1), std::nullopt, 0, false, {}}},
        msg::Reply{msg::Pages{"a", "k", epoch(1), stamp(2, 2), 7, true, pages}},
        msg::Reply{msg::Accepted{"a", "k", stamp(1, 1), id("h:1", 2), true}},
        msg::Reply{msg::NeedFull{"a", "k", stamp(1, 1), id("h:1", 2)}},
        msg::Reply{msg::Buried{"a", "k", stamp(1, 1), id("h:1", 2), false}},
        ho::Pull{ho::PullRange{"a", id("h:2", 4), 0, {}}},
        ho::Pull{ho::PullRange{"a", id("h:2", 4), 1ull << 40, {{1, 2}, {~0ull, 0}}}},
        ho::Pull{ho::RangeKeys{"a", id("h:2", 4), 5, 6, 7, true, true, {}}},
        ho::Pull{ho::RangeKeys{"a", id("h:2", 4), 5, 6, 7, false, false, {empty_copy, full_copy}}},
        ho::Pull{ho::RangeKeys{"a", id("h:2", 4), 5, 6, 7, true, false, {}, false}},
        ho::Pull{ho::HandKeys{"a", id(std::nullopt, 4), 6, 0, false, {}}},
        ho::Pull{ho::HandKeys{"a", id(std::nullopt, 4), 6, 1, true, {full_copy}}},
        ho::Pull{ho::TookKeys{"a", id("h:2", 4), {}}},
        ho::Pull{ho::TookKeys{"a", id("h:2", 4), {"k1", "k2"}}},
    };
    // Equality of the decoded message with the original catches a field that is written but not
    // read, which would come back as its default.
    for (const auto& m : cases) EXPECT_EQ(round_trip(m), m) << wire::kind_of(m);

    // The bytes of every case, as peers of every version read and write them:
    // FNV-1a over each encoding and its length, which any changed byte changes.
    std::uint64_t fingerprint = 0xcbf29ce484222325ULL;
    // Each byte is xored in before the multiplication, so the order of the bytes counts as well as
    // their values.
    auto mix = [&](std::uint8_t b) { fingerprint = (fingerprint ^ b) * 0x100000001b3ULL; };
    for (const auto& m : cases) {
        const Bytes encoded = wire::encode(m);
        // The length goes in first as eight bytes, lowest first. Without it, a byte moved from the
        // end of one encoding to the start of the next would leave the sum unchanged.
        for (int shift = 0; shift < 64; shift += 8) mix(std::uint8_t(encoded.size() >> shift));
        for (auto b : encoded) mix(b);
    }
    // The constant depends on the list of cases too: adding, removing or reordering a case changes
    // it even when the format stays the same.
    EXPECT_EQ(fingerprint, 0x5bb76a323b3f8535ULL);
}

TEST(ReplicationWire, FieldOrderAndUnknownFields) {
    auto e = epoch(7);
    auto forward = payload("Prepare", {str("actor", "a"), str("key", "k"), epoch_field("epoch", e)});
    // The same three fields backwards, with two unknown names after them. The decoder has to step
    // over a whole nested value to find the end of the first unknown one.
    auto reversed = payload("Prepare", {epoch_field("epoch", e), str("key", "k"), str("actor", "a"),
                                        raw("whatever", "93 01 02 03"), raw("more", "c0")});
    auto a = wire::decode(forward), b = wire::decode(reversed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(prepare_of(*a), (msg::Prepare{"a", "k", e}));

    // A valid message followed by further bytes.
    auto trailing = forward;
    // The decoder stops at the end of the first message, so what follows it does not make the
    // payload invalid.
    trailing.push_back(0xc1);
    ASSERT_TRUE(wire::decode(trailing));
    EXPECT_EQ(*wire::decode(trailing), *a);

    // The later of two values of one field.
    auto twice = payload("Prepare", {str("actor", "x"), str("actor", "a"), str("key", "k"), epoch_field("epoch", e)});
    ASSERT_TRUE(wire::decode(twice));
    EXPECT_EQ(prepare_of(*wire::decode(twice)).actor, "a");
}

TEST(ReplicationWire, DefaultsAndRequiredFields) {
    auto e = epoch(7);
    // Only the epoch is given, so actor and key come back as empty strings rather than making the
    // payload invalid.
    auto bare = wire::decode(payload("Prepare", {epoch_field("epoch", e)}));
    ASSERT_TRUE(bare);
    EXPECT_EQ(prepare_of(*bare), (msg::Prepare{"", "", e}));

    // An epoch has no default. Leaving it out, giving nil or, for the promised epoch of a
    // Rejected, giving an empty map each refuses the message.
    EXPECT_TRUE(drops(payload("Prepare", {str("actor", "a"), str("key", "k")})));
    EXPECT_TRUE(drops(payload("Prepare", {str("actor", "a"), raw("epoch", "c0")})));
    EXPECT_TRUE(drops(payload("Rejected", {raw("promised", "80")})));

    // A missing part reads as 0, the same value a request for the first part would carry.
    auto fetch = wire::decode(payload("FetchPages", {epoch_field("epoch", e)}));
    ASSERT_TRUE(fetch);
    EXPECT_EQ(std::get<msg::FetchPages>(std::get<msg::Request>(*fetch)).part, 0u);

    // A stream from a peer that does not say whether it keeps the tokens is
    // taken as one that keeps them, as before the field was written.
    auto keys = wire::decode(payload("RangeKeys", {str("actor", "a"), Field{"replica", [](Writer& w) { w.node(id("h:2", 4)); }}}));
    ASSERT_TRUE(keys);
    EXPECT_TRUE(std::get<ho::RangeKeys>(std::get<ho::Pull>(*keys)).keeps);
}

TEST(ReplicationWire, MalformedPayloads) {
    auto e = epoch(7);
    // Adds one field to a Prepare that is valid without it, so the added field alone decides the
    // outcome. Part, final and base are not members of a Prepare, yet a wrong type in them refuses
    // it: known names are checked whatever the kind, while unknown names are skipped.
    auto with = [&](Field f) { return payload("Prepare", {str("actor", "a"), str("key", "k"), epoch_field("epoch", e), f}); };
    struct Case {
        const char* what;
        Bytes bytes;
        bool decodes;
    };
    // The part cases mark the edge of 32 bits: 4294967295 is read and 4294967296 is refused. A
    // signed encoding is accepted while its value is not negative, but a float is refused even
    // when it is zero.
    std::vector<Case> cases = {
        {"part -1", with(raw("part", "ff")), false},
        {"part as text", with(raw("part", "a1 31")), false},
        {"part 2^32", with(raw("part", "cf 00 00 00 01 00 00 00 00")), false},
        {"part 2^32-1", with(raw("part", "ce ff ff ff ff")), true},
        {"part as signed non-negative", with(raw("part", "d1 00 05")), true},
        {"part as float", with(raw("part", "cb 00 00 00 00 00 00 00 00")), false},
        {"final as 1", with(raw("final", "01")), false},
        {"final true", with(raw("final", "c3")), true},
        {"base of one element", with(raw("base", "91 a5 53 74 61 6d 70")), false},
        {"base as a map", with(raw("base", "80")), false},
        {"unknown kind", payload("Prepared", {epoch_field("epoch", e)}), false},
        {"kind not text", hex("92 01 80"), false},
        {"not an array", hex("81 a1 61 01"), false},
        {"array of three", hex("93 a7 50 72 65 70 61 72 65 80 c0"), false},
        {"range without end",
         payload("PullRange", {raw("node", "82 a7 61 64 64 72 65 73 73 c0 ab 69 6e 63 61 72 6e 61 74 69 6f 6e c4 10 "
                                           "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                               raw("ranges", "91 81 a5 73 74 61 72 74 01")}),
         false},
        {"bad utf-8 key", payload("Prepare", {str("actor", "\xff"), epoch_field("epoch", e)}), false},
    };
    // The case's description is printed on failure, as the loop would otherwise not tell which
    // payload it was.
    for (const auto& c : cases) EXPECT_EQ(wire::decode(c.bytes).has_value(), c.decodes) << c.what;

    // Cut short anywhere.
    auto whole = wire::encode(msg::Request{msg::Accept{"a", "k", stamp(1, 2), stamp(1, 1), 3, true,
                                                       {{"p", bytes("data")}}, {"q"}}});
    // Starts at 0, the empty payload, and stops one byte short of the whole message.
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_TRUE(drops(Bytes(whole.begin(), whole.begin() + n))) << n;
}

// A list that claims as many items as the payload has bytes left, and whose
// first item is of the wrong kind: refused before the decoder has spent more
// than a small part of the payload's size on it.
TEST(ReplicationWire, ClaimedCountsCostNothingBeforeTheyRead) {
    // 1048576 items, each one byte long, so the payload is a little over 1 MiB.
    constexpr std::uint32_t count = 1 << 20;
    auto claimed = [&](std::string kind, std::string field) {
        Bytes out;
        Writer w(out);
        w.tagged(kind, 1);
        w.str(field);
        out.push_back(0xdd);  // array 32
        // The count is written highest byte first, as the array header needs.
        for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(count >> shift));
        // As many bytes as items claimed, so comparing the count with the bytes left does not
        // refuse the list. The refusal has to come from reading the first item.
        out.insert(out.end(), count, 0xc0);  // nil: no name, no copy, no range
        return out;
    };
    struct Case {
        std::string kind, field;
    };
    for (const auto& [kind, field] : std::vector<Case>{{"FetchPages", "names"},
                                                        {"Accept", "dropped"},
                                                        {"TookKeys", "keys"},
                                                        {"HandKeys", "keys"},
                                                        {"Promise", "sizes"},
                                                        {"Accept", "pages"},
                                                        {"PullRange", "ranges"}}) {
        auto bytes = claimed(kind, field);
        // Created after the payload is built, so that the payload's own allocation is not
        // measured.
        tavox::test::Largest largest;
        if (!largest.seen()) GTEST_SKIP() << "allocations are seen only under a sanitizer";
        EXPECT_FALSE(wire::decode(bytes).has_value()) << kind << " " << field;
        // A quarter of the payload is about 262 thousand bytes. A decoder that reserved room for a
        // million items before reading the first would go far past it.
        EXPECT_LT(largest.bytes(), bytes.size() / 4) << kind << " " << field;
    }
}

TEST(ReplicationWire, OptionalTagsAndPages) {
    auto s = stamp(2, 3);
    Bytes stamp_map;
    Writer sw(stamp_map);
    msg::write_stamp(sw, s);
    // The tag is a parameter and the stamp map after it stays the same, so the two payloads below
    // differ in nothing but the text of the tag.
    auto promise_with = [&](std::string tag_hex) {
        return payload("Promise", {epoch_field("epoch", epoch(2)),
                                   raw("replica", "82 a7 61 64 64 72 65 73 73 c0 ab 69 6e 63 61 72 6e 61 74 69 6f 6e "
                                                  "c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
                                   raw("accepted", tag_hex + to_hex(stamp_map))});
    };
    auto a = wire::decode(promise_with("92 a5 53 74 61 6d 70"));
    auto b = wire::decode(promise_with("92 a3 61 6e 79"));
    ASSERT_TRUE(a && b);
    // The text of the tag is not compared with a name: both spellings give the same accepted
    // stamp.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::get<msg::Promise>(std::get<msg::Reply>(*a)).accepted, s);

    // Pages out of order, one name twice: an ordered map holding the later bytes.
    auto pages = wire::decode(payload(
        "Pages", {epoch_field("epoch", epoch(2)),
                  raw("pages", "93 92 a1 62 c4 01 01 92 a1 61 c4 01 02 92 a1 62 c4 01 03")}));
    ASSERT_TRUE(pages);
    auto got = std::get<msg::Pages>(std::get<msg::Reply>(*pages)).pages;
    EXPECT_EQ(got, (msg::PageMap{{"a", {2}}, {"b", {3}}}));
}

TEST(ReplicationWire, KeysByKind) {
    auto node_hex = std::string(
        "82 a7 61 64 64 72 65 73 73 c0 ab 69 6e 63 61 72 6e 61 74 69 6f 6e c4 10 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00");
    // The name "keys" means different things by kind: a list of texts in TookKeys and a list of
    // copies in HandKeys. The same bytes are therefore read in one and refused in the other.
    auto texts = raw("keys", "92 a1 61 a1 62");
    auto took = wire::decode(payload("TookKeys", {raw("replica", node_hex), texts}));
    ASSERT_TRUE(took);
    EXPECT_EQ(std::get<ho::TookKeys>(std::get<ho::Pull>(*took)).keys, (msg::Names{"a", "b"}));
    EXPECT_TRUE(drops(payload("HandKeys", {raw("node", node_hex), texts})));

    // A copy with no fields is valid and equals a default Copy, so none of its fields is required.
    auto empty = wire::decode(payload("HandKeys", {raw("node", node_hex), raw("keys", "91 80")}));
    ASSERT_TRUE(empty);
    auto keys = std::get<ho::HandKeys>(std::get<ho::Pull>(*empty)).keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0], msg::Copy{});

    // The end is given before the start and is the smaller number. The range is kept as {5, 1},
    // neither swapped nor refused.
    auto backwards = wire::decode(payload(
        "PullRange", {raw("node", node_hex), raw("ranges", "91 82 a3 65 6e 64 01 a5 73 74 61 72 74 05")}));
    ASSERT_TRUE(backwards);
    auto ranges = std::get<ho::PullRange>(std::get<ho::Pull>(*backwards)).ranges;
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (tavox::core::placement::Range{5, 1}));
}

// The hold's messages: each round-trips, a renewal's bytes are fixed, and one
// without its round or view does not read.
TEST(ReplicationWire, HoldKinds) {
    namespace hold = tavox::core::hold;
    // The values include the largest round next to a view of 0, and an epoch of round 0 without an
    // address, so that zero is not mistaken for a missing field.
    std::vector<wire::Message> cases = {
        hold::Message{hold::Hold{1, 2}},
        hold::Message{hold::Held{~0ull, 0}},
        hold::Message{hold::Released{"a", "k", epoch(3)}},
        hold::Message{hold::Holding{"", "", {0, id(std::nullopt, 0)}}},
    };
    for (const auto& m : cases) EXPECT_EQ(round_trip(m), m) << wire::kind_of(m);
    // Round 1 comes before view 2 in the bytes, which fixes the order of the fields as well as
    // their encoding.
    EXPECT_EQ(to_hex(wire::encode(cases[0])), "92 A4 48 6F 6C 64 82 A5 72 6F 75 6E 64 01 A4 76 69 65 77 02");
    EXPECT_EQ(wire::kind_of(cases[3]), "Holding");
    // The round is present and the view missing, which is enough to refuse it. The Released below
    // lacks its epoch.
    EXPECT_TRUE(drops(payload("Hold", {Field{"round", [](Writer& w) { w.uint(1); }}})));
    EXPECT_TRUE(drops(payload("Released", {str("actor", "a"), str("key", "k")})));
}
