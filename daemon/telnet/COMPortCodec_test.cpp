/*
 * Checks COMPortCodec against tables: the byte order of the baud rate, the data-size, parity and
 * stop-size codes, and precedence among flow bits. It also covers the modem-state and line-state
 * mappings and Decode's rules for codes with and without the server offset, payload lengths and an
 * inactive option. Each parameterised suite names its instances after the case, so a failure names
 * the rule it breaks.
 */
#include "daemon/telnet/COMPortCodec.h"

#include <gtest/gtest.h>

#include "daemon/ports/UARTBits.h"

namespace {

using Payload = COMPortCodec::Payload;

TEST(COMPortCodec, BaudRateGoesInNetworkOrder) {
    EXPECT_EQ(COMPortCodec::BaudRate(115200), (Payload{1, 0x00, 0x01, 0xC2, 0x00}));
    EXPECT_EQ(COMPortCodec::BaudRate(0), (Payload{1, 0, 0, 0, 0}));
    // 0x0001FFFF has both low bytes full, so any carry between bytes would show.
    EXPECT_EQ(COMPortCodec::BaudRate(0x0001FFFF), (Payload{1, 0x00, 0x01, 0xFF, 0xFF}));
}

// parityCode and stopCode are the bytes expected after the SET-PARITY (3) and SET-STOPSIZE (4)
// command bytes.
struct FormatCase {
    const char* name;
    int parity;
    int dataBits;
    int stopBits;
    uint8_t parityCode;
    uint8_t stopCode;
};

// Five data bits with two stop bits expects 3, the 1.5 code; 'e' expects none because parity
// letters are matched by case.
const FormatCase kFormats[] = {
    {"None8One", 'N', 8, 1, 1, 1},        {"Odd7Two", 'O', 7, 2, 2, 2},
    {"Even8Two", 'E', 8, 2, 3, 2},        {"Mark6One", 'M', 6, 1, 4, 1},
    {"Space7One", 'S', 7, 1, 5, 1},       {"UnknownLetterIsNone", 'X', 8, 1, 1, 1},
    {"LowerCaseIsNone", 'e', 8, 1, 1, 1}, {"FiveBitsTwoStopIsOneAndHalf", 'N', 5, 2, 1, 3},
};

class COMPortFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(COMPortFormat, Encodes) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(COMPortCodec::DataSize(c.dataBits), (Payload{2, static_cast<uint8_t>(c.dataBits)}));
    EXPECT_EQ(COMPortCodec::Parity(c.parity), (Payload{3, c.parityCode}));
    EXPECT_EQ(COMPortCodec::StopSize(c.stopBits, c.dataBits), (Payload{4, c.stopCode}));
}

