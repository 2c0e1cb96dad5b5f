/*
 * Tests TerminalType against a scripted Telnet engine: each case feeds kSend or other
 * subnegotiations through Receive and compares what the handler wrote, taken with TakeWritten,
 * against Reply wrapped around the expected type text. The fixture declares engine_ before type_,
 * so the engine is built first and type_ can be constructed from its telnet member.
 */
#include "daemon/telnet/TerminalType.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/telnet/TelnetTestSupport.h"

namespace {

const std::string kSend("\xff\xfa\x18\x01\xff\xf0", 6);

// Wraps the type text in the reply framing, so Reply("0") is the exact byte sequence expected when
// no type has been set.
std::string Reply(const std::string& type) {
    return std::string("\xff\xfa\x18\x00", 4) + type + "\xff\xf0";
}

class TerminalTypeTest : public ::testing::Test {
  protected:
    telnettest::ScriptedEngine engine_;
    TerminalType type_{&engine_.telnet};
};

TEST_F(TerminalTypeTest, UnsetTypeIsSentAsTheNumberZero) {
    engine_.Receive(kSend);
    EXPECT_EQ(engine_.TakeWritten(), Reply("0"));
}

TEST_F(TerminalTypeTest, TextWinsOverNumberAndIsCut) {
    type_.SetNumber(42);
    engine_.Receive(kSend);
    EXPECT_EQ(engine_.TakeWritten(), Reply("42"));
    type_.SetText("VT100");
    engine_.Receive(kSend);
    EXPECT_EQ(engine_.TakeWritten(), Reply("VT100"));
    type_.SetText(std::string(100, 't').c_str());
    engine_.Receive(kSend);
    // The 100-character text comes back cut to kMaxText characters, so the reply stays bounded
    // whatever the caller sets.
    EXPECT_EQ(engine_.TakeWritten(), Reply(std::string(TerminalType::kMaxText, 't')));
}

TEST_F(TerminalTypeTest, OnlySendIsAnswered) {
    engine_.Receive(std::string("\xff\xfa\x18\x00xterm\xff\xf0", 10));
    engine_.Receive("\xff\xfa\x18\xff\xf0");
    engine_.Receive("\xff\xfa\x18\x02\xff\xf0");
    EXPECT_EQ(engine_.TakeWritten(), "");
}

TEST_F(TerminalTypeTest, AnswerLeavesTheDataAroundItIntact) {
    // The reply must not be built over the engine's received block.
    EXPECT_EQ(engine_.Receive("ab" + kSend + "cd" + kSend + "ef"), "abcdef");
    EXPECT_EQ(engine_.TakeWritten(), Reply("0") + Reply("0"));
}

TEST_F(TerminalTypeTest, VerbsFollowTheEnginePolicyAndTheOptionGoesWithTheHandler) {
    engine_.telnet.RequestWill(Telnet::OPTION_TERMINAL_TYPE);
    EXPECT_EQ(engine_.TakeWritten(), "\xff\xfb\x18");
    engine_.Receive("\xff\xfd\x18");
    EXPECT_TRUE(engine_.telnet.GetOption(Telnet::OPTION_TERMINAL_TYPE)->us.enabled);
    {
        telnettest::ScriptedEngine other;
        { TerminalType scoped(&other.telnet); }
        EXPECT_EQ(other.telnet.GetOption(Telnet::OPTION_TERMINAL_TYPE), nullptr);
    }
}

}  // namespace
