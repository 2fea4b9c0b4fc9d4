// The "actors" and "replies" formats: round trips, what readers accept and
// refuse, and the sizes the node handle checks before sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tavox/node/routing/wire.hpp"

using namespace tavox::node::routing::wire;
using tavox::core::bytes::Bytes;
using tavox::core::chain::Chain;
using tavox::core::chain::Link;
using tavox::core::mailbox::Deliver;
using tavox::core::mailbox::Start;
using tavox::core::node::Entity;
using tavox::core::node::Reply;
using tavox::core::wire::Writer;
namespace outcome = tavox::core::outcome;

namespace {

// A null address leaves the field unset, which is not the same as an empty address.
NodeId node(const char* address, std::uint8_t fill) {
    NodeId id;
    if (address) id.address = address;
    id.incarnation.fill(fill);
    return id;
}

// Every link gets its index as key suffix and hold, so lost or reordered links make the chains
// unequal.
Chain chain_of(std::size_t n) {
    std::vector<Link> links;
    for (std::size_t i = 0; i < n; ++i) links.push_back({"a", "k" + std::to_string(i), i});
    return Chain::of(std::move(links));
}

// The size sets the width of the message's length field, and zero links gives the empty chain that
// the writer leaves out. The negative reply id exercises signed numbers.
Deliver ask(std::size_t size, std::size_t links = 0) {
    return Deliver{"counter", "k1", Bytes(size, 7), Target{Reply{node("10.0.0.1:7000", 3), -42}}, chain_of(links)};
}

// A payload written by hand: [name, {pairs}] with the pairs the caller writes.
template <class F>
Bytes record(std::string_view name, std::uint32_t n, F pairs) {
    Bytes out;
    Writer w(out);
    // The count is written ahead of the pairs, so n must equal the number that the callback
    // writes, or the payload is malformed.
    w.tagged(name, n);
    pairs(w);
    return out;
}

// A Routed whose command map the caller writes: `n` pairs after name.
template <class F>
Bytes routed_with(std::string_view command, std::uint32_t n, F pairs, std::uint64_t attempt = 1) {
    return record("Routed", 3, [&](Writer& w) {
        w.str("command");
        w.tagged(command, n);
        pairs(w);
        w.str("origin");
        w.node(node(nullptr, 1));
        w.str("attempt");
        // The attempt is taken as 64 bits so that a test can write a value the 32-bit field cannot
        // hold.
        w.uint(attempt);
    });
}

Routed decoded_routed(const Bytes& bytes) {
    auto m = decode(bytes);
    EXPECT_TRUE(m.has_value());
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and an empty Routed returned, so that an absent result is not dereferenced.
    if (!m) return {};
    return std::get<Routed>(*m);
}

}  // namespace

TEST(RoutingWire, MessagesRoundTrip) {
    // Covers the edges of the fields: attempts 0 and the 32-bit maximum, the lowest id, addresses
    // set and unset, and a Start with no state next to one with an empty state, which must stay
    // distinct.
    const std::vector<Message> messages = {
        Routed{ask(3, 2), node("10.0.0.2:7000", 9), 1},
        Routed{Deliver{"t", "k", Bytes{}, std::nullopt, Chain{}}, node(nullptr, 5), 0},
        Routed{Start{"t", "k", std::nullopt}, node("h:1", 1), 7},
        Routed{Start{"t", "k", Bytes{}}, node("h:1", 1), 7},
        WrongOwner{Routed{ask(300, 16), node("h:2", 2), std::numeric_limits<std::uint32_t>::max()}},
        Cancel{"t", "k", Target{Reply{node(nullptr, 4), std::numeric_limits<std::int64_t>::min()}}},
        Cancel{"t", "k", Target{Entity{"a", "b"}}},
    };
    for (const auto& m : messages) {
        auto back = decode(encode(m));
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, m);
    }
}

