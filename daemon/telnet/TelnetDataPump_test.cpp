/*
 * Tests drive a real TelnetDataPump over loopback sockets through PumpFixture: the fixture's
 * client records events, traces and received data, while the peer end is read and written raw so
 * the exact bytes on the wire can be compared. A fake registry stands in for the inbound-call
 * registry and records each registration. The cases cover the Telnet opening, raw versus Telnet
 * framing, kept input, breaks, BINARY renegotiation, the CR pause, failed and cancelled dials,
 * hangup, out-of-memory drops, listening and answering, the range of every setter and the fixed
 * TLS answers.
 */
#include "daemon/telnet/TelnetDataPump.h"

#include <gtest/gtest.h>

#include "common/runtime/LinuxSocket.h"
#include "daemon/telnet/PumpTestSupport.h"

namespace {

using pumptest::Bytes;

class TelnetDataPumpTest : public pumptest::PumpFixture<TelnetDataPump> {
  protected:
    void SetUp() override {
        PumpFixture::SetUp();
        // Each test starts with a pump wired to the fake registry; a test that needs none calls
        // MakePump again.
        MakePump(&registry_);
    }

    // Records every port registered and the socket last given, and returns `answer` as the result,
    // so a test can make registration fail by setting it nonzero.
    struct Registry : InboundCallRegistry {
        int Register(LinuxSocket* socket, uint16_t port) override {
            calls.push_back(port);
            last = socket;
            return answer;
        }
        std::vector<int> calls;
        LinuxSocket* last = nullptr;
        int answer = 0;
    };
    Registry registry_;
};

TEST_F(TelnetDataPumpTest, TelnetConnectionOpensWithTheInitialOptionsInOrder) {
    // Mode 1 forces Telnet framing; the other settings stay at their defaults (echo flags 1,
    // binary mode 0).
    pump_->SetTelnetMode(1);
    ASSERT_TRUE(Connect());
    // Five three-byte commands in one write, fifteen bytes in all, in this exact order.
    EXPECT_EQ(PeerReads(),
              Bytes({255, 251, 24, 255, 251, 32, 255, 253, 3, 255, 251, 3, 255, 253, 1}));
    std::vector<std::string> expected = {"result 0", "lineup 1", "connected"};
    EXPECT_EQ(client_.events, expected);
}

TEST_F(TelnetDataPumpTest, EchoAndBinarySettingsExtendTheOpening) {
    pump_->SetTelnetMode(1);
    // Echo flags 2 and binary mode 1 change the last command of the default opening and add two
    // more: seven commands, 21 bytes.
    pump_->SetEchoFlags(2);
    pump_->SetBinaryMode(1);
    ASSERT_TRUE(Connect());
    EXPECT_EQ(PeerReads(), Bytes({255, 251, 24,  255, 251, 32,  255, 253, 3,   255, 251,
                                  3,   255, 251, 1,   255, 253, 0,   255, 251, 0}));
}

TEST_F(TelnetDataPumpTest, ModeTwoToAnotherPortIsRawAndPassesFF) {
    // The default mode 2 with a connection to a port other than the default stays raw, so nothing
    // is sent at the start within 50 ms and 0xFF passes unchanged both ways.
    ASSERT_TRUE(Connect());
    EXPECT_EQ(PeerReads(50), "");
    ASSERT_EQ(pump_->WriteNetwork("\xff", 1), 1);
    EXPECT_EQ(PeerReads(), "\xff");
    PeerSends("\xff");
    EXPECT_EQ(client_.received, "\xff");
}

TEST_F(TelnetDataPumpTest, TelnetDoublesFFOnTheWireOnly) {
    pump_->SetTelnetMode(1);
    ASSERT_TRUE(Connect());
    // Drains the opening so the next read sees only what the write below produces.
    PeerReads();
    ASSERT_EQ(pump_->WriteNetwork("a\xff", 2), 2);
    EXPECT_EQ(PeerReads(), "a\xff\xff");
    PeerSends("b\xff\xff");
    EXPECT_EQ(client_.received, "b\xff");
}

TEST_F(TelnetDataPumpTest, InputKeptBehindACommandArrivesWithoutMoreFromTheServer) {
    pump_->SetTelnetMode(1);
    ASSERT_TRUE(Connect());
    PeerReads();
    // The client then reads once per readable notice, so input the engine keeps behind the command
    // is only delivered if the pump calls the reader back by itself.
    client_.readOncePerNotice = true;
    // One segment: the command waits for the data before it, and what
    // follows it is no longer in the socket when the reader stops.
    PeerSends("ab" + Bytes({255, 253, 99}) + "cd");
    EXPECT_TRUE(RunUntil([this] { return client_.received == "abcd"; }));
    // The engine's reply to the command about option 99 comes out after the data, and no input is
    // left kept.
    EXPECT_EQ(PeerReads(), Bytes({255, 252, 99}));
    EXPECT_EQ(pump_->Engine().KeptInput(), 0u);
}

TEST_F(TelnetDataPumpTest, BreakSendsTheConfiguredCommand) {
    pump_->SetTelnetMode(1);
    ASSERT_TRUE(Connect());
    PeerReads();
    pump_->SendBreak(true);
    // The default break command 243 goes out after 255; after setting 244 that byte follows
    // instead, and 0 sends nothing at all.
    EXPECT_EQ(PeerReads(), Bytes({255, 243}));
    ASSERT_TRUE(pump_->SetBreakCommand(244));
    pump_->SendBreak(true);
    EXPECT_EQ(PeerReads(), Bytes({255, 244}));
    ASSERT_TRUE(pump_->SetBreakCommand(0));
    pump_->SendBreak(true);
    EXPECT_EQ(PeerReads(50), "");
}

TEST_F(TelnetDataPumpTest, DataFormatChangeRenegotiatesBinary) {
    pump_->SetTelnetMode(1);
    pump_->SetBinaryMode(2);
    ASSERT_TRUE(Connect());
    PeerReads();
    // The server agrees to BINARY both ways.
    PeerSends(Bytes({255, 251, 0, 255, 253, 0}));
    PeerReads();
    // Seven data bits with even parity make the pump renegotiate BINARY, which shows as two
    // three-byte commands.
    pump_->SetLineFormat(7, 'E', 1);
    EXPECT_EQ(PeerReads(), Bytes({255, 254, 0, 255, 252, 0}));
}

TEST_F(TelnetDataPumpTest, CarriageReturnPausesTheNetworkFlow) {
    ASSERT_TRUE(pump_->SetCRPauseDelay(100));
    ASSERT_TRUE(Connect());
    PeerSends("ab\rcd");
    // Delivery stops right after the CR; the fake clock must move the full 100 ms before "cd"
    // follows, and 99 ms is not enough.
    EXPECT_EQ(client_.received, "ab\r");
    Advance(99);
    EXPECT_EQ(client_.received, "ab\r");
    Advance(1);
    EXPECT_EQ(client_.received, "ab\rcd");
}

TEST_F(TelnetDataPumpTest, RefusedConnectionIsReportedOnceWithItsText) {
    uint16_t port = 0;
    // A port nobody listens on; its descriptor is only closed after the checks, once the report
    // has been seen.
    int closedPort = sockettest::RawClosedPort(&port);
    std::string dial = "T127.0.0.1(" + std::to_string(port) + ")";
    ASSERT_TRUE(pump_->Dial(dial.c_str()));
    EXPECT_TRUE(RunUntil([this] { return !client_.events.empty(); }));
    // Running 20 ms more after the first event proves the failure is reported once, not repeated.
    RunFor(20);
    close(closedPort);
    std::vector<std::string> expected = {"error 20004 1 WINSOCK: connection refused", "result -12"};
    EXPECT_EQ(client_.events, expected);
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
}

TEST_F(TelnetDataPumpTest, MalformedDialChangesNothing) {
    // Port 0 and an unclosed bracket are refused before anything starts: no state change and no
    // trace.
    EXPECT_FALSE(pump_->Dial("host(0)"));
    EXPECT_FALSE(pump_->Dial("host(23"));
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    EXPECT_TRUE(client_.traces.empty());
    // Accepted as well formed, yet it leaves the pump Idle.
    EXPECT_TRUE(pump_->Dial("T;"));
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
}

TEST_F(TelnetDataPumpTest, SecondDialCancelsTheFirstAttempt) {
    uint16_t port = 0;
    listener_ = sockettest::RawListener(&port);
    std::string dial = "127.0.0.1(" + std::to_string(port) + ")";
    ASSERT_TRUE(pump_->Dial(dial.c_str()));
    ASSERT_TRUE(pump_->Dial(dial.c_str()));
    std::string connecting = "Connecting to server 127.0.0.1[" + std::to_string(port) + "]";
    // The second Dial cancels the attempt in progress and traces that between the two connect
    // traces.
    std::vector<std::string> expected = {connecting, "Cancelling existing connection attempt",
                                         connecting};
    EXPECT_EQ(client_.traces, expected);
    peer_ = sockettest::RawAccept(listener_);
    // The cancelled attempt may still have reached the listener; its connection, if accepted, is
    // closed at the end.
    int second = sockettest::RawAccept(listener_);
    EXPECT_TRUE(RunUntil([this] { return pump_->GetState() == DataPump::Online; }));
    if (second >= 0) {
        close(second);
    }
}

TEST_F(TelnetDataPumpTest, HangupClosesAndReportsTheDisconnection) {
    ASSERT_TRUE(Connect());
    pump_->Hangup();
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
    EXPECT_TRUE(client_.Saw("disconnected 0"));
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
}

TEST_F(TelnetDataPumpTest, ServerClosingEndsTheConnection) {
    ASSERT_TRUE(Connect());
    ClosePeer();
    EXPECT_TRUE(RunUntil([this] { return pump_->GetState() == DataPump::Idle; }));
    // Either disconnect code may be reported depending on how the close is seen, but only one of
    // them, once.
    EXPECT_EQ(client_.Count("disconnected 0") + client_.Count("disconnected fffffffb"), 1);
}

// Without its blocks the engine can neither take the server's data nor
// escape ours; the socket would stay readable (or writable) for ever and
// the loop would spin on it, so the connection goes instead.
TEST_F(TelnetDataPumpTest, OutOfMemoryDropsTheConnection) {
    // Runs the same steps twice, failing on the read side and then on the write side, and restores
    // the engine and sockets between rounds.
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "reading" : "writing");
        client_.events.clear();
        client_.traces.clear();
        pump_->SetTelnetMode(1);
        pump_->Engine().SetAllocationFails(true);
        ASSERT_TRUE(Connect());
        if (reading) {
            PeerSends("data");
        } else {
            // The write cannot be escaped without blocks, so it is refused with 0, the "nothing
            // now" result.
            EXPECT_EQ(pump_->WriteNetwork("data", 4), 0);
        }
        EXPECT_TRUE(RunUntil([this] { return client_.Saw("disconnected fffffffc"); }));
        EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
        // The drop is traced once however many times the socket was reported ready.
        EXPECT_EQ(client_.TraceCount("Out of memory"), 1);
        EXPECT_EQ(client_.received, "");
        EXPECT_EQ(pump_->GetState(), DataPump::Idle);
        pump_->Engine().SetAllocationFails(false);
        close(peer_);
        close(listener_);
        // Marked closed so the fixture does not close them again and the next Connect makes fresh
        // ones.
        peer_ = listener_ = -1;
    }
}

