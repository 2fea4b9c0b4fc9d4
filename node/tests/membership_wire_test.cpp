/*
 * Checks the MessagePack form of membership messages in both directions: what encode and record
 * write, and what decode and read_record accept or refuse. Sound messages go through encode and
 * back, while malformed or unusual ones are put together by hand with Writer, since encode would
 * not produce them. The fixtures and builders in the unnamed namespace feed the tests. The cases
 * together fix a rule of tolerance: body and record maps may hold unknown keys in any order, but
 * the outer message map must hold exactly its sender and body.
 */
#include "tavox/node/membership/wire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hex.hpp"
#include "tavox/core/wire.hpp"

using namespace tavox::node::membership::wire;
namespace views = tavox::core::membership::views;
namespace broadcast = tavox::core::membership::broadcast;
using tavox::core::membership::table::Status;
using tavox::core::wire::Writer;
using tavox::test::hex;
using tavox::test::to_hex;

namespace {

// Every byte of the incarnation gets the same fill value, so nodes built with different fills
// differ even where neither has an address.
NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

// anon has no address and stands for a client. These constants must stay above ra and rb, which
// copy a and b during initialization in order of definition.
const NodeId a = id("10.0.0.1:7000", 1), b = id("10.0.0.2:7000", 2), anon = id(std::nullopt, 3);
// ra fills every field, while rb has incarnation 0 and no types, so the two cover a full and a
// nearly empty record.
const Record ra{a, 7, {"m:A", "m:B"}, Status::suspect};
const Record rb{b, 0, {}, Status::left};

// Lets the byte tests splice in a node without spelling out its bytes. The node's own encoding
// therefore comes from Writer and is not checked by those tests.
std::string node_hex(const NodeId& n) {
    Bytes out;
    Writer(out).node(n);
    return to_hex(out);
}

// ["Message", {"sender": ["NodeId", a], "body": [kind, {n pairs written by fields}]}]
Bytes with_body(std::string_view kind, std::uint64_t n, const std::function<void(Writer&)>& fields) {
    // The count n goes into the map header before fields runs, so the callback has to write
    // exactly n keys, each with its value, for the message to be well formed.
    Bytes out;
    Writer w(out);
    w.tagged("Message", 2);
    w.str("sender");
    w.array(2);
    w.str("NodeId");
    w.node(a);
    w.str("body");
    w.tagged(kind, n);
    fields(w);
    return out;
}

// ["Message", {n pairs written by entries}]
Bytes with_entries(std::uint64_t n, const std::function<void(Writer&)>& entries) {
    // Unlike with_body, this leaves the outer map to the caller, so a test can break the sender,
    // the body or the number of entries.
    Bytes out;
    Writer w(out);
    w.tagged("Message", n);
    entries(w);
    return out;
}

// A sound sender entry. Together with ping_entry and a count of 2 it makes a complete message, so
// a case that adds or swaps one thing fails for that thing alone.
void sender_entry(Writer& w) {
    w.str("sender");
    w.array(2);
    w.str("NodeId");
    w.node(a);
}

void ping_entry(Writer& w) {
    w.str("body");
    w.tagged("Ping", 0);
}

// Holds at least one body of each of the 15 kinds, plus the edges: both values of a flag, empty
// lists, a node without an address, the largest 32-bit ttl and the largest 64-bit sequence. A new
// kind needs an entry here and a higher count in EveryMessageRoundTrips.
std::vector<Body> every_body() {
    broadcast::EventId e{b, 42};
    return {
        views::View{views::Join{}},
        views::View{views::ForwardJoin{b, 6}},
        views::View{views::ForwardJoin{anon, 4294967295u}},
        views::View{views::Neighbor{true}},
        views::View{views::Neighbor{false}},
        views::View{views::NeighborReply{true}},
        views::View{views::NeighborReply{false}},
        views::View{views::Disconnect{}},
        views::View{views::Shuffle{a, {b, anon}, 3}},
        views::View{views::Shuffle{a, {}, 0}},
        views::View{views::ShuffleReply{{anon}}},
        views::View{views::ShuffleReply{}},
        broadcast::Broadcast{broadcast::Gossip{e, ra}},
        broadcast::Broadcast{broadcast::Gossip{{a, ~0ULL}, rb}},
        broadcast::Broadcast{broadcast::IHave{e}},
        broadcast::Broadcast{broadcast::Graft{e}},
        broadcast::Broadcast{broadcast::Prune{}},
        Sync{},
        Sync{{ra, rb}},
        SyncReply{{rb}},
        SyncReply{},
        Ping{},
        Ack{},
    };
}

}  // namespace

