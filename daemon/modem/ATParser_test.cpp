/*
 * Tests the AT parser against a fake modem, a manual clock and a real timer group. Typed bytes go
 * in through Input and online bytes through DataByte; assertions compare the bytes the fake was
 * asked to write and the client operations it recorded. Two tables check whole lines: one checks
 * the exact written bytes, the other checks the calls and result of each command. The single tests
 * cover echo, quiet and verbose modes, line length, dialing, registers, extensions and result
 * texts, and then the escape guard times and paced output, which are driven by advancing the
 * clock.
 */
#include "daemon/modem/ATParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/runtime/ClockSource.h"

namespace {

// Stands in for the modem: records the calls, keeps registers 0 to 255 in a
// map (0 to 255 each), writes into `out`.
class FakeClient : public ATParserClient {
  public:
    // std::to_string on a bool yields "0" or "1", so an F without digits shows up as "F0".
    int SetOnlineEcho(bool on) override { return Call("F" + std::to_string(on)); }
    int Identify(int n) override {
        // Values above 3 are refused here without being recorded, so ATI4 ends in ERROR with no
        // call; this separates refusals by the client from the parser's own range checks.
        return n > 3 ? ATParser::kError : Call("I" + std::to_string(n));
    }
    int SetW(int n) override { return Call("W" + std::to_string(n)); }
    int SetX(int n) override { return Call("X" + std::to_string(n)); }
    int SetQ(int n) override { return Call("Q" + std::to_string(n)); }
    int SetAndI(int n) override { return Call("&I" + std::to_string(n)); }
    int Hook(int n) override { return Call("H" + std::to_string(n)); }
    int SetK(int n) override { return Call("K" + std::to_string(n)); }
    int GoOnline(int n) override { return Call("O" + std::to_string(n)); }
    int ResetProfile(int n) override { return Call("Z" + std::to_string(n)); }
    int SetDcdMode(int n) override { return Call("&C" + std::to_string(n)); }
    int SetDtrMode(int n) override { return Call("&D" + std::to_string(n)); }
    int FactoryDefaults() override { return Call("&F"); }
    int SetDsrMode(int n) override { return Call("&S" + std::to_string(n)); }
    int ShowProfile(int n) override { return Call("&V" + std::to_string(n)); }
    int ListRegisters() override { return Call("S$"); }
    // Accepts only registers up to 255 and values 0 to 255; the -1 that means "no digits" is
    // refused too, which is why ATS0=256 gives ERROR.
    int SetRegister(int number, int value, const char**) override {
        if (number > 255 || value < 0 || value > 255) {
            return ATParser::kError;
        }
        registers[number] = value;
        return Call("S" + std::to_string(number) + "=" + std::to_string(value));
    }
    // An unset register reads as 0, because map operator[] inserts a zero.
    int GetRegister(int number, int* value, const char**) override {
        if (number > 255) {
            return ATParser::kError;
        }
        *value = registers[number];
        return ATParser::kOk;
    }
    // Returns kNoResult by default, so a dial line ends with no result code until a test changes
    // dialResult.
    int Dial(const char* rest) override {
        Call(std::string("D") + rest);
        return dialResult;
    }
    int Answer() override { return Call("A"); }
    // `out` collects every byte, and `writes` keeps each call apart so the pacing test can check
    // the size of each chunk.
    void WriteToPort(const uint8_t* bytes, int length) override {
        out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        writes.push_back(std::string(reinterpret_cast<const char*>(bytes), length));
    }
    // 0 by default, so output is written at once; the pacing tests set 100 ms.
    uint32_t OutputPace() override { return pace; }
    void EscapeDetected() override { ++escapes; }
    bool PortOutputEmpty() override { return portEmpty; }

    // Every recorded operation succeeds, so only ranges checked by the parser or by the overrides
    // above can fail.
    int Call(const std::string& call) {
        calls.push_back(call);
        return ATParser::kOk;
    }

