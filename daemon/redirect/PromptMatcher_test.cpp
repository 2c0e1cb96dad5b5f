/*
 * Checks PromptMatcher against a table: each case builds a matcher from a prompt and feeds a
 * stream one byte at a time. The count of completed prompts must agree both from Step's results
 * and from Matches(). Separate tests cover list parsing with its sixteen-matcher cap, skipped
 * empty pieces, stripping of the anchor, cutting to kMaxText, and re-arming by Reset.
 */
#include "daemon/redirect/PromptMatcher.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds `stream` and returns the number of completed prompts.
int Feed(PromptMatcher* m, const std::string& stream) {
    int hits = 0;
    for (char c : stream) {
        hits += m->Step(c) ? 1 : 0;
    }
    return hits;
}

struct MatchCase {
    const char* name;
    const char* prompt;
    const char* stream;
    int hits;
};

// FallBackLongerSuffix traced: "aba" matches, then "b" fails against "c", and FallBack keeps "ab"
// (position 2), so the final "ac" completes. In AnchoredPartialThenMismatchDisarms, "x" disarms
// the rest of the line, giving 0.
const MatchCase kCases[] = {
    {"Plain", "login:", "Welcome\r\nlogin:", 1},
    {"PlainInsideALine", "login:", "xlogin:", 1},
    {"AnchoredAtConnectionStart", "^login:", "login:", 1},
    {"AnchoredRejectsMidLine", "^login:", "xlogin:", 0},
    {"AnchoredAfterLineFeed", "^login:", "xlogin:\nlogin:", 1},
    {"AnchoredAfterCarriageReturn", "^login:", "banner\rlogin:", 1},
    {"AnchoredNotAfterAMatchOnTheSameLine", "^login:", "login:login:", 1},
    {"AnchoredPartialThenMismatchDisarms", "^login:", "logxlogin:", 0},
    {"AnchoredResetByLineEndMidPrompt", "^login:", "log\nlogin:", 1},
    {"CaseSensitive", "login:", "LOGIN:", 0},
    {"FallBackToSuffix", "aab", "aaab", 1},
    {"FallBackLongerSuffix", "abac", "ababac", 1},
    {"FallBackFromOneToFirstChar", "ab", "aab", 1},
    {"RepeatedPrompt", "Username:", "Username:Username:", 2},
    {"AcrossReadsCounts", "pass", "xxpaxxpass", 1},
};

class PromptMatcherTable : public ::testing::TestWithParam<MatchCase> {};

// Feed's total and Matches() are compared separately, so a hit that is counted but not returned,
// or the reverse, fails.
TEST_P(PromptMatcherTable, Matches) {
    const MatchCase& c = GetParam();
    PromptMatcher m(c.prompt, strlen(c.prompt));
    EXPECT_EQ(Feed(&m, c.stream), c.hits);
    EXPECT_EQ(m.Matches(), c.hits);
}

INSTANTIATE_TEST_SUITE_P(Cases, PromptMatcherTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The list is "p0|p1|...|p19", and AppendList stops once sixteen matchers exist.
TEST(PromptMatcher, ListKeepsSixteenOfTwenty) {
    std::string list;
    for (int i = 0; i < 20; ++i) {
        list += (i ? "|p" : "p") + std::to_string(i);
    }
    std::vector<PromptMatcher> ms;
    PromptMatcher::AppendList(&ms, list.c_str());
    ASSERT_EQ(ms.size(), 16u);
    EXPECT_EQ(ms.front().Text(), "p0");
    EXPECT_EQ(ms.back().Text(), "p15");
}

TEST(PromptMatcher, SecondListAppendsUpToTheSameLimit) {
    std::vector<PromptMatcher> ms;
    // Fourteen matchers come from the first call, so the second call may add only "1" and "2"
    // before reaching the cap.
    PromptMatcher::AppendList(&ms, "a|b|c|d|e|f|g|h|i|j|k|l|m|n");
    PromptMatcher::AppendList(&ms, "1|2|3|4");
    ASSERT_EQ(ms.size(), 16u);
    EXPECT_EQ(ms[14].Text(), "1");
    EXPECT_EQ(ms[15].Text(), "2");
}

TEST(PromptMatcher, EmptyPiecesAreSkipped) {
    std::vector<PromptMatcher> ms;
    // The pieces are "", "a", "", "^", "b" and ""; the empty list and the null list add nothing.
    PromptMatcher::AppendList(&ms, "|a||^|b|");
    PromptMatcher::AppendList(&ms, "");
    PromptMatcher::AppendList(&ms, nullptr);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].Text(), "a");
    EXPECT_EQ(ms[1].Text(), "b");
}

TEST(PromptMatcher, AnchorIsDroppedFromTheText) {
    PromptMatcher m("^login:", 7);
    EXPECT_TRUE(m.Anchored());
    EXPECT_EQ(m.Text(), "login:");
}

TEST(PromptMatcher, LongPromptIsCut) {
    std::string text(300, 'q');
    PromptMatcher m(text.c_str(), text.size());
    EXPECT_EQ(m.Text().size(), PromptMatcher::kMaxText);
}

TEST(PromptMatcher, ResetArmsAnchoredPromptAgain) {
    PromptMatcher m("^login:", 7);
    // The "x" at the line start disarms the anchored prompt; only Reset arms it again.
    Feed(&m, "xlog");
    m.Reset();
    EXPECT_EQ(Feed(&m, "login:"), 1);
}

}  // namespace