TEST(RoutingWire, AnswersRoundTrip) {
    const std::vector<Outcome> outcomes = {
        outcome::Value{Bytes(70'000, 1)}, outcome::Failed{"a", "k", "ValueError", "no"},
        outcome::Missing{"a", "k"},       outcome::Full{"a", "k"},
        outcome::Unreached{"a", "k"},     outcome::Unknown{"a", "k"},
        outcome::TooLarge{"big"},         outcome::Cycle{"a/1 -> a/1"},
        outcome::Unreached{"a", "k", "no member hosts a"},
        outcome::Unreached{"a", "k", "the key moved to another node", true},
    };
    // These ids take different widths when encoded, from one byte for 0 and -1 to nine for the
    // maximum. answer_size must agree with the real encoding for each width.
    for (std::int64_t id : {std::int64_t(0), std::int64_t(-1), std::int64_t(-200), std::numeric_limits<std::int64_t>::max()})
        for (const auto& o : outcomes) {
            auto bytes = encode_answer(id, o);
            EXPECT_EQ(answer_size(id, o), bytes.size()) << o.name();
            auto back = decode_answer(bytes);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->first, id);
            EXPECT_EQ(back->second, o);
        }
}

// An Unreached's cause and whether its body handled it are keys a reader
// without them skips: without either it is written as it always was, and a
// reader takes an Unreached of unknown keys, reading no cause.
TEST(RoutingWire, AnUnreachedCarriesItsCauseInKeysOldReadersSkip) {
    auto bare = encode_answer(7, outcome::Unreached{"a", "k"});
    auto tagged = std::search(bare.begin(), bare.end(), std::begin("Unreached"), std::end("Unreached") - 1);
    ASSERT_NE(tagged, bare.end());
    // "Unreached" has nine letters, so the byte after it is the map header. 0x82 is a map of two
    // pairs, actor and key; with a cause and the handled flag it becomes 0x84, four pairs.
    EXPECT_EQ(*(tagged + 9), 0x82);
    auto full = encode_answer(7, outcome::Unreached{"a", "k", "why", true});
    tagged = std::search(full.begin(), full.end(), std::begin("Unreached"), std::end("Unreached") - 1);
    EXPECT_EQ(*(tagged + 9), 0x84);

    // The unknown "later" key holds an array, so the reader must skip a nested value as a whole. A
    // handled flag of false gives the same result as leaving the key out.
    auto later = record("Reply", 2, [](Writer& w) {
        w.str("id");
        w.int_(7);
        w.str("outcome");
        w.tagged("Unreached", 4);
        w.str("actor"), w.str("a"), w.str("key"), w.str("k");
        w.str("later"), w.array(1), w.uint(1);
        w.str("handled"), w.boolean(false);
    });
    auto back = decode_answer(later);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, Outcome(outcome::Unreached{"a", "k"}));
}

TEST(RoutingWire, DeliverLeavesOutAnEmptyChain) {
    auto bytes = encode(Routed{ask(1), node(nullptr, 1), 1});
    // ... "command": ["Deliver", {4 pairs ...
    auto at = std::search(bytes.begin(), bytes.end(), std::begin("Deliver"), std::end("Deliver") - 1);
    ASSERT_NE(at, bytes.end());
    // The map header follows the seven letters of "Deliver": 0x84 announces four pairs, and a
    // chain with a link raises it to 0x85, five.
    EXPECT_EQ(*(at + 7), 0x84);
    auto with_chain = encode(Routed{ask(1, 1), node(nullptr, 1), 1});
    at = std::search(with_chain.begin(), with_chain.end(), std::begin("Deliver"), std::end("Deliver") - 1);
    EXPECT_EQ(*(at + 7), 0x85);
    // A reader gives an empty chain whether "chain" is absent or empty.
    auto empty = routed_with("Deliver", 4, [](Writer& w) {
        w.str("actor"), w.str("a"), w.str("key"), w.str("k"), w.str("message"), w.bin(Bytes{});
        w.str("chain"), w.array(0);
    });
    EXPECT_TRUE(std::get<Deliver>(decoded_routed(empty).command).chain.empty());
}

