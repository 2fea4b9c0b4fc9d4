/*
 * Pins the msgpack forms that messages between nodes use, by comparing `Writer` output with
 * literal bytes and by feeding `Reading` both good and malformed input. Node identities and
 * targets are checked in both directions, and the typed reads for the exact `Malformed` they
 * return. The last tests cover `whole`, which appends a message completely or not at all, and
 * `Measure`, which must count the same bytes a `Writer` appends for the same calls.
 */
#include "tavox/core/wire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <vector>

#include <sys/mman.h>

#include "hex.hpp"

using tavox::core::bytes::Bytes;
using tavox::core::node::Entity;
using tavox::core::node::NodeId;
using tavox::core::node::Reply;
using tavox::core::node::Target;
using tavox::core::wire::Malformed;
using tavox::core::wire::Reading;
using tavox::core::wire::Writer;
using tavox::core::schema::msgpack::TooLong;
using tavox::test::hex;
using tavox::test::to_hex;

namespace {

NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

// Hex text of one byte repeated sixteen times with spaces between, as `hex` and `to_hex` use it.
// Cutting the first three characters off leaves fifteen bytes, which the failure cases below use
// for an incarnation that is too short.
std::string sixteen(const char* byte) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += std::string(i ? " " : "") + byte;
    return s;
}

}  // namespace

TEST(Wire, NodeBytes) {
    Bytes out;
    Writer(out).node(id("10.0.0.1:7000", 1));
    EXPECT_EQ(to_hex(out), "82 A7 61 64 64 72 65 73 73 AD 31 30 2E 30 2E 30 2E 31 3A 37 30 30 30 "
                           "AB 69 6E 63 61 72 6E 61 74 69 6F 6E C4 10 " +
                               sixteen("01"));
    // A writer appends to its buffer, so the buffer has to be emptied between cases.
    out.clear();
    Writer(out).node(id(std::nullopt, 1));
    // An absent address is written as nil (C0) and its key stays, so the map still has two
    // entries.
    EXPECT_EQ(to_hex(out), "82 A7 61 64 64 72 65 73 73 C0 AB 69 6E 63 61 72 6E 61 74 69 6F 6E C4 10 " +
                               sixteen("01"));
    Reading r(out);
    EXPECT_EQ(*r.node(), id(std::nullopt, 1));
}

TEST(Wire, TargetBytesAndRoundTrip) {
    Bytes out;
    Writer(out).target(Reply{id(std::nullopt, 0), -1});
    // The reply's number comes last, and -1 fits into the single byte 0xFF.
    EXPECT_EQ(out.back(), 0xFF);
    out.clear();
    Writer(out).target(Reply{id("a:1", 0), 200});
    // 200 is above 127, so it takes the marker CC and one more byte.
    EXPECT_EQ(to_hex(Bytes(out.end() - 2, out.end())), "CC C8");
    Reading r(out);
    EXPECT_EQ(*r.target(), Target(Reply{id("a:1", 0), 200}));

    out.clear();
    Writer(out).target(Entity{"m:Counter", "k1"});
    // An entity is an array of three: the tag "e", then type and key. A reply has the tag "r" and
    // four items.
    EXPECT_EQ(to_hex(out), "93 A1 65 A9 6D 3A 43 6F 75 6E 74 65 72 A2 6B 31");
    Reading r2(out);
    EXPECT_EQ(*r2.target(), Target(Entity{"m:Counter", "k1"}));
}

