/*
 * Checks the handshake messages byte for byte, and the decision taken when one node's hello meets
 * another's. A message is encoded to a kind and a body; decoding needs both again and gives either
 * a message or an error text. The answer to a dialer's hello is worked out from the two hellos
 * alone, as an acknowledgement or a refusal text. The helpers build hellos that agree by default,
 * so each case spells out just what differs. No state is shared between the tests.
 */
#include "tavox/net/handshake.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "tavox/net/mux.hpp"

using tavox::core::bytes::Bytes;
using tavox::net::compress::Name;
using tavox::test::hex;
using tavox::test::to_hex;
namespace hs = tavox::net::handshake;

namespace {

// Equal fill bytes give equal incarnations, so the fill stands for a node's identity: the tests
// use 1 for a dialer and mostly 2 for the answering side.
tavox::core::node::Incarnation inc(std::uint8_t fill) {
    tavox::core::node::Incarnation i;
    i.fill(fill);
    return i;
}

// Two calls with no arguments give equal hellos, which the self-connection case relies on. Codec
// order matters, since it states preference.
hs::Hello hello(std::string cluster = "tavox", std::optional<std::string> address = "10.0.0.1:7000",
                std::uint8_t fill = 1, std::vector<Name> codecs = {Name::zstd, Name::lz4, Name::zlib}) {
    // The three numbers are positional: frame, message and window limits, in the order in which
    // they are encoded and printed in a refusal.
    return hs::Hello{std::move(cluster), std::move(address), inc(fill), std::move(codecs),
                     262'144, 4'194'304, 262'144};
}

// Gives hex text with spaces between the bytes but none at either end, so callers add their own
// separators around it.
std::string sixteen(const char* byte) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += std::string(i ? " " : "") + byte;
    return s;
}

// Folds both outcomes into one string so that a table can compare them: the error text, or "ok "
// and the index of the variant's alternative, from 0 for a hello to 3 for a duplicate.
std::string decoded(std::string_view kind, const char* body) {
    auto m = hs::decode(kind, hex(body));
    if (!m) return m.error();
    return std::string("ok ") + std::to_string(m->index());
}

}  // namespace

TEST(Handshake, MessageBytes) {
    // Seven fields make a MessagePack array of seven, hence the leading 97. The limits come last
    // as 32-bit integers: 00 04 00 00 is 262144 and 00 40 00 00 is 4194304.
    auto e = hs::encode(hello("tavox", "a:1", 1, {Name::lz4}));
    EXPECT_EQ(e.kind, "hello");
    EXPECT_EQ(to_hex(e.body), "97 A5 74 61 76 6F 78 A3 61 3A 31 C4 10 " + sixteen("01") +
                                  " 91 A3 6C 7A 34 CE 00 04 00 00 CE 00 40 00 00 CE 00 04 00 00");
    // An absent address or codec is written as nil (C0) rather than left out, so the array keeps
    // its three elements and their positions.
    e = hs::encode(hs::HelloAck{std::nullopt, inc(2), std::nullopt});
    EXPECT_EQ(e.kind, "hello-ack");
    EXPECT_EQ(to_hex(e.body), "93 C0 C4 10 " + sixteen("02") + " C0");
    e = hs::encode(hs::HelloAck{"b:2", inc(2), Name::zlib});
    EXPECT_EQ(to_hex(e.body), "93 A3 62 3A 32 C4 10 " + sixteen("02") + " A4 7A 6C 69 62");
    e = hs::encode(hs::HelloReject{"no"});
    EXPECT_EQ(e.kind, "hello-reject");
    EXPECT_EQ(to_hex(e.body), "91 A2 6E 6F");
    // With no fields the body is still one byte, an empty array, and not an empty string.
    e = hs::encode(hs::HelloDuplicate{});
    EXPECT_EQ(e.kind, "hello-duplicate");
    EXPECT_EQ(to_hex(e.body), "90");
    // Every message reads back as itself.
    for (hs::Message m : {hs::Message(hello()), hs::Message(hello("x", std::nullopt, 3, {})),
                          hs::Message(hs::HelloAck{"b:2", inc(2), Name::zstd}),
                          hs::Message(hs::HelloReject{"why \"not\""}), hs::Message(hs::HelloDuplicate{})}) {
        auto enc = hs::encode(m);
        // The body doesn't say which message it holds, so the kind has to travel beside it.
        auto back = hs::decode(enc.kind, enc.body);
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == m);
    }
}