TEST_F(TelnetDataPumpTest, SettleNoticeFollowsGoingOnline) {
    ASSERT_TRUE(Connect());
    EXPECT_FALSE(client_.Saw("ringend 8"));
    // The notice comes exactly kSettleDelayMs (250 ms) after going online.
    Advance(250);
    EXPECT_TRUE(client_.Saw("ringend 8"));
}

TEST_F(TelnetDataPumpTest, ListeningRegistersThePumpsSocket) {
    ASSERT_TRUE(pump_->SetListenPort(5000));
    EXPECT_EQ(registry_.calls, std::vector<int>{5000});
    EXPECT_NE(registry_.last, nullptr);
    EXPECT_TRUE(pump_->IsAnswerMode());
    registry_.answer = -4;
    // A nonzero registry result makes the setter fail and keeps the earlier port.
    EXPECT_FALSE(pump_->SetListenPort(5001));
    EXPECT_EQ(pump_->GetListenPort(), 5000);
    registry_.answer = 0;
    // ResetSettings registers port 0 and leaves answer mode.
    pump_->ResetSettings();
    EXPECT_EQ(registry_.calls.back(), 0);
    EXPECT_FALSE(pump_->IsAnswerMode());
}

class TelnetDataPumpAnswerTest : public TelnetDataPumpTest {
  protected:
    // Listens and lets a call come in, as the listener would: the accepted
    // descriptor goes to the registered socket.
    void IncomingCall() {
        ASSERT_TRUE(pump_->SetListenPort(5000));
        ASSERT_NE(registry_.last, nullptr);
        uint16_t port = 0;
        listener_ = sockettest::RawListener(&port);
        peer_ = sockettest::RawConnect(port);
        int accepted = sockettest::RawAccept(listener_);
        ASSERT_GE(accepted, 0);
        IPAddress local;
        local.address = sockettest::kLoopback;
        local.port = 5000;
        IPAddress remote = local;
        // Hands the accepted descriptor to the socket the pump registered, as the real listener
        // would; local and remote are the same loopback address here.
        ASSERT_EQ(registry_.last->Attach(nullptr, &local, &remote, &accepted), 0);
        // Lets the pump notice the call and start ringing.
        RunFor(20);
    }
};