TEST(Wire, ReadingNode) {
    // incarnation first, nil address, then an unknown key holding an array.
    Bytes b = hex("83 AB 69 6E 63 61 72 6E 61 74 69 6F 6E C4 10 " + sixteen("02") +
                  " A7 61 64 64 72 65 73 73 C0 A1 78 92 01 02");
    Reading r(b);
    EXPECT_EQ(*r.node(), id(std::nullopt, 2));
    // The unknown key "x" and its array were consumed as well, which matters when more data
    // follows the node.
    EXPECT_TRUE(r.at_end());

    struct Case {
        std::string bytes;
        Malformed error;
    } cases[] = {
        {"81 A7 61 64 64 72 65 73 73 C0", Malformed::end()},
        {"81 AB 69 6E 63 61 72 6E 61 74 69 6F 6E C4 0F " + sixteen("00").substr(3), Malformed::end()},
        {"80", Malformed::end()},
        {"81 05 C0", Malformed::mismatch("str", 0x05)},
        {"91 C0", Malformed::mismatch("map", 0x91)},
    };
    for (auto& c : cases) {
        Bytes in = hex(c.bytes);
        // A key that is absent and an incarnation of fifteen bytes are both reported as an early
        // end, while a wrong type is reported with the byte that was found.
        EXPECT_EQ(Reading(in).node().error(), c.error) << c.bytes;
    }
}

// An address longer than any a node may have is refused wherever the wire
// carries one: in a node and in a reply slot.
TEST(Wire, AddressesHaveALengthBound) {
    const auto limit = tavox::core::node::address_limit;
    // The limit itself is still accepted; one byte more is refused.
    for (std::size_t length : {limit, limit + 1}) {
        NodeId n = id(std::string(length, 'h'), 3);
        Bytes node, slot;
        Writer(node).node(n);
        Writer(slot).target(Reply{n, 1});
        auto read = Reading(node).node();
        auto target = Reading(slot).target();
        EXPECT_EQ(read.has_value(), length == limit) << length;
        EXPECT_EQ(target.has_value(), length == limit) << length;
        if (read) {
            EXPECT_EQ(*read, n);
        }
    }
}

TEST(Wire, ReadingTarget) {
    // The items are the tag "r", a nil address, sixteen incarnation bytes and the number 7.
    Bytes reply = hex("94 A1 72 C0 C4 10 " + sixteen("00") + " 07");
    EXPECT_EQ(*Reading(reply).target(), Target(Reply{id(std::nullopt, 0), 7}));

    struct Case {
        std::string bytes;
        Malformed error;
    } cases[] = {
        {"92 A1 65 A1 61", Malformed::end()},
        {"94 A1 65 A1 61 A1 62 A1 63", Malformed::end()},
        {"93 A1 78 A1 61 A1 62", Malformed::end()},
        {"93 A0 A1 61 A1 62", Malformed::end()},
        {"93 A2 65 65 A1 61 A1 62", Malformed::end()},
        {"94 A1 72 C0 C4 10 " + sixteen("00") + " CF 80 00 00 00 00 00 00 00", Malformed::shape("a signed 64-bit int", "a larger one")},
        {"94 A1 72 C0 C4 0F " + sixteen("00").substr(3) + " 07", Malformed::end()},
    };
    for (auto& c : cases) {
        Bytes in = hex(c.bytes);
        // An unknown, empty or two-letter tag and an item count that does not suit the tag give
        // the same error as a cut-off payload. A number of 2^63 has an error of its own, since it
        // does not fit a signed 64-bit int.
        EXPECT_EQ(Reading(in).target().error(), c.error) << c.bytes;
    }
}