TEST(Handshake, DuplicateTravelsAsOneFrameOnStreamOne) {
    tavox::net::mux::Mux m(tavox::net::limits::Limits{}, 4096);
    auto e = hs::encode(hs::HelloDuplicate{});
    m.send(1, e.kind, e.body);
    // The frame's length 0x15 is 21: four bytes of envelope length, one of name length, 15 of name
    // and one of body. The envelope's own length 0x11 is 17, as it leaves out its four length
    // bytes.
    EXPECT_EQ(to_hex(m.output()),
              "02 00 00 00 00 00 00 01 00 00 00 15 00 00 00 11 0F "
              "68 65 6C 6C 6F 2D 64 75 70 6C 69 63 61 74 65 90");
}

// The element count must match exactly, while bytes after the last element are ignored. An unknown
// codec is tolerated in a hello, which makes an offer, but not in a hello-ack, which names the
// choice.
TEST(Handshake, Decoding) {
    // The address and incarnation elements sit side by side in both hello and hello-ack, so one
    // piece of text serves both.
    const std::string node = "A3 61 3A 31 C4 10 " + sixteen("01");
    const std::string limits = " CE 00 04 00 00 CE 00 40 00 00 CE 00 04 00 00";
    struct Case {
        std::string kind, body, result;
    } cases[] = {
        {"hello", "97 A5 74 61 76 6F 78 " + node + " 92 A6 62 72 6F 74 6C 69 A4 7A 73 74 64" + limits, "ok 0"},
        {"hello", "96 A5 74 61 76 6F 78 " + node + " 90" + " CE 00 04 00 00 CE 00 40 00 00",
         "malformed handshake message \"hello\""},
        {"hello", "97 A5 74 61 76 6F 78 A3 61 3A 31 C4 0F " + std::string(sixteen("01")).substr(3) + " 90" + limits,
         "malformed handshake message \"hello\""},
        {"hello", "97 A5 74 61 76 6F 78 " + node + " 90 CE 00 04 00 00 CE 00 40 00 00 D0 10",
         "malformed handshake message \"hello\""},
        {"hello", "97 A5 74 61 76 6F 78 " + node + " 90 CE 00 04 00 00 CE 00 40 00 00 FF",
         "malformed handshake message \"hello\""},
        {"hello", "97 A5 74 61 76 6F 78 " + node + " 91 01" + limits, "malformed handshake message \"hello\""},
        {"hello", "97 A2 C3 28 " + node + " 90" + limits, "malformed handshake message \"hello\""},
        {"hello", "97 A5 74 61 76 6F 78 C0 C4 10 " + sixteen("01") + " 90 00 01 02 FF FF", "ok 0"},
        {"hello", "DD FF FF FF FF", "malformed handshake message \"hello\""},
        {"hello", "", "malformed handshake message \"hello\""},
        {"hello-ack", "93 " + node + " A3 6C 7A 34", "ok 1"},
        {"hello-ack", "93 " + node + " C0 FF FF", "ok 1"},  // bytes after the last element
        {"hello-ack", "93 " + node + " A6 62 72 6F 74 6C 69", "malformed handshake message \"hello-ack\""},
        {"hello-ack", "93 " + node + " 00", "malformed handshake message \"hello-ack\""},
        {"hello-ack", "92 " + node, "malformed handshake message \"hello-ack\""},
        {"hello-reject", "91 A2 6E 6F", "ok 2"},
        {"hello-reject", "91 C4 02 6E 6F", "malformed handshake message \"hello-reject\""},
        {"hello-reject", "92 A2 6E 6F C0", "malformed handshake message \"hello-reject\""},
        {"hello-duplicate", "90", "ok 3"},
        {"hello-duplicate", "91 C0", "malformed handshake message \"hello-duplicate\""},
        {"hello-duplicate", "80", "malformed handshake message \"hello-duplicate\""},
        {"welcome", "90", "malformed handshake message \"welcome\""},
        {"a\"b\n", "90", "malformed handshake message \"a\\\"b\\n\""},
    };
    // The kind and body are printed on failure because the loop gives every case the same source
    // line.
    for (const auto& c : cases) EXPECT_EQ(decoded(c.kind, c.body.c_str()), c.result) << c.kind << " " << c.body;

    // Unknown codec names are left out of a hello.
    auto h = hs::decode("hello", hex("97 A5 74 61 76 6F 78 " + node + " 92 A6 62 72 6F 74 6C 69 A4 7A 73 74 64" + limits));
    ASSERT_TRUE(h);
    EXPECT_EQ(std::get<hs::Hello>(*h).codecs, (std::vector<Name>{Name::zstd}));
    // The sixteen incarnation bytes print in UUID grouping after the address.
    EXPECT_EQ(std::get<hs::Hello>(*h).node().text(), "a:1 (01010101-0101-0101-0101-010101010101)");
    // A long outside kind is cut in the text.
    auto long_kind = hs::decode(std::string(255, 'k'), hex("90"));
    ASSERT_FALSE(long_kind);
    // Of the 255 characters 200 are kept, and the closing quote is still added after the cut.
    EXPECT_EQ(long_kind.error(), "malformed handshake message \"" + std::string(200, 'k') + "\"");
}