// An empty Sync still writes its records key with an empty array (90). The key cannot be left out,
// because decode refuses a Sync without it.
TEST(MembershipWire, EmptySyncOfAClientByteByByte) {
    Bytes out = encode(Message{anon, Sync{}});
    EXPECT_EQ(to_hex(out), to_hex(hex("92 A7 4D 65 73 73 61 67 65 82 A6 73 65 6E 64 65 72 92 A6 4E 6F 64 65 49 64 " +
                                      node_hex(anon) + " A4 62 6F 64 79 92 A4 53 79 6E 63 81 A7 72 65 63 6F 72 64 73 90")));
}

// Fixes the key order node, incarnation, status, types. 300 is 0x012C and is written as CD 01 2C,
// and the types given as b, a come out as a, b because they are held in a sorted set.
TEST(MembershipWire, RecordMapInItsOrder) {
    Bytes out;
    record(out, Record{a, 300, {"b", "a"}, Status::leaving});
    EXPECT_EQ(to_hex(out), to_hex(hex("84 A4 6E 6F 64 65 " + node_hex(a) +
                                      " AB 69 6E 63 61 72 6E 61 74 69 6F 6E CD 01 2C"
                                      " A6 73 74 61 74 75 73 A7 6C 65 61 76 69 6E 67"
                                      " A5 74 79 70 65 73 92 A1 61 A1 62")));
}

TEST(MembershipWire, EveryMessageRoundTrips) {
    std::set<std::string_view> kinds;
    for (const Sender& sender : {Sender{ra}, Sender{rb}, Sender{anon}}) {
        for (const Body& body : every_body()) {
            Message m{sender, body};
            // The set outlives the bodies of each pass, so the views from kind_of must not point
            // into a body.
            kinds.insert(kind_of(body));
            Bytes bytes = encode(m);
            auto back = decode(bytes);
            ASSERT_TRUE(back) << kind_of(body);
            EXPECT_EQ(*back, m) << kind_of(body);
            // Equal messages must also give equal bytes, so encoding what was read changes
            // nothing.
            EXPECT_EQ(encode(*back), bytes);
            // Every shorter prefix fails to read.
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                // The cuts start at 0, so empty input is covered too.
                ASSERT_FALSE(decode(tavox::core::bytes::ByteView(bytes).first(cut))) << kind_of(body) << " cut at " << cut;
            }
        }
    }
    // Seven view kinds, four broadcast kinds, and Sync, SyncReply, Ping and Ack. Repeated kinds
    // collapse in the set.
    EXPECT_EQ(kinds.size(), 15u);
}

// A sender is either a full record or a bare node. from gives the node in both cases, and
// from_member is true only for the record.
TEST(MembershipWire, TheSenderNamesTheNode) {
    EXPECT_EQ(Message(Sender{ra}, Ping{}).from(), a);
    EXPECT_TRUE(Message(Sender{ra}, Ping{}).from_member());
    EXPECT_EQ(Message(Sender{anon}, Ping{}).from(), anon);
    EXPECT_FALSE(Message(Sender{anon}, Ping{}).from_member());
}

