/*
 * Tests the Telnet engine against a ScriptedServer peer, plus one real loopback socket. Bytes fed
 * to the wire are parsed by Read or ReadBuffer, which deliver data to the caller, answer verbs by
 * the engine's policy and pass finished subnegotiations to registered handlers; everything the
 * engine writes collects in the wire's `written`. The groups cover receiving, option policy,
 * sending and queueing, connection events and buffer lifetime. RecordingOption stands in for a
 * handler and forwards each verb to the engine's OnOptionVerb, so the default policy still decides
 * while the test observes.
 */
#include "daemon/telnet/Telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/LinuxSocketFactory.h"
#include "common/runtime/SocketTestSupport.h"
#include "daemon/telnet/TelnetTestSupport.h"

using telnettest::RecordingUser;
using telnettest::ScriptedFactory;
using telnettest::ScriptedServer;

namespace {

// Wire bytes written the way the protocol is read.
#define W_IAC "\xff"
#define W_DONT "\xfe"
#define W_DO "\xfd"
#define W_WONT "\xfc"
#define W_WILL "\xfb"
#define W_SB "\xfa"
#define W_SE "\xf0"
#define W_NOP "\xf1"

// The explicit length keeps embedded zero bytes, which the literals after W_IAC and the CR NUL
// cases contain.
std::string Bytes(const char* text, size_t length) {
    return std::string(text, length);
}

// An option handler that records what reaches it and leaves the decisions
// to the engine's policy.
struct RecordingOption : TelnetOptionClient {
    explicit RecordingOption(Telnet* engine) : engine(engine) {}
    // The verb is recorded before the engine decides and `enabled` after, so tests see the state
    // the policy left for the handler.
    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override {
        verbs.push_back(verb);
        engine->OnOptionVerb(half, verb);
        enabledAfter.push_back(half->enabled);
    }
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override {
        codes.push_back(code);
        blocks.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        // Checks the zero byte after the parameters that the handler contract promises; reading
        // data[length] relies on it.
        terminated = data[length] == 0;
    }
    void OnTelnetStart() override { ++starts; }

    Telnet* engine;
    std::vector<uint8_t> verbs;
    std::vector<bool> enabledAfter;
    std::vector<uint8_t> codes;
    std::vector<std::string> blocks;
    bool terminated = false;
    int starts = 0;
};

class TelnetTest : public ::testing::Test {
  protected:
    // wire_ is read from factory_.last after telnet_ is built, which relies on the engine creating
    // its server in its constructor and on the declaration order factory_, telnet_, wire_.
    TelnetTest() : telnet_(&user_, &factory_, nullptr, nullptr), wire_(factory_.last) {}

    // Every read the engine gives until the wire has nothing more.
    std::vector<std::string> ReadAll(uint16_t size = 256) {
        std::vector<std::string> reads;
        char buffer[8192];
        // The guard bounds the loop, so a parser that never drains the wire fails the test instead
        // of hanging it.
        for (int guard = 0; guard < 1000; ++guard) {
            int n = telnet_.Read(buffer, size);
            // A read that gives up on a flood of commands is retried, as the
            // socket's next readiness would.
            if (n == IPERR_FAILED && (wire_->Unread() > 0 || telnet_.KeptInput() > 0)) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            reads.emplace_back(buffer, static_cast<size_t>(n));
        }
        return reads;
    }
    std::string Received() {
        std::string all;
        for (const std::string& r : ReadAll()) {
            all += r;
        }
        return all;
    }
    // Clearing after each take lets every check see only what was written since the previous one.
    std::string TakeWritten() {
        std::string w = wire_->written;
        wire_->written.clear();
        return w;
    }

