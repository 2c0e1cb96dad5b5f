/*
 * Table tests of DialString::Parse with default port 23. Each row gives the text, the expected
 * result and, for Dial, the host and port. The outputs are seeded with "unchanged" and 1, so
 * failing rows also prove that Parse leaves them alone. Separate tests cover the 96-character cut
 * and that the caller's buffer is never written.
 */
#include "daemon/telnet/DialString.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct DialCase {
    const char* name;
    const char* text;
    DialString::Result result;
    const char* host;
    uint16_t port;
};

// Several rows pin an order of steps: only one prefix letter is skipped ("TTserver" gives
// "Tserver"), a comma ends the host before any bracket, and a 17-digit port beats a bracketed one.
const DialCase kCases[] = {
    {"PlainHostUsesDefaultPort", "server", DialString::Dial, "server", 23},
    {"TonePrefixAndBlanksSkipped", "T  \tserver", DialString::Dial, "server", 23},
    {"PulsePrefixLowerCase", "p,,server(4000)", DialString::Dial, "server", 4000},
    {"OnlyOnePrefixLetterSkipped", "TTserver", DialString::Dial, "Tserver", 23},
    {"RoundBracketPort", "10.0.0.1(7001)", DialString::Dial, "10.0.0.1", 7001},
    {"SquareBracketPortAfterBlanks", "host  [7002]", DialString::Dial, "host", 7002},
    {"BlanksBeforeClosingBracket", "host(7003 \t)", DialString::Dial, "host", 7003},
    {"CommaEndsHost", "host,5,6(99)", DialString::Dial, "host", 23},
    {"LeadingCommaOfServerList", ",host(2000)", DialString::Dial, "host", 2000},
    {"SemicolonAfterHostRemoved", "host;", DialString::Dial, "host", 23},
    {"SemicolonAfterPortIgnored", "host(80);", DialString::Dial, "host", 80},
    {"SemicolonOnlyDialsNothing", "T;", DialString::Nothing, "", 0},
    {"TwelveDigitsBecomeDottedAddress", "192168001002", DialString::Dial, "192.168.1.2", 23},
    {"TwelveDigitsWithPort", "010000000001(4001)", DialString::Dial, "10.0.0.1", 4001},
    {"ZeroGroupsBecomeSingleZero", "000000000000", DialString::Dial, "0.0.0.0", 23},
    {"SeventeenDigitsCarryThePort", "12700000000104002", DialString::Dial, "127.0.0.1", 4002},
    {"SeventeenDigitPortWinsOverBrackets", "12700000000104002(9)", DialString::Dial, "127.0.0.1",
     4002},
    {"ElevenDigitsStayAsTheyAre", "12700000000", DialString::Dial, "12700000000", 23},
    {"PortZeroIsAnError", "host(0)", DialString::SyntaxError, "", 0},
    {"EmptyBracketsAreAnError", "host()", DialString::SyntaxError, "", 0},
    {"MissingClosingBracket", "host(23", DialString::SyntaxError, "", 0},
    {"MismatchedClosingBracket", "host(23]", DialString::SyntaxError, "", 0},
    {"LettersInPort", "host(2a)", DialString::SyntaxError, "", 0},
    {"PortAboveRange", "host(65536)", DialString::SyntaxError, "", 0},
    {"SeventeenDigitsWithPortZero", "12700000000100000", DialString::SyntaxError, "", 0},
};

class DialStringTable : public ::testing::TestWithParam<DialCase> {};

TEST_P(DialStringTable, Parses) {
    const DialCase& c = GetParam();
    std::string host = "unchanged";
    uint16_t port = 1;
    // Every Dial row without a bracketed or 17-digit port expects this 23.
    ASSERT_EQ(DialString::Parse(c.text, 23, &host, &port), c.result);
    if (c.result == DialString::Dial) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    } else {
        EXPECT_EQ(host, "unchanged");
        EXPECT_EQ(port, 1);
    }
}

// Each test is named by its row's name field, which must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, DialStringTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DialString, LongHostIsCutTo96Characters) {
    // The text has no end character of its own, so the whole 200-character host is read and then
    // cut to kMaxHost.
    std::string text(200, 'h');
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(DialString::Parse(text.c_str(), 23, &host, &port), DialString::Dial);
    EXPECT_EQ(host, std::string(96, 'h'));
}

TEST(DialString, NumericFormIsRewrittenWithoutTouchingTheCallersText) {
    // The digits start the string: rewriting them into dotted form must not
    // write before them or into the caller's buffer at all.
    char text[] = "010002003004(99)";
    char copy[sizeof text];
    memcpy(copy, text, sizeof text);
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(DialString::Parse(text, 23, &host, &port), DialString::Dial);
    EXPECT_EQ(host, "10.2.3.4");
    EXPECT_EQ(port, 99);
    // The comparison includes the terminating zero, so any write anywhere in the buffer would be
    // caught.
    EXPECT_EQ(memcmp(text, copy, sizeof text), 0);
}

}  // namespace