TEST(MembershipWire, TheMessageMapHasExactlyTwoEntries) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"three entries", with_entries(3, [](Writer& w) {
             // Both needed entries are present and sound, so the count of three alone causes the
             // refusal. An extra key inside a body map would be skipped instead.
             sender_entry(w);
             ping_entry(w);
             w.str("extra");
             w.nil();
         })},
        {"one entry", with_entries(1, [](Writer& w) { sender_entry(w); })},
        {"no body", with_entries(2, [](Writer& w) {
             sender_entry(w);
             w.str("other");
             w.uint(1);
         })},
        {"sender twice", with_entries(2, [](Writer& w) {
             // The count of two is right, but the second sender does not make up for the absent
             // body.
             sender_entry(w);
             sender_entry(w);
         })},
        {"sender of three elements", with_entries(2, [](Writer& w) {
             w.str("sender");
             w.array(3);
             w.str("Record");
             // The record itself is sound; the array around it is one element too long.
             record(w.out(), ra);
             w.nil();
             ping_entry(w);
         })},
        {"sender named Client", with_entries(2, [](Writer& w) {
             w.str("sender");
             w.array(2);
             w.str("Client");
             w.node(a);
             ping_entry(w);
         })},
        {"a record sender that is a node", with_entries(2, [](Writer& w) {
             w.str("sender");
             w.array(2);
             w.str("Record");
             // The tag decides how the value is read, so a node behind "Record" is not taken as a
             // bare node.
             w.node(a);
             ping_entry(w);
         })},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;

    EXPECT_FALSE(decode(hex("92 A7 4D 65 73 73 61 67 66 80")));  // "Messagf"
    Bytes wrong_name = encode(Message{anon, Ping{}});
    wrong_name[1] = 0xa6;  // "Messag", then a string where a map belongs
    EXPECT_FALSE(decode(wrong_name));
    // Entries in the other order read.
    auto swapped = with_entries(2, [](Writer& w) {
        ping_entry(w);
        sender_entry(w);
    });
    EXPECT_EQ(decode(swapped), (Message{a, Ping{}}));
}

TEST(MembershipWire, BodyFieldsInAnyOrderWithOthersSkipped) {
    auto fj = with_body("ForwardJoin", 3, [](Writer& w) {
        w.str("ttl");
        w.uint(2);
        // The unknown key's array has to be skipped with both its elements, or the next read would
        // take 1 for a key instead of reaching "joiner".
        w.str("extra");
        w.array(2);
        w.uint(1);
        w.uint(2);
        w.str("joiner");
        w.node(b);
    });
    EXPECT_EQ(decode(fj), (Message{a, views::View{views::ForwardJoin{b, 2}}}));

    auto shuffle = with_body("Shuffle", 3, [](Writer& w) {
        w.str("sample");
        w.array(1);
        w.node(anon);
        // Shuffle takes its first node from "joiner", the same key that ForwardJoin uses.
        w.str("joiner");
        w.node(b);
        w.str("ttl");
        w.uint(1);
    });
    EXPECT_EQ(decode(shuffle), (Message{a, views::View{views::Shuffle{b, {anon}, 1}}}));

    auto reply = with_body("NeighborReply", 1, [](Writer& w) {
        w.str("priority");
        w.boolean(true);
    });
    EXPECT_EQ(decode(reply), (Message{a, views::View{views::NeighborReply{true}}}));

    // A key given twice keeps its later value.
    auto twice = with_body("Neighbor", 2, [](Writer& w) {
        // The keys differ but fill the same flag: "priority" sets it to false, then "accepted"
        // sets it to true, and Neighbor ends up true.
        w.str("priority");
        w.boolean(false);
        w.str("accepted");
        w.boolean(true);
    });
    EXPECT_EQ(decode(twice), (Message{a, views::View{views::Neighbor{true}}}));

    // Fields the kind has no use for are dropped.
    auto ping = with_body("Ping", 2, [](Writer& w) {
        // Dropped fields must still read as their own types: a ttl of -1 makes the same Ping fail
        // in MalformedBodies.
        w.str("ttl");
        w.uint(3);
        w.str("records");
        w.array(0);
    });
    EXPECT_EQ(decode(ping), (Message{a, Ping{}}));

    // Trailing bytes are not examined.
    Bytes trailing = encode(Message{a, Ack{}});
    // MessagePack never uses the byte c1, so any attempt to read on past the message would fail.
    trailing.push_back(0xc1);
    EXPECT_EQ(decode(trailing), (Message{a, Ack{}}));
}