    std::vector<std::string> calls;
    std::map<int, int> registers;
    std::string out;
    std::vector<std::string> writes;
    int dialResult = ATParser::kNoResult;
    uint32_t pace = 0;
    bool portEmpty = true;
    int escapes = 0;
};

class ATParserTest : public ::testing::Test {
  protected:
    // Installs the manual clock for the parser and its timers; the destructor uninstalls it so no
    // later test sees this clock.
    ATParserTest() { ClockSource::Install(&clock_); }
    ~ATParserTest() override { ClockSource::Install(nullptr); }

    // Clears `out` first, so the returned text is only the output caused by these bytes.
    std::string Type(const std::string& bytes) {
        client_.out.clear();
        for (char c : bytes) {
            parser_.Input(static_cast<uint8_t>(c));
        }
        return client_.out;
    }
    // Runs timers while the group reports one due with no wait left, so timers armed by other
    // timers also fire before returning.
    void Advance(uint32_t ms) {
        clock_.Advance(ms);
        while (group_.TimeToNextTimer() == 0) {
            group_.RunExpiredTimers(false);
        }
    }
    // Online-mode bytes only feed escape detection; the tests that use this expect no written
    // output.
    void Send(const std::string& data) {
        for (char c : data) {
            parser_.DataByte(static_cast<uint8_t>(c));
        }
    }

