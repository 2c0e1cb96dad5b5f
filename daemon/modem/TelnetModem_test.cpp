/*
 * Drives a TelnetModem with no port attached through typed command lines, loopback TCP peers and
 * the daemon's inbound-call registry, and checks byte for byte what it writes for the application.
 * The fixture installs a manual clock, so guard times, ring cadence and output pacing move only
 * through Advance or the pace step inside Output. Type drains earlier output, feeds bytes to
 * ReceiveData and returns what follows. WaitFor runs the loop until a text appears in everything
 * gathered since the last typed line. Table-driven suites cover command answers and register
 * ranges; the other tests cover dialling, escaping, answering, ringing and the modem's signal
 * lines.
 */
#include "daemon/modem/TelnetModem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/config/ScratchRoot.h"
#include "common/runtime/ClockSource.h"
#include "common/runtime/LinuxSocketListenerFactory.h"
#include "common/runtime/SocketTestSupport.h"
#include "daemon/modem/ModemListener.h"

namespace {

using sockettest::RawAccept;
using sockettest::RawConnect;
using sockettest::RawListener;
using sockettest::RawRead;
using sockettest::RawSend;

// What a Telnet dial sends first: WILL TERMINAL-TYPE, WILL TERMINAL-SPEED,
// DO SUPPRESS-GO-AHEAD, WILL SUPPRESS-GO-AHEAD, DO ECHO.
const std::string kTelnetOpening = "\xff\xfb\x18\xff\xfb\x20\xff\xfd\x03\xff\xfb\x03\xff\xfd\x01";

// Frames a text the way a verbose result reaches the port, with CR LF on both sides, so Line of OK
// is CR LF, OK, CR LF.
std::string Line(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// A modem without a port: what it writes for the application is read
// straight from its ring. The library clock only moves when a test says so.
class TelnetModemTest : public sockettest::SocketTest {
  protected:
    // Installed in the constructor, so the modem made in SetUp already reads this clock; the
    // destructor removes it after TearDown has freed the modem.
    TelnetModemTest() { ClockSource::Install(&clock_); }
    ~TelnetModemTest() override { ClockSource::Install(nullptr); }

    void SetUp() override {
        sockettest::SocketTest::SetUp();
        // A null UART: the modem is driven only through ReceiveData and read through its receive
        // ring. It gets the fixture's timer group, select manager and the listener-backed registry
        // for answering.
        modem_ = std::make_unique<TelnetModem>(nullptr, &group_, &manager_, &calls_);
        RunFor(20);
        // Echo goes off, so later outputs hold only results and data; RunFor(20) gives the loop a
        // turn before the first command.
        Type("ATE0\r");
    }
    void TearDown() override {
        // The modem is freed first, before the test's sockets close and before the base teardown.
        modem_.reset();
        for (int* fd : {&peer_, &listener_, &caller_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        // The registry's listening sockets close on its own thread.
        RunFor(50);
        sockettest::SocketTest::TearDown();
    }

    // Everything the modem wrote for the application since the last call,
    // paced lines included (the pace moves the clock by its 100 ms).
    std::string Output() {
        std::string out;
        // The guard's destructor adds this call's output to seen_ on the way out, so WaitFor sees
        // everything read here even though Output also returns it.
        struct Keep {
            std::string* out;
            std::string* seen;
            ~Keep() { *seen += *out; }
        } keep{&out, &seen_};
        // Each round runs the loop for 2 ms and empties the ring; there are at most 100 rounds per
        // call.
        for (int round = 0; round < 100; ++round) {
            RunFor(2);
            unsigned n = modem_->RxRing().Count();
            std::string chunk(n, '\0');
            modem_->RxRing().Read(&chunk[0], n);
            out += chunk;
            // Lines still queued by the pace wait on the clock; moving it 100 ms releases the next
            // one, which the next round reads.
            if (!modem_->Parser().HasQueuedOutput()) {
                break;
            }
            clock_.Advance(100);
        }
        return out;
    }
    std::string Type(const std::string& bytes) {
        // Pending output is read and dropped, then seen_ is reset, so the result and any later
        // WaitFor cover only this line's effect.
        Output();
        seen_.clear();
        modem_->ReceiveData(reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
        return Output();
    }
    // Runs the loop until the output holds `text`; returns all of it.
    // Since the last typed line.
    std::string WaitFor(const std::string& text) {
        // Each poll reads fresh output, which the Keep guard appends to seen_; the search runs
        // over all of seen_, so a text split across polls is still found.
        RunUntil([&] {
            Output();
            return seen_.find(text) != std::string::npos;
        });
        // Returns and clears what was gathered, so the next WaitFor starts empty.
        std::string out = seen_;
        seen_.clear();
        return out;
    }
    void Advance(uint32_t ms) {
        clock_.Advance(ms);
        RunFor(10);
    }

    // Dials a loopback listener and accepts; the modem's output of the dial.
    std::string DialPeer(const std::string& until = "CONNECT") {
        // RawListener picks a free loopback port and reports it; the dial names that port in
        // parentheses after the address.
        uint16_t port = 0;
        listener_ = RawListener(&port);
        Type("ATDT127.0.0.1(" + std::to_string(port) + ")\r");
        peer_ = RawAccept(listener_);
        return WaitFor(until);
    }
    std::string PeerReads(size_t count) { return RawRead(peer_, count, 2000); }
    std::string AppReads(size_t count) {
        std::string out;
        RunUntil([&] {
            out += Output();
            return out.size() >= count;
        });
        return out;
    }
    static uint16_t FreePort() {
        uint16_t port = 0;
        // The port is learned from a listener that is closed at once, so the registry can bind it
        // next.
        int fd = RawListener(&port);
        close(fd);
        return port;
    }
    // Listens through the registry on a fresh port.
    uint16_t Listen() {
        uint16_t port = FreePort();
        // S1008 sets the port the registry listens on for this modem; the OK check stops the test
        // early if the bind failed.
        EXPECT_EQ(Type("ATS1008=" + std::to_string(port) + "\r"), Line("OK"));
        // Drops the command's output so a following WaitFor sees only the caller's RING.
        seen_.clear();
        return port;
    }
    std::string Escape() {
        // One second of quiet on each side of the +++ is the guard time the escape needs; the OK
        // appears after the second wait.
        Advance(1000);
        Type("+++");
        Advance(1000);
        return Output();
    }

    ScratchRoot root_;
    ManualClock clock_{500000};
    LinuxSocketListenerFactory listenerFactory_;
    // Declared after the socket listener factory it takes, so it is built after that factory and
    // destroyed before it.
    ModemListener calls_{&listenerFactory_};
    std::unique_ptr<TelnetModem> modem_;
    int listener_ = -1;
    int peer_ = -1;
    int caller_ = -1;
    std::string seen_;
};

TEST_F(TelnetModemTest, EchoUntilE0) {
    EXPECT_EQ(Type("ATE1\r"), Line("OK"));
    EXPECT_EQ(Type("AT\r"), "AT\r" + Line("OK"));
    EXPECT_EQ(Type("ATE0\r"), "ATE0\r" + Line("OK"));
    EXPECT_EQ(Type("AT\r"), Line("OK"));
}

struct CommandCase {
    const char* name;
    const char* typed;
    std::string written;
};

class TelnetModemCommands : public TelnetModemTest,
                            public ::testing::WithParamInterface<CommandCase> {};

// Each row gives a test name, a typed line and the exact bytes written. A line without the AT
// prefix writes nothing. A bad value anywhere in a line answers one ERROR and no OK. A text
// setting such as +SCAC takes the rest of the line, so the ;I9 after it never runs.
const CommandCase kCommands[] = {
    {"I0", "ATI0\r", Line("Generic AT Modem") + Line("OK")},
    {"I2", "ATI2\r", Line("") + Line("OK")},
    {"I3", "ATI3\r", Line("V1.00") + Line("OK")},
    {"I9", "ATI9\r", Line("ERROR")},
    {"S12", "ATS12?\r", "\r\n050\r\n\r\n" + Line("OK")},
    {"NoATNoOutput", "hello\r", ""},
    {"PrefixIgnored", "xxATI1\r", Line("100") + Line("OK")},
    {"S0OutOfRangeKeepsValue", "ATS0=3S0=256\r", Line("ERROR")},
    {"UnknownRegister", "ATS50=1\r", Line("ERROR")},
    {"TelnetModeRange", "ATS1001=3\r", Line("ERROR")},
    {"BreakCommandRange", "ATS1007=100\r", Line("ERROR")},
    {"BreakCommandOk", "ATS1007=244S1007?\r", "\r\n244\r\n\r\n" + Line("OK")},
    {"ListenPortRange", "ATS1008=65535\r", Line("ERROR")},
    {"DefaultPortZero", "ATS1009=0\r", Line("ERROR")},
    {"TerminalTypeText", "ATS1000=\"vt100\"S1000?\r", "vt100\r\n\r\n000\r\n\r\n" + Line("OK")},
    {"TerminalTypeByNumber", "ATS1000=5S1000?\r", "5\r\n\r\n000\r\n\r\n" + Line("OK")},
    {"TerminalTypeNeverSet", "ATS1000?\r", "0\r\n\r\n000\r\n\r\n" + Line("OK")},
    {"TerminalTypeUnclosedQuote", "ATS1000=\"ansi\r", Line("OK")},
    {"DefaultPortQuery", "ATS1009?\r", "\r\n023\r\n\r\n" + Line("OK")},
    {"DefaultPortAllDigits", "ATS1009=2001S1009?\r", "\r\n2001\r\n\r\n" + Line("OK")},
    {"PauseDelayAllDigits", "ATS1022=1500S1022?\r", "\r\n1500\r\n\r\n" + Line("OK")},
    {"TerminalTypeNoValue", "ATS1000=\r", Line("ERROR")},
    {"NoCallToResume", "ATO\r", Line("ERROR")},
    {"NothingToAnswer", "ATA\r", Line("ERROR")},
    {"NothingToDial", "ATD;\r", Line("OK")},
    {"EmptyDial", "ATD\r", Line("WINSOCK: unknown/bad IP address") + Line("NO CARRIER")},
    {"MalformedDial", "ATD127.0.0.1(99999999)\r", Line("ERROR")},
    {"MalformedDialBracket", "ATD(\r", Line("ERROR")},
    {"MalformedDialPortZero", "ATDT127.0.0.1(0)\r", Line("ERROR")},
    {"MalformedDialUnclosed", "ATDT127.0.0.1(23\r", Line("ERROR")},
    {"MalformedDialMismatched", "ATDT127.0.0.1(23]\r", Line("ERROR")},
    {"MalformedDialLetters", "ATDT127.0.0.1(2x3)\r", Line("ERROR")},
    {"HangupWithoutCall", "ATH\r", Line("OK")},
    {"ProtoQuery", "AT+SPROTO?\r", Line("TCP") + Line("OK")},
    {"ProtoTcp", "AT+SPROTO=TCP\r", Line("OK")},
    {"ProtoTlsRefused", "AT+SPROTO=TLS\r", Line("ERROR")},
    {"ProtoSslRefused", "AT+Sproto=ssl\r", Line("ERROR")},
    {"ProtoHelp", "AT+SPROTO=?\r", Line("TCP,TLS") + Line("OK")},
    {"VersionHelp", "AT+SNP=?\r", Line("ANY,SSLv3,TLSv1") + Line("OK")},
    {"VersionQuery", "AT+SNP?\r", Line("ANY") + Line("OK")},
    {"VersionSet", "AT+SNP=TLSv1\r", Line("OK")},
    {"VersionBad", "AT+SNP=TLSv9\r", Line("ERROR")},
    {"RequireCertQuery", "AT+SCR?\r", Line("0") + Line("OK")},
    {"RequireCertBad", "AT+SCR=2\r", Line("ERROR")},
    {"CipherQuery", "AT+SCS?\r", Line("0,0") + Line("OK")},
    {"CipherSetRefused", "AT+SCS=40,128,AES\r", Line("ERROR")},
    {"KeyLengthQuery", "AT+SNS?\r", "\r\n" + Line("OK")},
    {"CertCheckQuery", "AT+SCK?\r", "\r\n\r\n" + Line("OK")},
    {"PasswordQuery", "AT+SCPW?\r", Line("NONE") + Line("OK")},
    {"PasswordSetRefused", "AT+SCPW=secret\r", Line("ERROR")},
    {"PathQuery", "AT+SCP?\r", "\r\n" + Line("OK")},
    {"OrgUnitQuery", "AT+SCAOU?\r", Line("OK")},
    {"CountrySet", "AT+SCAC=DE\r", Line("OK")},
    {"UnknownSetting", "AT+SXY?\r", Line("ERROR")},
    {"SettingWithoutOperator", "AT+SPROTO\r", Line("ERROR")},
    {"QueryThenMore", "AT+SNP?;I1\r", Line("ANY") + Line("100") + Line("OK")},
    {"SetThenMore", "AT+SPROTO=TCP;I1\r", Line("100") + Line("OK")},
    {"TextSetTakesTheLine", "AT+SCAC=DE;I9\r", Line("OK")},
};

// Output is compared exactly, CR LF framing and empty lines included.
TEST_P(TelnetModemCommands, WritesExactly) {
    EXPECT_EQ(Type(GetParam().typed), GetParam().written);
}

// The fourth argument names each instance after its row, so a failure reads as
// Table/TelnetModemCommands.WritesExactly/EmptyDial and the like.
INSTANTIATE_TEST_SUITE_P(Table, TelnetModemCommands, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TelnetModemTest, OutOfRangeRegisterKeepsItsValue) {
    Type("ATS0=3\r");
    EXPECT_EQ(Type("ATS0=300\r"), Line("ERROR"));
    // The register still holds 3 from before, and the query pads it to three digits.
    EXPECT_EQ(Type("ATS0?\r"), "\r\n003\r\n\r\n" + Line("OK"));
}

// A value out of range (or no value at all) answers ERROR and leaves the
// register as it was.
struct RangeCase {
    const char* name;
    int number;
    int good;
    const char* bad;
};

class TelnetModemRanges : public TelnetModemTest,
                          public ::testing::WithParamInterface<RangeCase> {};

// Each row names a register, a value it accepts and one it refuses; an empty bad value types the
// register and an equals sign with nothing after. S1009 takes 65534 but refuses 0.
const RangeCase kRanges[] = {
    {"S0", 0, 255, "256"},
    {"S0NoValue", 0, 4, ""},
    {"S95", 95, 3, "256"},
    {"S1001", 1001, 0, "3"},
    {"S1002", 1002, 2, "3"},
    {"S1003", 1003, 7, "8"},
    {"S1004", 1004, 0, "2"},
    {"S1005", 1005, 2, "4"},
    {"S1007BelowCommands", 1007, 248, "242"},
    {"S1007AboveCommands", 1007, 0, "249"},
    {"S1009", 1009, 65534, "65535"},
    {"S1009Zero", 1009, 1, "0"},
    {"S1010", 1010, 0, "2"},
    {"S1011", 1011, 3, "4"},
    {"S1020", 1020, 0, "2"},
    {"S1021", 1021, 3, "4"},
    {"S1022NoValue", 1022, 25, ""},
    {"S1022Huge", 1022, 25, "99999999999999"},
    {"S1023", 1023, 1, "2"},
};

TEST_P(TelnetModemRanges, ErrorKeepsTheValue) {
    std::string reg = "ATS" + std::to_string(GetParam().number);
    EXPECT_EQ(Type(reg + "=" + std::to_string(GetParam().good) + "\r"), Line("OK"));
    EXPECT_EQ(Type(reg + "=" + GetParam().bad + "\r"), Line("ERROR"));
    char value[16];
    // %03d pads short values only: 7 reads back as 007 and 65534 as 65534, matching the modem's
    // query format.
    snprintf(value, sizeof value, "%03d", GetParam().good);
    EXPECT_EQ(Type(reg + "?\r"), Line(value) + "\r\n" + Line("OK"));
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetModemRanges, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return std::string(info.param.name);
                         });

// A listening port has five digits; its query must not lose the first two.
TEST_F(TelnetModemTest, ListenPortQueryShowsEveryDigit) {
    uint16_t port = Listen();
    char digits[16];
    // A five-digit port such as 40000 must read back whole, and %03u leaves it unpadded.
    snprintf(digits, sizeof digits, "%03u", port);
    EXPECT_EQ(Type("ATS1008?\r"), Line(digits) + "\r\n" + Line("OK"));
}

// A port that cannot be listened on answers ERROR; the modem keeps
// answering callers on the port it had.
TEST_F(TelnetModemTest, ListenPortInUseIsAnErrorAndTheOldPortStays) {
    uint16_t port = Listen();
    uint16_t taken = 0;
    listener_ = RawListener(&taken);
    // A second listener holds this port, so the registry cannot bind it and S1008 is refused.
    EXPECT_EQ(Type("ATS1008=" + std::to_string(taken) + "\r"), Line("ERROR"));
    char digits[16];
    snprintf(digits, sizeof digits, "%03u", port);
    EXPECT_EQ(Type("ATS1008?\r"), Line(digits) + "\r\n" + Line("OK"));
    seen_.clear();
    // The first port still answers: a connect there rings, and ATA connects.
    caller_ = RawConnect(port);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
}

TEST_F(TelnetModemTest, ProfileReportShowsTheTerminalTypeInUse) {
    auto terminalLine = [this] {
        std::string out = Type("AT&V\r");
        size_t at = out.find("S1000:");
        // On a miss the whole report is returned, so the failure message shows it.
        return at == std::string::npos ? out : out.substr(at, out.find("\r\n", at) - at);
    };
    EXPECT_EQ(terminalLine(), "S1000:0");
    Type("ATS1000=\"xterm-256color\"\r");
    EXPECT_EQ(terminalLine(), "S1000:xterm-256color");
    Type("ATS1000=3\r");
    EXPECT_EQ(terminalLine(), "S1000:3");
    // A 100-character terminal type is stored only up to 80 characters.
    Type("ATS1000=\"" + std::string(100, 'v') + "\"\r");
    EXPECT_EQ(terminalLine(), "S1000:" + std::string(80, 'v'));
    Type("ATZ\r");
    EXPECT_EQ(terminalLine(), "S1000:0");
}

TEST_F(TelnetModemTest, ResetProfileRestoresTheSettings) {
    Type("ATS0=5S95=3S1001=1S1009=2001V0X0&C2\r");
    EXPECT_EQ(Type("ATZ\r"), Line("OK"));
    // After ATZ echo is on again, so the query line comes back first; S1001 returns to 2 and S1009
    // to 23.
    EXPECT_EQ(
        Type("ATS0?S95?S1001?S1009?\r"),
        "ATS0?S95?S1001?S1009?\r\r\n000\r\n\r\n\r\n000\r\n\r\n\r\n002\r\n\r\n\r\n023\r\n\r\n" +
            Line("OK"));
}

TEST_F(TelnetModemTest, ProfileReportHasSevenLinesAndAnEmptyOne) {
    // The report ends with an empty line before OK, and its E0 comes from SetUp.
    std::string out = Type("AT&V\r");
    EXPECT_EQ(out,
              "ACTIVE PROFILE:\r\n"
              "E0 F1 W0 &C1 &D0 &S0\r\n"
              "S00:000 S02:043 S03:013 S04:010 S05:008 S12:050 S95:000\r\n"
              "S1000:0\r\n"
              "S1001:002 S1002:000 S1003:001 S1004:001 S1005:003 S1007:243\r\n"
              "S1008:00000 S1009:00023 S1010:001 S1011:000 S1021:000 S1022:000\r\n"
              "S1023:000\r\n"
              "\r\n" +
                  Line("OK"));
}

TEST_F(TelnetModemTest, DialConnectsAndDataFlowsBothWaysUnchanged) {
    EXPECT_EQ(DialPeer(), Line("CONNECT 9600"));
    EXPECT_FALSE(modem_->InCommandMode());
    // The bytes include 0xFF and a NUL, which a raw TCP call must pass unchanged.
    std::string sent = "hello\xff\x00world";
    // Building from a literal stops at its first NUL, so the NUL byte is appended on its own.
    sent += '\0';
    Type(sent);
    EXPECT_EQ(PeerReads(sent.size()), sent);
    RawSend(peer_, "back\xff!");
    EXPECT_EQ(AppReads(6), "back\xff!");
}

TEST_F(TelnetModemTest, NumericConnectAndPlainConnectWithX0) {
    Type("ATV0\r");
    // With V0 the connect result is the number 12 in CR LF framing, ConnectCode's value for 9600,
    // so the wait is for that text instead of CONNECT.
    EXPECT_EQ(DialPeer("12"), "\r\n12\r\n");
}

TEST_F(TelnetModemTest, X0GivesPlainConnect) {
    Type("ATX0\r");
    EXPECT_EQ(DialPeer(), Line("CONNECT"));
}

TEST_F(TelnetModemTest, FastPortConnectShowsItsRate) {
    modem_->SetBaudRate(115200);
    EXPECT_EQ(DialPeer(), Line("CONNECT 115200"));
}

// A carrier or connect rate without a table text must never read as ERROR:
// dial scripts stop at the first ERROR.
TEST_F(TelnetModemTest, HighCarrierRateHasItsOwnText) {
    modem_->SetBaudRate(115200);
    Type("ATS95=4\r");
    EXPECT_EQ(DialPeer(), Line("CARRIER 115200") + Line("CONNECT 115200"));
}

TEST_F(TelnetModemTest, ConnectCodesWithoutTableTextShowTheRate) {
    modem_->SetBaudRate(50000);
    Type("ATS95=1W1\r");
    std::string out = DialPeer();
    // S95=1 with W1 adds CARRIER and PROTOCOL lines, and the 50000 rate shows as a number in both
    // CARRIER and CONNECT.
    EXPECT_EQ(out, Line("CARRIER 50000") + Line("PROTOCOL: NONE") + Line("CONNECT 50000"));
    EXPECT_EQ(out.find("ERROR"), std::string::npos);
}

TEST_F(TelnetModemTest, NumericConnectOnAFastPort) {
    modem_->SetBaudRate(115200);
    Type("ATV0\r");
    EXPECT_EQ(DialPeer("30"), "\r\n30\r\n");
}

TEST_F(TelnetModemTest, CompressionAndProtocolResultsFollowS95) {
    Type("ATS95=40\r");
    EXPECT_EQ(DialPeer(),
              Line("PROTOCOL: NONE") + Line("COMPRESSION: NONE") + Line("CONNECT 9600"));
}

TEST_F(TelnetModemTest, NoExtraResultsWithX0) {
    Type("ATS95=45W1X0\r");
    EXPECT_EQ(DialPeer(), Line("CONNECT"));
}

// Telnet always (S1001=1): the connection opens with the option offers,
// and 0xFF is doubled on the wire and single at the port.
TEST_F(TelnetModemTest, TelnetDialNegotiatesAndEscapesIac) {
    Type("ATS1001=1\r");
    EXPECT_EQ(DialPeer(), Line("CONNECT 9600"));
    EXPECT_EQ(PeerReads(kTelnetOpening.size()), kTelnetOpening);
    // The literal is split so b is not read as part of the \xff escape.
    Type(
        "a\xff"
        "b");
    // The single 0xFF from the port goes out doubled on the wire.
    EXPECT_EQ(PeerReads(4),
              "a\xff\xff"
              "b");
    RawSend(peer_,
            "x\xff\xff"
            "y");
    // The peer's doubled 0xFF reaches the port as one byte; this literal is split for the same
    // reason.
    EXPECT_EQ(AppReads(3),
              "x\xff"
              "y");
}

TEST_F(TelnetModemTest, ClosingThePortGivesTheEngineBuffersBack) {
    Type("ATS1001=1\r");
    DialPeer();
    PeerReads(kTelnetOpening.size());
    Type("data");
    EXPECT_EQ(PeerReads(4), "data");
    // Data has passed through the Telnet engine, so it holds buffers at this point.
    EXPECT_TRUE(modem_->Pump().Engine().HoldsBuffers());
    modem_->CloseDevice(nullptr);
    EXPECT_FALSE(modem_->Pump().Engine().HoldsBuffers());
    // The next call makes them again.
    close(peer_);
    close(listener_);
    peer_ = listener_ = -1;
    // Reopened with a null UART, as the fixture built the modem; echo is then turned off again, as
    // SetUp does, before the next dial.
    modem_->OpenDevice(nullptr);
    Type("ATE0\r");
    DialPeer();
    EXPECT_EQ(PeerReads(kTelnetOpening.size()), kTelnetOpening);
    EXPECT_TRUE(modem_->Pump().Engine().HoldsBuffers());
}

// Static code lookups, checked without a modem or fixture.
TEST(ATModemCodes, RatesToCodes) {
    EXPECT_EQ(ATModem::ConnectCode(300, 1), 1);
    EXPECT_EQ(ATModem::ConnectCode(9600, 1), 12);
    EXPECT_EQ(ATModem::ConnectCode(38000, 1), 168);
    EXPECT_EQ(ATModem::ConnectCode(57600, 1), 29);
    EXPECT_EQ(ATModem::ConnectCode(460800, 1), 30);
    EXPECT_EQ(ATModem::ConnectCode(9600, 8), 22);
    EXPECT_EQ(ATModem::CarrierCode(300, 1), 40);
    EXPECT_EQ(ATModem::CarrierCode(28800, 1), 58);
    EXPECT_EQ(ATModem::CarrierCode(32000, 1), 150);
    EXPECT_EQ(ATModem::CarrierCode(56000, 1), 162);
    EXPECT_EQ(ATModem::CarrierCode(115200, 1), 162);
}

TEST_F(TelnetModemTest, EscapeWithGuardTimesThenCommandsThenHangup) {
    DialPeer();
    Type("data");
    // The guarded +++ answers OK and enters command mode while the call stays up.
    EXPECT_EQ(Escape(), Line("OK"));
    EXPECT_TRUE(modem_->InCommandMode());
    EXPECT_EQ(Type("ATI1\r"), Line("100") + Line("OK"));
    // The escape characters went to the network as data too.
    EXPECT_EQ(PeerReads(7), "data+++");
    // Hanging up writes NO CARRIER and then OK, and the peer sees its socket end.
    EXPECT_EQ(Type("ATH\r"), "\r\n\r\n" + Line("NO CARRIER") + Line("OK"));
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(TelnetModemTest, PlusesInsideDataAreData) {
    DialPeer();
    Advance(1000);
    // Here the +++ sits between other bytes, so it goes out as data.
    Type("abc+++def");
    Advance(2000);
    // A byte right after +++ breaks the escape, even with a second of quiet before it and two
    // seconds after.
    Type("+++x");
    Advance(2000);
    EXPECT_EQ(PeerReads(13), "abc+++def+++x");
    EXPECT_FALSE(modem_->InCommandMode());
    EXPECT_EQ(Output(), "");
}

TEST_F(TelnetModemTest, EscapeThenOnlineAgain) {
    DialPeer();
    Escape();
    // The call was kept through the escape, so ATO resumes it.
    EXPECT_EQ(Type("ATO\r"), Line("OK"));
    Type("more");
    EXPECT_EQ(PeerReads(7), "+++more");
}

// A second dial during a call answers OK and leaves the call up.
TEST_F(TelnetModemTest, DialDuringACallKeepsTheCall) {
    DialPeer();
    Escape();
    uint16_t other = 0;
    int otherListener = RawListener(&other);
    // The second dial answers OK without dialling; the first peer still gets the data typed after
    // ATO.
    EXPECT_EQ(Type("ATD127.0.0.1(" + std::to_string(other) + ")\r"), Line("OK"));
    EXPECT_EQ(Type("ATO\r"), Line("OK"));
    Type("still");
    EXPECT_EQ(PeerReads(8), "+++still");
    close(otherListener);
}

TEST_F(TelnetModemTest, RefusedDialShowsTheReasonThenNoAnswer) {
    uint16_t port = 0;
    int closed = sockettest::RawClosedPort(&port);
    Type("ATD127.0.0.1(" + std::to_string(port) + ")\r");
    EXPECT_EQ(WaitFor("NO ANSWER"), Line("WINSOCK: connection refused") + Line("NO ANSWER"));
    // S1004=0 leaves out the WINSOCK reason line, so the refused dial writes only NO ANSWER.
    Type("ATS1004=0\r");
    Type("ATD127.0.0.1(" + std::to_string(port) + ")\r");
    EXPECT_EQ(WaitFor("NO ANSWER"), Line("NO ANSWER"));
    close(closed);
}

TEST_F(TelnetModemTest, KeyPressedWhileDiallingCancelsWithoutResult) {
    uint16_t port = 0;
    listener_ = RawListener(&port);
    // The x arrives in the same input as the dial and cancels it before any connect; only the
    // cancel text is written, with no result code.
    std::string out = Type("ATD127.0.0.1(" + std::to_string(port) + ")\rx");
    RunFor(50);
    out += Output();
    EXPECT_EQ(out, Line("Client cancelled"));
    EXPECT_EQ(Type("AT\r"), Line("OK"));
}

TEST_F(TelnetModemTest, CancelledDialDropsTheLinesAsSet) {
    Type("AT&C0&S1\r");
    // &C0 holds DCD on and &S1 keeps DSR off while there is no call.
    EXPECT_EQ(modem_->GetStatus() & (ATModem::kDCD | ATModem::kDSR), ATModem::kDCD);
    uint16_t port = 0;
    listener_ = RawListener(&port);
    // The key comes with the dial, before a loopback connect can complete.
    std::string dial = "ATD127.0.0.1(" + std::to_string(port) + ")\r";
    // The x cancels the dial before a connect, and the lines stay as &C0 and &S1 set them.
    Type(dial + "x");
    EXPECT_EQ(modem_->GetStatus() & (ATModem::kDCD | ATModem::kDSR), ATModem::kDCD);
    // With &C2 the dial drops DCD and the cancel leaves it so.
    Type("AT&C2&S0\r");
    EXPECT_NE(modem_->GetStatus() & ATModem::kDCD, 0u);
    Type(dial + "x");
    // After the cancel DCD stays down, as the &C2 dial left it, and DSR stays on under &S0.
    EXPECT_EQ(modem_->GetStatus() & (ATModem::kDCD | ATModem::kDSR), ATModem::kDSR);
    EXPECT_EQ(Type("ATI1\r"), Line("100") + Line("OK"));
}

TEST_F(TelnetModemTest, DialEndingInSemicolonStaysInCommandMode) {
    uint16_t port = 0;
    listener_ = RawListener(&port);
    Type("ATD127.0.0.1(" + std::to_string(port) + ");\r");
    peer_ = RawAccept(listener_);
    WaitFor("CONNECT");
    EXPECT_TRUE(modem_->InCommandMode());
    EXPECT_EQ(Type("ATO\r"), Line("OK"));
    Type("x");
    EXPECT_EQ(PeerReads(1), "x");
}

// The far side answers with a few bytes and hangs up at once, before the
// modem has shown CONNECT: the bytes still reach the port before NO CARRIER.
TEST_F(TelnetModemTest, DataSentJustBeforeTheFarSideHangsUpArrives) {
    uint16_t port = 0;
    listener_ = RawListener(&port);
    std::string dial = "ATD127.0.0.1(" + std::to_string(port) + ")\r";
    seen_.clear();
    // The dial is fed straight to ReceiveData instead of Type, so the loop does not run before the
    // peer is accepted, sends and closes; the connect, the data and the hangup are then handled
    // together.
    modem_->ReceiveData(reinterpret_cast<const uint8_t*>(dial.data()),
                        static_cast<int>(dial.size()));
    peer_ = RawAccept(listener_);
    RawSend(peer_, "hello\n");
    close(peer_);
    peer_ = -1;
    // The peer's bytes come between CONNECT and the framing before NO CARRIER.
    EXPECT_EQ(WaitFor("NO CARRIER"), Line("CONNECT 9600") + "hello\n\r\n\r\n" + Line("NO CARRIER"));
}

TEST_F(TelnetModemTest, RemoteHangupGivesNoCarrier) {
    DialPeer();
    close(peer_);
    peer_ = -1;
    // NO CARRIER follows an empty line with no OK, and the modem is back in command mode.
    EXPECT_EQ(WaitFor("NO CARRIER"), "\r\n\r\n" + Line("NO CARRIER"));
    EXPECT_TRUE(modem_->InCommandMode());
    EXPECT_EQ(Type("AT\r"), Line("OK"));
}

TEST_F(TelnetModemTest, CallerRingsAndATAConnects) {
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
    // An answered call is raw TCP too: 0xFF passes single both ways.
    Type("to caller\xff");
    EXPECT_EQ(RawRead(caller_, 10, 2000), "to caller\xff");
    RawSend(caller_, "from caller\xff");
    EXPECT_EQ(AppReads(12), "from caller\xff");
}

TEST_F(TelnetModemTest, EachRingPulsesRingIndicator) {
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    WaitFor("RING");
    // RI is raised with the RING and is down again 250 ms later.
    EXPECT_NE(modem_->GetStatus() & ATModem::kRI, 0u);
    Advance(250);
    EXPECT_EQ(modem_->GetStatus() & ATModem::kRI, 0u);
    // 250 plus 2650 ms makes 2900 ms from the first RING to the next.
    Advance(2650);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    EXPECT_NE(modem_->GetStatus() & ATModem::kRI, 0u);
}

TEST_F(TelnetModemTest, AutoAnswerAfterTheSecondRing) {
    Type("ATS0=2\r");
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    // With S0=2 the second RING, 2900 ms later, is answered without ATA.
    Advance(2900);
    EXPECT_EQ(WaitFor("CONNECT"), Line("RING") + Line("CONNECT 9600"));
    EXPECT_FALSE(modem_->InCommandMode());
}

TEST_F(TelnetModemTest, RingingGivesUpAfterNineRings) {
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    std::string out = WaitFor("RING");
    // Nine steps of 2900 ms follow the first RING; the count shows ringing stops at nine RINGs,
    // after which the caller's socket ends.
    for (int i = 0; i < 9; ++i) {
        Advance(2900);
        out += Output();
    }
    size_t rings = 0;
    // Counts each RING, starting each search one past the last hit.
    for (size_t at = out.find("RING"); at != std::string::npos; at = out.find("RING", at + 1)) {
        ++rings;
    }
    EXPECT_EQ(rings, 9u);
    EXPECT_TRUE(sockettest::RawSeesEnd(caller_));
    // No call is waiting, so ATA answers ERROR.
    EXPECT_EQ(Type("ATA\r"), Line("ERROR"));
}

// The call is gone before it is answered: answering finds no carrier, and
// the next caller gets through.
TEST_F(TelnetModemTest, CallerThatHangsUpAtOnceLeavesTheModemUsable) {
    uint16_t port = Listen();
    int quick = RawConnect(port);
    close(quick);
    WaitFor("RING");
    Type("ATA\r");
    // The answer connects first and only then finds the caller gone.
    EXPECT_EQ(WaitFor("NO CARRIER"), Line("CONNECT 9600") + "\r\n\r\n" + Line("NO CARRIER"));
    caller_ = RawConnect(port);
    WaitFor("RING");
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
    RawSend(caller_, "ok");
    EXPECT_EQ(AppReads(2), "ok");
}

TEST_F(TelnetModemTest, DialWhileRingingKeepsTheCaller) {
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    WaitFor("RING");
    uint16_t other = 0;
    listener_ = RawListener(&other);
    // While a caller rings the dial answers OK without dialling, and the caller can still be
    // answered.
    EXPECT_EQ(Type("ATD127.0.0.1(" + std::to_string(other) + ")\r"), Line("OK"));
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
    Type("still here");
    EXPECT_EQ(RawRead(caller_, 10, 2000), "still here");
}

// Off hook nobody gets through, yet the port stays set; hanging up
// answers callers on it again.
TEST_F(TelnetModemTest, OffHookStopsAnsweringUntilHungUp) {
    uint16_t port = Listen();
    EXPECT_EQ(Type("ATH1\r"), Line("OK"));
    RunFor(50);
    // The connect result is not required to succeed; only the absence of any RING is checked.
    int early = RawConnect(port);
    RunFor(200);
    EXPECT_EQ(Output(), "");
    if (early >= 0) {
        close(early);
    }
    EXPECT_EQ(Type("ATH0\r"), Line("OK"));
    seen_.clear();
    caller_ = RawConnect(port);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
}

TEST_F(TelnetModemTest, FloodOfCallsRingsOnceAndAnswersOne) {
    uint16_t port = Listen();
    std::vector<int> callers;
    for (int i = 0; i < 20; ++i) {
        // Twenty connects are made before the loop runs again.
        callers.push_back(RawConnect(port));
    }
    WaitFor("RING");
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
    Type("hi");
    int got = 0;
    for (int fd : callers) {
        // A caller counts only if its socket becomes readable within 20 ms and reads hi; exactly
        // one must.
        if (sockettest::Readable(fd, 20) && RawRead(fd, 2, 200) == "hi") {
            ++got;
        }
    }
    EXPECT_EQ(got, 1);
    for (int fd : callers) {
        close(fd);
    }
    // The port is not stuck: once the call ends the next caller rings.
    WaitFor("NO CARRIER");
    // Extra loop time lets the modem finish with the ended call before the next caller connects.
    RunFor(100);
    Output();
    seen_.clear();
    caller_ = RawConnect(port);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
    EXPECT_EQ(Type("ATA\r"), Line("CONNECT 9600"));
    RawSend(caller_, "next");
    EXPECT_EQ(AppReads(4), "next");
}

TEST_F(TelnetModemTest, TypingWhileRingingPostponesTheNextRing) {
    uint16_t port = Listen();
    caller_ = RawConnect(port);
    WaitFor("RING");
    Type("A");
    // A key typed during ringing moves the next RING: none comes at 2900 ms, but one comes after
    // 7000 ms in all.
    Advance(2900);
    EXPECT_EQ(Output(), "");
    Advance(4100);
    EXPECT_EQ(WaitFor("RING"), Line("RING"));
}

// ---- modem signals and data handling ---------------------------------------------

TEST_F(TelnetModemTest, CarrierDetectFollowsTheCallWithAndC1) {
    // Under the default &C1 DCD follows the call, and under the default &S0 DSR is on without a
    // call.
    EXPECT_EQ(modem_->GetStatus() & ATModem::kDCD, 0u);
    EXPECT_NE(modem_->GetStatus() & ATModem::kDSR, 0u);
    DialPeer();
    EXPECT_NE(modem_->GetStatus() & ATModem::kDCD, 0u);
    Escape();
    Type("ATH\r");
    EXPECT_EQ(modem_->GetStatus() & ATModem::kDCD, 0u);
    Type("AT&C0\r");
    // &C0 forces DCD on even with no call.
    EXPECT_NE(modem_->GetStatus() & ATModem::kDCD, 0u);
}

TEST_F(TelnetModemTest, DataSetReadyFollowsTheCallWithAndS1) {
    Type("AT&S1\r");
    EXPECT_EQ(modem_->GetStatus() & ATModem::kDSR, 0u);
    DialPeer();
    EXPECT_NE(modem_->GetStatus() & ATModem::kDSR, 0u);
    close(peer_);
    peer_ = -1;
    WaitFor("NO CARRIER");
    EXPECT_EQ(modem_->GetStatus() & ATModem::kDSR, 0u);
}

TEST_F(TelnetModemTest, DroppingDtrWithAndD2HangsUp) {
    // DTR is raised first, so the later drop is a change the modem acts on.
    modem_->SetDTR(1);
    Type("AT&D2\r");
    DialPeer();
    modem_->SetDTR(0);
    EXPECT_EQ(WaitFor("NO CARRIER"), "\r\n\r\n" + Line("NO CARRIER"));
    EXPECT_TRUE(sockettest::RawSeesEnd(peer_));
}

TEST_F(TelnetModemTest, DroppingDtrWithAndD1GoesToCommandMode) {
    modem_->SetDTR(1);
    Type("AT&D1\r");
    DialPeer();
    modem_->SetDTR(0);
    // &D1 goes to command mode with OK and keeps the call, so ATO works.
    EXPECT_EQ(Output(), Line("OK"));
    EXPECT_TRUE(modem_->InCommandMode());
    EXPECT_EQ(Type("ATO\r"), Line("OK"));
}

TEST_F(TelnetModemTest, DroppingDtrWithAndD0ChangesNothing) {
    modem_->SetDTR(1);
    DialPeer();
    modem_->SetDTR(0);
    // The default &D0 ignores the drop: no output, still online.
    EXPECT_EQ(Output(), "");
    EXPECT_FALSE(modem_->InCommandMode());
}

TEST_F(TelnetModemTest, FlowStripRemovesXonXoffFromData) {
    Type("AT&I2\r");
    DialPeer();
    // &I2 strips 0x11 and 0x13 from data; the literal is split so b and c are not read into the
    // hex escapes.
    Type(
        "a\x11"
        "b\x13"
        "c");
    EXPECT_EQ(PeerReads(3), "abc");
}

TEST_F(TelnetModemTest, FlowStripIgnoresXonXoffInCommands) {
    Type("AT&I2\r");
    // In command mode the same bytes are skipped, so the line still parses as ATI1.
    EXPECT_EQ(Type("AT\x11"
                   "I\x13"
                   "1\r"),
              Line("100") + Line("OK"));
}

TEST_F(TelnetModemTest, OnlineEchoSendsDataBackToThePort) {
    Type("ATF1\r");
    DialPeer();
    // F1 echoes online data back to the port and still sends it to the peer.
    EXPECT_EQ(Type("echoed"), "echoed");
    EXPECT_EQ(PeerReads(6), "echoed");
}

TEST_F(TelnetModemTest, CommandThatGoesOnlineHandsTheRestOnAsData) {
    DialPeer();
    Escape();
    // The bytes after the CR that ends ATO go out as data, after the +++ sent earlier.
    Type("ATO\rrest");
    EXPECT_EQ(PeerReads(7), "+++rest");
}

TEST_F(TelnetModemTest, FactoryDefaultsRestoreTheSettings) {
    Type("ATS0=5S95=3S1004=0S1010=0V0X0&C2\r");
    // After &F echo is on again, so the query line itself is written first.
    Type("AT&F\r");
    // Echo is back on too.
    EXPECT_EQ(
        Type("ATS0?S95?S1004?S1010?\r"),
        "ATS0?S95?S1004?S1010?\r\r\n000\r\n\r\n\r\n000\r\n\r\n\r\n001\r\n\r\n\r\n001\r\n\r\n" +
            Line("OK"));
}

}  // namespace