TEST(MembershipWire, TtlBounds) {
    struct Case {
        const char* bytes;  // the ttl value
        std::optional<std::uint32_t> ttl;
    };
    // The value counts, not the width or sign of its encoding: anything from 0 to 4294967295
    // reads. CF and D3 both carry one more than that and are refused. C0 is nil, and the CB form
    // is the double 2.0, refused although it is a whole number.
    const Case cases[] = {
        {"00", 0},
        {"D0 05", 5},                          // a signed form that is not negative
        {"CE FF FF FF FF", 4294967295u},
        {"CF 00 00 00 01 00 00 00 00", std::nullopt},  // 4,294,967,296
        {"D3 00 00 00 01 00 00 00 00", std::nullopt},
        {"FF", std::nullopt},                  // -1
        {"C0", std::nullopt},
        {"CB 40 00 00 00 00 00 00 00", std::nullopt},
    };
    for (const auto& c : cases) {
        auto bytes = with_body("ForwardJoin", 2, [&](Writer& w) {
            w.str("joiner");
            w.node(b);
            w.str("ttl");
            auto v = hex(c.bytes);
            // The bytes are appended raw, because each case is about one exact encoding that
            // Writer might not choose.
            w.out().insert(w.out().end(), v.begin(), v.end());
        });
        auto got = decode(bytes);
        if (c.ttl) {
            ASSERT_TRUE(got) << c.bytes;
            EXPECT_EQ(std::get<views::ForwardJoin>(std::get<views::View>(got->body)).ttl, *c.ttl);
        } else {
            EXPECT_FALSE(got) << c.bytes;
        }
    }
}

// A body whose fields do not all read, or that lacks what its kind needs, is refused.
TEST(MembershipWire, MalformedBodies) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Writes a complete id, so that the Gossip case below lacks nothing but its record.
    auto event = [](Writer& w) {
        w.map(2);
        w.str("origin");
        w.node(b);
        w.str("sequence");
        w.uint(1);
    };
    const Case cases[] = {
        {"priority as an integer", with_body("Neighbor", 1, [](Writer& w) {
             w.str("priority");
             // An integer 1 does not pass for true.
             w.uint(1);
         })},
        {"neighbor without its flag", with_body("Neighbor", 0, [](Writer&) {})},
        {"sync without records", with_body("Sync", 0, [](Writer&) {})},
        {"records not an array", with_body("SyncReply", 1, [](Writer& w) {
             w.str("records");
             // An empty map is not accepted in place of an empty array.
             w.map(0);
         })},
        {"gossip without its record", with_body("Gossip", 1, [&](Writer& w) {
             w.str("id");
             event(w);
         })},
        {"id without a sequence", with_body("IHave", 1, [](Writer& w) {
             w.str("id");
             w.map(1);
             w.str("origin");
             w.node(b);
         })},
        {"id without an origin", with_body("Graft", 1, [](Writer& w) {
             w.str("id");
             w.map(1);
             w.str("sequence");
             w.uint(1);
         })},
        {"negative sequence", with_body("Graft", 1, [](Writer& w) {
             w.str("id");
             w.map(2);
             w.str("origin");
             w.node(b);
             w.str("sequence");
             w.int_(-1);
         })},
        {"id map that announces more than is left", with_body("Graft", 1, [](Writer& w) {
             w.str("id");
             // df opens a map with a 32-bit count, here 0x7f7f7f7f or 2139062143 pairs, and the
             // message ends right there. The announced count must not be relied on.
             w.out().push_back(0xdf);
             for (int i = 0; i < 4; ++i) w.out().push_back(0x7f);
         })},
        {"shuffle without sample", with_body("Shuffle", 2, [](Writer& w) {
             w.str("origin");
             w.node(b);
             w.str("ttl");
             w.uint(1);
         })},
        {"a sample entry that is not a node", with_body("ShuffleReply", 1, [](Writer& w) {
             w.str("sample");
             // The first entry is sound, so one bad entry is enough to refuse the whole list.
             w.array(2);
             w.node(b);
             w.str("b");
         })},
        {"forward join without ttl", with_body("ForwardJoin", 1, [](Writer& w) {
             w.str("joiner");
             w.node(b);
         })},
        {"an unused field that does not read", with_body("Ping", 1, [](Writer& w) {
             w.str("ttl");
             w.int_(-1);
         })},
        {"an extension type in a skipped field", with_body("Ping", 1, [](Writer& w) {
             w.str("other");
             // A complete extension value of type 1 with one data byte. Skipping works for nil,
             // arrays and maps, but not for this.
             w.out().insert(w.out().end(), {0xd4, 0x01, 0x00});
         })},
        {"unknown kind", with_body("Hello", 0, [](Writer&) {})},
        {"kind in other case", with_body("ping", 0, [](Writer&) {})},
        {"a string that is not UTF-8", with_body("Ping", 1, [](Writer& w) {
             w.str("x");
             // A one-byte string holding ff, which no UTF-8 text contains. Strings are checked
             // even under a key that is skipped.
             w.out().insert(w.out().end(), {0xa1, 0xff});
         })},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
}