    ManualClock clock_{100000};
    KtTimerGroup group_;
    FakeClient client_;
    // Declared after the client and the group, so both are constructed before the parser that
    // keeps pointers to them.
    ATParser parser_{&client_, &group_};
};

struct LineCase {
    const char* name;
    std::string typed;
    std::string written;
};

class ATParserLines : public ATParserTest, public ::testing::WithParamInterface<LineCase> {};

// Each case types bytes with echo on and checks every byte written. For example, "ATS12?" writes
// the default 50 padded to "050", then a blank line, then OK. A line without AT is echoed with no
// result code, control characters are neither stored nor echoed, and a backspace echoes as "\b
// \b".
const LineCase kLines[] = {
    {"PlainAT", "AT\r", "AT\r\r\nOK\r\n"},
    {"LowerCase", "at\r", "at\r\r\nOK\r\n"},
    {"PrefixIgnored", "xxATE0\r", "xxATE0\r\r\nOK\r\n"},
    {"NoATNoResult", "hello\r", "hello\r"},
    {"LoneCR", "\r", "\r"},
    {"RegisterQueryThreeDigits", "ATS12?\r", "ATS12?\r\r\n050\r\n\r\n\r\nOK\r\n"},
    {"EscapeCharQuery", "ATS2?\r", "ATS2?\r\r\n043\r\n\r\n\r\nOK\r\n"},
    {"RegisterQueryPadsSmallValues", "ATS12=7S12?\r", "ATS12=7S12?\r\r\n007\r\n\r\n\r\nOK\r\n"},
    {"RegisterQuery999", "ATS12=999S12?\r", "ATS12=999S12?\r\r\n999\r\n\r\n\r\nOK\r\n"},
    {"RegisterQueryKeepsEveryDigit", "ATS12=53417S12?\r",
     "ATS12=53417S12?\r\r\n53417\r\n\r\n\r\nOK\r\n"},
    {"BitAlreadySet", "ATS2.0=1S2?\r", "ATS2.0=1S2?\r\r\n043\r\n\r\n\r\nOK\r\n"},
    {"BitValueTwo", "ATS2.0=2\r", "ATS2.0=2\r\r\nERROR\r\n"},
    {"BitNumberEight", "ATS2.8=1\r", "ATS2.8=1\r\r\nERROR\r\n"},
    {"BitQuery", "ATS2.0?\r", "ATS2.0?\r\r\nERROR\r\n"},
    {"RegisterWithoutOperator", "ATS7\r", "ATS7\r\r\nERROR\r\n"},
    {"IgnoredCommands", "AT&W\r", "AT&W\r\r\nOK\r\n"},
    {"IgnoredWithDigits", "ATM1L3\r", "ATM1L3\r\r\nOK\r\n"},
    {"IgnoredWithCommas", "AT+MS=11,1\r", "AT+MS=11,1\r\r\nOK\r\n"},
    {"UnknownCommand", "ATG\r", "ATG\r\r\nERROR\r\n"},
    {"UnknownAmpersand", "AT&Z\r", "AT&Z\r\r\nERROR\r\n"},
    {"LoneAmpersand", "AT&\r", "AT&\r\r\nERROR\r\n"},
    {"EchoOutOfRange", "ATE2\r", "ATE2\r\r\nERROR\r\n"},
    {"IdentifyNeedsDigit", "ATI\r", "ATI\r\r\nERROR\r\n"},
    {"HookTwoDigits", "ATH10\r", "ATH10\r\r\nERROR\r\n"},
    {"XOutOfRange", "ATX5\r", "ATX5\r\r\nERROR\r\n"},
    {"ZOutOfRange", "ATZ2\r", "ATZ2\r\r\nERROR\r\n"},
    {"ClientRegisterOutOfRange", "ATS0=256\r", "ATS0=256\r\r\nERROR\r\n"},
    {"HugeRegisterNumber", "ATS99999999999999999999=1\r",
     "ATS99999999999999999999=1\r\r\nERROR\r\n"},
    {"HugeValue", "ATS0=99999999999999999999\r", "ATS0=99999999999999999999\r\r\nERROR\r\n"},
    {"BlanksBetweenCommands", "AT E1 \t V1\r", "AT E1  V1\r\r\nOK\r\n"},
    {"NulNotStored", std::string("A\0T\r", 4), "AT\r\r\nOK\r\n"},
    {"ControlCharsNotStored", "A\x01T\x7\r", "AT\r\r\nOK\r\n"},
    {"FFIsACommandCharacter", "AT\xff\r", "AT\xff\r\r\nERROR\r\n"},
    {"BackspacePastStart", "\b\b\bAT\r", "AT\r\r\nOK\r\n"},
    {"BackspaceEditsLine", "ATX\bE1\r", "ATX\b \bE1\r\r\nOK\r\n"},
};

TEST_P(ATParserLines, WritesExactly) {
    EXPECT_EQ(Type(GetParam().typed), GetParam().written);
}

// Uses each case's name as the test name, so the names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, ATParserLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

// Each command's accepted values: what reaches the modem side, and the
// result of the line (with echo off).
struct CommandCase {
    const char* name;
    const char* line;
    const char* result;
    const char* calls;  // blank-separated
};

class ATParserCommands : public ATParserTest, public ::testing::WithParamInterface<CommandCase> {};

// Each line runs after ATE0, so only the result shows. For example, "ATF" sends F0 and "AT&F7"
// ignores the 7. In "ATX1X9W1", X1 runs and X9 fails, so W1 never runs. "A/" writes nothing at
// all.
const CommandCase kCommands[] = {
    {"Answer", "ATA", "OK", "A"},
    {"OnlineEchoOn", "ATF1", "OK", "F1"},
    {"OnlineEchoOff", "ATF", "OK", "F0"},
    {"OnlineEchoTwo", "ATF2", "ERROR", ""},
    {"HookNoDigit", "ATH", "OK", "H0"},
    {"HookOne", "ATH1", "OK", "H1"},
    {"Identify", "ATI3", "OK", "I3"},
    {"IdentifyRefused", "ATI4", "ERROR", ""},
    {"KAnyValue", "ATK77", "OK", "K77"},
    {"Online", "ATO", "OK", "O0"},
    {"QuietTwo", "ATQ2", "OK", "Q2"},
    {"QuietThree", "ATQ3", "ERROR", ""},
    {"ToneIgnored", "ATT5", "OK", ""},
    {"VerboseTwo", "ATV2", "ERROR", ""},
    {"WTwo", "ATW2", "OK", "W2"},
    {"WThree", "ATW3", "ERROR", ""},
    {"XFour", "ATX4", "OK", "X4"},
    {"ZPlain", "ATZ", "OK", "Z0"},
    {"ZOne", "ATZ1", "OK", "Z1"},
    {"DcdTwo", "AT&C2", "OK", "&C2"},
    {"DcdThree", "AT&C3", "ERROR", ""},
    {"DtrThree", "AT&D3", "OK", "&D3"},
    {"DtrFour", "AT&D4", "ERROR", ""},
    {"FactoryAnyDigits", "AT&F7", "OK", "&F"},
    {"FlowFive", "AT&I5", "OK", "&I5"},
    {"FlowSix", "AT&I6", "ERROR", ""},
    {"DsrTwo", "AT&S2", "OK", "&S2"},
    {"DsrThree", "AT&S3", "ERROR", ""},
    {"ProfileAnyDigits", "AT&V9", "OK", "&V9"},
    {"ListRegisters", "ATS$", "OK", "S$"},
    {"LowerCaseAmpersand", "at&c0", "OK", "&C0"},
    {"HugeDigitRun", "ATX99999999999999999999", "ERROR", ""},
    {"IgnoredTakeDigitsAndCommas", "ATB0C1N1Y0&K3&Q5,6L2", "OK", ""},
    {"SeveralInOrder", "ATX1 W1&C0", "OK", "X1 W1 &C0"},
    {"FailureStopsTheLine", "ATX1X9W1", "ERROR", "X1"},
    {"NoRepeatCommand", "A/", "", ""},
};

TEST_P(ATParserCommands, CallsAndResult) {
    // Turns echo off and drops the calls this makes, so only the case's own calls are compared.
    Type("ATE0\r");
    client_.calls.clear();
    std::string result = GetParam().result;
    // An empty expected result means that nothing at all is written.
    EXPECT_EQ(Type(std::string(GetParam().line) + "\r"),
              result.empty() ? "" : "\r\n" + result + "\r\n");
    std::string calls;
    for (const std::string& call : client_.calls) {
        calls += (calls.empty() ? "" : " ") + call;
    }
    EXPECT_EQ(calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Table, ATParserCommands, ::testing::ValuesIn(kCommands),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ATParserTest, EchoOffThenNoEcho) {
    // The ATE0 line itself is still echoed, because its characters were echoed before it ran.
    EXPECT_EQ(Type("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(Type("AT\r"), "\r\nOK\r\n");
    EXPECT_EQ(Type("no command here\r"), "");
}

TEST_F(ATParserTest, NumericResultsAfterV0) {
    // In numeric mode OK is written as 0 and ERROR as 4.
    EXPECT_EQ(Type("ATE0V0\r"), "ATE0V0\r\r\n0\r\n");
    EXPECT_EQ(Type("AT\r"), "\r\n0\r\n");
    EXPECT_EQ(Type("ATG\r"), "\r\n4\r\n");
}

TEST_F(ATParserTest, QuietSuppressesEveryResultQ2WritesAgain) {
    Type("ATE0\r");
    EXPECT_EQ(Type("ATQ1\r"), "");
    EXPECT_EQ(Type("ATG\r"), "");
    // Q2 writes results again even though Q1 was in force when the line ran.
    EXPECT_EQ(Type("ATQ2\r"), "\r\nOK\r\n");
}

TEST_F(ATParserTest, FailingCommandEndsTheLineEarlierOnesTakeEffect) {
    // E0 ran before X9 failed and stays in force; V0 after the failure never ran.
    EXPECT_EQ(Type("ATE0X9V0\r"), "ATE0X9V0\r\r\nERROR\r\n");
    EXPECT_EQ(parser_.Echo(), 0);
    EXPECT_EQ(parser_.Verbose(), 1);
}

TEST_F(ATParserTest, LineLongerThan255KeepsTheFirst255) {
    // "AT" plus 253 blanks fills all 255 places, so "E0" is dropped both from the echo and from
    // the command.
    std::string typed = "AT" + std::string(253, ' ') + "E0\r";
    std::string out = Type(typed);
    EXPECT_EQ(out, "AT" + std::string(253, ' ') + "\r\r\nOK\r\n");
    EXPECT_EQ(parser_.Echo(), 1);
    // A flood far beyond the line changes nothing either.
    out = Type(std::string(100000, 'A') + "\r");
    // 100000 'A's echo just 255 of them plus the CR, and with no "AT" in the line no result code
    // follows.
    EXPECT_EQ(out.size(), 255u + 1u);
}

TEST_F(ATParserTest, DialGetsTheRestOfTheLineAndWaits) {
    // Dial receives everything after the D, including "T". With kNoResult only the echo is
    // written.
    EXPECT_EQ(Type("ATE0DT127.0.0.1(23)\r"), "ATE0DT127.0.0.1(23)\r");
    EXPECT_EQ(client_.calls.back(), "DT127.0.0.1(23)");
    client_.dialResult = ATParser::kError;
    EXPECT_EQ(Type("ATD(\r"), "\r\nERROR\r\n");
}

TEST_F(ATParserTest, ParserRegistersTakeAnyValueBitsWriteTheLowByte) {
    // S12 is kept by the parser, so it takes 1000 beyond the client's 255 limit, and the query
    // shows all four digits.
    Type("ATS12=1000\r");
    EXPECT_EQ(parser_.GuardTime(), 1000u);
    // The thousands are shown too.
    EXPECT_EQ(Type("ATS12?\r"), "ATS12?\r\r\n1000\r\n\r\n\r\nOK\r\n");
    Type("ATS95=1\r");
    // Register 95 holds 1, and setting bit 3 makes it 1 | 8 = 9.
    Type("ATS95.3=1\r");
    EXPECT_EQ(client_.registers[95], 9);
    Type("ATS2.7=1\r");
    EXPECT_EQ(parser_.EscapeChar(), '+' | 0x80);
}

TEST_F(ATParserTest, CrAndBackspaceCharactersFollowTheirRegisters) {
    // S3=33 makes '!' the CR character and S5=35 makes '#' the backspace. So "X#" erases the X as
    // "# #", and '!' ends the line, with results written as "!\n".
    Type("ATS3=33S5=35\r");
    EXPECT_EQ(Type("ATX#E0!"), "ATX# #E0!!\nOK!\n");
}

// Records the text behind its name and consumes one character of it.
class Extension : public ATParser::CommandMapping {
  public:
    Extension() : CommandMapping("+X") {}
    int Execute(ATParserClient*, const char** cursor) override {
        seen = *cursor;
        *cursor += 1;
        return ATParser::kOk;
    }
    std::string seen;
};

TEST_F(ATParserTest, ExtensionGetsTheCursorBehindItsName) {
    Extension extension;
    parser_.AddExtension(&extension);
    // "+x" matches "+X" regardless of case. The extension takes only the "1", so the E0 that
    // follows runs as an ordinary command.
    EXPECT_EQ(Type("AT+x1E0\r"), "AT+x1E0\r\r\nOK\r\n");
    EXPECT_EQ(extension.seen, "1E0");
    EXPECT_EQ(parser_.Echo(), 0);
}

TEST_F(ATParserTest, SilentExecutionWritesNothingAndKeepsTheLine) {
    Type("ATE");
    client_.out.clear();
    // Silent execution writes nothing and leaves the half-typed "ATE" pending.
    parser_.Execute("ATV0", true);
    EXPECT_EQ(client_.out, "");
    EXPECT_EQ(parser_.Verbose(), 0);
    EXPECT_EQ(parser_.PendingLine(), "ATE");
}

TEST_F(ATParserTest, ResultCodesBeyondTheTableAreErrorUnlessGivenAText) {
    client_.out.clear();
    // 162 has no text in the table, so ERROR is written; code 12 comes from the standard table.
    parser_.WriteResult(162);
    EXPECT_EQ(client_.out, "\r\nERROR\r\n");
    client_.out.clear();
    parser_.WriteResult(162, "CARRIER 64000");
    EXPECT_EQ(client_.out, "\r\nCARRIER 64000\r\n");
    client_.out.clear();
    parser_.WriteResult(12);
    EXPECT_EQ(client_.out, "\r\nCONNECT 9600\r\n");
}

// ---- escape sequence -----------------------------------------------------------

TEST_F(ATParserTest, EscapeNeedsGuardTimesAroundThreePluses) {
    // With S12 at its default of 50, the escape needs 1000 ms of silence before "+++". It then
    // fires only once 1000 ms have passed after the last plus: 999 ms is not enough.
    Send("data");
    Advance(1000);
    Send("+++");
    Advance(999);
    EXPECT_EQ(client_.escapes, 0);
    Advance(1);
    EXPECT_EQ(client_.escapes, 1);
}

// Only 100 ms of silence came before the pluses, so they are treated as data.
TEST_F(ATParserTest, PlusesRightAfterDataAreData) {
    Send("data");
    Advance(100);
    Send("+++");
    Advance(2000);
    EXPECT_EQ(client_.escapes, 0);
}

TEST_F(ATParserTest, DataAfterThePlusesCancelsTheEscape) {
    Send("x");
    Advance(1000);
    // A byte after the pluses cancels the escape, and so does a fourth plus.
    Send("+++x");
    Advance(2000);
    EXPECT_EQ(client_.escapes, 0);
    Advance(1000);
    Send("++++");
    Advance(2000);
    EXPECT_EQ(client_.escapes, 0);
}

TEST_F(ATParserTest, EscapeCharacterFollowsS2) {
    // S2=42 makes '*' the escape character, so "+++" becomes plain data.
    Type("ATS2=42\r");
    Send("x");
    Advance(1000);
    Send("+++");
    Advance(1000);
    EXPECT_EQ(client_.escapes, 0);
    Advance(1000);
    Send("***");
    Advance(1000);
    EXPECT_EQ(client_.escapes, 1);
}

// ---- paced output --------------------------------------------------------------

TEST_F(ATParserTest, PacedOutputGoesOutLineByLine) {
    // With 100 ms pacing, the first line is written at once and the rest waits for the timer.
    client_.pace = 100;
    Type("ATE0\r");
    client_.writes.clear();
    client_.out.clear();
    Type("ATS12?\r");
    EXPECT_EQ(client_.out, "\r\n050\r\n");
    Advance(99);
    EXPECT_EQ(client_.out, "\r\n050\r\n");
    // Empty lines go with the next line that has something in it.
    Advance(1);
    EXPECT_EQ(client_.out, "\r\n050\r\n\r\n\r\nOK\r\n");
    for (const std::string& w : client_.writes) {
        EXPECT_LE(w.size(), 32u);
    }
}

TEST_F(ATParserTest, PacedOutputWaitsForAFullPort) {
    client_.pace = 100;
    // While the port reports output pending, nothing is written at once. The queue then drains one
    // line per 100 ms tick, even though this fake keeps reporting the port as busy.
    client_.portEmpty = false;
    Type("AT\r");
    EXPECT_EQ(client_.out, "");
    EXPECT_TRUE(parser_.HasQueuedOutput());
    Advance(100);
    EXPECT_EQ(client_.out, "AT\r");
    Advance(100);
    EXPECT_EQ(client_.out, "AT\r\r\nOK\r\n");
    EXPECT_FALSE(parser_.HasQueuedOutput());
}

}  // namespace