TEST(RoutingWire, LongChainKeepsItsLastLinks) {
    auto bytes = routed_with("Deliver", 4, [](Writer& w) {
        w.str("actor"), w.str("a"), w.str("key"), w.str("k"), w.str("message"), w.bin(Bytes{1});
        w.str("chain");
        // Twenty links go in and sixteen are kept. The first four, keys 0 to 3, are dropped, so
        // the front key is "4" and the last hold is 19.
        w.array(20);
        for (int i = 0; i < 20; ++i) {
            // The fields come in an unusual order with an unknown one between them, so links must
            // be read by key and not by position.
            w.map(4);
            w.str("hold"), w.uint(std::uint64_t(i));
            w.str("actor"), w.str("x");
            w.str("extra"), w.nil();
            w.str("key"), w.str(std::to_string(i));
        }
    });
    auto chain = std::get<Deliver>(decoded_routed(bytes).command).chain;
    ASSERT_EQ(chain.size(), 16u);
    EXPECT_EQ(chain.links().front().key, "4");
    EXPECT_EQ(chain.links().back().hold, 19u);
}

TEST(RoutingWire, StartStateNilOrEmpty) {
    // Nil and an absent key both read as no state, while a zero-length binary reads as a state
    // that is present and empty. Merging the two would change what a Start says.
    auto none = routed_with("Start", 3, [](Writer& w) {
        w.str("actor"), w.str("a"), w.str("key"), w.str("k"), w.str("state"), w.nil();
    });
    EXPECT_FALSE(std::get<Start>(decoded_routed(none).command).state.has_value());
    auto empty = routed_with("Start", 3, [](Writer& w) {
        w.str("actor"), w.str("a"), w.str("key"), w.str("k"), w.str("state"), w.bin(Bytes{});
    });
    EXPECT_EQ(std::get<Start>(decoded_routed(empty).command).state, Bytes{});
    auto absent = routed_with("Start", 2, [](Writer& w) { w.str("actor"), w.str("a"), w.str("key"), w.str("k"); });
    EXPECT_FALSE(std::get<Start>(decoded_routed(absent).command).state.has_value());
}