TEST(Wire, TypedReads) {
    using Read = std::function<Malformed(Reading&)>;
    // The reads return different result types; taking just the error out of each lets one table
    // hold them.
    auto error = [](auto result) { return result.error(); };
    struct Case {
        const char* what;
        const char* bytes;
        Read read;
        Malformed failure;
    } cases[] = {
        {"an int above 2^63 - 1", "CF 80 00 00 00 00 00 00 00", [&](Reading& r) { return error(r.int_()); },
         Malformed::shape("a signed 64-bit int", "a larger one")},
        {"a negative unsigned", "FF", [&](Reading& r) { return error(r.unsigned_()); },
         Malformed::shape("an unsigned int", "a negative one")},
        {"an int for a float", "01", [&](Reading& r) { return error(r.float_()); }, Malformed::mismatch("float", 0x01)},
        {"nothing for nil", "", [&](Reading& r) { return error(r.nil()); }, Malformed::end()},
        {"a tagged record of three", "93 A5 53 74 61 74 65 80 80", [&](Reading& r) { return error(r.tagged()); },
         Malformed::shape("a tagged record of 2 items", "an array of another length")},
        {"a tagged record without its map", "92 A5 53 74 61 74 65 05",
         [&](Reading& r) { return error(r.tagged()); }, Malformed::mismatch("map", 0x05)},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        Reading r(b);
        EXPECT_EQ(c.read(r), c.failure) << c.what;
    }

    // D0 marks a signed byte. The unsigned read goes by the value, so a positive 5 in signed form
    // is accepted.
    Bytes b = hex("D0 05");
    EXPECT_EQ(*Reading(b).unsigned_(), 5u);
    // CA marks a 32-bit float, and 3F 80 00 00 is 1.0 in that form.
    b = hex("CA 3F 80 00 00");
    EXPECT_EQ(*Reading(b).float_(), 1.0);
    // nil() looks without taking another kind of value.
    b = hex("05");
    Reading other(b);
    EXPECT_EQ(*other.nil(), false);
    // The position has not moved, so the caller can go on and read the 5 as another type.
    EXPECT_EQ(other.pos(), 0u);
    b = hex("C0");
    Reading nil(b);
    EXPECT_EQ(*nil.nil(), true);
    EXPECT_TRUE(nil.at_end());
    b = hex("92 A5 53 74 61 74 65 81 A1 61 01");
    auto t = Reading(b).tagged();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->first, "State");
    // The second part is the number of entries in the record's map, which the caller needs to read
    // them.
    EXPECT_EQ(t->second, 1u);
}

TEST(Wire, NodeOrder) {
    // A node without an address sorts before those with one, whatever its incarnation. Addresses
    // compare as text, so "a:1" comes before "a:10" as its prefix, and the incarnation decides
    // between equal addresses.
    std::vector<NodeId> ids{id("b:1", 0), id("a:10", 0), id(std::nullopt, 0xff), id("a:1", 0),
                            id(std::nullopt, 0)};
    std::sort(ids.begin(), ids.end());
    std::vector<NodeId> want{id(std::nullopt, 0), id(std::nullopt, 0xff), id("a:1", 0), id("a:10", 0),
                             id("b:1", 0)};
    EXPECT_EQ(ids, want);
    // Bytes above 0x7f sort after ASCII (unsigned comparison).
    EXPECT_LT(id("a", 0), id("\xc3\xa9", 0));
}

