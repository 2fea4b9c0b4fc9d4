#include "tavox/core/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace q = tavox::core::quote;

namespace {

// Whether a shown text could end a line or drive a terminal: a C0 control,
// DEL, or a C1 control or line/paragraph separator in UTF-8.
bool breaks_a_line(const std::string& shown) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0) return true;
        if (shown.compare(i, 3, "\xe2\x80\xa8") == 0 || shown.compare(i, 3, "\xe2\x80\xa9") == 0) return true;
    }
    return false;
}

}  // namespace

TEST(Quote, EscapesWhatCouldBreakALineOrDriveATerminal) {
    struct Case {
        std::string text, escaped;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000"},
        {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},  // kept
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},                                                     // C1 CSI
        {"next\xc2\x85line", "next\\u0085line"},                                                 // NEL
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},                                                     // not C1
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        {"stray\xff\x80", "stray\\xff\\x80"},
        {"cut\xe6\x97", "cut\\xe6\\x97"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(q::escape(c.text), c.escaped) << c.text;
        EXPECT_EQ(q::quote(c.text), "\"" + c.escaped + "\"") << c.text;
        EXPECT_FALSE(breaks_a_line(q::escape(c.text))) << c.text;
    }
}

TEST(Quote, OnlyAQuotedValueEscapesQuotesAndBackslashes) {
    // Quoted, the value ends at its closing quote; a text that ends a line
    // keeps them, so that a value it quoted itself is not escaped twice.
    EXPECT_EQ(q::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(q::escape("a\"b\\c"), "a\"b\\c");
    EXPECT_EQ(q::escape("refused: " + q::quote("x\ny")), "refused: \"x\\ny\"");
}

TEST(Quote, ATokenIsShownAsItIsOnlyWhenItIsOnePlainWord) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", "127.0.0.1:7000"},
        {"[::1]:7000", "[::1]:7000"},
        {"shop:cart/k-1_x", "shop:cart/k-1_x"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"1.2.3.4:5\n[fake] line", "\"1.2.3.4:5\\n[fake] line\""},
        {"a\x1b[2Jb", "\"a\\x1b[2Jb\""},
        {"say\"so\"", "\"say\\\"so\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"nbsp\xc2\xa0(x)", "\"nbsp\xc2\xa0(x)\""},
    };
    for (const auto& c : cases) EXPECT_EQ(q::token(c.text), c.shown) << c.text;
}
