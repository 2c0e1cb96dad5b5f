/*
 * Drives a DCEDataPump from both ends. The fixture's peer socket plays the server, and client_
 * records the events, traces and data the pump reports to the port side. Helpers open a Telnet
 * connection and check its opening requests, accept COM port control, or open a raw connection
 * that logs in. Each test then sends bytes, reads what the pump wrote, and moves the fake clock
 * with Advance to reach timeouts. Expected wire data is built with Bytes and ComPort, so a test
 * states the exact subnegotiations the pump must emit, in their order.
 */
#include "daemon/redirect/DCEDataPump.h"

#include <gtest/gtest.h>

#include "common/config/RegistryCache.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/telnet/PumpTestSupport.h"

namespace {

using pumptest::Bytes;
using pumptest::ComPort;

// The options the pump requests first on every Telnet connection; ConnectTelnet expects them
// before the COM port request.
const std::string kInitialNegotiation =
    Bytes({255, 251, 24, 255, 251, 32, 255, 253, 3, 255, 251, 3, 255, 253, 1});
// The COM port request that must follow the initial options in the same opening burst.
const std::string kComPortRequest = Bytes({255, 251, 44, 255, 253, 44});

class DCEDataPumpTest : public pumptest::PumpFixture<DCEDataPump> {
  protected:
    // Tests call this before connecting, so the pump meets the value when the connection comes up.
    void SetGeneral(const char* key, const char* value) {
        RegistryCache::Instance().SetValue(key, value);
    }
    // A Telnet connection (mode 1) whose opening requests the test read.
    void ConnectTelnet() {
        // ASSERT_* in a void helper leaves only the helper, so a test that calls it goes on after
        // a failed assertion.
        MakePump();
        pump_->ResetSettings();
        pump_->SetTelnetMode(1);
        ASSERT_TRUE(Connect());
        ASSERT_EQ(PeerReads(), kInitialNegotiation + kComPortRequest);
    }
    // ...and the server accepts COM port control; returns what the pump
    // sends in answer.
    std::string AcceptComPort() {
        // The server answers both halves of the COM port request; the returned text is everything
        // the pump sends in reply.
        PeerSends(Bytes({255, 253, 44, 255, 251, 44}));
        return PeerReads();
    }
    // A raw connection that logs in with u / p.
    void ConnectWithLogin(const char* loginList = "login: |Username:",
                          const char* passwordList = "Password:") {
        MakePump();
        pump_->ResetSettings();
        // Mode 0 is a raw connection; login prompts are matched in the server's plain data.
        pump_->SetTelnetMode(0);
        pump_->SetPrompts(loginList, passwordList);
        pump_->SetCredentials("u", "p");
        ASSERT_TRUE(Connect());
    }
};

TEST_F(DCEDataPumpTest, TelnetConnectionRequestsComPortAfterTheInitialOptions) {
    ConnectTelnet();
    // The line is up at once, but connected is held back until the COM port answer arrives.
    EXPECT_TRUE(client_.Saw("lineup 21"));
    EXPECT_FALSE(client_.Saw("connected"));
}

TEST_F(DCEDataPumpTest, AcceptanceSendsTheLineSettingsThenTheLineStateMask) {
    ConnectTelnet();
    std::string sent = AcceptComPort();
    // The default rate of 9600 goes out as four big-endian bytes 0, 0, 0x25, 0x80, followed by
    // data size, parity and stop bits, four control commands, and the line-state mask last.
    std::string expected = ComPort({1, 0, 0, 0x25, 0x80}) + ComPort({2, 8}) + ComPort({3, 1}) +
                           ComPort({4, 1}) + ComPort({5, 1}) + ComPort({5, 14}) + ComPort({5, 9}) +
                           ComPort({5, 12}) + ComPort({10, 0x1E});
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(client_.TraceCount("COM Port Control negotiated (RFC-2217)"), 1);
    EXPECT_EQ(client_.Count("comport 1"), 1);
    EXPECT_TRUE(client_.Saw("connected"));
}

// A lone acceptance of one direction followed by a refusal of the other still counts as
// negotiated. The mask must appear exactly once in all that the pump sent.
TEST_F(DCEDataPumpTest, ServerAnsweringOnlyDoActivatesOnce) {
    ConnectTelnet();
    PeerSends(Bytes({255, 253, 44}));
    std::string sent = PeerReads();
    PeerSends(Bytes({255, 252, 44}));
    sent += PeerReads();
    EXPECT_EQ(client_.TraceCount("COM Port Control negotiated (RFC-2217)"), 1);
    EXPECT_EQ(client_.Count("comport 1"), 1);
    EXPECT_FALSE(client_.Saw("comport 0"));
    size_t first = sent.find(ComPort({10, 0x1E}));
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(sent.find(ComPort({10, 0x1E}), first + 1), std::string::npos);
}

TEST_F(DCEDataPumpTest, RefusalIsReportedOnceAfterTheSecondAnswer) {
    ConnectTelnet();
    // One refusal is not yet reported; the second refusal reports comport 0 once, and a repeated
    // refusal adds nothing.
    PeerSends(Bytes({255, 254, 44}));
    EXPECT_FALSE(client_.Saw("comport 0"));
    PeerSends(Bytes({255, 252, 44}));
    EXPECT_EQ(client_.Count("comport 0"), 1);
    EXPECT_TRUE(client_.Saw("connected"));
    PeerSends(Bytes({255, 252, 44}));
    EXPECT_EQ(client_.Count("comport 0"), 1);
    // Without COM port control the line settings stay local and a break
    // is the Telnet break command.
    PeerReads(50);
    pump_->SetBaudRate(115200);
    pump_->SetLineFormat(7, 'E', 1);
    pump_->SetFlowControl(FLOW_OUT_CTS);
    // The 50 ms read shows that no setting reaches the wire once the server has refused.
    EXPECT_EQ(PeerReads(50), "");
    pump_->SendBreak(true);
    EXPECT_EQ(PeerReads(), Bytes({255, 243}));
}

TEST_F(DCEDataPumpTest, LineSettingsFollowThePortWhileComPortControlIsInForce) {
    ConnectTelnet();
    AcceptComPort();
    pump_->SetBaudRate(115200);
    // 115200 is 0x0001C200, sent highest byte first.
    EXPECT_EQ(PeerReads(), ComPort({1, 0x00, 0x01, 0xC2, 0x00}));
    pump_->SetLineFormat(5, 'X', 2);
    EXPECT_EQ(PeerReads(), ComPort({2, 5}) + ComPort({3, 1}) + ComPort({4, 3}));
    // Repeating an unchanged line format sends nothing.
    pump_->SetLineFormat(5, 'X', 2);
    EXPECT_EQ(PeerReads(50), "");
    pump_->SetDtr(true);
    pump_->SetRts(true);
    pump_->SendBreak(true);
    pump_->SendBreak(false);
    // DTR, RTS, break on and break off each go out as one control command, in call order.
    EXPECT_EQ(PeerReads(), ComPort({5, 8}) + ComPort({5, 11}) + ComPort({5, 5}) + ComPort({5, 6}));
}

TEST_F(DCEDataPumpTest, BaudRateWithFFBytesIsDoubledInsideTheSubnegotiation) {
    ConnectTelnet();
    AcceptComPort();
    // 0x0001FFFF has two 0xFF bytes, and each appears doubled inside the subnegotiation.
    pump_->SetBaudRate(0x0001FFFF);
    EXPECT_EQ(PeerReads(), Bytes({255, 250, 44, 1, 0, 1, 255, 255, 255, 255, 255, 240}));
}

TEST_F(DCEDataPumpTest, LeavingCtsFlowSendsMaskFFDoubled) {
    ConnectTelnet();
    AcceptComPort();
    pump_->SetFlowControl(FLOW_OUT_CTS | FLOW_IN_RTS);
    EXPECT_EQ(PeerReads(), ComPort({5, 3}) + ComPort({11, 0xEE}) + ComPort({5, 16}));
    // Turning flow control off sends a mask of 0xFF, and that byte too is doubled on the wire.
    pump_->SetFlowControl(0);
    EXPECT_EQ(PeerReads(),
              ComPort({5, 1}) + Bytes({255, 250, 44, 11, 255, 255, 255, 240}) + ComPort({5, 14}));
}

// outbound is the value of the first control command the pump sends for these flow bits, and
// inbound the value of the last.
struct FlowCase {
    const char* name;
    unsigned bits;
    int outbound;
    int inbound;
};

class DCEDataPumpFlow : public DCEDataPumpTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(DCEDataPumpFlow, FlowSettingReachesTheServer) {
    const FlowCase& c = GetParam();
    ConnectTelnet();
    AcceptComPort();
    pump_->SetFlowControl(c.bits);
    std::string sent = PeerReads();
    // A ComPort packet with one value is 7 bytes long, so the first and last 7 bytes hold the
    // first and last commands.
    EXPECT_EQ(sent.substr(0, 7), ComPort({5, c.outbound}));
    EXPECT_EQ(sent.substr(sent.size() - 7), ComPort({5, c.inbound}));
}

const FlowCase kFlows[] = {
    {"XonXoff", FLOW_IN_XON | FLOW_OUT_XON, 2, 15},
    {"Hardware", FLOW_IN_RTS | FLOW_OUT_CTS, 3, 16},
    {"DsrAndDtr", FLOW_OUT_DSR | FLOW_IN_DTR, 19, 18},
    {"InboundXonOnly", FLOW_IN_XON, 1, 15},
};

// The lambda names each instance after its case, for example
// Flows/DCEDataPumpFlow.FlowSettingReachesTheServer/XonXoff.
INSTANTIATE_TEST_SUITE_P(Flows, DCEDataPumpFlow, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DCEDataPumpTest, FlowSetBeforeTheConnectionIsAppliedWhenComPortComesUp) {
    MakePump();
    pump_->ResetSettings();
    pump_->SetTelnetMode(1);
    // Flow and RTS are set before connecting. Flow is applied when COM port control comes up, but
    // RTS is left out because the server's flow control owns it.
    pump_->SetFlowControl(FLOW_OUT_CTS | FLOW_IN_RTS);
    pump_->SetRts(true);
    ASSERT_TRUE(Connect());
    PeerReads();
    std::string sent = AcceptComPort();
    // RTS belongs to the server's flow control now: not sent.
    std::string expected = ComPort({1, 0, 0, 0x25, 0x80}) + ComPort({2, 8}) + ComPort({3, 1}) +
                           ComPort({4, 1}) + ComPort({5, 3}) + ComPort({11, 0xEE}) +
                           ComPort({5, 16}) + ComPort({5, 9}) + ComPort({10, 0x1E});
    EXPECT_EQ(sent, expected);
}

TEST_F(DCEDataPumpTest, NotificationsReachThePortSide) {
    ConnectTelnet();
    AcceptComPort();
    client_.events.clear();
    // The notifications carry modem state, line state, and 0x1E for error bits, and the events are
    // expected in exactly the listed order.
    PeerSends(ComPort({107, 0x99}));
    PeerSends(ComPort({107, 0x00}));
    PeerSends(ComPort({106, 0x1E}));
    std::vector<std::string> expected = {
        "modem " + std::to_string(LINE_CD | LINE_CTS) + "/" + std::to_string(LINE_CD | LINE_CTS),
        "break", "errors 8", "errors 4", "errors 2"};
    EXPECT_EQ(client_.events, expected);
}

TEST_F(DCEDataPumpTest, DoubledFFInsideANotificationIsOneByte) {
    ConnectTelnet();
    AcceptComPort();
    // The engine has to undouble 0xFF inside subnegotiations for this case to hold.
    EXPECT_TRUE(pump_->Engine().GetDoubleIacInSubnegotiation());
    client_.events.clear();
    // A doubled 0xFF inside the notification counts as one data byte, and the plain text after it
    // reaches the port.
    PeerSends(ComPort({107, 0xFF}) + "after");
    unsigned lines = LINE_CD | LINE_DSR | LINE_CTS;
    std::vector<std::string> expected = {"modem " + std::to_string(lines) + "/" +
                                         std::to_string(lines | LINE_RING)};
    EXPECT_EQ(client_.events, expected);
    EXPECT_EQ(client_.received, "after");
}

TEST_F(DCEDataPumpTest, EmptySignatureIsAnsweredWithOurs) {
    ConnectTelnet();
    AcceptComPort();
    // An empty signature request is answered with the pump's own signature text.
    PeerSends(ComPort({100}));
    std::string expected =
        Bytes({255, 250, 44, 0}) + "Quillon Software Portvane for Linux" + Bytes({255, 240});
    EXPECT_EQ(PeerReads(), expected);
}

TEST_F(DCEDataPumpTest, FlowSuspendHoldsPortDataUntilResume) {
    ConnectTelnet();
    AcceptComPort();
    // A suspend is reported as error bit 256 and makes WriteNetwork accept nothing; a resume
    // reopens writing and raises client_.writable.
    PeerSends(ComPort({108}));
    EXPECT_TRUE(client_.Saw("errors 256"));
    EXPECT_EQ(client_.TraceCount("DCE Flow OFF"), 1);
    EXPECT_EQ(pump_->WriteNetwork("abc", 3), 0);
    int writable = client_.writable;
    PeerSends(ComPort({109}));
    EXPECT_EQ(client_.TraceCount("DCE Flow ON"), 1);
    EXPECT_GT(client_.writable, writable);
    EXPECT_EQ(pump_->WriteNetwork("abc", 3), 3);
    EXPECT_EQ(PeerReads(), "abc");
}

TEST_F(DCEDataPumpTest, SecondReceivePurgeDiscardsUntilConfirmed) {
    ConnectTelnet();
    AcceptComPort();
    // The first purge goes out at once, and port data keeps flowing (see
    // FirstReceivePurgeNeverHoldsData).
    pump_->PurgeReceive();
    EXPECT_EQ(PeerReads(), ComPort({12, 1}));
    PeerSends(ComPort({112, 1}));
    // After a confirmed purge, a second purge drops server data until the next confirmation. Data
    // after that confirmation, even in the same send, is delivered.
    pump_->PurgeReceive();
    PeerReads();
    PeerSends("stale");
    EXPECT_EQ(client_.received, "");
    PeerSends(ComPort({112, 1}) + "fresh");
    PeerSends("!");
    EXPECT_EQ(client_.received, "fresh!");
}

TEST_F(DCEDataPumpTest, FirstReceivePurgeNeverHoldsData) {
    ConnectTelnet();
    AcceptComPort();
    pump_->PurgeReceive();
    PeerReads();
    PeerSends("data");
    EXPECT_EQ(client_.received, "data");
}

TEST_F(DCEDataPumpTest, DataBothWaysWithFFDoubledOnTheWireOnly) {
    ConnectTelnet();
    AcceptComPort();
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // All 256 byte values go out in one call, and only the final 0xFF is doubled, giving 257 bytes
    // on the wire.
    ASSERT_EQ(pump_->WriteNetwork(all.data(), static_cast<uint16_t>(all.size())), 256);
    std::string wire = PeerReads();
    EXPECT_EQ(wire.size(), 257u);
    EXPECT_EQ(wire.substr(255), Bytes({255, 255}));
    std::string doubled = all.substr(0, 255) + Bytes({255, 255});
    // The doubled 0xFF coming in reaches the port as one byte.
    PeerSends(doubled);
    EXPECT_EQ(client_.received, all);
}

TEST_F(DCEDataPumpTest, SilentServerEndsInNoTelnetAfterThirtySeconds) {
    ConnectTelnet();
    // No disconnect at 29999 ms; the 30000th ms of silence ends the connection with status 30003
    // and returns the pump to Idle.
    Advance(29999);
    EXPECT_FALSE(client_.Saw("disconnected 30003"));
    Advance(1);
    EXPECT_TRUE(client_.Saw("disconnected 30003"));
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(DCEDataPumpTest, IgnoredNegotiationConnectsAtOnce) {
    // With Ignore2217Negotiation set, connected does not wait for the COM port answer.
    SetGeneral("Ignore2217Negotiation", "1");
    ConnectTelnet();
    EXPECT_TRUE(client_.Saw("connected"));
}

TEST_F(DCEDataPumpTest, LoginExchangeTiming) {
    ConnectWithLogin();
    EXPECT_EQ(client_.TraceCount("Waiting to authenticate to server"), 1);
    // The username goes out at once, and its line end follows 150 ms later.
    PeerSends("Welcome\r\nUsername:");
    EXPECT_EQ(PeerReads(), "u");
    Advance(149);
    EXPECT_EQ(PeerReads(50), "");
    Advance(1);
    EXPECT_EQ(PeerReads(), "\n");
    PeerSends("Password:");
    EXPECT_EQ(PeerReads(), "p");
    Advance(150);
    EXPECT_EQ(PeerReads(), "\n");
    // After the password's line end, connected comes another 350 ms later; server text seen during
    // the login is not passed to the port.
    Advance(349);
    EXPECT_FALSE(client_.Saw("connected"));
    Advance(1);
    EXPECT_TRUE(client_.Saw("connected"));
    EXPECT_EQ(client_.received, "");
    PeerSends("$ ");
    EXPECT_EQ(client_.received, "$ ");
}

TEST_F(DCEDataPumpTest, FifthLoginPromptHangsUpThenReportsRejection) {
    ConnectWithLogin();
    // Each of the first four prompts gets a full answer of name plus line end.
    for (int i = 0; i < 4; ++i) {
        PeerSends("login: ");
        Advance(150);
    }
    EXPECT_EQ(PeerReads(), "u\nu\nu\nu\n");
    // The fifth prompt gets only the name before the pump hangs up, reports 40002, and refuses
    // further writes.
    PeerSends("login: ");
    EXPECT_EQ(PeerReads(), "u");
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
    EXPECT_TRUE(client_.Saw("disconnected 40002"));
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    EXPECT_EQ(pump_->WriteNetwork("x", 1), 0);
}

TEST_F(DCEDataPumpTest, NoPromptEndsInNoLoginPrompt) {
    ConnectWithLogin();
    PeerSends("nothing to see");
    // Text with no prompt for 30000 ms ends the connection with status 40001.
    Advance(30000);
    EXPECT_TRUE(client_.Saw("disconnected 40001"));
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(DCEDataPumpTest, AnchoredPromptMatchesOnlyAtALineStart) {
    // A leading ^ anchors the prompt, so it matches only at the start of a line.
    ConnectWithLogin("^login:", "");
    PeerSends("xlogin:");
    EXPECT_EQ(PeerReads(50), "");
    PeerSends("\nlogin:");
    EXPECT_EQ(PeerReads(), "u");
}

TEST_F(DCEDataPumpTest, EmptyCredentialsSkipTheLogin) {
    MakePump();
    pump_->ResetSettings();
    pump_->SetTelnetMode(0);
    pump_->SetPrompts("login:", "Password:");
    pump_->SetCredentials("", "");
    // The trace comes from SetCredentials itself, before any connection.
    EXPECT_EQ(client_.TraceCount("No username and password specified"), 1);
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(client_.Saw("connected"));
    EXPECT_EQ(client_.TraceCount("Waiting to authenticate to server"), 0);
}

TEST_F(DCEDataPumpTest, EmptyPromptPiecesDoNotStallTheLogin) {
    // Only empty pieces: no prompt can come, so no login is waited for.
    ConnectWithLogin("|", "||");
    EXPECT_TRUE(client_.Saw("connected"));
}

TEST_F(DCEDataPumpTest, KeepAliveQueriesTheRateAndASilentServerIsDropped) {
    // The keep-alive interval and the watch time are both in milliseconds.
    SetGeneral("CPCKeepAliveTimer", "1000");
    SetGeneral("CPCKeepAliveWatch", "500");
    ConnectTelnet();
    AcceptComPort();
    Advance(1000);
    // The keep-alive sends a rate request with a value of zero.
    EXPECT_EQ(PeerReads(), ComPort({1, 0, 0, 0, 0}));
    Advance(499);
    EXPECT_FALSE(client_.Saw("disconnected fffffffb"));
    // An answer stops the watch.
    PeerSends(ComPort({101, 0, 0, 0x25, 0x80}));
    Advance(1);
    EXPECT_FALSE(client_.Saw("disconnected fffffffb"));
    Advance(1000);
    EXPECT_EQ(PeerReads(), ComPort({1, 0, 0, 0, 0}));
    // Left unanswered, the watch ends the connection after 500 ms with status fffffffb.
    Advance(500);
    EXPECT_EQ(client_.TraceCount(
                  "Keep-Alive Watch Timeout Expired, connection to server assumed to have failed"),
              1);
    EXPECT_TRUE(client_.Saw("disconnected fffffffb"));
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(DCEDataPumpTest, KeepAliveIntervalZeroTurnsKeepAliveOff) {
    SetGeneral("CPCKeepAliveTimer", "0");
    ConnectTelnet();
    AcceptComPort();
    // With the interval at 0, no new timers are started and nothing goes out, however long the
    // wait.
    int before = group_.ActiveTimers();
    Advance(100000);
    EXPECT_EQ(PeerReads(50), "");
    EXPECT_LE(group_.ActiveTimers(), before);
    EXPECT_EQ(pump_->GetState(), DataPump::Online);
}

TEST_F(DCEDataPumpTest, GarbageAndTruncatedNotificationsAreIgnored) {
    ConnectTelnet();
    AcceptComPort();
    client_.events.clear();
    // Short, overlong, unknown and empty subnegotiations produce no events. The last one is cut
    // after its command byte and completed by the next send.
    PeerSends(ComPort({107}) + ComPort({106, 1, 2}) + ComPort({250, 7}) + ComPort({}) +
              Bytes({255, 250, 44, 107}));
    // The completed notification yields the only event, and the text after its end reaches the
    // port.
    PeerSends(Bytes({0x99, 255, 240}) + "ok");
    std::vector<std::string> expected = {"modem " + std::to_string(LINE_CD | LINE_CTS) + "/" +
                                         std::to_string(LINE_CD | LINE_CTS)};
    EXPECT_EQ(client_.events, expected);
    EXPECT_EQ(client_.received, "ok");
}

}  // namespace
