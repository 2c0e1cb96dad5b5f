/*
 * Drives a TerminalSpeed through a scripted engine and checks the exact bytes it writes back.
 */
#include "daemon/telnet/TerminalSpeed.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/telnet/TelnetTestSupport.h"

namespace {

// IAC SB, option 32, SEND, IAC SE: the peer asking for our speed.
const std::string kSend("\xff\xfa\x20\x01\xff\xf0", 6);

std::string Reply(const std::string& speeds) {
    return std::string("\xff\xfa\x20\x00", 4) + speeds + "\xff\xf0";
}

TEST(TerminalSpeedTest, SendIsAnsweredWithThePortRateTwice) {
    telnettest::ScriptedEngine engine;
    TerminalSpeed speed(&engine.telnet);
    engine.Receive(kSend);
    EXPECT_EQ(engine.TakeWritten(), Reply("9600,9600"));
    speed.SetSpeed(19200);
    // Receive returns the data bytes with the subnegotiation stripped, so only "x" and "y" pass
    // through.
    EXPECT_EQ(engine.Receive("x" + kSend + "y"), "xy");
    EXPECT_EQ(engine.TakeWritten(), Reply("19200,19200"));
    // A rate above the signed 32-bit range must still print in full.
    speed.SetSpeed(4000000000u);
    engine.Receive(kSend);
    EXPECT_EQ(engine.TakeWritten(), Reply("4000000000,4000000000"));
}

TEST(TerminalSpeedTest, AnythingButSendIsIgnored) {
    telnettest::ScriptedEngine engine;
    TerminalSpeed speed(&engine.telnet);
    // An IS from the peer is not a SEND, so nothing is written.
    engine.Receive(
        std::string("\xff\xfa\x20\x00"
                    "1,1\xff\xf0",
                    9));
    // An empty subnegotiation has length 0 and is rejected by the length check.
    engine.Receive("\xff\xfa\x20\xff\xf0");
    EXPECT_EQ(engine.TakeWritten(), "");
}

}  // namespace