TEST(Wire, IncarnationText) {
    NodeId n;
    // Multiples of 17 are bytes with two equal hex digits, from 0x00 to 0xFF, so each byte can be
    // recognized in the text.
    for (int i = 0; i < 16; ++i) n.incarnation[i] = std::uint8_t(i * 17);
    EXPECT_EQ(n.incarnation_text(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Wire, AMessageWithALengthMsgpackCannotWriteIsLeftOutWhole) {
    // 2^32 bytes of address space that nobody reads: a writer that copied
    // them would fault.
    const std::uint64_t n = std::uint64_t(1) << 32;
    // PROT_NONE makes any access to the range fault, and with MAP_NORESERVE the 4 GiB are not
    // backed by memory.
    void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const std::string_view text(static_cast<const char*>(p), n);
    const tavox::core::bytes::ByteView bytes(static_cast<const std::uint8_t*>(p), n);
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        std::uint64_t refused;
    };
    const std::vector<Case> cases = {
        {"a str", [&](Writer& w) { w.str(text); }, n},
        {"a bin", [&](Writer& w) { w.bin(bytes); }, n},
        {"an array", [&](Writer& w) { w.array(n); }, n},
        {"a map", [&](Writer& w) { w.map(~std::uint64_t(0)); }, ~std::uint64_t(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the buffer held before stays; nothing of the message is left.
        Bytes out = hex("01 02");
        // The refused length sits in the middle: a header and a key come before it, and more calls
        // follow. The earlier part must be taken back, and the later calls must not make the
        // message count as written.
        auto written = tavox::core::wire::whole(out, [&](Writer& w) {
            w.tagged("Kind", 2);
            w.str("value");
            c.write(w);
            w.str("after");
            w.uint(7);
        });
        ASSERT_FALSE(written);
        // The error carries the length that was refused, which for the map is 2^64 - 1.
        EXPECT_EQ(written.error(), TooLong{c.refused});
        EXPECT_EQ(to_hex(out), "01 02");
    }
    // `text` and `bytes` point into this range, so it can go only after the last case has run.
    munmap(p, n);
    // A message within the lengths is appended as written.
    Bytes out = hex("01");
    EXPECT_TRUE(tavox::core::wire::whole(out, [](Writer& w) { w.str("ab"); }));
    EXPECT_EQ(to_hex(out), "01 A2 61 62");
}

// A Measure counts what a Writer appends for the same calls, at every
// boundary of every header form.
TEST(Wire, MeasureCountsWhatTheWriterWrites) {
    using tavox::core::wire::Measure;
    // Each entry makes the same call on both objects, so a difference in size comes from the
    // counting and not from the arguments.
    std::vector<std::function<void(Writer&, Measure&)>> calls;
    // The values lie on both sides of each change of form: one byte up to 127, then one, two, four
    // and eight bytes after the marker.
    for (std::uint64_t v : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull})
        calls.push_back([v](Writer& w, Measure& m) { w.uint(v), m.uint(v); });
    // Negative numbers change form below -32, -128, -32768 and -2147483648; 200 checks a positive
    // value given to the signed call.
    for (std::int64_t v : {0ll, 200ll, -1ll, -32ll, -33ll, -128ll, -129ll, -32768ll, -32769ll, -2147483648ll,
                           -2147483649ll})
        calls.push_back([v](Writer& w, Measure& m) { w.int_(v), m.int_(v); });
    // Strings change header after 31, 255 and 65535 bytes. Raw bytes have no one-byte header, so
    // for them 31 and 32 use the same form.
    for (std::size_t n : {0, 31, 32, 255, 256, 65535, 65536}) {
        calls.push_back([n](Writer& w, Measure& m) {
            std::string s(n, 'x');
            w.str(s), m.str(s);
        });
        calls.push_back([n](Writer& w, Measure& m) {
            Bytes b(n, 1);
            w.bin(b), m.bin(b);
        });
    }
    for (std::uint64_t n : {0ull, 15ull, 16ull, 65535ull, 65536ull}) {
        // Only the header is written here, so a count of 65536 needs no elements.
        calls.push_back([n](Writer& w, Measure& m) { w.array(n), m.array(n); });
        calls.push_back([n](Writer& w, Measure& m) { w.map(n), m.map(n); });
    }
    for (auto address : {std::optional<std::string>{}, std::optional<std::string>{"10.0.0.1:7000"},
                         std::optional<std::string>{std::string(40, 'a')}})
        calls.push_back([address](Writer& w, Measure& m) { w.node(id(address, 3)), m.node(id(address, 3)); });
    calls.push_back([](Writer& w, Measure& m) { w.nil(), m.nil(); });
    calls.push_back([](Writer& w, Measure& m) { w.tagged("Reply", 2), m.tagged("Reply", 2); });
    calls.push_back([](Writer& w, Measure& m) {
        // A key of 300 bytes is over 255 and needs a 16-bit length inside the entity.
        std::string key(300, 'k');
        w.entity("Deliver", 17, "actor", key), m.entity("Deliver", 17, "actor", key);
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The buffer starts with one byte that is not part of the message, hence the subtraction
        // below; a measure starts at zero.
        Bytes out{9};
        Writer w(out);
        Measure m;
        calls[i](w, m);
        EXPECT_EQ(m.size(), out.size() - 1) << "call " << i;
    }
}