TEST(MembershipWire, Records) {
    // Reads the record map written by `fields` inside a SyncReply.
    auto read = [](std::uint64_t n, const std::function<void(Writer&)>& fields) {
        auto bytes = with_body("SyncReply", 1, [&](Writer& w) {
            w.str("records");
            w.array(1);
            w.map(n);
            fields(w);
        });
        auto got = decode(bytes);
        // Gives nullopt when the whole message is refused, so one bad record takes the SyncReply
        // down with it.
        return got ? std::optional<Record>(std::get<SyncReply>(got->body).records.at(0)) : std::nullopt;
    };
    // The three fields a record cannot do without, in an order other than the one record writes.
    auto base = [](Writer& w) {
        w.str("status");
        w.str("dead");
        w.str("incarnation");
        w.uint(3);
        w.str("node");
        w.node(b);
    };
    // Types may be missing and then read as an empty set.
    EXPECT_EQ(read(3, base), (Record{b, 3, {}, Status::dead}));
    auto dup = read(4, [&](Writer& w) {
        base(w);
        w.str("types");
        w.array(3);
        w.str("b");
        w.str("a");
        w.str("a");
    });
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->types, (std::set<std::string>{"a", "b"}));
    Bytes again;
    record(again, *dup);
    // Types are written last, so the final five bytes are the array header and two one-letter
    // strings: the duplicate is gone and the order is sorted.
    EXPECT_EQ(to_hex(Bytes(again.end() - 5, again.end())), "92 A1 61 A1 62");
    EXPECT_TRUE(read(4, [&](Writer& w) {
        base(w);
        w.str("extra");
        w.map(1);
        // The skipped map has nil as its key, so keys inside skipped values need not be strings.
        w.nil();
        w.nil();
    }));

    EXPECT_FALSE(read(3, [](Writer& w) {
        w.str("status");
        // Status names are matched by case; "alive" is the spelling used in the cases below.
        w.str("Alive");
        w.str("incarnation");
        w.uint(3);
        w.str("node");
        w.node(b);
    })) << "unknown status";
    EXPECT_FALSE(read(2, [](Writer& w) {
        w.str("incarnation");
        w.uint(3);
        w.str("node");
        w.node(b);
    })) << "no status";
    EXPECT_FALSE(read(2, [](Writer& w) {
        w.str("status");
        w.str("alive");
        w.str("node");
        w.node(b);
    })) << "no incarnation";
    EXPECT_FALSE(read(2, [](Writer& w) {
        w.str("status");
        w.str("alive");
        w.str("incarnation");
        w.uint(3);
    })) << "no node";
    EXPECT_FALSE(read(3, [](Writer& w) {
        w.str("status");
        w.str("alive");
        w.str("incarnation");
        w.int_(-2);
        w.str("node");
        w.node(b);
    })) << "negative incarnation";
    EXPECT_FALSE(read(4, [&](Writer& w) {
        base(w);
        w.str("types");
        w.array(1);
        w.uint(1);
    })) << "a type that is not a string";
    // A later unknown status unsets an earlier known one.
    EXPECT_FALSE(read(4, [&](Writer& w) {
        // base has already written "dead", so the record would read if the unknown status were
        // merely ignored.
        base(w);
        w.str("status");
        w.str("gone");
    }));
}

TEST(MembershipWire, ReadRecordLeavesTheReaderAfterTheMap) {
    Bytes bytes;
    record(bytes, ra);
    // A marker behind the record: if read_record took too much or too little, the checks on left
    // and peek would fail.
    bytes.push_back(0x2a);
    tavox::core::schema::msgpack::Reader r(bytes);
    EXPECT_EQ(read_record(r), ra);
    EXPECT_EQ(r.left(), 1u);
    EXPECT_EQ(r.peek(), 0x2a);
    // A map of one pair that ends after the key "node", with no value.
    Bytes truncated = hex("81 A4 6E 6F 64 65");
    tavox::core::schema::msgpack::Reader bad(truncated);
    EXPECT_FALSE(read_record(bad));
}