INSTANTIATE_TEST_SUITE_P(Formats, COMPortFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlowCase {
    const char* name;
    unsigned bits;
    uint8_t outbound;
    uint8_t inbound;
};

// Outbound expectations are SET-CONTROL codes 1 none, 2 XON, 3 hardware and 19 DSR; inbound ones
// are 14 none, 15 XON, 16 hardware and 18 DTR. Cases that set bits in only one direction expect
// none for the other.
const FlowCase kFlows[] = {
    {"None", 0, 1, 14},
    {"XonXoffBothWays", FLOW_IN_XON | FLOW_OUT_XON, 2, 15},
    {"Hardware", FLOW_IN_RTS | FLOW_OUT_CTS, 3, 16},
    {"DsrOutDtrIn", FLOW_OUT_DSR | FLOW_IN_DTR, 19, 18},
    {"XonWinsOverCts", FLOW_OUT_XON | FLOW_OUT_CTS, 2, 14},
    {"CtsWinsOverDsr", FLOW_OUT_CTS | FLOW_OUT_DSR, 3, 14},
    {"RtsWinsOverDtr", FLOW_IN_RTS | FLOW_IN_DTR, 1, 16},
};

class COMPortFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(COMPortFlow, MapsToSetControl) {
    const FlowCase& c = GetParam();
    EXPECT_EQ(COMPortCodec::OutboundFlow(c.bits), c.outbound);
    EXPECT_EQ(COMPortCodec::InboundFlow(c.bits), c.inbound);
}

INSTANTIATE_TEST_SUITE_P(Flows, COMPortFlow, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModemCase {
    const char* name;
    uint8_t v;
    bool report;
    unsigned values;
    unsigned mask;
};

// 0x99 holds the CD and CTS deltas (0x08, 0x01) with both states on (0x80, 0x10), so both lines
// report on. 0xFF puts RING in the mask but reports it off, because its trailing-edge bit 0x04 is
// set.
const ModemCase kModem[] = {
    {"NothingWithoutDeltas", 0x00, false, 0, 0},
    {"StatesWithoutDeltasNothing", 0xB0, false, 0, 0},
    {"RingWithoutDeltaReportsOn", 0x40, true, LINE_RING, LINE_RING},
    {"RingTrailingEdgeReportsOff", 0x44, true, 0, LINE_RING},
    {"DcdAndCtsOn", 0x99, true, LINE_CD | LINE_CTS, LINE_CD | LINE_CTS},
    {"DcdOff", 0x08, true, 0, LINE_CD},
    {"DsrOn", 0x22, true, LINE_DSR, LINE_DSR},
    {"CtsOff", 0x01, true, 0, LINE_CTS},
    {"AllDeltas", 0xBB, true, LINE_CD | LINE_DSR | LINE_CTS, LINE_CD | LINE_DSR | LINE_CTS},
    {"Everything", 0xFF, true, LINE_CD | LINE_DSR | LINE_CTS,
     LINE_CD | LINE_DSR | LINE_CTS | LINE_RING},
};

class COMPortModemState : public ::testing::TestWithParam<ModemCase> {};

TEST_P(COMPortModemState, Decodes) {
    const ModemCase& c = GetParam();
    // Seeds that differ from every expected value make a reported case fail if ModemState left an
    // output unwritten.
    unsigned values = 99;
    unsigned mask = 99;
    EXPECT_EQ(COMPortCodec::ModemState(c.v, &values, &mask), c.report);
    if (c.report) {
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(mask, c.mask);
    }
}

INSTANTIATE_TEST_SUITE_P(States, COMPortModemState, ::testing::ValuesIn(kModem),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(COMPortCodec, LineStateReportsBreakThenFramingParityOverrun) {
    auto events = COMPortCodec::LineState(0x1E);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].isBreak);
    EXPECT_EQ(events[1].errorBits, static_cast<unsigned>(CE_FRAME));
    EXPECT_EQ(events[2].errorBits, static_cast<unsigned>(CE_RXPARITY));
    EXPECT_EQ(events[3].errorBits, static_cast<unsigned>(CE_OVERRUN));
    // 0xE1 holds only bits outside 0x1E, so it yields no event.
    EXPECT_TRUE(COMPortCodec::LineState(0xE1).empty());
    auto parity = COMPortCodec::LineState(0x04);
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_FALSE(parity[0].isBreak);
}

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool active;
    COMPortCodec::Notification::Kind kind;
    uint8_t value;
};

using N = COMPortCodec::Notification;

// 101 (a baud-rate answer) and 250 are ignored because no case handles them. Notifications pass
// without the offset, but signature 0 and purge 12 do not. An inactive option ignores even a valid
// modem-state byte.
const DecodeCase kDecode[] = {
    {"EmptySignatureAsksForOurs", {100}, true, N::SignatureRequest, 0},
    {"SignatureWithTextIgnored", {100, 'x'}, true, N::Ignored, 0},
    {"ClientSignatureCodeIgnored", {0}, true, N::Ignored, 0},
    {"LineState", {106, 0x10}, true, N::LineState, 0x10},
    {"LineStateWithoutOffset", {6, 0x02}, true, N::LineState, 0x02},
    {"LineStateTooShort", {106}, true, N::Ignored, 0},
    {"LineStateTooLong", {106, 1, 2}, true, N::Ignored, 0},
    {"ModemState", {107, 0x99}, true, N::ModemState, 0x99},
    {"ModemStateWithoutOffset", {7, 0x99}, true, N::ModemState, 0x99},
    {"Suspend", {108}, true, N::FlowSuspend, 0},
    {"Resume", {9}, true, N::FlowResume, 0},
    {"PurgeReceiveConfirmed", {112, 1}, true, N::PurgeConfirmed, 1},
    {"PurgeBothConfirmed", {112, 3}, true, N::PurgeConfirmed, 3},
    {"PurgeTransmitIsNoConfirmation", {112, 2}, true, N::Ignored, 0},
    {"ClientPurgeCodeIgnored", {12, 1}, true, N::Ignored, 0},
    {"BaudAnswerIgnored", {101, 0, 0, 0x25, 0x80}, true, N::Ignored, 0},
    {"UnknownCode", {250, 1}, true, N::Ignored, 0},
    {"InactiveOptionIgnoresAll", {107, 0x99}, false, N::Ignored, 0},
    {"Empty", {}, true, N::Ignored, 0},
};

class COMPortDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(COMPortDecode, Decodes) {
    const DecodeCase& c = GetParam();
    // For the empty case data() may be null; Decode returns before reading because the length is
    // zero.
    N n = COMPortCodec::Decode(c.bytes.data(), c.bytes.size(), c.active);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Notifications, COMPortDecode, ::testing::ValuesIn(kDecode),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