// A payload given up to the decoder reads as the same message as one lent
// to it, whether the message takes the payload's buffer (a little else in
// it) or a copy (much else in it), and refuses the same payloads.
TEST(RoutingWire, OwnedPayloadsReadAlike) {
    // Places an unknown field ahead of the message, so the message does not start near the front
    // of the buffer and the share of other bytes can be varied.
    auto padded = [](std::size_t size, std::size_t pad) {
        return routed_with("Deliver", 5, [&](Writer& w) {
            w.str("actor"), w.str("t"), w.str("key"), w.str("k");
            w.str("pad"), w.bin(Bytes(pad, 9));
            w.str("message"), w.bin(Bytes(size, 7));
            w.str("reply"), w.nil();
        });
    };
    // The message appears twice with different lengths. The test does not fix which one counts, or
    // whether the payload is refused, only that both ways of decoding agree.
    auto twice = routed_with("Deliver", 4, [](Writer& w) {
        w.str("actor"), w.str("t"), w.str("key"), w.str("k");
        w.str("message"), w.bin(Bytes(5, 1));
        w.str("message"), w.bin(Bytes(3, 2));
    });
    const std::vector<Bytes> actors = {
        encode(Routed{ask(100), node("10.0.0.2:7000", 9), 1}),
        encode(Routed{ask(0), node(nullptr, 5), 2}),
        encode(Routed{ask(70'000, 3), node("h:1", 1), 1}),
        encode(Routed{Start{"t", "k", Bytes(10, 3)}, node("h:1", 1), 7}),
        encode(WrongOwner{Routed{ask(30, 2), node("h:2", 2), 4}}),
        encode(Cancel{"t", "k", Target{Reply{node(nullptr, 4), 8}}}),
        padded(10, 0), padded(10, 2000), padded(3000, 2000), twice,
        routed_with("Deliver", 2, [](Writer& w) { w.str("actor"), w.str("a"), w.str("key"), w.str("k"); }),
        Bytes{},
    };
    for (std::size_t i = 0; i < actors.size(); ++i) {
        auto lent = decode(actors[i]);
        // A temporary copy is given up here, so the original payload stays intact in the list.
        auto owned = decode(Bytes(actors[i]));
        // Must stop the test on a mismatch, as the comparison below dereferences both results when
        // the lent one has a value.
        ASSERT_EQ(owned.has_value(), lent.has_value()) << i;
        if (lent) {
            EXPECT_EQ(*owned, *lent) << i;
        }
    }
    // n counts the pairs inside the Value map, so callers can pad, repeat or leave out "data".
    auto reply = [](auto fields, std::uint32_t n) {
        return record("Reply", 2, [&](Writer& w) {
            w.str("id"), w.uint(5);
            w.str("outcome"), w.tagged("Value", n);
            fields(w);
        });
    };
    const std::vector<Bytes> replies = {
        encode_answer(3, outcome::Value{Bytes(100, 1)}),
        encode_answer(-3, outcome::Value{Bytes{}}),
        encode_answer(4, outcome::Value{Bytes(70'000, 2)}),
        encode_answer(5, outcome::Failed{"a", "k", "E", "m"}),
        reply([](Writer& w) { w.str("pad"), w.bin(Bytes(2000, 1)), w.str("data"), w.bin(Bytes(4, 2)); }, 2),
        reply([](Writer& w) { w.str("data"), w.bin(Bytes(4, 2)), w.str("data"), w.bin(Bytes(2, 3)); }, 2),
        reply([](Writer&) {}, 0),
        Bytes{0x92, 0xa5, 'R', 'e', 'p', 'l', 'y'},
    };
    // The same comparison for answers, including one with no data and one cut off after its name:
    // both decoders must accept or refuse alike.
    for (std::size_t i = 0; i < replies.size(); ++i) {
        auto lent = decode_answer(replies[i]);
        auto owned = decode_answer(Bytes(replies[i]));
        ASSERT_EQ(owned.has_value(), lent.has_value()) << i;
        if (lent) {
            EXPECT_EQ(*owned, *lent) << i;
        }
    }
}

TEST(RoutingWire, ReadersRefuse) {
    // Writes just the actor and key pairs, enough for a Start but not for a Deliver or a Cancel.
    // Several cases below therefore differ from a readable payload in a single point.
    auto start = [](Writer& w) { w.str("actor"), w.str("a"), w.str("key"), w.str("k"); };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Case> refused = {
        {"attempt above 32 bits", routed_with("Start", 2, start, std::uint64_t(1) << 32)},
        {"a command of an unknown name", routed_with("Stop", 2, start)},
        {"a delivery without its message", routed_with("Deliver", 2, start)},
        {"a start without its key", routed_with("Start", 1, [](Writer& w) { w.str("actor"), w.str("a"); })},
        {"a wrong owner without routed", record("WrongOwner", 1, [](Writer& w) { w.str("other"), w.nil(); })},
        {"an unknown message", record("Maybe", 1, [](Writer& w) { w.str("x"), w.nil(); })},
        {"a cancel without request", record("Cancel", 2, [&](Writer& w) { start(w); })},
        {"nothing", Bytes{}},
        {"a three-element array", Bytes{0x93, 0xa1, 'x', 0x80, 0xc0}},
    };
    for (const auto& c : refused) EXPECT_FALSE(decode(c.bytes).has_value()) << c.what;

    // Built by hand because routed_with writes the attempt unsigned and could not produce -1.
    auto minus = record("Routed", 3, [](Writer& w) {
        w.str("command"), w.tagged("Start", 2), w.str("actor"), w.str("a"), w.str("key"), w.str("k");
        w.str("origin"), w.node(node(nullptr, 1)), w.str("attempt"), w.int_(-1);
    });
    EXPECT_FALSE(decode(minus).has_value());
    // The other side of the limit: 4294967295 is read, while 4294967296, the first refused case,
    // is not.
    auto widest = routed_with("Start", 2, start, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(decoded_routed(widest).attempt, std::numeric_limits<std::uint32_t>::max());

    auto reply = [](std::string_view outcome, auto fields, std::uint32_t n, std::uint64_t id = 5) {
        return record("Reply", 2, [&](Writer& w) {
            w.str("id"), w.uint(id);
            w.str("outcome"), w.tagged(outcome, n);
            fields(w);
        });
    };
    auto nothing = [](Writer&) {};
    auto missing = decode_answer(reply("Missing", nothing, 0));
    ASSERT_TRUE(missing.has_value());
    // An outcome without its fields is still accepted, and the actor and key read as empty.
    // Commands are stricter: a Start without its key is refused above.
    EXPECT_EQ(missing->second, Outcome(outcome::Missing{"", ""}));
    EXPECT_FALSE(decode_answer(reply("Maybe", nothing, 0)).has_value());
    // Ids are signed 64-bit, and 2^63 is one above the largest, so it must be refused rather than
    // turn negative.
    EXPECT_FALSE(decode_answer(reply("Missing", nothing, 0, std::uint64_t(1) << 63)).has_value());
    EXPECT_FALSE(decode_answer(record("Answer", 1, [](Writer& w) { w.str("id"), w.uint(1); })).has_value());
}

TEST(RoutingWire, RoutedSizeIsTheLargestForm) {
    // The sizes lie on both sides of 255 and 65535, where the length prefix of binary data grows
    // from one byte to two and then to four.
    for (std::size_t size : {0, 1, 255, 256, 65535, 65536, 70000})
        for (std::size_t links : {0, 3}) {
            Routed routed{ask(size, links), node("10.0.0.9:1", 2), 1};
            // The largest form is a bounce holding the highest attempt, since it adds the
            // WrongOwner wrapping and the widest number. A command measured this way still fits
            // when it is sent back and retried.
            auto widest = encode(WrongOwner{Routed{routed.command, routed.origin, 0xFFFF'FFFFu}});
            EXPECT_EQ(routed_size(routed.command, routed.origin), widest.size()) << size;
            EXPECT_GE(widest.size(), encode(routed).size());
        }
    // A Start is measured both without a state and with one, as the nil and binary forms differ in
    // size.
    for (auto state : {std::optional<Bytes>{}, std::optional<Bytes>{Bytes(300, 1)}}) {
        Command start = Start{"t", "k", state};
        EXPECT_EQ(routed_size(start, node(nullptr, 1)),
                  encode(WrongOwner{Routed{start, node(nullptr, 1), 0xFFFF'FFFFu}}).size());
    }
    // One more message byte also widens the length prefix from one byte to two, so the total grows
    // by 2.
    EXPECT_EQ(routed_size(ask(256), node(nullptr, 1)) - routed_size(ask(255), node(nullptr, 1)), 2u);
}

TEST(RoutingWireDeath, EntityAsReplyTargetStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the process runs threads of earlier tests
    // An Entity target survives the round trip in a Cancel, but as the reply target of a Deliver
    // it breaks a rule of the encoder, which ends the process instead of returning an error.
    Routed routed{Deliver{"a", "k", Bytes{}, Target{Entity{"b", "c"}}, Chain{}}, node(nullptr, 1), 1};
    EXPECT_DEATH(encode(routed), "a command answers a request, never an entity");
}