// A hello or its answer naming an address longer than any a node may have
// is malformed.
TEST(Handshake, AddressesHaveALengthBound) {
    const auto limit = tavox::core::node::address_limit;
    // The bound is inclusive: an address of exactly the limit decodes, one byte more does not.
    // Encoding doesn't refuse the longer one, so the check lies with the reader.
    for (std::size_t length : {limit, limit + 1}) {
        auto e = hs::encode(hs::Message(hello("tavox", std::string(length, 'h'))));
        auto back = hs::decode(e.kind, e.body);
        EXPECT_EQ(back.has_value(), length == limit) << length;
        hs::HelloAck ack{std::string(length, 'h'), inc(2), std::nullopt};
        auto a = hs::encode(hs::Message(ack));
        EXPECT_EQ(hs::decode(a.kind, a.body).has_value(), length == limit) << length;
    }
}

// A node counts as itself only if address and incarnation both match, two absent addresses being
// equal. The dialer's codec order decides: lz4 then zstd against zstd then lz4 gives lz4. Having
// no codec in common is no refusal; the connection goes on without compression.
TEST(Handshake, Answers) {
    struct Case {
        hs::Hello dialer, own;
        std::string result;  // the refusal, or "codec X" / "codec none"
    } cases[] = {
        {hello("a"), hello("b", "10.0.0.2:7000", 2), "cluster \"a\" is not \"b\""},
        {hello("a\"\n"), hello("b", "10.0.0.2:7000", 2), "cluster \"a\\\"\\n\" is not \"b\""},
        {[] {
             auto h = hello();
             // One differing limit is enough to refuse, and the text lists all three for both
             // sides, the dialer's first.
             h.window = 131'072;
             return h;
         }(),
         hello("tavox", "10.0.0.2:7000", 2),
         "limits (frame, message, window) [262144, 4194304, 131072] are not [262144, 4194304, 262144]"},
        {hello(), hello(), "connection to itself"},
        {hello("tavox", std::nullopt), hello("tavox", std::nullopt), "connection to itself"},
        {hello("tavox", "10.0.0.1:7000"), hello("tavox", "10.0.0.9:7000"), "codec zstd"},
        {hello("tavox", std::nullopt), hello("tavox", "10.0.0.1:7000"), "codec zstd"},
        {hello("tavox", "a:1", 1, {Name::lz4, Name::zstd}), hello("tavox", "b:1", 2, {Name::zstd, Name::lz4}),
         "codec lz4"},
        {hello("tavox", "a:1", 1, {Name::zlib}), hello("tavox", "b:1", 2, {Name::zstd}), "codec none"},
        {hello("tavox", "a:1", 1, {}), hello("tavox", "b:1", 2), "codec none"},
        {hello("tavox", "a:1", 1), hello("tavox", "b:1", 2, {}), "codec none"},
    };
    for (const auto& c : cases) {
        auto a = hs::answer(c.dialer, c.own);
        std::string got = !a ? a.error() : "codec " + std::string(a->codec ? a->codec->name() : "none");
        EXPECT_EQ(got, c.result);
        if (a) {
            // The acknowledgement introduces the answering node, so it carries that side's address
            // and incarnation, not the dialer's.
            EXPECT_EQ(a->address, c.own.address);
            EXPECT_EQ(a->incarnation, c.own.incarnation);
            auto enc = hs::encode(*a);
            if (!a->codec) {
                // The codec is the last element, so an absent one must leave nil as the final
                // byte.
                EXPECT_EQ(enc.body.back(), 0xC0);
            }
        }
    }
    // A dialer's long cluster name is cut in the refusal.
    auto a = hs::answer(hello(std::string(300, 'x')), hello());
    ASSERT_FALSE(a);
    // These two hellos also share address and incarnation, so this text shows that the cluster is
    // compared before the self-connection check.
    EXPECT_EQ(a.error(), "cluster \"" + std::string(200, 'x') + "\" is not \"tavox\"");
}

TEST(Handshake, PeerTextsAreShownQuotedAndCut) {
    EXPECT_EQ(hs::shown("fine"), "\"fine\"");
    // Control characters become escapes, so a peer's text can neither break a log line nor drive a
    // terminal; the printable "[31m" stays as it is.
    EXPECT_EQ(hs::shown("line\nbreak\x1b[31m"), "\"line\\nbreak\\x1b[31m\"");
    EXPECT_EQ(hs::shown(std::string(500, 'r')), "\"" + std::string(200, 'r') + "\"");
    // A cut never splits a character.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
    // The limit counts bytes: 150 two-byte characters are 300 bytes, of which 100 characters, or
    // 200 bytes, remain, and the quotes add two.
    EXPECT_EQ(hs::shown(accents).size(), 2 + 200u);
}
