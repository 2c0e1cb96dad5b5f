/*
 * Drives MonitorTelnet over a scripted socket and checks the verdict, the data delivered, whether
 * option handlers start and what is sent back, for an opening IAC and for plain data.
 */
#include "daemon/telnet/MonitorTelnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/telnet/TelnetTestSupport.h"

namespace {

struct Verdicts : MonitorTelnet::Observer {
    void OnTelnetDetected(bool telnet) override { seen.push_back(telnet); }
    std::vector<bool> seen;
};

// Counts handler starts on option 44, which only a Telnet verdict should trigger.
struct Starts : TelnetOptionClient {
    void OnOptionVerb(TelnetOption::Half*, uint8_t) override {}
    void OnSubnegotiation(uint8_t, const uint8_t*, int) override {}
    void OnTelnetStart() override { ++count; }
    int count = 0;
};

class MonitorTelnetTest : public ::testing::Test {
  protected:
    MonitorTelnetTest() : telnet_(&user_, &factory_, nullptr, nullptr, &verdicts_) {
        // The scripted server the factory built as the layer's inner socket.
        wire_ = factory_.last;
        telnet_.AddOption(&starts_, 44);
    }
    ~MonitorTelnetTest() override { telnet_.RemoveOption(&starts_, 44); }

    int Read(std::string* data) {
        char buffer[256];
        int n = telnet_.Read(buffer, sizeof buffer);
        if (n > 0) {
            data->append(buffer, static_cast<size_t>(n));
        }
        return n;
    }

    telnettest::RecordingUser user_;
    telnettest::ScriptedFactory factory_;
    Verdicts verdicts_;
    Starts starts_;
    MonitorTelnet telnet_;
    telnettest::ScriptedServer* wire_;
};

TEST_F(MonitorTelnetTest, AnOpeningIacSwitchesFramingOn) {
    std::string data;
    // The empty wire gives a negative peek result, which Read passes on undecided.
    EXPECT_LT(Read(&data), 0) << "no verdict without a byte";
    EXPECT_TRUE(verdicts_.seen.empty());
    // IAC DO 0x63, then 'a' and a doubled IAC, which is delivered as one 0xFF.
    wire_->Feed(
        "\xff\xfd\x63"
        "a\xff\xff");
    while (Read(&data) > 0) {
    }
    EXPECT_EQ(data, "a\xff");
    EXPECT_EQ(verdicts_.seen, std::vector<bool>{true});
    EXPECT_EQ(starts_.count, 1);
    // No handler owns option 0x63, so the DO is refused with IAC WONT 0x63.
    EXPECT_EQ(wire_->written, "\xff\xfc\x63");
}

TEST_F(MonitorTelnetTest, AnyOtherFirstByteLeavesTheLayerTransparent) {
    std::string data;
    wire_->Feed("a\xff\xfd\x63");
    while (Read(&data) > 0) {
    }
    EXPECT_EQ(data, "a\xff\xfd\x63");
    EXPECT_EQ(verdicts_.seen, std::vector<bool>{false});
    EXPECT_EQ(starts_.count, 0);
    EXPECT_EQ(wire_->written, "");

    // A new connection asks again.
    wire_->ReportConnect(0, 2000);
    wire_->Feed("\xff\xfb\x63");
    Read(&data);
    EXPECT_EQ(verdicts_.seen, (std::vector<bool>{false, true}));
}

}  // namespace
