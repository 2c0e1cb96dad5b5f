// Watches the byte stream from a server for one login or password prompt
// ("login:", or "^login:" for a prompt that must start a line). Holds only
// its own text and progress; a pure state machine fed one byte at a time,
// used on the port thread by the DCE pump.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class PromptMatcher {
  public:
    static constexpr size_t kMaxText = 128;
    static constexpr size_t kMaxMatchers = 16;

    // A leading "^" anchors the prompt to the start of a line; longer texts
    // are cut to kMaxText.
    PromptMatcher(const char* text, size_t length);

    // Appends a matcher for every non-empty "|"-separated piece of `list`
    // while `matchers` holds fewer than kMaxMatchers. An empty piece would
    // wait for a prompt that can never complete, so it is skipped.
    static void AppendList(std::vector<PromptMatcher>* matchers, const char* list);

    // Back to the start of a connection: nothing matched; an anchored
    // prompt is armed, since the stream starts a line.
    void Reset();
    // True when `c` completes the prompt.
    bool Step(char c);

    const std::string& Text() const { return text_; }
    bool Anchored() const { return anchored_; }
    int Matches() const { return matches_; }

  private:
    size_t FallBack(size_t matched, char c) const;

    std::string text_;
    bool anchored_ = false;
    size_t position_ = 0;
    int matches_ = 0;
    // An anchored prompt may only match from the start of a line: it is
    // armed at a line start and disarmed by the first byte that does not
    // continue it.
    bool armed_ = true;
};