    RecordingUser user_;
    ScriptedFactory factory_;
    Telnet telnet_;
    ScriptedServer* wire_;
};

// ------------------------------------------------------------ receiving

struct ReceiveCase {
    const char* name;
    std::vector<std::string> pieces;  // what arrives, one piece per read
    std::string data;                 // what the user gets, in all
    std::string reply;                // what the engine answers
    int crMode;
};

class TelnetReceive : public TelnetTest, public ::testing::WithParamInterface<ReceiveCase> {};

// Each piece is fed and read out before the next, so state that must survive between reads (half
// an escape, a verb, CR NUL) is exercised.
TEST_P(TelnetReceive, DeliversDataAndAnswers) {
    const ReceiveCase& c = GetParam();
    telnet_.SetCRMode(c.crMode);
    std::string data;
    for (const std::string& piece : c.pieces) {
        wire_->Feed(piece);
        data += Received();
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(TakeWritten(), c.reply);
    EXPECT_EQ(wire_->Unread(), 0u);
}

// CR mode 3 turns a received CR NUL into CR; mode 0 keeps it. WONT and DONT for an option already
// off get no answer. An unhandled subnegotiation, doubled IAC included, is dropped while the data
// around it goes through.
INSTANTIATE_TEST_SUITE_P(
    Wire, TelnetReceive,
    ::testing::Values(
        ReceiveCase{"VerbBetweenData",
                    {"AB" W_IAC W_WILL "\x01"
                     "C"},
                    "ABC",
                    W_IAC W_DONT "\x01",
                    3},
        ReceiveCase{"DoubledIacIsOneDataByte",
                    {"a" W_IAC W_IAC "b"},
                    "a\xff"
                    "b",
                    "",
                    3},
        ReceiveCase{"IacNulIsOneNulByte", {Bytes("a" W_IAC "\0b", 4)}, Bytes("a\0b", 3), "", 3},
        ReceiveCase{"DoubledIacSplitOverReads",
                    {"a" W_IAC, W_IAC "b"},
                    "a\xff"
                    "b",
                    "",
                    3},
        ReceiveCase{"CrNulIsCr", {Bytes("a\r\0b", 4)}, "a\rb", "", 3},
        ReceiveCase{"CrNulSplitOverReads", {"a\r", Bytes("\0b", 2)}, "a\rb", "", 3},
        ReceiveCase{"CrNulKeptWithoutTheRule", {Bytes("a\r\0b", 4)}, Bytes("a\r\0b", 4), "", 0},
        ReceiveCase{"CrLfUntouched", {"a\r\nb"}, "a\r\nb", "", 3},
        ReceiveCase{"UnknownDoRefused", {W_IAC W_DO "\x63"}, "", W_IAC W_WONT "\x63", 3},
        ReceiveCase{"UnknownWillRefused", {W_IAC W_WILL "\x63"}, "", W_IAC W_DONT "\x63", 3},
        ReceiveCase{"UnknownWontNotAnswered", {W_IAC W_WONT "\x63" W_IAC W_DONT "\x63"}, "", "", 3},
        ReceiveCase{
            "VerbSplitOverThreeReads", {"x" W_IAC, W_DO, "\x63y"}, "xy", W_IAC W_WONT "\x63", 3},
        ReceiveCase{"OtherCommandsDropped",
                    {"a" W_IAC W_NOP "b" W_IAC "\xf9"
                     "c"},
                    "abc",
                    "",
                    3},
        ReceiveCase{"StraySeDropped", {"a" W_IAC W_SE "b"}, "ab", "", 3},
        ReceiveCase{"UnhandledSubnegotiationDropped",
                    {"a" W_IAC W_SB "\x63"
                     "1234" W_IAC W_IAC W_IAC W_SE "b"},
                    "ab",
                    "",
                    3}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

TEST_F(TelnetTest, DataBeforeACommandIsDeliveredFirst) {
    wire_->Feed("AB" W_IAC W_WILL
                "\x01"
                "C");
    char buffer[64];
    // Read stops at the verb: only "AB" comes back, and the answer is written on the next read, so
    // it never goes out ahead of data the caller has not taken.
    ASSERT_EQ(telnet_.Read(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "AB");
    EXPECT_EQ(TakeWritten(), "") << "the verb must not act before the data in front of it";
    ASSERT_EQ(telnet_.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'C');
    EXPECT_EQ(TakeWritten(), W_IAC W_DONT "\x01");
}

TEST_F(TelnetTest, ReadConsumesExactlyWhatItExamined) {
    // A read smaller than what is there leaves the rest, unparsed, for
    // the next one.
    wire_->Feed(W_IAC W_DO
                "\x63"
                "abcdef" W_IAC W_DO "\x62");
    char buffer[4];
    // Of 12 bytes fed, the 4-byte buffer examines 4 (three command bytes and 'a') and leaves
    // exactly 8 in the socket, unparsed.
    ASSERT_EQ(telnet_.Read(buffer, 4), 1);  // 3 command bytes and 'a'
    EXPECT_EQ(wire_->Unread(), 8u);
    EXPECT_EQ(Received(), "bcdef");
    EXPECT_EQ(TakeWritten(), W_IAC W_WONT "\x63" W_IAC W_WONT "\x62");
}

TEST_F(TelnetTest, SubnegotiationSplitOverReadsArrivesOnceAndWhole) {
    RecordingOption option(&telnet_);
    ASSERT_NE(telnet_.AddOption(&option, 24), nullptr);
    char buffer[64];
    // The block is split after the code, after a doubled IAC, and between IAC and SE. Each partial
    // read returns negative and delivers nothing until SE arrives.
    wire_->Feed(W_IAC W_SB "\x18");
    EXPECT_LT(telnet_.Read(buffer, sizeof buffer), 0);
    wire_->Feed(
        "\x01"
        "ab" W_IAC W_IAC);
    EXPECT_LT(telnet_.Read(buffer, sizeof buffer), 0);
    EXPECT_TRUE(option.blocks.empty());
    wire_->Feed("c" W_IAC);
    EXPECT_LT(telnet_.Read(buffer, sizeof buffer), 0);
    wire_->Feed(W_SE "z");
    ASSERT_EQ(telnet_.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'z');
    ASSERT_EQ(option.blocks.size(), 1u);
    EXPECT_EQ(option.codes[0], 24);
    // The doubled IAC arrives as one 0xFF byte, and the block is delivered once, under code 24.
    EXPECT_EQ(option.blocks[0],
              "\x01"
              "ab\xff"
              "c");
    EXPECT_TRUE(option.terminated);
    EXPECT_EQ(wire_->Unread(), 0u);
    EXPECT_EQ(telnet_.RemoveOption(&option, 24), true);
}

TEST_F(TelnetTest, ReadBufferParsesOneBlockInTheSocketsOwnBuffer) {
    wire_->Feed(W_IAC W_DO "\x63");
    void* block = nullptr;
    // A block made only of commands gives 0 bytes of data yet is answered.
    EXPECT_EQ(telnet_.ReadBuffer(&block, 100), 0) << "a block of commands only";
    EXPECT_EQ(TakeWritten(), W_IAC W_WONT "\x63");
    wire_->Feed("ab" W_IAC W_IAC "c" W_IAC W_DO "\x63");
    // Four data bytes from "ab", the doubled IAC and "c"; the DO behind them is taken from the
    // socket and kept (3 bytes).
    ASSERT_EQ(telnet_.ReadBuffer(&block, 100), 4);
    EXPECT_EQ(std::string(static_cast<char*>(block), 4),
              "ab\xff"
              "c");
    // The command behind the data is kept, not left in the socket, and is
    // acted on by the next read without another receive.
    EXPECT_EQ(wire_->Unread(), 0u);
    EXPECT_EQ(telnet_.KeptInput(), 3u);
    int reads = wire_->reads;
    EXPECT_EQ(telnet_.ReadBuffer(&block, 100), 0);
    EXPECT_EQ(TakeWritten(), W_IAC W_WONT "\x63");
    EXPECT_EQ(telnet_.KeptInput(), 0u);
    // The read counter is unchanged: the kept command was answered without another receive.
    EXPECT_EQ(wire_->reads, reads);
}

TEST_F(TelnetTest, AnAbandonedSubnegotiationIsNeverDelivered) {
    RecordingOption option(&telnet_);
    telnet_.AddOption(&option, 44);
    // A command inside the block abandons it; the IAC SE that follows
    // must not hand out the half-collected parameters.
    wire_->Feed(W_IAC W_SB
                "\x2c"
                "abc" W_IAC W_NOP "d" W_IAC W_SE "e");
    EXPECT_EQ(Received(), "de");
    EXPECT_TRUE(option.blocks.empty());
    telnet_.RemoveOption(&option, 44);
}

TEST_F(TelnetTest, SingleIacInsideASubnegotiationWhenThePeerDoesNotDoubleIt) {
    RecordingOption option(&telnet_);
    telnet_.AddOption(&option, 44);
    // With false, IAC bytes inside a block are taken literally unless SE follows: the lone IAC
    // before 05 and both bytes of the IAC IAC pair are kept.
    telnet_.EnableTelnet(false);
    wire_->Feed(W_IAC W_SB
                "\x2c"
                "\x01" W_IAC "\x05" W_IAC W_IAC W_IAC W_SE);
    EXPECT_EQ(Received(), "");
    ASSERT_EQ(option.blocks.size(), 1u);
    EXPECT_EQ(option.blocks[0], "\x01\xff\x05\xff\xff");
    telnet_.RemoveOption(&option, 44);
}

TEST_F(TelnetTest, OversizedSubnegotiationIsCutToTheBufferAndStillDelivered) {
    RecordingOption option(&telnet_);
    telnet_.AddOption(&option, 44);
    std::string parameters(6000, 'p');
    parameters.back() = 'L';
    wire_->Feed(W_IAC W_SB "\x2c" + parameters + W_IAC W_SE "after");
    EXPECT_EQ(Received(), "after");
    ASSERT_EQ(option.blocks.size(), 1u);
    const std::string& got = option.blocks[0];
    // 6000 parameter bytes are cut to 4093 stored ones. Each later byte overwrites the last slot,
    // so the final 'L' survives and the block still ends in a zero byte.
    ASSERT_EQ(got.size(), 4093u);
    EXPECT_EQ(got.back(), 'L') << "later bytes overwrite the last stored one";
    EXPECT_TRUE(option.terminated);
    telnet_.RemoveOption(&option, 44);
}

TEST_F(TelnetTest, ABurstOfNegotiationIsAnsweredInOneWrite) {
    std::string burst;
    for (int code = 90; code < 100; ++code) {
        // Ten DO verbs for codes 90 to 99, none registered: ten 3-byte WONT refusals, 30 bytes,
        // batched into one socket write.
        burst += std::string(W_IAC W_DO) + static_cast<char>(code);
    }
    wire_->Feed(burst + "x");
    EXPECT_EQ(Received(), "x");
    EXPECT_EQ(wire_->writeCalls, 1);
    EXPECT_EQ(TakeWritten().size(), 30u);
}

TEST_F(TelnetTest, RefusalsOfAVerbFloodStayWithinTheQueue) {
    std::string flood;
    for (int i = 0; i < 20000; ++i) {
        flood += W_IAC W_WILL "\x63";
    }
    // The socket takes nothing, so 20000 refusals (60000 bytes) would overflow; the queue stays
    // within kQueueSize, and the data after the flood is still delivered.
    wire_->writeRoom = 0;
    wire_->Feed(flood + "end");
    EXPECT_EQ(Received(), "end");
    EXPECT_LE(telnet_.QueuedBytes(), static_cast<unsigned>(Telnet::kQueueSize));
}

TEST_F(TelnetTest, ARecordedDeviceServerOpeningIsReadCorrectly) {
    // The first bytes a real RFC 2217 device server sent to a client that
    // offered COM-PORT-OPTION, BINARY and SGA, with device data in between.
    const std::string opening = Bytes(
        "\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00\xff\xfd,"
        "\xff\xfa,k\x00\xff\xf0\xff\xfd\x03\xff\xfa,e\x00\x00K\x00\xff\xf0\xff\xfa,f\x08\xff\xf0"
        "\xff\xfa,g\x01\xff\xf0\xff\xfa,h\x01\xff\xf0\xff\xfa,j\x00\xff\xf0\xff\xfa,k\x00\xff\xf0"
        "hello \xff\xff device\r\n\xff\xfa,p\x03\xff\xf0\xff\xfa,dser2net\xff\xf0",
        113);
    // Both halves of both options are requested before the opening arrives, so the peer's
    // agreements answer pending requests; TakeWritten drops our requests.
    for (uint8_t code : {Telnet::OPTION_BINARY, Telnet::OPTION_SGA}) {
        telnet_.RequestWill(code);
        telnet_.RequestDo(code);
    }
    TakeWritten();
    wire_->Feed(opening);
    // Only the device's data reaches the user, with its doubled IAC as one byte.
    EXPECT_EQ(Received(), "hello \xff device\r\n");
    EXPECT_EQ(TakeWritten(),
              W_IAC W_DONT "\x01" W_IAC W_WONT "\x01" W_IAC W_WONT "," W_IAC W_WILL "\x03");
    for (uint8_t code : {Telnet::OPTION_BINARY, Telnet::OPTION_SGA}) {
        EXPECT_TRUE(telnet_.GetOption(code)->him.enabled);
        EXPECT_TRUE(telnet_.GetOption(code)->us.enabled);
    }
}

// ------------------------------------------------------------ option policy

TEST_F(TelnetTest, RepeatedAgreementIsConfirmedAtMostFourTimes) {
    // The peer's first WILL answers our pending DO and needs no reply. Each of the six repeats is
    // a request the peer started, confirmed with DO while replyCount is under four, so the last
    // two go unanswered.
    ASSERT_EQ(telnet_.RequestDo(Telnet::OPTION_BINARY), 1);
    std::string expected = Bytes(W_IAC W_DO "\0", 3);
    EXPECT_EQ(TakeWritten(), expected);
    wire_->Feed(Bytes(W_IAC W_WILL "\0", 3));  // the answer: nothing to send
    Received();
    EXPECT_EQ(TakeWritten(), "");
    for (int i = 0; i < 6; ++i) {
        wire_->Feed(Bytes(W_IAC W_WILL "\0", 3));
    }
    Received();
    EXPECT_EQ(TakeWritten(), expected + expected + expected + expected);
    EXPECT_TRUE(telnet_.GetOption(Telnet::OPTION_BINARY)->him.enabled);
}

TEST_F(TelnetTest, RequestsGoOutOnlyWhenTheStateDiffers) {
    // RequestWill returns 1 for a registered code even when nothing new is sent (pending, or
    // already in force), 0 for an unregistered code or with framing off.
    EXPECT_EQ(telnet_.RequestWill(Telnet::OPTION_SGA), 1);
    EXPECT_EQ(telnet_.RequestWill(Telnet::OPTION_SGA), 1);  // still pending
    EXPECT_EQ(TakeWritten(), W_IAC W_WILL "\x03");
    wire_->Feed(W_IAC W_DO "\x03");
    Received();
    EXPECT_TRUE(telnet_.GetOption(Telnet::OPTION_SGA)->us.enabled);
    EXPECT_EQ(telnet_.RequestWill(Telnet::OPTION_SGA), 1);  // already in force
    EXPECT_EQ(TakeWritten(), "");
    EXPECT_EQ(telnet_.RequestWill(99), 0) << "not registered";
    telnet_.DisableTelnet();
    EXPECT_EQ(telnet_.RequestWont(Telnet::OPTION_SGA), 0) << "framing off";
}

TEST_F(TelnetTest, AnOptionWeNeverAskedForIsRefused) {
    // Neither half was asked for, so both are refused and the peer's half stays off.
    wire_->Feed(W_IAC W_WILL "\x01" W_IAC W_DO "\x03");
    Received();
    EXPECT_EQ(TakeWritten(), W_IAC W_DONT "\x01" W_IAC W_WONT "\x03");
    EXPECT_FALSE(telnet_.GetOption(Telnet::OPTION_ECHO)->him.enabled);
}

struct DisableCase {
    const char* name;
    bool peerSide;            // RequestDo (him) or RequestWill (us)
    std::string agree;        // the peer's agreement
    std::string disable;      // the peer's request to disable
    std::string acknowledge;  // our one answer
};

class TelnetPeerDisables : public TelnetTest, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(TelnetPeerDisables, HalfGoesOffAndIsAcknowledgedOnce) {
    const DisableCase& c = GetParam();
    RecordingOption option(&telnet_);
    TelnetOption* o = telnet_.AddOption(&option, 44);
    // The half is chosen by peerSide: RequestDo moves `him`, RequestWill moves `us`.
    c.peerSide ? telnet_.RequestDo(44) : telnet_.RequestWill(44);
    wire_->Feed(c.agree);
    Received();
    TelnetOption::Half& half = c.peerSide ? o->him : o->us;
    ASSERT_TRUE(half.enabled);
    TakeWritten();

    // The first disable switches the half off and is acknowledged once with the matching negative
    // verb; the handler already sees it off.
    wire_->Feed(c.disable);
    Received();
    EXPECT_FALSE(half.enabled);
    EXPECT_EQ(TakeWritten(), c.acknowledge);
    ASSERT_FALSE(option.enabledAfter.empty());
    EXPECT_FALSE(option.enabledAfter.back()) << "the handler sees the option off";

    // Two more disables find the half off and get no answer, so the peers do not loop.
    wire_->Feed(c.disable + c.disable);
    Received();
    EXPECT_EQ(TakeWritten(), "") << "a repeat finds it off already";
    telnet_.RemoveOption(&option, 44);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, TelnetPeerDisables,
    ::testing::Values(DisableCase{"WontForEnabledPeerSide", true, W_IAC W_WILL ",",
                                  W_IAC W_WONT ",", W_IAC W_DONT ","},
                      DisableCase{"DontForEnabledLocalSide", false, W_IAC W_DO ",",
                                  W_IAC W_DONT ",", W_IAC W_WONT ","}),
    [](const ::testing::TestParamInfo<DisableCase>& info) { return std::string(info.param.name); });

TEST_F(TelnetTest, ResetForgetsTheConnectionButKeepsWhatWeWant) {
    telnet_.RequestDo(Telnet::OPTION_BINARY);
    wire_->Feed(Bytes(W_IAC W_WILL "\0", 3));
    Received();
    // Reset clears enabled and pending but keeps desired, so the next connection can ask again;
    // the command count also returns to zero.
    telnet_.Reset();
    TelnetOption* binary = telnet_.GetOption(Telnet::OPTION_BINARY);
    EXPECT_FALSE(binary->him.enabled);
    EXPECT_FALSE(binary->him.pending);
    EXPECT_TRUE(binary->him.desired);
    EXPECT_EQ(telnet_.GetCommandCount(), 0u);
}

TEST_F(TelnetTest, OptionTableBelongsToItsClients) {
    RecordingOption a(&telnet_), b(&telnet_);
    // The engine registers BINARY itself, so a client cannot take it. A code belongs to its first
    // client, and Find and Remove succeed only for that owner.
    EXPECT_EQ(telnet_.AddOption(&a, Telnet::OPTION_BINARY), nullptr) << "the engine holds it";
    ASSERT_NE(telnet_.AddOption(&a, 44), nullptr);
    EXPECT_EQ(telnet_.AddOption(&b, 44), nullptr);
    EXPECT_EQ(telnet_.FindOption(&b, 44), nullptr);
    EXPECT_FALSE(telnet_.RemoveOption(&b, 44));
    EXPECT_NE(telnet_.FindOption(&a, 44), nullptr);
    EXPECT_TRUE(telnet_.RemoveOption(&a, 44));
    EXPECT_EQ(telnet_.GetOption(44), nullptr);
}

// ------------------------------------------------------------ sending

struct SendCase {
    const char* name;
    int crMode;
    std::string data;
    std::string wire;
};

class TelnetSend : public TelnetTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(TelnetSend, EscapesOnTheWire) {
    const SendCase& c = GetParam();
    telnet_.SetCRMode(c.crMode);
    // Write returns the caller's byte count, not the larger count of escaped bytes on the wire.
    EXPECT_EQ(telnet_.Write(c.data.data(), static_cast<uint16_t>(c.data.size())),
              static_cast<int>(c.data.size()));
    EXPECT_EQ(TakeWritten(), c.wire);
}

// In mode 3 a CR not followed by LF gets a NUL, even at the end of a write; IAC is doubled in
// every mode. AllTogether turns 3 bytes into 6.
INSTANTIATE_TEST_SUITE_P(
    Wire, TelnetSend,
    ::testing::Values(
        SendCase{"LoneCrGetsNul", 3, "a\rb", Bytes("a\r\0b", 4)},
        SendCase{"CrLfUnchanged", 3, "a\r\n", "a\r\n"},
        SendCase{"TrailingCrGetsNul", 3, "a\r", Bytes("a\r\0", 3)},
        SendCase{"CrUnchangedWithoutTheRule", 1, "a\rb", "a\rb"},
        SendCase{"IacDoubled", 0, "a" W_IAC "b" W_IAC, "a" W_IAC W_IAC "b" W_IAC W_IAC},
        SendCase{"AllTogether", 3, W_IAC "\r" W_IAC, W_IAC W_IAC + Bytes("\r\0", 2) + W_IAC W_IAC}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(TelnetTest, TransparentAfterDisableTelnet) {
    // With framing off, bytes pass unchanged both ways and verbs are not answered.
    telnet_.DisableTelnet();
    std::string raw = W_IAC W_WILL "\x01\r" W_IAC;
    EXPECT_EQ(telnet_.Write(raw.data(), static_cast<uint16_t>(raw.size())), 5);
    EXPECT_EQ(TakeWritten(), raw);
    wire_->Feed(raw);
    EXPECT_EQ(Received(), raw);
    EXPECT_EQ(TakeWritten(), "");
}

TEST_F(TelnetTest, WriteTakesNothingWhileOlderBytesWait) {
    telnet_.EnableEvents(1, 1);
    wire_->writeRoom = 3;
    std::string data(10, 'd');
    // The socket takes 3 bytes and 7 are queued. The next Write takes nothing rather than overtake
    // them, and OnWritable drains the queue before passing writability up.
    EXPECT_EQ(telnet_.Write(data.data(), 10), 10);
    EXPECT_EQ(telnet_.QueuedBytes(), 7u);
    EXPECT_EQ(telnet_.Write(data.data(), 10), 0);
    wire_->writeRoom = 100;
    telnet_.OnWritable();
    EXPECT_EQ(user_.writable, 1) << "passed up once the queues are empty";
    EXPECT_EQ(TakeWritten(), data);
}

TEST_F(TelnetTest, PlainDataLeavesInOneWriteWithoutQueueing) {
    // 20002 bytes with no IAC and no lone CR need no escaping and go to the socket in one write,
    // with no queue.
    std::string data(20000, 'p');
    data += "\r\n";
    EXPECT_EQ(telnet_.Write(data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(wire_->writeCalls, 1);
    EXPECT_EQ(telnet_.QueuedBytes(), 0u);
    EXPECT_EQ(TakeWritten(), data);
}

TEST_F(TelnetTest, DenselyEscapedDataLeavesInOneWritePerQueueful) {
    std::string data;
    std::string wire;
    // 2000 four-byte groups (8000 bytes) become 2000 six-byte groups (12000 bytes). The assert
    // keeps them within one queueful, so a single write is expected.
    for (int i = 0; i < 2000; ++i) {
        data += "ab" W_IAC "\r";
        wire += "ab" W_IAC W_IAC "\r";
        wire += '\0';
    }
    ASSERT_LE(wire.size(), static_cast<size_t>(Telnet::kDataQueueSize));
    EXPECT_EQ(telnet_.Write(data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(wire_->writeCalls, 1);
    EXPECT_EQ(TakeWritten(), wire);
}

TEST_F(TelnetTest, WhatTheSocketDoesNotTakeIsQueuedInOrder) {
    telnet_.EnableEvents(1, 1);
    wire_->writeRoom = 100;
    std::string data(1000, 'x');
    data += W_IAC "tail";
    EXPECT_EQ(telnet_.Write(data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int>(data.size()));
    // 1005 input bytes become 1006 on the wire; the socket takes 100 and 906 are queued, then
    // flushed in order.
    EXPECT_EQ(telnet_.QueuedBytes(), data.size() + 1 - 100);
    wire_->writeRoom = 1 << 20;
    telnet_.OnWritable();
    EXPECT_EQ(TakeWritten(), std::string(1000, 'x') + W_IAC W_IAC "tail");
}

TEST_F(TelnetTest, WriteReportsTheSocketsError) {
    wire_->writeError = IPERR_NETWORK;
    EXPECT_EQ(telnet_.Write("abc", 3), IPERR_NETWORK);
}

TEST_F(TelnetTest, WriteStopsAtAFullQueueWithoutSplittingAnEscape) {
    wire_->writeRoom = 0;
    // kDataQueueSize - 1 bytes fill all but one queue byte. The doubled IAC needs two, so Write
    // stops before it rather than queue half an escape.
    std::string data(Telnet::kDataQueueSize - 1, 'x');
    data += W_IAC;
    EXPECT_EQ(telnet_.Write(data.data(), static_cast<uint16_t>(data.size())),
              Telnet::kDataQueueSize - 1);
    EXPECT_EQ(telnet_.QueuedBytes(), static_cast<unsigned>(Telnet::kDataQueueSize - 1));
}

TEST_F(TelnetTest, SubnegotiationDoublesIacWhenAsked) {
    const uint8_t data[] = {1, 0xFF, 2};
    telnet_.EnableTelnet(true);
    // Returns 1 when queued. The EnableTelnet argument decides whether IAC in the parameters is
    // doubled; the framing IACs are never doubled.
    EXPECT_EQ(telnet_.SendSubnegotiation(44, data, 3), 1);
    EXPECT_EQ(TakeWritten(), W_IAC W_SB "\x2c\x01" W_IAC W_IAC "\x02" W_IAC W_SE);
    telnet_.EnableTelnet(false);
    EXPECT_EQ(telnet_.SendSubnegotiation(44, data, 3), 1);
    EXPECT_EQ(TakeWritten(), W_IAC W_SB "\x2c\x01" W_IAC "\x02" W_IAC W_SE);
}

TEST_F(TelnetTest, SubnegotiationIsQueuedWholeOrNotAtAll) {
    wire_->writeRoom = 0;
    std::vector<uint8_t> block(1000, 0xFF);
    int sent = 0;
    // Each 1000-byte block of IAC doubles to 2000 bytes plus 5 for framing, 2005 in all. Four fit
    // in 8192 (8020) and a fifth would not, so it is refused whole.
    while (telnet_.SendSubnegotiation(44, block.data(), static_cast<int>(block.size())) == 1) {
        ++sent;
    }
    ASSERT_EQ(sent, 4);  // 2005 bytes each in 8192
    wire_->writeRoom = 1 << 20;
    telnet_.Flush();
    std::string expected = W_IAC W_SB "\x2c" + std::string(2000, '\xff') + W_IAC W_SE;
    EXPECT_EQ(TakeWritten(), expected + expected + expected + expected);
}

TEST_F(TelnetTest, NegotiationWaitsBehindQueuedData) {
    wire_->writeRoom = 2;
    telnet_.Write("abcd", 4);
    // The verb joins the queue behind the unsent "cd" and leaves after it, not ahead.
    telnet_.SendVerb(Telnet::DO, 3);
    wire_->writeRoom = 100;
    telnet_.Flush();
    EXPECT_EQ(TakeWritten(), "abcd" W_IAC W_DO "\x03");
}

// ------------------------------------------------------------ connection

TEST_F(TelnetTest, ConnectingToTheTelnetPortSwitchesFramingOn) {
    RecordingOption option(&telnet_);
    telnet_.AddOption(&option, 44);
    telnet_.DisableTelnet();
    // Connecting to port 23 turns framing and IAC doubling on; another port turns framing off.
    // Handlers start on each successful connection only.
    wire_->ReportConnect(0, 23);
    EXPECT_TRUE(telnet_.IsTelnetEnabled());
    EXPECT_TRUE(telnet_.GetDoubleIacInSubnegotiation());
    EXPECT_EQ(user_.connects, std::vector<int>{0});
    EXPECT_EQ(option.starts, 1);

    wire_->ReportConnect(0, 2001);
    EXPECT_FALSE(telnet_.IsTelnetEnabled());
    EXPECT_EQ(option.starts, 2);

    wire_->ReportConnect(IPERR_REFUSED, 2001);
    EXPECT_EQ(option.starts, 2) << "no start for a failed connection";
    telnet_.RemoveOption(&option, 44);
}

TEST_F(TelnetTest, BlockingConnectStartsTheHandlersWithOneWrite) {
    struct Starter : RecordingOption {
        using RecordingOption::RecordingOption;
        void OnTelnetStart() override {
            // Requests made from the start handler are batched with the connect handling, so both
            // leave in one write.
            engine->RequestWill(44);
            engine->RequestDo(44);
        }
    } starter(&telnet_);
    telnet_.AddOption(&starter, 44);
    IPAddress resolved;
    ASSERT_EQ(telnet_.Connect("127.0.0.1", 23, &resolved), 0);
    EXPECT_EQ(TakeWritten(), W_IAC W_WILL "," W_IAC W_DO ",");
    EXPECT_EQ(wire_->writeCalls, 1);
    telnet_.RemoveOption(&starter, 44);
}

TEST_F(TelnetTest, CloseForgetsTheConnection) {
    wire_->writeRoom = 0;
    telnet_.Write("abc", 3);
    // Close drops the queued data. The half-read block that follows leaves the parser inside a
    // subnegotiation, and OnClose returns it to Data and passes the reason up.
    telnet_.Close();
    EXPECT_EQ(telnet_.QueuedBytes(), 0u);
    wire_->open = true;
    wire_->Feed(W_IAC W_SB
                "\x2c"
                "abc");
    Received();
    user_.closes.clear();
    static_cast<TCPDataClient&>(telnet_).OnClose(IPERR_NETWORK);
    EXPECT_EQ(user_.closes, std::vector<int>{IPERR_NETWORK});
    EXPECT_EQ(telnet_.GetParserState(), Telnet::Data);
}

// The queues, the kept input and the subnegotiation block exist only from
// their first use until the owner gives them back with no connection; an
// engine made fresh again carries data and negotiation as before.
TEST_F(TelnetTest, BuffersExistFromFirstUseUntilReleasedWithoutAConnection) {
    // A new engine holds no buffers, and raw data with framing off needs none.
    EXPECT_FALSE(telnet_.HoldsBuffers());
    // Raw data needs none of them.
    telnet_.DisableTelnet();
    EXPECT_EQ(telnet_.Write("raw", 3), 3);
    wire_->Feed("in");
    EXPECT_EQ(Received(), "in");
    EXPECT_FALSE(telnet_.HoldsBuffers());

    // Entering a subnegotiation makes the block, and a write that the socket refuses fills the
    // queue ("q" plus the doubled IAC, 3 bytes).
    telnet_.EnableTelnet(true);
    wire_->Feed("a" W_IAC W_SB
                "\x2c"
                "half");
    EXPECT_EQ(Received(), "a");
    EXPECT_TRUE(telnet_.HoldsBuffers());
    wire_->writeRoom = 0;
    EXPECT_EQ(telnet_.Write("q" W_IAC, 2), 2);
    ASSERT_EQ(telnet_.QueuedBytes(), 3u);

    // While the connection lasts, or within a batch, the blocks stay with
    // what they hold.
    telnet_.ReleaseBuffers();
    EXPECT_TRUE(telnet_.HoldsBuffers());
    EXPECT_EQ(telnet_.QueuedBytes(), 3u);
    telnet_.Close();
    telnet_.SuppressFlush();
    telnet_.ReleaseBuffers();
    EXPECT_TRUE(telnet_.HoldsBuffers());
    telnet_.ReleaseFlush();

    telnet_.ReleaseBuffers();
    EXPECT_FALSE(telnet_.HoldsBuffers());
    EXPECT_EQ(telnet_.QueuedBytes(), 0u);
    EXPECT_EQ(telnet_.KeptInput(), 0u);

    // The next connection makes them again: data, kept input behind a
    // command, a whole subnegotiation and the answers all come through.
    RecordingOption option(&telnet_);
    telnet_.AddOption(&option, 44);
    wire_->open = true;
    wire_->writeRoom = 1 << 20;
    TakeWritten();
    // The buffers are made again on demand: data, a verb kept behind data, a whole block and an
    // escaped write all behave as before the release.
    wire_->Feed("x" W_IAC W_DO
                "\x05"
                "y" W_IAC W_SB
                "\x2c"
                "p" W_IAC W_IAC W_IAC W_SE "z");
    EXPECT_EQ(Received(), "xyz");
    EXPECT_TRUE(telnet_.HoldsBuffers());
    EXPECT_EQ(TakeWritten(), W_IAC W_WONT "\x05");
    ASSERT_EQ(option.blocks.size(), 1u);
    EXPECT_EQ(option.blocks[0], "p" W_IAC);
    std::string data(3000, 'd');
    data += W_IAC "\r";
    EXPECT_EQ(telnet_.Write(data.data(), static_cast<uint16_t>(data.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(TakeWritten(), std::string(3000, 'd') + W_IAC W_IAC "\r" + std::string(1, '\0'));
    telnet_.RemoveOption(&option, 44);
}

// ------------------------------------------------------------ real sockets

class TelnetSocketTest : public sockettest::SocketTest {};

TEST_F(TelnetSocketTest, ReadsAndAnswersOverALoopbackConnection) {
    using namespace sockettest;
    uint16_t port;
    // The engine connects asynchronously to a raw listener; the select manager drives events and
    // onReadable reads until the engine has nothing more.
    int listenFd = RawListener(&port);
    LinuxSocketFactory factory;
    RecordingClient user;
    std::string data;
    {
        Telnet telnet(&user, &factory, &manager_, nullptr);
        user.onReadable = [&] {
            char buffer[256];
            int n;
            while ((n = telnet.Read(buffer, sizeof buffer)) > 0) {
                data.append(buffer, static_cast<size_t>(n));
            }
        };
        ASSERT_EQ(telnet.ConnectAsync("127.0.0.1", port), 0);
        ASSERT_TRUE(RunUntil([&] { return !user.connects.empty(); }));
        int peer = RawAccept(listenFd);
        ASSERT_GE(peer, 0);
        telnet.EnableTelnet(true);
        telnet.EnableEvents(1, 1);
        RawSend(peer, "AB" W_IAC W_WILL
                      "\x01"
                      "C" W_IAC W_IAC +
                          Bytes("\r\0", 2));
        // The peer's CR NUL arrives as CR and its doubled IAC as one byte, so 7 wire bytes of data
        // give "ABC\xff\r"; the unasked WILL is refused.
        ASSERT_TRUE(RunUntil([&] { return data.size() >= 5; }));
        EXPECT_EQ(data, "ABC\xff\r");
        EXPECT_EQ(RawRead(peer, 3), W_IAC W_DONT "\x01");
        // The lone CR gets a NUL and the IAC is doubled: 4 bytes written become 6 on the socket.
        ASSERT_EQ(telnet.Write("x\ry" W_IAC, 4), 4);
        EXPECT_EQ(RawRead(peer, 6), Bytes("x\r\0y" W_IAC W_IAC, 6));
        close(peer);
    }
    close(listenFd);
}

}  // namespace