TEST_F(TelnetDataPumpAnswerTest, AnsweredCallRingsAndGoesOnlineOnAnswer) {
    IncomingCall();
    EXPECT_EQ(pump_->GetState(), DataPump::Ringing);
    EXPECT_TRUE(client_.Saw("ring"));
    EXPECT_FALSE(client_.Saw("connected"));
    pump_->Answer();
    EXPECT_EQ(pump_->GetState(), DataPump::Online);
    EXPECT_TRUE(client_.Saw("connected"));
    PeerSends("hello");
    EXPECT_EQ(client_.received, "hello");
    pump_->Hangup();
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
    // Ready for the next call.
    EXPECT_TRUE(pump_->IsAnswerMode());
}

TEST_F(TelnetDataPumpAnswerTest, UnansweredCallRingsOutAndIsClosed) {
    IncomingCall();
    ASSERT_EQ(pump_->GetState(), DataPump::Ringing);
    // Nine advances of 2900 ms (26.1 s in all) give nine rings, after which the pump gives up,
    // closes the call and goes Idle.
    for (int i = 0; i < 9; ++i) {
        Advance(2900);
    }
    EXPECT_EQ(client_.Count("ring"), 9);
    EXPECT_EQ(pump_->GetState(), DataPump::Idle);
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(TelnetDataPumpTest, ReceivedDataIsEchoedWhenTheServerAcceptedOurEcho) {
    pump_->SetTelnetMode(1);
    pump_->SetEchoFlags(2);
    ASSERT_TRUE(Connect());
    PeerReads();
    // The agreement and the "x" arrive in one segment, so "x" is read before echo is on and is not
    // sent back.
    PeerSends(Bytes({255, 253, 1}) + "x");
    PeerSends("hi");
    EXPECT_EQ(client_.received, "xhi");
    // The x came in the same read as the agreement: only later data echoes.
    EXPECT_EQ(PeerReads(), "hi");
    // Flags 6 add ECHO_NEVER to the offer, so later data is no longer echoed.
    ASSERT_TRUE(pump_->SetEchoFlags(6));
    PeerSends("no");
    EXPECT_EQ(PeerReads(50), "");
}

TEST_F(TelnetDataPumpTest, WithoutARegistryListeningFails) {
    MakePump(nullptr);
    EXPECT_FALSE(pump_->SetListenPort(5000));
    // Port 0 means not listening and needs no registry, so it is still accepted.
    EXPECT_TRUE(pump_->SetListenPort(0));
}

struct RangeCase {
    const char* name;
    bool (TelnetDataPump::*setter)(int);
    int low;
    int high;
};

// Each setter's lowest and highest accepted values; one below and one above must be refused.
const RangeCase kRanges[] = {
    {"TelnetMode", &TelnetDataPump::SetTelnetMode, 0, 2},
    {"BinaryMode", &TelnetDataPump::SetBinaryMode, 0, 2},
    {"EchoFlags", &TelnetDataPump::SetEchoFlags, 0, 7},
    {"CRMode", &TelnetDataPump::SetCRMode, 0, 3},
    {"DefaultPort", &TelnetDataPump::SetDefaultPort, 1, 65534},
    {"NoDelay", &TelnetDataPump::SetNoDelay, 0, 1},
};

class TelnetDataPumpRange : public TelnetDataPumpTest,
                            public ::testing::WithParamInterface<RangeCase> {};

TEST_P(TelnetDataPumpRange, RejectsValuesOutOfRange) {
    const RangeCase& c = GetParam();
    TelnetDataPump* p = pump_.get();
    EXPECT_TRUE((p->*c.setter)(c.low));
    EXPECT_TRUE((p->*c.setter)(c.high));
    EXPECT_FALSE((p->*c.setter)(c.low - 1));
    EXPECT_FALSE((p->*c.setter)(c.high + 1));
}

INSTANTIATE_TEST_SUITE_P(Settings, TelnetDataPumpRange, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

// The break command accepts 0 (none) or a value from 243 to 248.
TEST_F(TelnetDataPumpTest, BreakCommandRange) {
    EXPECT_TRUE(pump_->SetBreakCommand(0));
    EXPECT_TRUE(pump_->SetBreakCommand(243));
    EXPECT_TRUE(pump_->SetBreakCommand(248));
    EXPECT_FALSE(pump_->SetBreakCommand(242));
    EXPECT_FALSE(pump_->SetBreakCommand(249));
    EXPECT_FALSE(pump_->SetCRPauseDelay(-1));
}

TEST(TelnetDataPumpTLS, AnswersWithoutATLSLayer) {
    using A = TelnetDataPump::TLSAnswer;
    struct Case {
        const char* setting;
        A::Form form;
        const char* text;
    } cases[] = {
        {"PROTO", A::Text, "TCP"}, {"NP", A::Text, "ANY"},    {"CR", A::Text, "0"},
        {"CS", A::Text, "0,0"},    {"CPW", A::Text, "NONE"},  {"NS", A::EmptyLine, ""},
        {"CP", A::EmptyLine, ""},  {"CK", A::EmptyValue, ""}, {"CAC", A::Silent, ""},
        {"CAEM", A::Silent, ""},
    };
    for (const Case& c : cases) {
        A a = TelnetDataPump::QueryTLS(c.setting);
        EXPECT_EQ(a.form, c.form) << c.setting;
        EXPECT_STREQ(a.text, c.text) << c.setting;
    }
    for (const char* ok :
         {"PROTO", "NP", "CR", "CAC", "CAS", "CAL", "CAO", "CAOU", "CACN", "CAEM"}) {
        EXPECT_TRUE(TelnetDataPump::SetTLS(ok, "x")) << ok;
    }
    for (const char* refused : {"CS", "CK", "CP", "CPW"}) {
        EXPECT_FALSE(TelnetDataPump::SetTLS(refused, "x")) << refused;
    }
    // Setting PROTO is accepted but changes nothing: the query still answers TCP.
    EXPECT_TRUE(TelnetDataPump::SetTLS("PROTO", "TLS"));
    EXPECT_STREQ(TelnetDataPump::QueryTLS("PROTO").text, "TCP");
}

}  // namespace
